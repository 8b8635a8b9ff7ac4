// skyhop-service: a faithful local stand-in for the Skyhop service API, over HTTPS, for development,
// tests and the lab. It speaks the protocol from the server's side: request bodies are Base64 of
// AES-encrypted JSON with an "X-Request-Digest" (MD5 of the plain JSON), answers carry
// "X-Response-Digest" and an encrypted body, errors too. It activates devices (issuing VPN accounts
// that the lab's VPN servers accept), answers status queries, serves a server-list document, keeps
// every connection report, and answers update checks. It keeps e-mail accounts and signs devices in
// and out of them, with the error codes of the real service and its asynchronous confirmation
// (`Accounts.h`). Besides the API it serves the update feed, a plain JSON document at
// /updates/latest.json ({"version", "notes"}), and the lab's fake identity providers: an OpenID
// Connect provider under /oidc and an OAuth dialog with a profile endpoint under /facebook.
//
//   skyhop-service --listen ADDR:PORT --cert PEM --key PEM --aes-key TEXT --state-dir DIR
//                  [--server-list FILE] [--update-switch N] [--latest-version V]
//
// State (mode 0600 files in DIR): accounts.json (issued accounts), vpn-accounts (one "user password"
// line per account, read by the lab's VPN servers' account check), reports.jsonl (one report per line).
#include "Accounts.h"

#include "KPCommonModule/KPEncryption.h"

#include <QAbstractHttpServer>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QHttpHeaders>
#include <QSslServer>
#endif
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QUrlQuery>

#include <cstdio>

namespace {

QString aesKey16(const QString& key)
{
  // The client brings the key to 16 characters: cut, or padded with "0".
  return key.size() >= 16 ? key.left(16) : key + QString(16 - key.size(), QLatin1Char('0'));
}

QString randomText(int length)
{
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  QString out;
  for (int i = 0; i < length; ++i)
    out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof alphabet - 1))]);
  return out;
}

bool writePrivate(const QString& path, const QByteArray& bytes)
{
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly))
    return false;
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(bytes);
  return f.commit();
}

// Qt 6.8 gave QHttpServer new signatures (headers as QHttpHeaders, the responder handed in, TLS by a
// QSslServer); Debian 12 has 6.4. One place speaks both.
using Headers = QList<std::pair<QByteArray, QByteArray>>;
void respond(QHttpServerResponder& responder, const QByteArray& body, const Headers& headers, QHttpServerResponder::StatusCode status)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  responder.write(body, QHttpHeaders::fromListOfPairs(headers), status);
#else
  responder.writeStatusLine(status);
  for (const auto& [key, value] : headers)
    responder.writeHeader(key, value);
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  responder.writeBody(body);
#endif
}

class Service : public QAbstractHttpServer {
public:
  Service(QString key, QString stateDir, QString serverListPath, int updateSwitch, QString latestVersion)
      : key_(aesKey16(key)), stateDir_(std::move(stateDir)), serverListPath_(std::move(serverListPath)),
        updateSwitch_(updateSwitch), latestVersion_(std::move(latestVersion)),
        providers_(randomText(32).toLatin1()),
        social_(stateDir_, [this](int platform, const QString& uid, const QString& token) {
          return providers_.verify(platform, uid, token);
        })
  {
    QFile f(stateDir_ + QStringLiteral("/accounts.json"));
    if (f.open(QIODevice::ReadOnly))
      accounts_ = QJsonDocument::fromJson(f.readAll()).object();
  }

protected:
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  bool handleRequest(const QHttpServerRequest& request, QHttpServerResponder& responder) override { return handle(request, responder); }
  void missingHandler(const QHttpServerRequest&, QHttpServerResponder& responder) override { notFound(responder); }
#else
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
  {
    QHttpServerResponder responder = makeResponder(request, socket);
    return handle(request, responder);
  }
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override
  {
    QHttpServerResponder responder = makeResponder(request, socket);
    notFound(responder);
  }
#endif

private:
  void notFound(QHttpServerResponder& responder)
  {
    reply(responder, QJsonObject{{"error", "not found"}}, QHttpServerResponder::StatusCode::NotFound);
  }

