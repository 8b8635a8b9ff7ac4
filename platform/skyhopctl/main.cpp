// skyhopctl: a small command-line client of skyhopd for administrators and tests.
//   skyhopctl [--socket PATH] status [--json]
//   skyhopctl [--socket PATH] list
//   skyhopctl [--socket PATH] stop IDENTIFIER [--uid UID]
//   skyhopctl [--socket PATH] split [off | bypass | vpn-only [--allow-kill-switch]]
//   skyhopctl [--socket PATH] exec --bypass | --vpn-only -- COMMAND [ARGUMENTS...]
//   skyhopctl [--socket PATH] move PID --bypass | --vpn-only
// As root, status and list cover every user.
#include "vpnservice/VPNServiceClient.h"

#include <QCommandLineParser>
#include "platform/CommandLine.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <unistd.h>

namespace {
// Converts to the locale's encoding for standard output; errors go to standard error, so piped
// output stays free of them.
void print(const QString& text) { std::fputs(text.toLocal8Bit().constData(), stdout); }
} // namespace

int main(int argc, char** argv)
{
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Skyhop VPN service control"));
  const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("skyhopd socket."), QStringLiteral("PATH"),
                                  QStringLiteral("/run/skyhop/skyhopd.sock"));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print JSON."));
  const QCommandLineOption uid(QStringLiteral("uid"), QStringLiteral("Owner of the tunnel (root only)."), QStringLiteral("UID"));
  const QCommandLineOption bypass(QStringLiteral("bypass"), QStringLiteral("The process goes around the VPN."));
  const QCommandLineOption vpnOnly(QStringLiteral("vpn-only"), QStringLiteral("The process is one of those the VPN alone carries."));
  const QCommandLineOption allowKillSwitch(QStringLiteral("allow-kill-switch"),
                                           QStringLiteral("Bypassing processes pass the kill switch."));
  parser.addOptions({socket, json, uid, bypass, vpnOnly, allowKillSwitch});
  parser.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("status | list | stop IDENTIFIER | split [MODE] | exec -- COMMAND... | move PID"));
  // A value here means the program ends now, as after --help or a bad option; otherwise parser
  // holds the options read below.
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("skyhopctl")))
    return *rc;
  QCoreApplication app(argc, argv);
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  const QStringList args = parser.positionalArguments();
  // Empty when neither option is set, which the check below uses to refuse exec and move without a
  // mode.
  const QString mode = parser.isSet(bypass) ? QStringLiteral("bypass") : parser.isSet(vpnOnly) ? QStringLiteral("vpn-only") : QString();
  // The isEmpty() test must stay first because the rest reads args[0]. toInt() gives 0 for text
  // that is no number, so "move abc" and "move 0" are both refused. The mode word of split is not
  // checked here; it goes into the request as typed.
  const bool valid = !args.isEmpty() &&
                     ((QStringList{"status", "list"}.contains(args[0]) && args.size() == 1) ||
                      (args[0] == "stop" && args.size() == 2) || (args[0] == "split" && args.size() <= 2) ||
                      (args[0] == "exec" && args.size() >= 2 && !mode.isEmpty() && parser.isSet(bypass) != parser.isSet(vpnOnly)) ||
                      (args[0] == "move" && args.size() == 2 && args[1].toInt() > 0 && !mode.isEmpty()));
  if (!valid) {
    std::fputs("usage: skyhopctl [--socket PATH] status [--json] | list | stop IDENTIFIER [--uid UID]\n"
               "       skyhopctl split [off | bypass | vpn-only] [--allow-kill-switch]\n"
               "       skyhopctl exec --bypass | --vpn-only -- COMMAND [ARGUMENTS...]\n"
               "       skyhopctl move PID --bypass | --vpn-only\n",
               stderr);
    return 2;
  }

  vpn::VPNServiceClient client(parser.value(socket));
  // The reply callback writes this through a reference, and main returns it once the event loop
  // has ended.
  int rc = 0;
  const QString command = args[0];
  QJsonObject request;
  QString op = command;
  // Only root asks for all users; anyone else sends false.
  if (command == "status" || command == "list")
    request.insert("all", geteuid() == 0);
  // From here the request's op may differ from the command word; status and list keep theirs.
  if (command == "stop") {
    op = QStringLiteral("tunnel.stop");
    request.insert("identifier", args[1]);
    if (parser.isSet(uid))
      request.insert("uid", parser.value(uid).toInt());
  } else if (command == "split") {
    // With a mode word split writes, without one it reads. "split bypass --allow-kill-switch"
    // sends mode "bypass" with bypassPassesKillSwitch true.
    op = args.size() == 2 ? QStringLiteral("split.set") : QStringLiteral("split.get");
    if (args.size() == 2)
      request = QJsonObject{{"mode", args[1]}, {"bypassPassesKillSwitch", parser.isSet(allowKillSwitch)}};
  } else if (command == "exec" || command == "move") {
    // exec: this very process joins the group (skyhopd takes its pid from the socket), then becomes
    // the command, so the command and everything it starts are in the group from their first socket.
    op = QStringLiteral("split.join");
    request.insert("mode", mode);
    if (command == "move")
      request.insert("pid", args[1].toInt());
  }
  // Everything that depends on the reply happens in this callback, run from the event loop below;
  // the locals it captures by reference live until exec() returns.
  client.request(op, request, [&](const QJsonObject& reply, const std::optional<KPError>& error) {
    if (error) {
      std::fprintf(stderr, "skyhopctl: %s (code %d)\n", error->description.toLocal8Bit().constData(), error->code);
      rc = 1;
    } else if (command == "exec") {
      // Owns the bytes that argvOut points into, so it must live until execvp is called. mid(1)
      // drops the word "exec" itself.
      std::vector<QByteArray> words;
      for (const QString& a : args.mid(1))
        words.push_back(a.toLocal8Bit());
      std::vector<char*> argvOut;
      for (QByteArray& w : words)
        argvOut.push_back(w.data());
      // execvp needs a null pointer after the last argument. On success it never returns: the
      // command replaces this process under the same pid, so the group joined above still holds
      // and the command's exit status becomes the caller's. The lines after it run only on
      // failure.
      argvOut.push_back(nullptr);
      ::execvp(argvOut[0], argvOut.data());
      std::fprintf(stderr, "skyhopctl: cannot run %s: %s\n", argvOut[0], std::strerror(errno));
      // 127 is the status shells use for a command that was not found.
      rc = 127;
    } else if (command == "split" && !parser.isSet(json) && args.size() == 1) {
      // Plain text for reading the split state; with --json the branch for raw replies takes over.
      print(QStringLiteral("mode: %1\n").arg(reply.value("mode").toString()));
      if (reply.value("mode").toString() == QLatin1String("bypass"))
        print(QStringLiteral("bypassing processes pass the kill switch: %1\n").arg(reply.value("bypassPassesKillSwitch").toBool() ? "yes" : "no"));
      if (!reply.value("available").toBool())
        print(QStringLiteral("not available: %1\n").arg(reply.value("unavailableReason").toString()));
      const QJsonObject members = reply.value("members").toObject();
      // One line per key with its pids: an entry "bypass" holding 12 and 34 prints "bypass: 12
      // 34".
      for (auto it = members.begin(); it != members.end(); ++it) {
        QStringList pids;
        for (const QJsonValue& p : it.value().toArray())
          pids << QString::number(p.toInteger());
        print(QStringLiteral("%1: %2\n").arg(it.key(), pids.join(QLatin1Char(' '))));
      }
    } else if (parser.isSet(json) || command == "list") {
      // Prints the reply without its id and ok fields. list always ends here, with or without
      // --json.
      QJsonObject out = reply;
      out.remove("id");
      out.remove("ok");
      print(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)));
    } else if (command == "status") {
      // who is put before each line, empty for a single user's reply. A missing ipsec value is
      // read as status 1, a tunnel value that is no number as 0.
      const auto printTunnels = [](const QString& who, const QJsonObject& r) {
        print(QStringLiteral("%1ipsec: %2\n").arg(who, vpn::statusName(static_cast<vpn::Status>(r.value("ipsec").toInt(1)))));
        const QJsonObject t = r.value("tunnels").toObject();
        for (auto it = t.begin(); it != t.end(); ++it)
          print(QStringLiteral("%1tunnel %2: %3\n").arg(who, it.key(), vpn::statusName(static_cast<vpn::Status>(it.value().toInt()))));
      };
      // A reply with users holds one object per uid, each with its own ipsec and tunnels, printed
      // after a prefix such as "uid 1000 ". Without users, the same fields are read from the reply
      // itself.
      const QJsonObject users = reply.value("users").toObject();
      if (users.isEmpty())
        printTunnels(QString(), reply);
      for (auto it = users.begin(); it != users.end(); ++it)
        printTunnels(QStringLiteral("uid %1 ").arg(it.key()), it.value().toObject());
    }
    // Reached after success and error alike, except when exec has replaced the process; without it
    // the event loop would keep running.
    app.quit();
  });
  QCoreApplication::exec();
  return rc;
}
