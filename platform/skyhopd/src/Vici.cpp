/*
 * Turns VICI messages and packets into bytes and back. Encoding walks the entries recursively and
 * appends to one buffer; decoding runs a cursor over a message's bytes and recurses for each
 * section, with one position and one element count for the whole message. PacketReader collects
 * stream bytes, cuts off one packet at a time by its length prefix and hands the rest of the body
 * to decodeMessage. Callers append() what arrived, call next() until it returns nothing, then ask
 * failed(), since a bad packet ends the stream for good.
 */
#include "Vici.h"

#include <QtEndian>

namespace vici {

namespace {

enum Element : quint8 { SectionStart = 1, SectionEnd = 2, KeyValue = 3, ListStart = 4, ListItem = 5, ListEnd = 6 };

// encodePacket and PacketReader::next both ask here, so writer and reader agree on which packets
// have a name between the type byte and the message.
bool named(PacketType t)
{
  return t == PacketType::CmdRequest || t == PacketType::EventRegister || t == PacketType::EventUnregister ||
         t == PacketType::Event;
}

void putName(QByteArray& out, const QByteArray& name)
{
  // The length is a single byte: a longer name is cut to 255 bytes, so the count always matches
  // the bytes after it.
  const QByteArray n = name.left(255);
  out += static_cast<char>(n.size());
  out += n;
}

void putValue(QByteArray& out, const QByteArray& value)
{
  const QByteArray v = value.left(65535);
  // High byte first: a value of 300 bytes gets the length bytes 0x01 0x2c.
  out += static_cast<char>((v.size() >> 8) & 0xff);
  out += static_cast<char>(v.size() & 0xff);
  out += v;
}

void encodeInto(QByteArray& out, const Message& m)
{
  for (const Message::Entry& e : m.entries) {
    switch (e.kind) {
    case Message::Entry::Kind::Value:
      out += static_cast<char>(KeyValue);
      putName(out, e.name);
      putValue(out, e.value);
      break;
    case Message::Entry::Kind::List:
      out += static_cast<char>(ListStart);
      putName(out, e.name);
      for (const QByteArray& item : e.items) {
        out += static_cast<char>(ListItem);
        putValue(out, item);
      }
      out += static_cast<char>(ListEnd);
      break;
    case Message::Entry::Kind::Section:
      out += static_cast<char>(SectionStart);
      putName(out, e.name);
      if (!e.section.isEmpty())
        encodeInto(out, e.section.first());
      out += static_cast<char>(SectionEnd);
      break;
    }
  }
}

// A cursor over the bytes of one message.
struct Cursor {
  const QByteArray& bytes;
  qsizetype at = 0;
  // Shared by the nested message() calls, so kMaxElements bounds the whole message and not each
  // section.
  int elements = 0;
  QString error;

  bool fail(const char* why)
  {
    if (error.isEmpty())
      error = QString::fromLatin1(why);
    return false;
  }
  bool byte(quint8& out)
  {
    if (at >= bytes.size())
      return fail("truncated");
    out = static_cast<quint8>(bytes[at++]);
    return true;
  }
  bool name(QByteArray& out)
  {
    quint8 n = 0;
    if (!byte(n))
      return false;
    if (n == 0 || at + n > bytes.size())
      return fail("bad name");
    out = bytes.mid(at, n);
    at += n;
    return true;
  }
  bool value(QByteArray& out)
  {
    if (at + 2 > bytes.size())
      return fail("truncated value length");
    // The casts matter where char is signed: without them a byte such as 0xff would become -1 and
    // spoil the sum.
    const int n = (static_cast<quint8>(bytes[at]) << 8) | static_cast<quint8>(bytes[at + 1]);
    at += 2;
    if (at + n > bytes.size())
      return fail("truncated value");
    out = bytes.mid(at, n);
    at += n;
    return true;
  }

