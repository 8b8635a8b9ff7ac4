// skyhop-cli: runs the VPN manager facade without the user interface. Commands come from the
// arguments (separated by commas) and then, one per line, from standard input:
//   areas               the areas of the catalogue (alias, name, servers)
//   connect [AREA]      connect to the area with that alias or name (none: the best one)
//   protocol N          the protocol choice: 0 automatic, 1 OpenVPN UDP, 2 OpenVPN TCP, 4 IKEv2, ...
//   status              the controller's status and server
//   disconnect          disconnect ("connectBtnClicked")
//   wait STATUS [SECS]  wait until the status is reached (Connected, Disconnected, ...)
//   sleep SECS
//   portal              whether a captive portal holds the network (skyhopd looks now)
//   signin              open the sign-in window for it (past a kill switch that holds)
//   quit
// The server list comes from the service through the account's request wrapper (the device activates
// first when it has no account), unless --server-list gives a document. Every status change is printed
// as "status NAME retry=N server=ADDRESS"; the debug log goes to a file (or here, with --verbose).
#include "SkyhopCore/SkyhopCore.h"

#include "KPVPNModule/KPCaptivePortal.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNProtocol.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNServersCountryGroup.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "platform/CommandLine.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"
#include "vpnservice/VPNService.h"
#include "vpnservice/VPNServiceClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>

using namespace skyhop;

namespace {

QTextStream& out()
{
  static QTextStream s(stdout);
  return s;
}

QString defaultLogFile()
{
  const QString state = qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + QStringLiteral("/.local/state"));
  return state + QStringLiteral("/skyhop/skyhop-cli.log");
}

void say(const QString& line)
{
  out() << line << Qt::endl;
}

QString statusWord(long s)
{
  return KPVPNStatusName(s).trimmed().remove(QStringLiteral("KPVPNStatus"));
}

QString portalWord(KPCaptivePortal::State state)
{
  switch (state) {
  case KPCaptivePortal::State::Open:
    return QStringLiteral("open");
  case KPCaptivePortal::State::Portal:
    return QStringLiteral("detected");
  case KPCaptivePortal::State::SigningIn:
    return QStringLiteral("signing-in");
  case KPCaptivePortal::State::Unknown:
    break;
  }
  return QStringLiteral("unknown");
}

QList<KPVPNServerAreaPtr> allAreas()
{
  QList<KPVPNServerAreaPtr> areas;
  KPVPNServerManager& m = KPVPNServerManager::manager();
  for (const auto& group : {m.allFreeGroup(), m.allVipGroup()})
    if (group)
      areas += group->countries;
  for (const auto& group : m.allExtendGroups())
    if (group)
      areas += group->countries;
  return areas;
}

// Whether skyhopd answers and lets this user manage tunnels: kOk, or the status to exit with and why.
void checkService(std::function<void(int status, const QString& why)> done)
{
  auto* client = dynamic_cast<vpn::VPNServiceClient*>(&vpn::VPNService::shared());
  if (!client)
    return done(exitstatus::kOk, {}); // a stand-in service (tests)
  client->request(QStringLiteral("status"), {}, [done](const QJsonObject& reply, const std::optional<KPError>& error) {
    if (error)
      return done(error->code == vpn::ErrorPermissionDenied ? exitstatus::kNotPermitted : exitstatus::kNoDaemon, error->description);
    if (reply.contains("mayManage") && !reply.value("mayManage").toBool())
      return done(exitstatus::kNotPermitted, reply.value("mayManageHint").toString());
    done(exitstatus::kOk, {});
  });
}

