// skyhopctl: a small command-line client of skyhopd for users, administrators and tests.
//   skyhopctl [--socket PATH] status [--json]
//   skyhopctl [--socket PATH] list
//   skyhopctl [--socket PATH] stop IDENTIFIER | ipsec [--uid UID]
//   skyhopctl [--socket PATH] release
//   skyhopctl [--socket PATH] split [off | bypass | vpn-only] [--allow-kill-switch | --block-kill-switch]
//   skyhopctl [--socket PATH] exec --bypass | --vpn-only -- COMMAND [ARGUMENTS...]
//   skyhopctl [--socket PATH] move PID --bypass | --vpn-only
// As root, status and list cover every user and release releases everyone's kill switch. Exit
// statuses: the table every Skyhop tool shares (platform/CommandLine.h).
#include "vpnservice/VPNServiceClient.h"

#include "platform/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace skyhop;

namespace {

void print(const QString& text) { std::fputs(text.toLocal8Bit().constData(), stdout); }

constexpr char kUsage[] = "usage: skyhopctl [--socket PATH] status [--json] | list | release\n"
                          "       skyhopctl stop IDENTIFIER | ipsec [--uid UID]\n"
                          "       skyhopctl split [off | bypass | vpn-only] [--allow-kill-switch | --block-kill-switch]\n"
                          "       skyhopctl exec --bypass | --vpn-only -- COMMAND [ARGUMENTS...]\n"
                          "       skyhopctl move PID --bypass | --vpn-only\n";

int usage(const QString& why)
{
  std::fprintf(stderr, "skyhopctl: %s\n%s", why.toLocal8Bit().constData(), kUsage);
  return exitstatus::kUsage;
}

// A refusal or failure from skyhopd (or its absence), on standard error, and the status it exits with.
int failure(const KPError& error)
{
  std::fprintf(stderr, "skyhopctl: %s (code %d)\n", error.description.toLocal8Bit().constData(), error.code);
  if (error.code == vpn::ErrorServiceUnavailable)
    return exitstatus::kNoDaemon;
  if (error.code == vpn::ErrorPermissionDenied)
    return exitstatus::kNotPermitted;
  return exitstatus::kFailed;
}

QString statusWord(const QJsonValue& v) { return vpn::statusName(static_cast<vpn::Status>(v.toInt(1))); }

// One user's status: the tunnels, the kill switch (since when, what it lets through besides the
// tunnel) and split tunnelling; `who` prefixes each line (root's view of every user).
void printStatus(const QString& who, const QJsonObject& r)
{
  print(QStringLiteral("%1ipsec: %2\n").arg(who, statusWord(r.value("ipsec"))));
  const QJsonObject t = r.value("tunnels").toObject();
  for (auto it = t.begin(); it != t.end(); ++it)
    print(QStringLiteral("%1tunnel %2: %3\n").arg(who, it.key(), statusWord(it.value())));
  const QJsonObject hold = r.value("killSwitch").toObject();
  if (r.value("killSwitchHeld").toBool()) {
    QStringList passes{QStringLiteral("the tunnel")};
    if (!hold.value("server").toString().isEmpty())
      passes << QStringLiteral("its server %1").arg(hold.value("server").toString());
    for (const QJsonValue& e : hold.value("exceptions").toArray())
      passes << e.toString();
    if (hold.value("localNetwork").toBool())
      passes << QStringLiteral("the local network");
    const qint64 since = hold.value("since").toInteger();
    print(QStringLiteral("%1kill switch: holds%2; lets through %3 only ('skyhopctl release' gives the network back)\n")
              .arg(who,
                   since > 0 ? QStringLiteral(" since %1").arg(QDateTime::fromSecsSinceEpoch(since).toString(QStringLiteral("yyyy-MM-dd hh:mm")))
                             : QString(),
                   passes.join(QStringLiteral(", "))));
  } else {
    print(QStringLiteral("%1kill switch: off\n").arg(who));
  }
  const QJsonObject split = r.value("split").toObject();
  const QString mode = split.value("mode").toString(QStringLiteral("off"));
  print(QStringLiteral("%1split tunnelling: %2%3\n")
            .arg(who, mode,
                 mode == QLatin1String("bypass") && split.value("bypassPassesKillSwitch").toBool()
                     ? QStringLiteral(" (bypassing processes pass the kill switch)")
                     : QString()));
}

void printSplit(const QJsonObject& reply)
{
  print(QStringLiteral("mode: %1\n").arg(reply.value("mode").toString()));
  if (reply.value("mode").toString() == QLatin1String("bypass"))
    print(QStringLiteral("bypassing processes pass the kill switch: %1\n").arg(reply.value("bypassPassesKillSwitch").toBool() ? "yes" : "no"));
  if (!reply.value("available").toBool())
    print(QStringLiteral("not available: %1\n").arg(reply.value("unavailableReason").toString()));
  const QJsonObject members = reply.value("members").toObject();
  for (auto it = members.begin(); it != members.end(); ++it) {
    QStringList pids;
    for (const QJsonValue& p : it.value().toArray())
      pids << QString::number(p.toInteger());
    print(QStringLiteral("%1: %2\n").arg(it.key(), pids.join(QLatin1Char(' '))));
  }
}

void printJson(QJsonObject reply)
{
  reply.remove("id");
  reply.remove("ok");
  print(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented)));
}

