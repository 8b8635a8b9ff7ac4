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

namespace {

// Skyhop is a desktop app: without a display it says so in one line and fails.
int noDisplay(const QString& why)
{
  std::fprintf(stderr, "skyhop: no display (%s): Skyhop needs a graphical session; without one, use skyhop-cli\n",
               why.toLocal8Bit().constData());
  return 1;
}

} // namespace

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
      "panel of the running one.\n\n"
      "Exit status: 0 when Skyhop quit (or the running one shows its panel) and for --help and --version;\n"
      "1 without a display; 2 for a usage error."));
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
  if (!parser.positionalArguments().isEmpty())
    return skyhop::usageError(QStringLiteral("skyhop"), QStringLiteral("unknown command '%1' (skyhop takes options only; "
                                                                       "skyhop-cli runs commands)")
                                                            .arg(parser.positionalArguments().first()));
  // The panel's text (and with it its layout) grows with the desktop's text size. A scale of our own
  // is for this process only: the applications it starts get the user's environment.
  const bool fitted = qEnvironmentVariableIsSet("SKYHOP_FITTED");
  const bool usersScale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") && !fitted;
  bool ourScale = desktop::followDesktopTextScale() || fitted;
  const std::vector<char*> arguments(argv, argv + argc + 1); // Qt takes its own out of argv
  // Without a display Qt would abort with its advice to reinstall: one line and a plain failure.
  const bool platformGiven = qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || parser.isSet(QStringLiteral("platform"));
  if (!platformGiven && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return noDisplay(QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set"));
  // Qt's own lines of a display that cannot be opened are kept until it is known whether it could.
  static QtMessageHandler qtHandler = nullptr;
  static QList<std::pair<QtMsgType, QString>> held;
  qtHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin")))
      ::_exit(noDisplay(QStringLiteral("the display could not be opened")));
    held.append({type, message});
    if (type == QtFatalMsg) // any other end: everything said, before Qt aborts
      for (const auto& line : std::as_const(held))
        std::fprintf(stderr, "%s\n", line.second.toLocal8Bit().constData());
  });
  QApplication app(argc, argv);
  qInstallMessageHandler(qtHandler);
  for (const auto& [type, message] : std::as_const(held))
    qtHandler(type, QMessageLogContext(), message);
  held.clear();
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
