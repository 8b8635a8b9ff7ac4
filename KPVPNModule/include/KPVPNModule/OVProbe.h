#pragma once

#include <QByteArray>

// The OpenVPN session-start probe and the service's "obscure key" disguise.
namespace ovprobe {

// 14 bytes: opcode 0x38 (client hard reset v2, key id 0), session id 1 (little-endian), empty ack
// list and a zero packet id.
QByteArray probePacket();
// With a key: packets of 127 bytes or less get 3 to 12 leading zero bytes, then everything is XORed
// with the key. Without a key the packet is unchanged.
QByteArray disguise(const QByteArray& packet, const QByteArray& key);
// XOR with the key, then drop the leading zero bytes (unless every byte is zero).
QByteArray undisguise(const QByteArray& data, const QByteArray& key);
// A server's hard-reset reply (opcode 8) or acknowledgement (opcode 5) of at least 22 bytes.
bool isValidReply(const QByteArray& decoded);
// The TCP form: a 2-byte big-endian length, then the packet.
QByteArray tcpFrame(const QByteArray& packet);

} // namespace ovprobe