  bool handle(const QHttpServerRequest& request, QHttpServerResponder& responder)
  {
    const QString path = request.url().path();
    const QString base = QStringLiteral("https://%1").arg(QString::fromLatin1(request.value("Host")));
    if (const auto answer = providers_.handle(base, request.method() == QHttpServerRequest::Method::Post ? "POST" : "GET",
                                              request.url(), request.body())) {
      const auto status = static_cast<QHttpServerResponder::StatusCode>(answer->status);
      if (answer->location.isEmpty())
        respond(responder, answer->body, {{"Content-Type", answer->contentType}, {"Cache-Control", "no-store"}}, status);
      else
        respond(responder, answer->body, {{"Content-Type", answer->contentType}, {"Location", answer->location}}, status);
      return true;
    }
    if (path == QLatin1String("/updates/latest.json")) {
      const QJsonObject feed{{"version", latestVersion_},
                             {"notes", QStringLiteral("Version %1 of Skyhop is out.").arg(latestVersion_)}};
      respond(responder, QJsonDocument(feed).toJson(QJsonDocument::Compact), {{"Content-Type", "application/json"}},
                      QHttpServerResponder::StatusCode::Ok);
      return true;
    }
    const QString api = endpoint(path);
    if (api.isEmpty()) {
      reply(responder, QJsonObject{{"error", "not found"}}, QHttpServerResponder::StatusCode::NotFound);
      return true;
    }
    // The body: POST carries it, GET after the "?" of the URL.
    QByteArray wire = request.body();
    if (request.method() == QHttpServerRequest::Method::Get)
      wire = request.url().query(QUrl::FullyDecoded).toLatin1();
    QJsonObject body;
    if (!wire.isEmpty()) {
      const QByteArray plain = KPEncryption::decryptDataFromBase64(wire, key_);
      if (plain.isEmpty()) {
        reply(responder, QJsonObject{{"error", "cannot decrypt the request"}}, QHttpServerResponder::StatusCode::BadRequest);
        return true;
      }
      if (KPEncryption::md5(plain).toLatin1() != request.value("X-Request-Digest")) {
        reply(responder, QJsonObject{{"error", "request digest mismatch"}}, QHttpServerResponder::StatusCode::BadRequest);
        return true;
      }
      body = QJsonDocument::fromJson(plain).object();
    }
    fprintf(stderr, "skyhop-service: %s %s\n", request.method() == QHttpServerRequest::Method::Get ? "GET" : "POST",
            qPrintable(path));
    if (api == QLatin1String("ping"))
      reply(responder, QJsonObject{{"pong", true}});
    else if (api == QLatin1String("activate"))
      activate(responder, body);
    else if (!authorised(body))
      reply(responder, QJsonObject{{"error", "unknown account or token"}}, QHttpServerResponder::StatusCode::Unauthorized);
    else if (api == QLatin1String("status"))
      reply(responder, QJsonObject{{"vip", QJsonValue::Null},
                                   {"social", withBase(social_.socialOf(deviceOf(body)), base)},
                                   {"activated_at", account(body).value("activated_at")}});
    else if (api.startsWith(QLatin1String("oauth.")))
      oauth(responder, api.mid(6), body, base);
    else if (api == QLatin1String("servers"))
      serverList(responder);
    else if (api == QLatin1String("report"))
      report(responder, body);
    else
      reply(responder, QJsonObject{{"update_switch", updateSwitch_}});
    return true;
  }

  // Which endpoint a path names, in either path family.
  static QString endpoint(const QString& path)
  {
    static const QList<std::pair<QRegularExpression, QString>> routes{
        {QRegularExpression(QStringLiteral("^/mms/ping/v\\d+/ping/?$")), QStringLiteral("ping")},
        {QRegularExpression(QStringLiteral("^/mms/(compatible/)?account/v[\\d.]+/activate/?$")), QStringLiteral("activate")},
        {QRegularExpression(QStringLiteral("^/mms/account/v[\\d.]+/status/?$|^/mms/compatible/account/v[\\d.]+/query/user/status/?$")),
         QStringLiteral("status")},
        {QRegularExpression(QStringLiteral("^/mms/(compatible/)?serverlist/v[\\d.]+/servers_list/?$")), QStringLiteral("servers")},
        {QRegularExpression(QStringLiteral("^/mms/report/v[\\d.]+/connection/?$|^/mms/compatible/report/v[\\d.]+/reports/conn/?$")),
         QStringLiteral("report")},
        {QRegularExpression(QStringLiteral("^/mms/config/v[\\d.]+/update_check/?$")), QStringLiteral("update")},
        {QRegularExpression(QStringLiteral("^/mms/account/v[\\d.]+/oauth/signup/?$")), QStringLiteral("oauth.signup")},
        {QRegularExpression(QStringLiteral("^/mms/account/v[\\d.]+/oauth/login/?$")), QStringLiteral("oauth.login")},
        {QRegularExpression(QStringLiteral("^/mms/account/v[\\d.]+/oauth/status/?$")), QStringLiteral("oauth.status")},
        {QRegularExpression(QStringLiteral("^/mms/account/v[\\d.]+/oauth/logout/?$")), QStringLiteral("oauth.logout")},
    };
    for (const auto& [re, name] : routes)
      if (re.match(path).hasMatch())
        return name;
    return {};
  }

