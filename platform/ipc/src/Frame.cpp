#include "ipc/Frame.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QtEndian>

namespace ipc {

QByteArray encodeFrame(const QJsonObject& message)
{
  const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
  QByteArray out(4, '\0');
  // The length counts the body alone: {"a":1} is 7 bytes, so the frame is 11.
  qToBigEndian<quint32>(static_cast<quint32>(body.size()), out.data());
  return out + body;
}

void FrameReader::append(const QByteArray& bytes)
{
  if (!failed_)
    buffer_.append(bytes);
}

std::optional<QJsonObject> FrameReader::next()
{
  if (failed_ || buffer_.size() < 4)
    return std::nullopt;
  const quint32 length = qFromBigEndian<quint32>(buffer_.constData());
  // Checked before waiting for the body, so an oversized frame fails on its header.
  if (length > kMaxFrameBytes) {
    failed_ = true;
    error_ = QStringLiteral("frame of %1 bytes is over the limit").arg(length);
    buffer_.clear();
    return std::nullopt;
  }
  if (buffer_.size() < 4 + static_cast<qsizetype>(length))
    return std::nullopt;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(buffer_.mid(4, length), &err);
  buffer_.remove(0, 4 + length);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    failed_ = true;
    error_ = QStringLiteral("frame is not a JSON object");
    buffer_.clear();
    return std::nullopt;
  }
  return doc.object();
}

bool FrameReader::drain(QIODevice& device, const std::function<bool(const QJsonObject&)>& each)
{
  append(device.readAll());
  while (auto m = next())
    if (!each(*m))
      return true;
  return !failed_;
}

} // namespace ipc
