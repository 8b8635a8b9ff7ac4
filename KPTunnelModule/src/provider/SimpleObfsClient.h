#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace obfs {

enum class Mode { Http, Tls };

// The client end of simple-obfs, in process: listens on a port of its own on 127.0.0.1 and carries
// each connection made there to the server, disguised as an HTTP upgrade (http) or as a TLS 1.2
// session (tls), the wire format obfs-server speaks. Nothing is encrypted: the disguise only shapes
// the first bytes and the framing; OpenVPN's own encryption runs inside.
class SimpleObfsClient : public QObject {
public:
  SimpleObfsClient(Mode mode, QString server, quint16 port, QString obfsHost, QObject* parent = nullptr);
  ~SimpleObfsClient() override;

  // Listens on 127.0.0.1 (a port the kernel picks): false with the reason when it cannot.
  bool listen(QString* why);
  quint16 localPort() const;

  // What the disguise wraps around data, and what it takes off again (exposed for tests).
  class Encoder {
  public:
    Encoder(Mode mode, QString obfsHost, quint16 serverPort);
    QByteArray wrap(const QByteArray& data);

  private:
    Mode mode_;
    QByteArray host_;
    bool first_ = true;
  };
  class Decoder {
  public:
    explicit Decoder(Mode mode) : mode_(mode) {}
    // Appends what arrived and returns the payload it completes; false once the stream is not the
    // disguise's (the connection is then closed).
    bool unwrap(const QByteArray& arrived, QByteArray* payload);

  private:
    Mode mode_;
    QByteArray pending_;
    bool headerDone_ = false;  // http: the response header is gone
    bool ciphersSwitched_ = false; // tls: the server's record that switches ciphers went by (data follows it)
  };

private:
  void accept();

  Mode mode_;
  QString server_;
  quint16 port_;
  QString obfsHost_;
  QTcpServer* listener_ = nullptr;
};

} // namespace obfs
