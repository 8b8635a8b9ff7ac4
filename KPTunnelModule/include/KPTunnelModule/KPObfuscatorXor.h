#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <string>

// XOR with a repeating key that restarts at the first key byte for every datagram; its own inverse.
class KPObfuscatorXor : public KPObfuscator {
public:
  explicit KPObfuscatorXor(const std::string& key) : key_(key.begin(), key.end()) {}
  const char* name() const override { return "Xor"; }
  bool encode(KPBatch in, KPBatch& out) override;
  bool decode(KPBatch in, KPBatch& out) override { return encode(std::move(in), out); }

private:
  std::vector<std::uint8_t> key_;
};
