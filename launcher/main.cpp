// SkyhopLauncher: run at login (an XDG autostart entry that Skyhop's start-at-login switch writes).
// It starts Skyhop unless it runs already in this session, then stays, idle, until the session ends.
#include "AppDelegate.h"

#include "platform/CommandLine.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Starts Skyhop at login unless it runs already in this session (run by the autostart entry that "
      "Skyhop's \"Start at login\" switch writes)."));
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("SkyhopLauncher")))
    return *rc;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("SkyhopLauncher"));
  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  const int rc = QCoreApplication::exec();
  delegate.applicationWillTerminate();
  return rc;
}
