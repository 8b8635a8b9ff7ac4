// skyhop: the tray app. One instance per user session: a second start asks the running one to show
// its panel and ends.
#include "AppDelegate.h"

#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/Translations.h"
#include "SkyhopDesktop/DesktopTextScale.h"
#include "SkyhopSession/SingleInstance.h"

#include "platform/CommandLine.h"

#include "SkyhopPanel/PanelMetrics.h"

#include <QApplication>
#include <QScreen>

#include <cstdio>

#include <malloc.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
  // A tray app lives for the whole session with a handful of threads (D-Bus, analytics, network):
  // two malloc arenas keep what they free reusable instead of spread over one arena per thread.
  mallopt(M_ARENA_MAX, 2);
  // The command line is read before the application object, which needs a display: --help and
  // --version work without one. Qt's own options (-platform, -style, -session a desktop passes when
  // it restores a session, ...) are accepted as Qt reads them, and kept out of the help.
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Skyhop, the VPN app in the system tray. Click its icon to open the panel; a second start opens the "
      "panel of the running one."));
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
                           "qwindowtitle", "session", "display", "geometry", "style", "stylesheet", "qmljsdebugger"}) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  const QCommandLineOption background(QStringLiteral("background"),
                                      QStringLiteral("Start in the tray without opening the panel (as at login)."));
  parser.addOption(background);
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("skyhop")))
    return *rc;
  // The panel's text (and with it its layout) grows with the desktop's text size. A scale of our own
  // is for this process only: the applications it starts get the user's environment.
  const bool fitted = qEnvironmentVariableIsSet("SKYHOP_FITTED");
  const bool usersScale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") && !fitted;
  bool ourScale = desktop::followDesktopTextScale() || fitted;
  const std::vector<char*> arguments(argv, argv + argc + 1); // Qt takes its own out of argv
  QApplication app(argc, argv);
  // A screen too short for the panel at that size (a small laptop screen at 150 %): rather than
  // reach below the screen, the panel is made to fit, once, by starting again with a lower scale.
  const QString platform = QGuiApplication::platformName();
  if (!fitted && !usersScale && (platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))))
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      if (const auto factor = desktop::fittingScaleFactor(qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble(),
                                                          screen->availableGeometry().height(), panel::kHeight)) {
        qputenv("QT_SCALE_FACTOR", *factor);
        qputenv("SKYHOP_FITTED", "1");
        ::execv("/proc/self/exe", arguments.data());
        ourScale = true; // not started again: the panel stays as it is, and the variable is ours
      }
  if (ourScale)
    qunsetenv("QT_SCALE_FACTOR");
  qunsetenv("SKYHOP_FITTED");
  QApplication::setApplicationName(QStringLiteral("skyhop"));
  QApplication::setApplicationDisplayName(QStringLiteral("Skyhop"));
  QApplication::setQuitOnLastWindowClosed(false);
  panel::installTranslations();

  SingleInstance instance;
  if (!instance.claim([] { MainViewController::instance().showMainView(); })) {
    fprintf(stderr, "Skyhop is already running\n");
    return 0;
  }

  AppDelegate delegate;
  delegate.applicationDidFinishLaunching(!parser.isSet(background));
  const int rc = QApplication::exec();
  delegate.applicationWillTerminate();
  MainViewController::resetShared();
  return rc;
}
