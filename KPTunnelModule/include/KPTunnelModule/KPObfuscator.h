#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One step of the relay's disguise: turns a batch of datagrams into another batch and back. Every
// kind maps one input datagram to at most one output datagram and keeps their order. The formats are
// a wire protocol shared with every other implementation of the relay: they are produced and
// accepted bit for bit.
using KPDatagram = std::vector<std::uint8_t>;
using KPBatch = std::vector<KPDatagram>;

// A datagram worked on in place: `size` bytes from `offset` in a buffer the caller owns, with room
// on both sides so a step can add a prefix or a trailer without copying the datagram. The relay's
// data path runs on these, one reused buffer per datagram slot, without allocating.
struct KPPacket {
  std::uint8_t* buffer = nullptr;
  std::size_t capacity = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::uint8_t* data() const { return buffer + offset; }
  // Grows the datagram at the front by n bytes and returns where they start; null when there is no room.
  std::uint8_t* prepend(std::size_t n)
  {
    if (n > offset)
      return nullptr;
    offset -= n;
    size += n;
    return data();
  }
  // Grows the datagram at the end by n bytes and returns where they start; null when there is no room.
  std::uint8_t* append(std::size_t n)
  {
    if (n > capacity - offset - size)
      return nullptr;
    std::uint8_t* end = data() + size;
    size += n;
    return end;
  }
};

class KPObfuscator {
public:
  virtual ~KPObfuscator() = default;
  // A constant text naming the kind, for the relay's log.
  virtual const char* name() const = 0;
  // Both clear `out` first; false when the batch cannot be processed.
  virtual bool encode(KPBatch in, KPBatch& out) = 0;
  virtual bool decode(KPBatch in, KPBatch& out) = 0;
  // One datagram in place; false when it is not to be sent on (dropped, not in the format, or no
  // room for what the step adds).
  virtual bool encodePacket(KPPacket& p) = 0;
  virtual bool decodePacket(KPPacket& p) = 0;
};
