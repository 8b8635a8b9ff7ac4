#pragma once

#include "KPTunnelModule/KPObfuscator.h"

// Prefixes every datagram with a count byte and that many random bytes (count = rand() mod n).
// A count above 254 drops the datagram; a prefix that claims the whole datagram fails the decode.
class KPObfuscatorPadding : public KPObfuscator {
public:
  explicit KPObfuscatorPadding(unsigned maxPadding) : max_(maxPadding) {}
  const char* name() const override { return "Padding"; }
  bool encode(KPBatch in, KPBatch& out) override;
  bool decode(KPBatch in, KPBatch& out) override;

private:
  unsigned max_;
};
