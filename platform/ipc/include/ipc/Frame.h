#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <functional>
#include <optional>

class QIODevice;

// The wire form of every message between the app, skyhopd and the tunnel provider: a 4-byte
// big-endian length, then that many bytes of compact JSON holding one object.
namespace ipc {

// Frames larger than this are refused by both ends (a configuration with secrets is a few KiB).
inline constexpr quint32 kMaxFrameBytes = 1024 * 1024;

QByteArray encodeFrame(const QJsonObject& message);

// Collects bytes from a stream and hands out whole messages. After a malformed or oversized frame
// it stays failed: the connection must be closed.
class FrameReader {
public:
  void append(const QByteArray& bytes);
  // The next whole message, or none when more bytes are needed (or the stream failed).
  std::optional<QJsonObject> next();
  // Reads what `device` has and hands each whole message to `each`, which returns false to stop (its
  // owner, and with it this reader, may be gone then: nothing of it is touched again). False when
  // the stream failed: the connection must be closed.
  bool drain(QIODevice& device, const std::function<bool(const QJsonObject&)>& each);
  bool failed() const { return failed_; }
  QString error() const { return error_; }
  qsizetype buffered() const { return buffer_.size(); }

private:
  QByteArray buffer_;
  bool failed_ = false;
  QString error_;
};

} // namespace ipc