class Cli : public QObject {
public:
  explicit Cli(QStringList commands) : pending_(std::move(commands))
  {
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kVPNStatusNotification), this, [this](const Notification& n) {
      const KPVPNServerPtr s = n.userInfo.value("currentServer").value<KPVPNServerPtr>();
      say(QStringLiteral("status %1 retry=%2 server=%3").arg(statusWord(n.object.toInt())).arg(n.userInfo.value("retry").toInt()).arg(s ? s->address : QString()));
      checkWait();
    });
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kVPNConnectFailNotification), this, [](const Notification& n) {
      const KPError e = n.object.value<KPError>();
      say(QStringLiteral("failed %1 %2").arg(e.code).arg(e.description));
    });
    KPCaptivePortal& portal = KPCaptivePortal::shared();
    QObject::connect(&portal, &KPCaptivePortal::stateChanged, this, [](KPCaptivePortal::State state) { say(QStringLiteral("portal %1").arg(portalWord(state))); });
    QObject::connect(&portal, &KPCaptivePortal::signInEnded, this, [](const QString& reason) { say(QStringLiteral("signin ended: %1").arg(reason)); });
    QObject::connect(&portal, &KPCaptivePortal::networkOpened, this, [] { say(QStringLiteral("portal let the network through")); });
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(vpn::kKillSwitchDidChangeNotification), this,
                                                    [](const Notification& n) {
                                                      say(n.object.toBool() ? QStringLiteral("killswitch held")
                                                                            : QStringLiteral("killswitch released"));
                                                    });
  }

  static bool knows(const QString& verb)
  {
    static const QStringList verbs{"areas", "connect", "protocol", "status", "disconnect", "wait", "sleep", "quit", "killswitch", "portal", "signin"};
    return verbs.contains(verb);
  }

  // Commands run once the catalogue is there.
  void start()
  {
    ready_ = true;
    next();
  }

  void next()
  {
    if (!ready_)
      return;
    while (!waiting_ && !pending_.isEmpty())
      run(pending_.takeFirst());
    if (!waiting_ && pending_.isEmpty() && !stdinOpen_)
      QCoreApplication::quit();
  }

  void feed(const QString& line)
  {
    if (!line.trimmed().isEmpty())
      pending_.append(line.trimmed());
    next();
  }
  void stdinClosed()
  {
    stdinOpen_ = false;
    next();
  }

private:
  void run(const QString& command)
  {
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0);
    KPVPNManager& m = KPVPNManager::manager();
    if (verb == QLatin1String("areas")) {
      for (const auto& a : allAreas())
        say(QStringLiteral("area %1 %2 %3").arg(a->alias, a->name()).arg(a->serversCount()));
    } else if (verb == QLatin1String("connect")) {
      const QString wanted = words.mid(1).join(QLatin1Char(' '));
      KPVPNServerAreaPtr area;
      for (const auto& a : allAreas())
        if (a->alias.compare(wanted, Qt::CaseInsensitive) == 0 || a->name().compare(wanted, Qt::CaseInsensitive) == 0) {
          area = a;
          break;
        }
      if (!area && wanted.isEmpty()) {
        // The remembered area, else the best one of the catalogue.
        area = m.chooseServerArea();
        if (!area || area->allServers.isEmpty())
          for (const auto& a : allAreas())
            if (a->serversCount() > 0) {
              area = a;
              break;
            }
      }
      if (!area) {
        fail(exitstatus::kFailed, QStringLiteral("no area '%1' (the command 'areas' lists them)").arg(wanted));
        return;
      }
      QStringList servers;
      for (const auto& s : area->allServers)
        servers << QStringLiteral("%1/%2").arg(s->address).arg(s->protocolType);
      say(QStringLiteral("connecting %1: %2").arg(area->name(), servers.join(QLatin1Char(' '))));
      m.connectWithServerArea(area);
    } else if (verb == QLatin1String("protocol")) {
      m.setProtocolType(words.value(1).toInt());
      say(QStringLiteral("protocol %1").arg(m.currentProtocolType()));
    } else if (verb == QLatin1String("status")) {
      const KPVPNServerPtr s = m.currentServer();
      say(QStringLiteral("status %1 server=%2 connected=%3s%4")
              .arg(statusWord(m.detectVPNStatus()), s ? s->address : QString())
              .arg(static_cast<qint64>(m.connectedTime()))
              .arg(m.isBlockedByKillSwitch() ? QStringLiteral(" blocked") : QString()));
    } else if (verb == QLatin1String("disconnect")) {
      m.disconnect(QStringLiteral("connectBtnClicked"));
    } else if (verb == QLatin1String("wait")) {
      waitFor_ = words.value(1);
      waiting_ = true;
      waitTimer_.after(Seconds(words.value(2, QStringLiteral("60")).toDouble()), [this] {
        fail(exitstatus::kTimedOut, QStringLiteral("timeout waiting for %1 (now %2)").arg(waitFor_, statusWord(KPVPNManager::manager().detectVPNStatus())));
      });
      checkWait();
    } else if (verb == QLatin1String("sleep")) {
      waiting_ = true;
      waitTimer_.after(Seconds(words.value(1).toDouble()), [this] {
        waiting_ = false;
        next();
      });
    } else if (verb == QLatin1String("quit")) {
      // As the tray menu's Quit: disconnect (releasing the kill switch) and wait for the end.
      pending_.clear();
      stdinOpen_ = false;
      waiting_ = true;
      m.disconnectForQuit([] { QCoreApplication::quit(); });
    } else if (verb == QLatin1String("portal")) {
      say(QStringLiteral("portal %1").arg(portalWord(KPCaptivePortal::shared().state())));
      KPCaptivePortal::shared().check();
    } else if (verb == QLatin1String("signin")) {
      KPCaptivePortal::shared().signIn([](const QString& error) {
        say(error.isEmpty() ? QStringLiteral("signin started") : QStringLiteral("signin failed: %1").arg(error));
      });
    } else if (verb == QLatin1String("killswitch")) {
      const bool on = words.value(1) == QLatin1String("on");
      KPVPNUtil::setVPNOnDemand(on);
      if (!on)
        vpn::VPNService::shared().releaseKillSwitch([](const std::optional<KPError>&) {});
      say(QStringLiteral("killswitch %1").arg(on ? QStringLiteral("on") : QStringLiteral("off")));
    } else {
      fail(exitstatus::kUsage, QStringLiteral("unknown command '%1' (see 'skyhop-cli --help')").arg(verb));
    }
  }

  // What failed, on standard error; nothing after it runs.
  void fail(int status, const QString& message)
  {
    std::fprintf(stderr, "skyhop-cli: %s\n", message.toLocal8Bit().constData());
    pending_.clear();
    stdinOpen_ = false;
    waiting_ = true; // no further command
    QCoreApplication::exit(status);
  }

  void checkWait()
  {
    if (!waiting_ || waitFor_.isEmpty())
      return;
    if (statusWord(KPVPNManager::manager().detectVPNStatus()).compare(waitFor_, Qt::CaseInsensitive) == 0) {
      waiting_ = false;
      waitFor_.clear();
      waitTimer_.cancel();
      say(QStringLiteral("reached %1").arg(statusWord(KPVPNManager::manager().detectVPNStatus())));
      QMetaObject::invokeMethod(this, [this] { next(); }, Qt::QueuedConnection);
    }
  }

  QStringList pending_;
  bool ready_ = false;
  bool waiting_ = false;
  bool stdinOpen_ = true;
  QString waitFor_;
  TimerGuard waitTimer_;
};

} // namespace

