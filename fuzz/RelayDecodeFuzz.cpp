// Every datagram the relay receives is outside input: the decode chain, in every combination of
// obfuscators, must never crash or read out of bounds, and what it accepts must re-encode.
#include "KPTunnelModule/KPBaseTunnel.h"
#include "KPTunnelModule/KPObfuscatorDNS.h"
#include "KPTunnelModule/KPObfuscatorPadding.h"
#include "KPTunnelModule/KPObfuscatorXor.h"
#include "KPTunnelModule/KPTunnel.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {
class Chain : public KPBaseTunnel {
public:
  bool init() override { return true; }
  void run() override {}
};

// Each bit of combination adds one stage, always in the order padding, XOR, DNS; 0 gives a chain
// with none. For example, 5 gives padding built with 1 + 5 * 7 = 36, then DNS. Only the DNS stage
// depends on isClient.
std::unique_ptr<Chain> makeChain(unsigned combination, bool isClient)
{
  auto chain = std::make_unique<Chain>();
  if (combination & 1)
    chain->addObfuscator(new KPObfuscatorPadding(1 + combination * 7));
  if (combination & 2)
    chain->addObfuscator(new KPObfuscatorXor("fuzz-key"));
  if (combination & 4)
    chain->addObfuscator(new KPObfuscatorDNS("relay.skyhop.test", isClient));
  return chain;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // A static initialiser runs once, so the silent log handler is set on the first input only.
  static bool quiet = [] {
    KPTunnelSetLogHandler([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  // The first byte picks the combination, so an empty input has nothing to run.
  if (size < 1)
    return 0;
  const unsigned combination = data[0] & 7;
  // Chains are built on first use and kept for later inputs; index 0 holds the client side, index
  // 1 the other.
  static std::unique_ptr<Chain> chains[2][8];
  for (int c = 0; c < 2; ++c)
    if (!chains[c][combination])
      chains[c][combination] = makeChain(combination, c == 0);
  KPBatch out;
  for (auto& side : chains) {
    if (side[combination]->decode(data + 1, size - 1, out)) {
      for (const KPDatagram& d : out) {
        KPBatch again;
        if (!d.empty())
          side[combination]->encode(d.data(), d.size(), again);
      }
    }
  }
  (void)KPObfuscatorDNS::findEndOfQuestions(data, size);
  return 0;
}
