// skyhop: the tray app. One instance per user session: a second start asks the running one to show
// its panel and ends.
#include "AppDelegate.h"

#include "SkyhopPanel/MainViewController.h"
#include "SkyhopSession/SingleInstance.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("skyhop"));
  QApplication::setApplicationDisplayName(QStringLiteral("Skyhop"));
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance;
  if (!instance.claim([] { MainViewController::instance().showMainView(); })) {
    fprintf(stderr, "Skyhop is already running\n");
    return 0;
  }

  AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  const int rc = QApplication::exec();
  delegate.applicationWillTerminate();
  MainViewController::resetShared();
  return rc;
}