// Becomes the command (skyhopd has placed this very process); returns only when it cannot.
int become(const QStringList& command)
{
  std::vector<QByteArray> words;
  for (const QString& a : command)
    words.push_back(a.toLocal8Bit());
  std::vector<char*> argvOut;
  for (QByteArray& w : words)
    argvOut.push_back(w.data());
  argvOut.push_back(nullptr);
  ::execvp(argvOut[0], argvOut.data());
  std::fprintf(stderr, "skyhopctl: cannot run %s: %s\n", argvOut[0], std::strerror(errno));
  return 127;
}

} // namespace

int main(int argc, char** argv)
{
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Skyhop VPN service control.\n\n"
      "Exit status: 0 done; 1 refused or failed; 2 usage error; 4 skyhopd is not running; 5 not permitted\n"
      "(not root and not in the group skyhop); exec: the command's, or 127 when it cannot be run."));
  const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("skyhopd socket."), QStringLiteral("PATH"),
                                  QStringLiteral("/run/skyhop/skyhopd.sock"));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print JSON."));
  const QCommandLineOption uid(QStringLiteral("uid"), QStringLiteral("Owner of the tunnel (root only)."), QStringLiteral("UID"));
  const QCommandLineOption bypass(QStringLiteral("bypass"), QStringLiteral("The process goes around the VPN."));
  const QCommandLineOption vpnOnly(QStringLiteral("vpn-only"), QStringLiteral("The process is one of those the VPN alone carries."));
  const QCommandLineOption allowKillSwitch(QStringLiteral("allow-kill-switch"),
                                           QStringLiteral("Bypassing processes pass the kill switch."));
  const QCommandLineOption blockKillSwitch(QStringLiteral("block-kill-switch"),
                                           QStringLiteral("Bypassing processes are held by the kill switch like the rest."));
  parser.addOptions({socket, json, uid, bypass, vpnOnly, allowKillSwitch, blockKillSwitch});
  parser.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("status | list | stop IDENTIFIER|ipsec | release | split [MODE] | exec -- COMMAND... | move PID"));
  if (const auto rc = parseCommandLine(parser, argc, argv, QStringLiteral("skyhopctl")))
    return *rc;
  const QStringList args = parser.positionalArguments();
  if (args.isEmpty())
    return usage(QStringLiteral("no command given"));
  const QString command = args[0];
  const QString mode = parser.isSet(bypass) ? QStringLiteral("bypass") : parser.isSet(vpnOnly) ? QStringLiteral("vpn-only") : QString();
  static const QStringList commands{"status", "list", "stop", "release", "split", "exec", "move"};
  if (!commands.contains(command))
    return usage(QStringLiteral("unknown command '%1'").arg(command));
  if ((QStringList{"status", "list", "release"}.contains(command) && args.size() != 1) || (command == "stop" && args.size() != 2) ||
      (command == "split" && args.size() > 2))
    return usage(QStringLiteral("wrong number of arguments for %1").arg(command));
  if (command == "split" && args.size() == 2 && !vpn::splitModeFromName(args[1]))
    return usage(QStringLiteral("the mode is one of off, bypass, vpn-only"));
  if (parser.isSet(allowKillSwitch) && parser.isSet(blockKillSwitch))
    return usage(QStringLiteral("--allow-kill-switch and --block-kill-switch contradict each other"));
  if ((command == "exec" || command == "move") && (mode.isEmpty() || (parser.isSet(bypass) && parser.isSet(vpnOnly))))
    return usage(QStringLiteral("%1 needs --bypass or --vpn-only").arg(command));
  if ((command == "exec" && args.size() < 2) || (command == "move" && (args.size() != 2 || args.value(1).toInt() <= 0)))
    return usage(command == "exec" ? QStringLiteral("exec needs a command") : QStringLiteral("move needs one process id"));
  if (parser.isSet(uid) && geteuid() != 0)
    return usage(QStringLiteral("--uid is for root only"));
  if (command == "stop" && args[1] == QLatin1String("ipsec") && parser.isSet(uid))
    return usage(QStringLiteral("--uid stops a tunnel by its identifier, not IPSec"));

  QCoreApplication app(argc, argv);
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  vpn::VPNServiceClient client(parser.value(socket));
  int rc = exitstatus::kOk;
  const auto finish = [&](int status) {
    rc = status;
    QCoreApplication::quit();
  };
  // One request; `then` handles its reply and says how to finish (its own request, or quit).
  const auto ask = [&](const QString& op, const QJsonObject& request, std::function<void(const QJsonObject&)> then) {
    client.request(op, request, [&, then](const QJsonObject& reply, const std::optional<KPError>& error) {
      if (error)
        return finish(failure(*error));
      then(reply);
    });
  };

  if (command == "status" || command == "list") {
    ask(command, {{"all", geteuid() == 0}}, [&](const QJsonObject& reply) {
      if (parser.isSet(json) || command == "list") {
        printJson(reply);
      } else {
        const QJsonObject users = reply.value("users").toObject();
        if (users.isEmpty())
          printStatus(QString(), reply);
        for (auto it = users.begin(); it != users.end(); ++it)
          printStatus(QStringLiteral("uid %1 ").arg(it.key()), it.value().toObject());
      }
      finish(exitstatus::kOk);
    });
  } else if (command == "stop" && args[1] == QLatin1String("ipsec")) {
    ask(QStringLiteral("ipsec.stop"), {}, [&](const QJsonObject&) { finish(exitstatus::kOk); });
  } else if (command == "stop") {
    // Only a tunnel that is there: the owner's configurations say which are.
    const QString which = args[1];
    const bool other = parser.isSet(uid);
    ask(QStringLiteral("status"), {{"all", other}}, [&, which, other](const QJsonObject& reply) {
      const QJsonObject owner = other ? reply.value("users").toObject().value(parser.value(uid)).toObject() : reply;
      if (!owner.value("tunnels").toObject().contains(which)) {
        std::fprintf(stderr, "skyhopctl: no tunnel %s%s ('skyhopctl status' lists them)\n", which.toLocal8Bit().constData(),
                     other ? qPrintable(QStringLiteral(" of uid %1").arg(parser.value(uid))) : "");
        return finish(exitstatus::kFailed);
      }
      QJsonObject request{{"identifier", which}};
      if (other)
        request.insert("uid", parser.value(uid).toInt());
      ask(QStringLiteral("tunnel.stop"), request, [&](const QJsonObject&) { finish(exitstatus::kOk); });
    });
  } else if (command == "release") {
    // The caller's own hold, as the app's switch does; root's releases everyone's.
    ask(QStringLiteral("killswitch.release"), {{"all", geteuid() == 0}}, [&](const QJsonObject&) {
      print(geteuid() == 0 ? QStringLiteral("every kill switch released\n") : QStringLiteral("your kill switch is released\n"));
      finish(exitstatus::kOk);
    });
  } else if (command == "split") {
    ask(QStringLiteral("split.get"), {}, [&](const QJsonObject& current) {
      if (args.size() == 1) {
        parser.isSet(json) ? printJson(current) : printSplit(current);
        return finish(exitstatus::kOk);
      }
      // The let-through setting stays as it is unless the command says otherwise.
      const bool passes = parser.isSet(allowKillSwitch) || (!parser.isSet(blockKillSwitch) && current.value("bypassPassesKillSwitch").toBool());
      ask(QStringLiteral("split.set"), {{"mode", args[1]}, {"bypassPassesKillSwitch", passes}},
          [&](const QJsonObject&) { finish(exitstatus::kOk); });
    });
  } else {
    // exec: this very process joins the group (skyhopd takes its pid from the socket), then becomes
    // the command, so the command and everything it starts are in the group from their first socket.
    QJsonObject request{{"mode", mode}};
    if (command == "move")
      request.insert("pid", args[1].toInt());
    ask(QStringLiteral("split.join"), request, [&](const QJsonObject&) {
      finish(command == "exec" ? become(args.mid(1)) : exitstatus::kOk);
    });
  }
  QCoreApplication::exec();
  return rc;
}
