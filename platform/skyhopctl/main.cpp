// skyhopctl: a small command-line client of skyhopd for administrators and tests.
//   skyhopctl [--socket PATH] status [--json]
//   skyhopctl [--socket PATH] list
//   skyhopctl [--socket PATH] stop IDENTIFIER [--uid UID]
// As root, status and list cover every user.
#include "vpnservice/VPNServiceClient.h"

#include <QCommandLineParser>
#include "platform/CommandLine.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {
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
  parser.addOptions({socket, json, uid});
  parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("status | list | stop IDENTIFIER"));
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("skyhopctl")))
    return *rc;
  QCoreApplication app(argc, argv);
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  const QStringList args = parser.positionalArguments();
  if (args.isEmpty() || !QStringList{"status", "list", "stop"}.contains(args[0]) || (args[0] == "stop" && args.size() != 2)) {
    std::fputs("usage: skyhopctl [--socket PATH] status [--json] | list | stop IDENTIFIER [--uid UID]\n", stderr);
    return 2;
  }

  vpn::VPNServiceClient client(parser.value(socket));
  int rc = 0;
  const QString command = args[0];
  QJsonObject request;
  QString op = command;
  if (command == "status" || command == "list")
    request.insert("all", geteuid() == 0);
  if (command == "stop") {
    op = QStringLiteral("tunnel.stop");
    request.insert("identifier", args[1]);
    if (parser.isSet(uid))
      request.insert("uid", parser.value(uid).toInt());
  }
  client.request(op, request, [&](const QJsonObject& reply, const std::optional<KPError>& error) {
    if (error) {
      std::fprintf(stderr, "skyhopctl: %s (code %d)\n", error->description.toLocal8Bit().constData(), error->code);
      rc = 1;
    } else if (parser.isSet(json) || command == "list") {
      QJsonObject out = reply;
      out.remove("id");
      out.remove("ok");
      print(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)));
    } else if (command == "status") {
      const auto printTunnels = [](const QString& who, const QJsonObject& r) {
        print(QStringLiteral("%1ipsec: %2\n").arg(who, vpn::statusName(static_cast<vpn::Status>(r.value("ipsec").toInt(1)))));
        const QJsonObject t = r.value("tunnels").toObject();
        for (auto it = t.begin(); it != t.end(); ++it)
          print(QStringLiteral("%1tunnel %2: %3\n").arg(who, it.key(), vpn::statusName(static_cast<vpn::Status>(it.value().toInt()))));
      };
      const QJsonObject users = reply.value("users").toObject();
      if (users.isEmpty())
        printTunnels(QString(), reply);
      for (auto it = users.begin(); it != users.end(); ++it)
        printTunnels(QStringLiteral("uid %1 ").arg(it.key()), it.value().toObject());
    }
    app.quit();
  });
  QCoreApplication::exec();
  return rc;
}