  // Reads entries until the end of the bytes (depth 0) or a section end (depth > 0).
  bool message(Message& m, int depth)
  {
    // Bounds the recursion, and with it the stack that nested input can use.
    if (depth > kMaxDepth)
      return fail("nested too deeply");
    while (at < bytes.size()) {
      // Section ends count too, list ends do not: an empty section costs 2 elements, a list of
      // three items 4.
      if (++elements > kMaxElements)
        return fail("too many elements");
      quint8 type = 0;
      byte(type);
      switch (type) {
      case SectionStart: {
        Message::Entry e;
        e.kind = Message::Entry::Kind::Section;
        if (!name(e.name))
          return false;
        Message inner;
        // The inner call uses this same cursor and returns just after the matching section end, so
        // reading goes on with the next entry.
        if (!message(inner, depth + 1))
          return false;
        e.section.append(inner);
        m.entries.append(e);
        break;
      }
      case SectionEnd:
        if (depth == 0)
          return fail("section end outside a section");
        return true;
      case KeyValue: {
        Message::Entry e;
        if (!name(e.name) || !value(e.value))
          return false;
        m.entries.append(e);
        break;
      }
      case ListStart: {
        Message::Entry e;
        e.kind = Message::Entry::Kind::List;
        if (!name(e.name))
          return false;
        for (;;) {
          quint8 t = 0;
          if (!byte(t))
            return false;
          if (t == ListEnd)
            break;
          if (t != ListItem || ++elements > kMaxElements)
            return fail("bad list");
          QByteArray item;
          if (!value(item))
            return false;
          e.items.append(item);
        }
        m.entries.append(e);
        break;
      }
      default:
        return fail("unknown element");
      }
    }
    // The bytes ran out before the section end; only the outermost message may end that way.
    if (depth > 0)
      return fail("unterminated section");
    return true;
  }
};

} // namespace

Message& Message::add(const QByteArray& key, const QByteArray& value)
{
  Entry e;
  e.name = key;
  e.value = value;
  entries.append(e);
  return *this;
}

Message& Message::addList(const QByteArray& name, const QList<QByteArray>& items)
{
  Entry e;
  e.kind = Entry::Kind::List;
  e.name = name;
  e.items = items;
  entries.append(e);
  return *this;
}

Message& Message::addSection(const QByteArray& name, const Message& section)
{
  Entry e;
  e.kind = Entry::Kind::Section;
  e.name = name;
  e.section.append(section);
  entries.append(e);
  return *this;
}

std::optional<QByteArray> Message::value(const QByteArray& key) const
{
  for (const Entry& e : entries)
    if (e.kind == Entry::Kind::Value && e.name == key)
      return e.value;
  return std::nullopt;
}

// The pointer leads into this message's own entries: it must not be used after the message is
// changed or gone.
const Message* Message::section(const QByteArray& name) const
{
  for (const Entry& e : entries)
    if (e.kind == Entry::Kind::Section && e.name == name && !e.section.isEmpty())
      return &e.section.first();
  return nullptr;
}

QList<QByteArray> Message::list(const QByteArray& name) const
{
  for (const Entry& e : entries)
    if (e.kind == Entry::Kind::List && e.name == name)
      return e.items;
  return {};
}

QList<std::pair<QByteArray, const Message*>> Message::sections() const
{
  QList<std::pair<QByteArray, const Message*>> out;
  for (const Entry& e : entries)
    if (e.kind == Entry::Kind::Section && !e.section.isEmpty())
      out.append({e.name, &e.section.first()});
  return out;
}

QByteArray encodeMessage(const Message& m)
{
  QByteArray out;
  encodeInto(out, m);
  return out;
}

std::optional<Message> decodeMessage(const QByteArray& bytes, QString* why)
{
  Cursor c{bytes};
  Message m;
  if (!c.message(m, 0)) {
    if (why)
      *why = c.error;
    return std::nullopt;
  }
  return m;
}

QByteArray encodePacket(const Packet& p)
{
  QByteArray body;
  body += static_cast<char>(p.type);
  if (named(p.type))
    putName(body, p.name);
  body += encodeMessage(p.message);
  // The prefix counts the body without itself: a request named abc with an empty message has a
  // body of 1 + 1 + 3 = 5 bytes and takes 9 on the wire.
  QByteArray out(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(body.size()), out.data());
  return out + body;
}

void PacketReader::append(const QByteArray& bytes)
{
  if (!failed_)
    buffer_ += bytes;
}

std::optional<Packet> PacketReader::next()
{
  if (failed_ || buffer_.size() < 4)
    return std::nullopt;
  const quint32 length = qFromBigEndian<quint32>(buffer_.constData());
  // Checked before the body has arrived, so a huge length is refused instead of buffered. Zero is
  // refused because the type byte is read from body[0] below.
  if (length == 0 || length > static_cast<quint32>(kMaxPacket)) {
    failed_ = true;
    error_ = QStringLiteral("packet length %1 out of bounds").arg(length);
    return std::nullopt;
  }
  // Nothing is consumed yet: the same prefix is read again once more bytes are appended.
  if (buffer_.size() < 4 + static_cast<qsizetype>(length))
    return std::nullopt;
  const QByteArray body = buffer_.mid(4, length);
  buffer_.remove(0, 4 + length);

  Packet p;
  const quint8 type = static_cast<quint8>(body[0]);
  if (type > static_cast<quint8>(PacketType::Event)) {
    failed_ = true;
    error_ = QStringLiteral("unknown packet type %1").arg(type);
    return std::nullopt;
  }
  p.type = static_cast<PacketType>(type);
  qsizetype at = 1;
  if (named(p.type)) {
    const int n = body.size() > 1 ? static_cast<quint8>(body[1]) : 0;
    if (n == 0 || 2 + n > body.size()) {
      failed_ = true;
      error_ = QStringLiteral("bad packet name");
      return std::nullopt;
    }
    p.name = body.mid(2, n);
    at = 2 + n;
  }
  QString why;
  // What is left may be no bytes at all, which decodes to an empty message.
  auto m = decodeMessage(body.mid(at), &why);
  if (!m) {
    failed_ = true;
    error_ = QStringLiteral("bad message: %1").arg(why);
    return std::nullopt;
  }
  p.message = std::move(*m);
  return p;
}

} // namespace vici