  void reply(QHttpServerResponder& responder, const QJsonValue& answer,
             QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok)
  {
    const QByteArray json = answer.isArray() ? QJsonDocument(answer.toArray()).toJson(QJsonDocument::Compact)
                                             : QJsonDocument(answer.toObject()).toJson(QJsonDocument::Compact);
    const QByteArray encrypted = KPEncryption::encryptToBase64(json, key_).toLatin1();
    respond(responder, encrypted, {{"Content-Type", "text/plain"}, {"X-Response-Digest", KPEncryption::md5(json).toLatin1()}}, status);
  }

  static qint64 deviceOf(const QJsonObject& body) { return body.value("user_id").toInteger(); }

  // Avatars the service serves itself are named by their path; the app gets the whole address.
  static QJsonValue withBase(QJsonValue social, const QString& base)
  {
    if (!social.isObject())
      return social;
    QJsonObject o = social.toObject();
    if (o.value("avatar").toString().startsWith(QLatin1Char('/')))
      o.insert("avatar", base + o.value("avatar").toString());
    return o;
  }

  void oauth(QHttpServerResponder& responder, const QString& what, const QJsonObject& body, const QString& base)
  {
    const qint64 device = deviceOf(body);
    SocialAccounts::Answer a = what == QLatin1String("signup") ? social_.signup(device, body)
                               : what == QLatin1String("login") ? social_.login(device, body)
                               : what == QLatin1String("status") ? social_.status(device, body)
                                                                 : social_.logout(device, body);
    if (a.body.contains("social"))
      a.body.insert("social", withBase(a.body.value("social"), base));
    if (what == QLatin1String("logout") && a.httpStatus == 200)
      a.body.insert("token", account(body).value("token")); // the device keeps its own account
    reply(responder, a.body, static_cast<QHttpServerResponder::StatusCode>(a.httpStatus));
  }

  QJsonObject account(const QJsonObject& body) const
  {
    return accounts_.value(QString::number(body.value("user_id").toInteger())).toObject();
  }

  bool authorised(const QJsonObject& body) const
  {
    const QJsonObject a = account(body);
    return !a.isEmpty() && a.value("token").toString() == body.value("token").toString();
  }

  void activate(QHttpServerResponder& responder, const QJsonObject& body)
  {
    const QString device = body.value("app_uuid").toString();
    if (device.isEmpty() || body.value("app_type").toInt() <= 0) {
      reply(responder, QJsonObject{{"error", "incomplete activation"}}, QHttpServerResponder::StatusCode::BadRequest);
      return;
    }
    // One account per device: a device that activates again gets its account back.
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      const QJsonObject a = it.value().toObject();
      if (a.value("device").toString() == device) {
        reply(responder, credentials(it.key().toLongLong(), a));
        return;
      }
    }
    const qint64 id = 1000 + accounts_.size();
    const QJsonObject a{{"device", device},
                        {"user_name", QStringLiteral("lab%1").arg(id)},
                        {"user_passwd", randomText(16)},
                        {"token", randomText(32)},
                        {"activated_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    accounts_.insert(QString::number(id), a);
    saveAccounts();
    reply(responder, credentials(id, a));
  }

  static QJsonObject credentials(qint64 id, const QJsonObject& a)
  {
    return QJsonObject{{"user_id", id},
                       {"user_name", a.value("user_name")},
                       {"user_passwd", a.value("user_passwd")},
                       {"token", a.value("token")},
                       {"activated_at", a.value("activated_at")},
                       {"activated_hours", 0}};
  }

  void saveAccounts()
  {
    writePrivate(stateDir_ + QStringLiteral("/accounts.json"), QJsonDocument(accounts_).toJson());
    QByteArray vpn;
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      const QJsonObject a = it.value().toObject();
      vpn += a.value("user_name").toString().toUtf8() + ' ' + a.value("user_passwd").toString().toUtf8() + '\n';
    }
    writePrivate(stateDir_ + QStringLiteral("/vpn-accounts"), vpn);
  }

  void serverList(QHttpServerResponder& responder)
  {
    QFile f(serverListPath_);
    if (serverListPath_.isEmpty() || !f.open(QIODevice::ReadOnly)) {
      reply(responder, QJsonObject{{"error", "no server list"}}, QHttpServerResponder::StatusCode::InternalServerError);
      return;
    }
    reply(responder, QJsonDocument::fromJson(f.readAll()).object());
  }

