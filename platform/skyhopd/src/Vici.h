#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

// strongSwan's VICI protocol, our own small implementation: packets (32-bit big-endian length, a
// type byte, an optional name) carrying messages of sections, key/values and lists. Everything read
// is bounded (packet size, nesting, element count) and validated.
namespace vici {

enum class PacketType : quint8 {
  CmdRequest = 0,
  CmdResponse = 1,
  CmdUnknown = 2,
  EventRegister = 3,
  EventUnregister = 4,
  EventConfirm = 5,
  EventUnknown = 6,
  Event = 7,
};

inline constexpr int kMaxPacket = 512 * 1024;
inline constexpr int kMaxDepth = 16;
inline constexpr int kMaxElements = 20000;

// A message: an ordered list of entries; a section holds a message of its own.
struct Message {
  struct Entry {
    enum class Kind { Value, Section, List } kind = Kind::Value;
    QByteArray name;
    QByteArray value;           // Value
    QList<QByteArray> items;    // List
    QList<Message> section;     // Section (exactly one element)
  };
  QList<Entry> entries;

  Message& add(const QByteArray& key, const QByteArray& value);
  Message& addList(const QByteArray& name, const QList<QByteArray>& items);
  Message& addSection(const QByteArray& name, const Message& section);

  // Lookups by name (the first match); none when absent or of another kind.
  std::optional<QByteArray> value(const QByteArray& key) const;
  const Message* section(const QByteArray& name) const;
  QList<QByteArray> list(const QByteArray& name) const;
  // The sections of this message, in order, with their names.
  QList<std::pair<QByteArray, const Message*>> sections() const;
};

QByteArray encodeMessage(const Message& m);
// Decodes a message; none when the bytes are not a well-formed, bounded message.
std::optional<Message> decodeMessage(const QByteArray& bytes, QString* why = nullptr);

struct Packet {
  PacketType type = PacketType::CmdResponse;
  QByteArray name; // for CmdRequest, EventRegister, EventUnregister, Event
  Message message;
};

QByteArray encodePacket(const Packet& p);

// Splits a byte stream into packets. After a malformed packet it stays failed.
class PacketReader {
public:
  void append(const QByteArray& bytes);
  std::optional<Packet> next();
  bool failed() const { return failed_; }
  QString error() const { return error_; }

private:
  QByteArray buffer_;
  bool failed_ = false;
  QString error_;
};

} // namespace vici
