#pragma once

#include "TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

// An HTTPS server on 127.0.0.1 with a throwaway self-signed certificate (made with openssl), which
// answers every request with `status` after `delayMs`.
class TestHttpsServer : public QObject {
public:
  int status = 200;
  int delayMs = 0;
  int requests = 0;

  TestHttpsServer()
  {
    const QString dir = skyhop::test::testHome();
    const QString cert = dir + "/https-cert.pem", key = dir + "/https-key.pem";
    if (!QFile::exists(cert))
      QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    QFile c(cert), k(key);
    c.open(QIODevice::ReadOnly);
    k.open(QIODevice::ReadOnly);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(c.readAll()));
    config.setPrivateKey(QSslKey(k.readAll(), QSsl::Ec));
    server_.setSslConfiguration(config);
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (auto* s = qobject_cast<QSslSocket*>(server_.nextPendingConnection())) {
        connect(s, &QSslSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n"))
            return;
          ++requests;
          QTimer::singleShot(delayMs, s, [this, s] {
            s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            s->disconnectFromHost();
          });
        });
        connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }

private:
  QSslServer server_;
};
