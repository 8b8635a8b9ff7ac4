#pragma once

#include "TestSupport.h"

#include "KPCommonModule/KPEncryption.h"
#include "KPNetworkModule/APINodeService.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <functional>

// An HTTPS server on 127.0.0.1 with a throwaway self-signed certificate (made with openssl; `name`
// picks the certificate, so two servers can have different ones), or the given certificate file
// (several PEM certificates: the server's own first, then the chain it sends). Every request is
// recorded and answered by `handler` (by default: `status` with a short body) after `delayMs`.
class TestHttpsServer : public QObject {
public:
  struct Request {
    QByteArray method, target, body;
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QSslCertificate clientCertificate;     // null unless the client presented one
  };
  struct Response {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body = "ok";
  };

  int status = 200;
  int delayMs = 0;
  QList<Request> requests;
  std::function<Response(const Request&)> handler;

  explicit TestHttpsServer(const QString& name = "https", const QString& certPath = {}, const QString& keyPath = {})
  {
    certPath_ = certPath.isEmpty() ? skyhop::test::testHome() + "/" + name + "-cert.pem" : certPath;
    const QString key = keyPath.isEmpty() ? skyhop::test::testHome() + "/" + name + "-key.pem" : keyPath;
    if (!QFile::exists(certPath_))
      QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                    "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certPath_});
    QFile c(certPath_), k(key);
    c.open(QIODevice::ReadOnly);
    k.open(QIODevice::ReadOnly);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(QSslCertificate::fromData(c.readAll()));
    config.setPrivateKey(QSslKey(k.readAll(), QSsl::Ec));
    server_.setSslConfiguration(config);
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (auto* s = qobject_cast<QSslSocket*>(server_.nextPendingConnection())) {
        auto* buffer = new QByteArray;
        connect(s, &QObject::destroyed, [buffer] { delete buffer; });
        connect(s, &QSslSocket::readyRead, s, [this, s, buffer] { onBytes(s, *buffer); });
        connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }
  // The requests so far whose target contains `part`.
  QList<Request> requestsTo(const char* part) const
  {
    QList<Request> out;
    for (const Request& r : requests)
      if (r.target.contains(part))
        out << r;
    return out;
  }
  // Asks every client for a certificate (any certificate is accepted and recorded).
  void askForClientCertificates()
  {
    QSslConfiguration config = server_.sslConfiguration();
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    server_.setSslConfiguration(config);
  }
  QString certificatePath() const { return certPath_; }

private:
  void onBytes(QSslSocket* s, QByteArray& buffer)
  {
    buffer.append(s->readAll());
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
      return;
    Request r;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const int length = r.headers.value("content-length").toInt();
    if (buffer.size() < end + 4 + length)
      return;
    r.body = buffer.mid(end + 4, length);
    r.clientCertificate = s->peerCertificate();
    buffer.clear();
    requests << r;
    Response response;
    response.status = status;
    if (handler)
      response = handler(r);
    QTimer::singleShot(delayMs, s, [s, response] {
      QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n";
      for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
      out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
      s->write(out);
      s->disconnectFromHost();
    });
  }

  QSslServer server_;
  QString certPath_;
};

// The service side of the API protocol: an answer with its digest, the body encrypted with the AES
// key (plain JSON without one), and a request's body decrypted.
inline TestHttpsServer::Response serviceAnswer(const QJsonValue& answer, const QString& aesKey, int status = 200)
{
  const QByteArray json = answer.isObject() ? QJsonDocument(answer.toObject()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(answer.toArray()).toJson(QJsonDocument::Compact);
  TestHttpsServer::Response r;
  r.status = status;
  r.headers = {{"X-Response-Digest", KPEncryption::md5(json).toLatin1()}};
  r.body = aesKey.isEmpty() ? json : KPEncryption::encryptToBase64(json, aesKey).toLatin1();
  return r;
}

inline QJsonObject decryptedBody(const TestHttpsServer::Request& r, const QString& aesKey)
{
  return KPEncryption::decryptDicFromBase64(r.body, aesKey).value_or(QJsonDocument()).object();
}

// Points the app's API client at `server` alone (its certificate pinned) through a settings file
// named NAME in the test's home.
inline void useAsTheService(const TestHttpsServer& server, const QString& name)
{
  QFile f(skyhop::test::testHome() + "/" + name + ".ini");
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write("pinned_certificate=" + server.certificatePath().toUtf8() + "\napi_nodes=" + server.host().toUtf8() + "\n");
  f.close();
  qputenv("SKYHOP_SETTINGS", f.fileName().toLocal8Bit());
  skyhop::BuildSettings::reload();
  skyhop::UserDefaults::standard().setJson(QJsonArray{QJsonObject{{"host", server.host()}, {"ping", 0.01}}}, "kAPINodes");
  APINodeService::resetDefaultService();
}
