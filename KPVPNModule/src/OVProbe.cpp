/*
 * Builds the probe packet that OVPing sends, masks and frames it, and checks the decoded replies.
 * Masking puts zero bytes in front and XORs the whole with the repeating key; undisguise() applies
 * the same XOR and strips the leading zeros. With an empty key both directions leave the data
 * unchanged.
 */
#include "KPVPNModule/OVProbe.h"

#include <QRandomGenerator>

namespace ovprobe {

namespace {
void xorWith(QByteArray& data, const QByteArray& key)
{
  const qsizetype k = key.size();
  if (k == 0)
    return;
  qsizetype j = 0;
  for (char& c : data) {
    c = static_cast<char>(c ^ key[j]);
    if (++j == k)
      j = 0;
  }
}
} // namespace

QByteArray probePacket()
{
  QByteArray p(14, '\0');
  // The opcode sits in the upper five bits, as isValidReply() reads it: 0x38 >> 3 is 7.
  p[0] = 0x38;
  p[1] = 0x01; // session id 1, little-endian over bytes 1..8
  return p;
}

QByteArray disguise(const QByteArray& packet, const QByteArray& key)
{
  if (key.isEmpty())
    return packet;
  QByteArray out;
  if (packet.size() <= 127) {
    const quint32 r = QRandomGenerator::system()->generate();
    // Gives 3 to 12 zero bytes: a random 27 leads to 10. The padding needs no length field because
    // a packet starts with a non-zero byte.
    out = QByteArray(static_cast<qsizetype>(r % 10 + 3), '\0');
  }
  out += packet;
  xorWith(out, key);
  return out;
}

QByteArray undisguise(const QByteArray& data, const QByteArray& key)
{
  if (key.isEmpty())
    return data;
  QByteArray out = data;
  xorWith(out, key);
  qsizetype zeros = 0;
  while (zeros < out.size() && out[zeros] == '\0')
    ++zeros;
  if (zeros == out.size())
    return out;
  return out.mid(zeros);
}

bool isValidReply(const QByteArray& decoded)
{
  // The length is checked first, so the opcode byte exists even for an empty reply.
  if (decoded.size() < 22)
    return false;
  const int opcode = static_cast<unsigned char>(decoded[0]) >> 3;
  return opcode == 8 || opcode == 5;
}

QByteArray tcpFrame(const QByteArray& packet)
{
  QByteArray out(2, '\0');
  out[0] = static_cast<char>((packet.size() >> 8) & 0xff);
  out[1] = static_cast<char>(packet.size() & 0xff);
  return out + packet;
}

} // namespace ovprobe