int main(int argc, char** argv)
{
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Runs Skyhop's connection control without the user interface.\n\n"
      "Commands, separated by commas (more can follow on standard input, one per line):\n"
      "  areas                    the areas of the server list: alias, name, servers\n"
      "  connect [AREA]           connect to the area with that alias or name; without one, the best\n"
      "  protocol N               0 automatic, 1 OpenVPN over UDP, 2 over TCP, 4 IKEv2, 6 IKEv1\n"
      "  killswitch on|off        the kill switch for the next connections (off releases one that holds)\n"
      "  status                   status, server, time connected; \"blocked\" while the kill switch holds\n"
      "  disconnect               end the connection as the user does (the kill switch is released)\n"
      "  portal                   whether a captive portal holds the network (and looks again)\n"
      "  signin                   open the window that signs in to it, past a kill switch that holds\n"
      "  wait STATUS [SECONDS]    wait for a status (Connected, Disconnected, ...); 60 seconds by default\n"
      "  sleep SECONDS            pause\n"
      "  quit                     disconnect, wait for the end (at most 3 seconds) and exit\n\n"
      "Exit status: 0 when the commands ran; 1 when one failed (an unknown area); 2 for a usage error (an\n"
      "unknown command) or a file that cannot be read; 3 when a wait timed out; 4 when skyhopd is not\n"
      "running; 5 when this user may not use it (not in the group skyhop); 6 when the Skyhop service did\n"
      "not answer and no server list from before is there. Errors go to standard error."));
  const QCommandLineOption serverList(QStringLiteral("server-list"), QStringLiteral("Use this server-list document instead of the cached one."),
                                      QStringLiteral("FILE"));
  const QCommandLineOption accountFile(QStringLiteral("account-file"),
                                       QStringLiteral("The OpenVPN account: user name and password on two lines."), QStringLiteral("FILE"));
  const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Show the debug log here instead of writing it to the log file."));
  const QCommandLineOption logFile(QStringLiteral("log-file"), QStringLiteral("Where the debug log goes (default: %1)").arg(defaultLogFile()),
                                   QStringLiteral("FILE"));
  parser.addOptions({serverList, accountFile, verbose, logFile});
  parser.addPositionalArgument(QStringLiteral("commands"), QStringLiteral("Commands to run first, e.g. \"connect DE\"."));
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("skyhop-cli")))
    return *rc;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("skyhop-cli"));
  qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} %{category}: %{message}"));

  if (!parser.isSet(verbose)) {
    const QString path = parser.isSet(logFile) ? parser.value(logFile) : defaultLogFile();
    if (!logToFile(path))
      fprintf(stderr, "cannot write the log file %s; logging here\n", qPrintable(path));
  }

  std::optional<VPNAccount> fixedAccount;
  if (parser.isSet(accountFile)) {
    QFile f(parser.value(accountFile));
    if (!f.open(QIODevice::ReadOnly)) {
      fprintf(stderr, "cannot read the account file\n");
      return 2;
    }
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    fixedAccount = VPNAccount{lines.value(0).trimmed(), lines.value(1).trimmed(), false};
  }
  std::optional<QJsonObject> document;
  if (parser.isSet(serverList)) {
    QFile f(parser.value(serverList));
    if (!f.open(QIODevice::ReadOnly)) {
      fprintf(stderr, "cannot read the server list\n");
      return 2;
    }
    document = QJsonDocument::fromJson(f.read(4 * 1024 * 1024)).object();
  }

  const QStringList commands = parser.positionalArguments().join(QLatin1Char(' ')).split(QLatin1Char(','), Qt::SkipEmptyParts);
  // The commands given here are known before anything starts.
  for (const QString& command : commands)
    if (const QString verb = command.trimmed().section(QLatin1Char(' '), 0, 0); !Cli::knows(verb))
      return usageError(QStringLiteral("skyhop-cli"), QStringLiteral("unknown command '%1'").arg(verb));
  Cli cli(commands);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &cli, [&] {
    char buffer[1024];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      cli.stdinClosed();
      return;
    }
    static QByteArray partial;
    partial += QByteArray(buffer, static_cast<qsizetype>(n));
    int nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      cli.feed(QString::fromUtf8(partial.left(nl)));
      partial.remove(0, nl + 1);
    }
  });

  // The app's start-up without its user interface: the account (activation or the stored one), the
  // VPN manager and the links between them. Commands start once the catalogue is there (from the
  // service, or the document given) and the VPN service reported its first statuses.
  TimerGuard first;
  int rc = 0;
  // What failed, on standard error, and the status to exit with.
  const auto failWith = [&rc](int status, const QString& message) {
    std::fprintf(stderr, "skyhop-cli: %s\n", message.toLocal8Bit().constData());
    rc = status;
    QCoreApplication::exit(status);
  };
  SkyhopCore::start({.updateServers = false}, [&] {
    if (fixedAccount)
      KPVPNProtocol::setAccountProvider([account = *fixedAccount] { return account; });
    // The daemon first: without it (or without the right to use it) nothing here can work, whichever
    // server list is used.
    checkService([&](int status, const QString& why) {
      if (status != exitstatus::kOk)
        return failWith(status, why);
      KPVPNServerManager& catalogue = KPVPNServerManager::manager();
      if (document) {
        if (!catalogue.parseServerList(*document))
          return failWith(exitstatus::kUsage, QStringLiteral("the server list is not valid"));
        catalogue.saveServerList(*document);
        catalogue.reloadServer(true);
        first.after(Seconds(0.3), [&] { cli.start(); });
        return;
      }
      KPVPNManager::manager().updateServers(false, [&] {
        if (const auto& error = KPVPNManager::manager().serverManager().lastUpdateError()) {
          if (allAreas().isEmpty())
            return failWith(exitstatus::kNoService,
                            QStringLiteral("the Skyhop service did not answer, and there is no server list from before: %1")
                                .arg(error->description));
          std::fprintf(stderr, "skyhop-cli: the Skyhop service did not answer (%s); using the server list from before\n",
                       error->description.toLocal8Bit().constData());
        } else {
          say(QStringLiteral("servers updated"));
        }
        first.after(Seconds(0.3), [&] { cli.start(); });
      });
    });
  });
  const int exitCode = app.exec();
  // Tear down while the application object lives: the facade first, then what it used.
  SkyhopCore::shutdown();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Everything of ours is closed. Leave without the static and thread-storage teardown: Qt's network
  // worker threads can still close a TLS socket after the TLS backend went (a crash at exit when a
  // request was in flight at "quit").
  fflush(stdout);
  fflush(stderr);
  _exit(rc ? rc : exitCode);
}
