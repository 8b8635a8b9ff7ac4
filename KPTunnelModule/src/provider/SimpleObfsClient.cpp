#include "SimpleObfsClient.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <array>

Q_DECLARE_LOGGING_CATEGORY(lcPlugin)

namespace obfs {

namespace {
// Qt reads at most this much ahead of a slow other side; the kernel holds the rest (TCP's own flow
// control), so a fast sender cannot fill our memory.
constexpr qint64 kReadAhead = 256 * 1024;
constexpr qint64 kWriteHigh = 1024 * 1024;
constexpr int kMaxRecord = 16384; // TLS's largest plaintext record
constexpr int kMaxHttpHeader = 8192;
// The first data rides in the hello's session ticket, as much as a real ticket holds: obfs-server
// never completes a hello of 16 KiB (measured), 1 KiB passes.
constexpr int kMaxTicket = 1024;

QByteArray randomBytes(int n)
{
  QByteArray b(n, Qt::Uninitialized);
  for (char& c : b)
    c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return b;
}

void put16(QByteArray& b, int v)
{
  b.append(static_cast<char>((v >> 8) & 0xff));
  b.append(static_cast<char>(v & 0xff));
}

QByteArray bytes(std::initializer_list<int> values)
{
  QByteArray b;
  for (const int v : values)
    b.append(static_cast<char>(v));
  return b;
}

// A TLS 1.2 ClientHello as browsers send it, the first data in its session ticket extension (where
// obfs-server looks for it: the first extension after the fixed part of the hello).
QByteArray clientHello(const QByteArray& host, const QByteArray& data)
{
  // 28 common suites (ECDHE-GCM/ChaCha, DHE, CBC fallbacks) and the renegotiation SCSV.
  static const QByteArray suites = bytes({0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0,
                                          0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67,
                                          0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00,
                                          0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff});
  QByteArray ext;
  put16(ext, 0x0023); // session ticket
  put16(ext, static_cast<int>(data.size()));
  ext += data;
  put16(ext, 0x0000); // server name
  put16(ext, static_cast<int>(host.size()) + 5);
  put16(ext, static_cast<int>(host.size()) + 3);
  ext.append('\0');
  put16(ext, static_cast<int>(host.size()));
  ext += host;
  ext += bytes({0x00, 0x0b, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02});                         // EC point formats
  ext += bytes({0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18}); // groups
  ext += bytes({0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05,
                0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02,
                0x02, 0x03}); // signature algorithms
  ext += bytes({0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00}); // encrypt-then-MAC, extended master secret

  QByteArray body = bytes({0x03, 0x03});
  const quint32 now = static_cast<quint32>(QDateTime::currentSecsSinceEpoch());
  for (const int shift : {24, 16, 8, 0})
    body.append(static_cast<char>((now >> shift) & 0xff));
  body += randomBytes(28);
  body.append(static_cast<char>(32));
  body += randomBytes(32); // session id
  put16(body, static_cast<int>(suites.size()));
  body += suites;
  body += bytes({0x01, 0x00}); // no compression
  put16(body, static_cast<int>(ext.size()));
  body += ext;

  QByteArray hello = bytes({0x16, 0x03, 0x01});
  put16(hello, static_cast<int>(body.size()) + 4);
  hello += bytes({0x01, 0x00});
  put16(hello, static_cast<int>(body.size()));
  hello += body;
  return hello;
}

QByteArray appData(const QByteArray& data)
{
  QByteArray out;
  for (qsizetype at = 0; at < data.size(); at += kMaxRecord) {
    const QByteArray part = data.mid(at, kMaxRecord);
    out += bytes({0x17, 0x03, 0x03});
    put16(out, static_cast<int>(part.size()));
    out += part;
  }
  return out;
}
} // namespace

// ---- the disguise ---------------------------------------------------------------------------------

SimpleObfsClient::Encoder::Encoder(Mode mode, QString obfsHost, quint16 serverPort) : mode_(mode), host_(obfsHost.toUtf8())
{
  // The Host header names the port as a browser would: only when it is not HTTP's own.
  if (mode_ == Mode::Http && serverPort != 80)
    host_ += ':' + QByteArray::number(serverPort);
}

QByteArray SimpleObfsClient::Encoder::wrap(const QByteArray& data)
{
  if (data.isEmpty())
    return {};
  if (!std::exchange(first_, false))
    return mode_ == Mode::Http ? data : appData(data);
  if (mode_ == Mode::Http) {
    const auto minor = QRandomGenerator::system()->bounded(50, 60);
    return "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nUser-Agent: curl/7." + QByteArray::number(minor) + "." +
           QByteArray::number(QRandomGenerator::system()->bounded(0, 3)) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + randomBytes(16).toBase64() +
           "\r\nContent-Length: " + QByteArray::number(data.size()) + "\r\n\r\n" + data;
  }
  // Anything beyond the ticket's share follows as application data.
  return clientHello(host_, data.left(kMaxTicket)) + appData(data.mid(kMaxTicket));
}

bool SimpleObfsClient::Decoder::unwrap(const QByteArray& arrived, QByteArray* payload)
{
  payload->clear();
  if (mode_ == Mode::Http) {
    if (headerDone_) {
      *payload = arrived;
      return true;
    }
    pending_ += arrived;
    const qsizetype end = pending_.indexOf("\r\n\r\n");
    if (end < 0)
      return pending_.size() <= kMaxHttpHeader && (pending_.size() < 5 || pending_.startsWith("HTTP/"));
    if (!pending_.startsWith("HTTP/"))
      return false;
    headerDone_ = true;
    *payload = pending_.mid(end + 4);
    pending_.clear();
    return true;
  }
  // TLS: records of a 5-byte header (type, version, length) and their body. The server's hello and
  // its record that switches ciphers (type 0x14) carry nothing; every record after them carries data.
  pending_ += arrived;
  qsizetype at = 0;
  while (pending_.size() - at >= 5) {
    const auto type = static_cast<quint8>(pending_[at]);
    if ((type != 0x14 && type != 0x16 && type != 0x17) || pending_[at + 1] != 0x03)
      return false;
    const int length = (static_cast<quint8>(pending_[at + 3]) << 8) | static_cast<quint8>(pending_[at + 4]);
    if (pending_.size() - at - 5 < length)
      break;
    if (ciphersSwitched_)
      payload->append(pending_.constData() + at + 5, length);
    else if (type == 0x14)
      ciphersSwitched_ = true;
    at += 5 + length;
  }
  pending_.remove(0, at);
  return true;
}

// ---- one carried connection ------------------------------------------------------------------------

namespace {
class Pipe : public QObject {
public:
  Pipe(QTcpSocket* local, Mode mode, const QString& server, quint16 port, const QString& obfsHost, QObject* parent)
      : QObject(parent), local_(local), remote_(new QTcpSocket(this)), encoder_(mode, obfsHost, port), decoder_(mode)
  {
    local_->setParent(this);
    local_->setReadBufferSize(kReadAhead);
    remote_->setReadBufferSize(kReadAhead);
    connect(remote_, &QTcpSocket::connected, this, [this] {
      remoteUp_ = true;
      toRemote();
    });
    connect(local_, &QTcpSocket::readyRead, this, &Pipe::toRemote);
    connect(remote_, &QTcpSocket::readyRead, this, &Pipe::toLocal);
    connect(remote_, &QTcpSocket::bytesWritten, this, &Pipe::toRemote);
    connect(local_, &QTcpSocket::bytesWritten, this, &Pipe::toLocal);
    connect(local_, &QTcpSocket::disconnected, this, [this] { ended(local_); });
    connect(remote_, &QTcpSocket::disconnected, this, [this] { ended(remote_); });
    connect(remote_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      if (e != QAbstractSocket::RemoteHostClosedError)
        qCInfo(lcPlugin).noquote() << "simple-obfs: the server's connection:" << remote_->errorString();
      ended(remote_);
    });
    remote_->connectToHost(server, port);
  }

private:
  void toRemote()
  {
    if (!remoteUp_ || closing_)
      return;
    while (local_->bytesAvailable() > 0 && remote_->bytesToWrite() < kWriteHigh)
      remote_->write(encoder_.wrap(local_->read(kMaxRecord)));
  }
  void toLocal()
  {
    if (closing_)
      return;
    QByteArray payload;
    while (remote_->bytesAvailable() > 0 && local_->bytesToWrite() < kWriteHigh) {
      if (!decoder_.unwrap(remote_->read(kMaxRecord), &payload)) {
        qCWarning(lcPlugin) << "simple-obfs: the server's answer is not the disguise's; connection closed";
        closing_ = true;
        local_->abort();
        remote_->abort();
        deleteLater();
        return;
      }
      local_->write(payload);
    }
  }
  // One side ended: what it sent still goes over, then the other side is closed too (after its
  // pending writes).
  void ended(QTcpSocket* side)
  {
    if (closing_)
      return;
    closing_ = true;
    if (side == remote_) {
      QByteArray payload;
      if (decoder_.unwrap(remote_->readAll(), &payload))
        local_->write(payload);
      local_->disconnectFromHost();
    } else {
      if (remoteUp_)
        remote_->write(encoder_.wrap(local_->readAll()));
      remote_->disconnectFromHost();
    }
    // Both closed, or the other side's close got stuck: the pipe goes.
    auto done = [this] {
      if (local_->state() == QAbstractSocket::UnconnectedState && remote_->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
    };
    connect(local_, &QTcpSocket::stateChanged, this, done);
    connect(remote_, &QTcpSocket::stateChanged, this, done);
    done();
  }

  QTcpSocket* local_;
  QTcpSocket* remote_;
  SimpleObfsClient::Encoder encoder_;
  SimpleObfsClient::Decoder decoder_;
  bool remoteUp_ = false;
  bool closing_ = false;
};
} // namespace

// ---- the listener ----------------------------------------------------------------------------------

SimpleObfsClient::SimpleObfsClient(Mode mode, QString server, quint16 port, QString obfsHost, QObject* parent)
    : QObject(parent), mode_(mode), server_(std::move(server)), port_(port), obfsHost_(std::move(obfsHost))
{
}

SimpleObfsClient::~SimpleObfsClient() = default;

bool SimpleObfsClient::listen(QString* why)
{
  listener_ = new QTcpServer(this);
  if (!listener_->listen(QHostAddress::LocalHost, 0)) {
    *why = QStringLiteral("simple-obfs: cannot listen on 127.0.0.1: %1").arg(listener_->errorString());
    return false;
  }
  connect(listener_, &QTcpServer::newConnection, this, &SimpleObfsClient::accept);
  return true;
}

quint16 SimpleObfsClient::localPort() const { return listener_ ? listener_->serverPort() : 0; }

void SimpleObfsClient::accept()
{
  while (QTcpSocket* local = listener_->nextPendingConnection())
    new Pipe(local, mode_, server_, port_, obfsHost_, this);
}

} // namespace obfs
