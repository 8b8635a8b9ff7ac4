// SkyhopLauncher: run at login (an XDG autostart entry that Skyhop's start-at-login switch writes).
// It starts Skyhop unless it runs already in this session, then stays, idle, until the session ends.
#include "AppDelegate.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("SkyhopLauncher"));
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  const int rc = QCoreApplication::exec();
  delegate.applicationWillTerminate();
  return rc;
}