  void report(QHttpServerResponder& responder, QJsonObject body)
  {
    body.remove("user_passwd"); // kept for reading, never with the account's password
    body.remove("token");
    QFile f(stateDir_ + QStringLiteral("/reports.jsonl"));
    if (!f.open(QIODevice::Append)) {
      reply(responder, QJsonObject{{"error", "cannot keep the report"}}, QHttpServerResponder::StatusCode::InternalServerError);
      return;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
    reply(responder, QJsonObject{{"ok", true}});
  }

  QString key_;
  QString stateDir_;
  QString serverListPath_;
  int updateSwitch_;
  QString latestVersion_;
  QJsonObject accounts_;
  FakeIdentityProviders providers_;
  SocialAccounts social_;
};

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("skyhop-service"));
  QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Local Skyhop service API (HTTPS)."));
  parser.addHelpOption();
  const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address and port."), QStringLiteral("ADDR:PORT"));
  const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Certificate (PEM)."), QStringLiteral("PEM"));
  const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Private key (PEM)."), QStringLiteral("PEM"));
  const QCommandLineOption aes(QStringLiteral("aes-key"), QStringLiteral("The API's AES key (the app signature)."), QStringLiteral("TEXT"));
  const QCommandLineOption state(QStringLiteral("state-dir"), QStringLiteral("Where accounts and reports are kept."), QStringLiteral("DIR"));
  const QCommandLineOption list(QStringLiteral("server-list"), QStringLiteral("The server-list document to serve."), QStringLiteral("FILE"));
  const QCommandLineOption updateSwitch(QStringLiteral("update-switch"),
                                        QStringLiteral("The update check's \"update_switch\" (default 1)."), QStringLiteral("N"),
                                        QStringLiteral("1"));
  const QCommandLineOption latest(QStringLiteral("latest-version"),
                                  QStringLiteral("The newest version the update feed names (default 0.1.0)."), QStringLiteral("V"),
                                  QStringLiteral("0.1.0"));
  parser.addOptions({listen, cert, key, aes, state, list, updateSwitch, latest});
  parser.process(app);
  for (const auto* required : {&listen, &cert, &key, &aes, &state})
    if (!parser.isSet(*required)) {
      fprintf(stderr, "skyhop-service: --%s is required\n", qPrintable(required->names().first()));
      return 2;
    }
  const QString where = parser.value(listen);
  const int colon = where.lastIndexOf(QLatin1Char(':'));
  const QHostAddress address(where.left(colon));
  bool portOk = false;
  const int port = where.mid(colon + 1).toInt(&portOk);
  if (colon < 0 || address.isNull() || !portOk || port < 1 || port > 65535) {
    fprintf(stderr, "skyhop-service: --listen needs ADDR:PORT\n");
    return 2;
  }
  QFile certFile(parser.value(cert)), keyFile(parser.value(key));
  if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
    fprintf(stderr, "skyhop-service: cannot read the certificate or key\n");
    return 1;
  }
  const QByteArray keyPem = keyFile.readAll();
  QSslKey privateKey(keyPem, QSsl::Ec);
  if (privateKey.isNull())
    privateKey = QSslKey(keyPem, QSsl::Rsa);
  const QSslCertificate certificate(certFile.readAll());
  if (certificate.isNull() || privateKey.isNull()) {
    fprintf(stderr, "skyhop-service: the certificate or key is not valid PEM\n");
    return 1;
  }
  if (!QDir().mkpath(parser.value(state))) {
    fprintf(stderr, "skyhop-service: cannot make the state folder\n");
    return 1;
  }
  QFile::setPermissions(parser.value(state), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  Service service(parser.value(aes), parser.value(state), parser.value(list), parser.value(updateSwitch).toInt(),
                  parser.value(latest));
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  auto* tls = new QSslServer(&app);
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificate(certificate);
  configuration.setPrivateKey(privateKey);
  tls->setSslConfiguration(configuration);
  if (!tls->listen(address, static_cast<quint16>(port)) || !service.bind(tls)) {
#else
  service.sslSetup(certificate, privateKey);
  if (service.listen(address, static_cast<quint16>(port)) == 0) {
#endif
    fprintf(stderr, "skyhop-service: cannot listen on %s\n", qPrintable(where));
    return 1;
  }
  fprintf(stderr, "skyhop-service: listening on https://%s\n", qPrintable(where));
  return app.exec();
}
