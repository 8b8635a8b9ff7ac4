#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <string>

// XOR with a repeating key that restarts at the first key byte for every datagram; its own inverse.
class KPObfuscatorXor : public KPObfuscator {
public:
  explicit KPObfuscatorXor(const std::string& key);
  const char* name() const override { return "Xor"; }
  bool encode(KPBatch in, KPBatch& out) override;
  bool decode(KPBatch in, KPBatch& out) override { return encode(std::move(in), out); }
  bool encodePacket(KPPacket& p) override;
  bool decodePacket(KPPacket& p) override { return encodePacket(p); }

private:
  std::vector<std::uint8_t> keyStream_; // the key repeated over a few kilobytes
};
