#pragma once

#include "KPTunnelModule/KPObfuscator.h"

// Prefixes every datagram with a count byte and that many random bytes (a count drawn below n).
// A count above 254 drops the datagram; a prefix that claims the whole datagram fails the decode.
class KPObfuscatorPadding : public KPObfuscator {
public:
  explicit KPObfuscatorPadding(unsigned maxPadding);
  const char* name() const override { return "Padding"; }
  bool encode(KPBatch in, KPBatch& out) override;
  bool decode(KPBatch in, KPBatch& out) override;
  bool encodePacket(KPPacket& p) override;
  bool decodePacket(KPPacket& p) override;

private:
  unsigned max_;
  std::uint64_t random_;
};
