#pragma once

#include <cstdint>
#include <vector>

// One step of the relay's disguise: turns a batch of datagrams into another batch and back. Every
// kind maps one input datagram to at most one output datagram and keeps their order. The formats are
// a wire protocol shared with every other implementation of the relay: they are produced and
// accepted bit for bit.
using KPDatagram = std::vector<std::uint8_t>;
using KPBatch = std::vector<KPDatagram>;

class KPObfuscator {
public:
  virtual ~KPObfuscator() = default;
  // A constant text naming the kind, for the relay's log.
  virtual const char* name() const = 0;
  // Both clear `out` first; false when the batch cannot be processed.
  virtual bool encode(KPBatch in, KPBatch& out) = 0;
  virtual bool decode(KPBatch in, KPBatch& out) = 0;
};
