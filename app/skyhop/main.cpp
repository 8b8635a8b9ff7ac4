// skyhop: the tray app. One instance per user session: a second start asks the running one to show
// its panel and ends.
#include "AppDelegate.h"

#include "SkyhopPanel/MainViewController.h"
#include "SkyhopSession/SingleInstance.h"

#include <QApplication>

#include <cstdio>

#include <malloc.h>

int main(int argc, char** argv)
{
  // A tray app lives for the whole session with a handful of threads (D-Bus, analytics, network):
  // two malloc arenas keep what they free reusable instead of spread over one arena per thread.
  mallopt(M_ARENA_MAX, 2);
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
