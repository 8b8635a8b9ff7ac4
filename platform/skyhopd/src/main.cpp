// skyhopd: Skyhop's VPN service. Runs as root; the app talks to it over a Unix socket.
#include "Daemon.h"
#include "DnsManager.h"
#include "KillSwitch.h"
#include "KillSwitchBoot.h"
#include "SingleInstance.h"
#include "SleepMonitor.h"

#include "platform/BuildSettings.h"
#include "platform/CommandLine.h"
#include "platform/StopSignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <sys/resource.h>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

int main(int argc, char** argv)
{
  // SIGTERM and SIGINT end the daemon cleanly through the event loop; SIGPIPE is not fatal.
  skyhop::blockStopSignals();

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Skyhop VPN service.\n\n"
      "Exit status: 0 after a clean stop and for --help and --version; 1 when it cannot listen on its\n"
      "socket, another skyhopd runs for it, or a kill-switch action failed; 2 for a usage error."));
  Daemon::Options defaults;
  const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("Socket path."), QStringLiteral("PATH"), defaults.socketPath);
  const QCommandLineOption state(QStringLiteral("state-dir"), QStringLiteral("State folder."), QStringLiteral("DIR"), defaults.stateDir);
  const QCommandLineOption provider(QStringLiteral("provider"), QStringLiteral("Tunnel provider executable."),
                                    QStringLiteral("PATH"), QStringLiteral(SKYHOP_DEFAULT_PROVIDER));
  const QCommandLineOption group(QStringLiteral("group"), QStringLiteral("Group allowed to manage tunnels."),
                                 QStringLiteral("NAME"), defaults.group);
  const QCommandLineOption resolv(QStringLiteral("resolv-conf"), QStringLiteral("The resolv.conf to manage."),
                                  QStringLiteral("PATH"), QStringLiteral("/etc/resolv.conf"));
  const QCommandLineOption cgroup(QStringLiteral("cgroup-name"),
                                  QStringLiteral("Folder of the split tunnel's control groups in the cgroup v2 hierarchy."),
                                  QStringLiteral("NAME"), defaults.cgroupName);
  const QCommandLineOption release(QStringLiteral("release-kill-switch"),
                                   QStringLiteral("Release every user's kill switch and remove its firewall table, then exit "
                                                  "(to get the network back, and at package removal)."));
  const QCommandLineOption restore(QStringLiteral("restore-kill-switch"),
                                   QStringLiteral("Put the kill switch's firewall table in place from the stored state and exit "
                                                  "(at boot, before the network comes up)."));
  parser.addOptions({socket, state, provider, group, resolv, cgroup, release, restore});
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("skyhopd")))
    return *rc;
  // A word that is not an option (`skyhopd status`, a forgotten "--") would otherwise start a
  // second daemon.
  if (!parser.positionalArguments().isEmpty())
    return skyhop::usageError(QStringLiteral("skyhopd"), QStringLiteral("unknown command '%1' (skyhopd takes options only)")
                                                             .arg(parser.positionalArguments().first()));

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("skyhopd"));
  qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss} %{category}: %{message}"));

  if (parser.isSet(release))
    return KillSwitchBoot::releaseAll(parser.value(socket), parser.value(state)) ? 0 : 1;
  if (parser.isSet(restore))
    return KillSwitchBoot::restore(parser.value(state)) ? 0 : 1;

  // Each process placed for split tunnelling is followed through a descriptor of its own.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (geteuid() != 0)
    qCWarning(lcDaemon) << "skyhopd is not running as root: tunnels cannot change the network";

  // One daemon per socket: a second one would end the first one's tunnels and take its socket.
  // Before anything is touched.
  QString why;
  std::optional<SingleInstance> instance = SingleInstance::acquire(parser.value(socket), &why);
  if (!instance) {
    qCCritical(lcDaemon).noquote() << why;
    return 1;
  }

  Daemon::Options options;
  options.socketPath = parser.value(socket);
  options.stateDir = parser.value(state);
  options.providerPath = parser.value(provider);
  options.group = parser.value(group);
  options.cgroupName = parser.value(cgroup);
  // (a captive portal's sign-in: a minute at least, an hour at most)
  options.portalSeconds = std::clamp(skyhop::BuildSettings::instance().value(QStringLiteral("portal_sign_in_seconds")).toDouble(), 60.0, 3600.0);
  KillSwitch firewall;
  KernelSplitRouting routing;
  DnsManager dns(parser.value(resolv), options.stateDir);
  Daemon daemon(options, firewall, routing, dns);
  if (!daemon.listen(&why)) {
    qCCritical(lcDaemon).noquote() << "cannot listen:" << why;
    return 1;
  }

  // Sleep and wake, from logind on the system bus.
  SleepMonitor sleepMonitor(QDBusConnection::systemBus());
  QObject::connect(&sleepMonitor, &SleepMonitor::sleeping, &daemon, &Daemon::sleep);
  QObject::connect(&sleepMonitor, &SleepMonitor::woke, &daemon, &Daemon::wake);
  if (!sleepMonitor.start())
    qCInfo(lcDaemon) << "no system bus: sleep and wake are not followed";

  const skyhop::StopSignalWatcher stopSignals([&](int signal) {
    qCInfo(lcDaemon) << "stopping on signal" << signal;
    daemon.shutdown();
    app.quit();
  });
  const int rc = app.exec();
  daemon.shutdown();
  return rc;
}
