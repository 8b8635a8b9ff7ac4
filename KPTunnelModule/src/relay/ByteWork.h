#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The per-byte work of the disguises, written for speed: they run for every datagram of a tunnel.
namespace relay {

// d[i] ^= k[i] for n bytes, 16 at a time in vector registers (also where the compiler would not
// vectorise the plain loop by itself).
inline void xorInto(std::uint8_t* d, const std::uint8_t* k, std::size_t n)
{
  using Block = std::uint8_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Block a, b;
    std::memcpy(&a, d + i, 16);
    std::memcpy(&b, k + i, 16);
    a ^= b;
    std::memcpy(d + i, &a, 16);
  }
  for (; i < n; ++i)
    d[i] ^= k[i];
}

// A key repeated from its first byte, laid out once over a few kilobytes (a whole number of keys),
// so XORing a datagram is one pass over two arrays instead of a loop that wraps the key index at
// every byte. Empty for an empty key.
inline std::vector<std::uint8_t> makeKeyStream(const std::string& key)
{
  constexpr std::size_t kMinBytes = 4096;
  std::vector<std::uint8_t> bytes;
  if (key.empty())
    return bytes;
  const std::size_t repeats = (kMinBytes + key.size() - 1) / key.size();
  bytes.reserve(repeats * key.size());
  for (std::size_t i = 0; i < repeats; ++i)
    bytes.insert(bytes.end(), key.begin(), key.end());
  return bytes;
}

// XORs n bytes with the key of `stream`, starting at the key's first byte.
inline void applyKeyStream(const std::vector<std::uint8_t>& stream, std::uint8_t* d, std::size_t n)
{
  if (stream.empty())
    return;
  while (n > 0) {
    const std::size_t chunk = std::min(n, stream.size());
    xorInto(d, stream.data(), chunk);
    d += chunk;
    n -= chunk;
  }
}

// A small fast generator (splitmix64) for the disguises' variety: padding lengths and bytes, message
// identifiers. They need to look irregular, not to be secret. The state is seeded from the system.
inline std::uint64_t seedRandom()
{
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

inline std::uint64_t nextRandom(std::uint64_t& state)
{
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// n bytes, each from 0 to 254.
inline void fillBelow255(std::uint64_t& state, std::uint8_t* out, std::size_t n)
{
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t r = nextRandom(state);
    for (int b = 0; b < 8 && i < n; ++b, r >>= 8)
      out[i++] = static_cast<std::uint8_t>((r & 0xff) % 255);
  }
}

// Runs `step` (bool(KPPacket&): false drops the datagram) on a copy of n bytes with `room` bytes free
// on both sides: the interfaces that take and give whole datagrams, around the in-place data path.
template <typename Step>
std::optional<std::vector<std::uint8_t>> onCopy(const std::uint8_t* data, std::size_t n, std::size_t room, Step step)
{
  std::vector<std::uint8_t> buffer(room + n + room);
  std::copy(data, data + n, buffer.begin() + static_cast<std::ptrdiff_t>(room));
  KPPacket p{buffer.data(), buffer.size(), room, n};
  if (!step(p))
    return std::nullopt;
  return std::vector<std::uint8_t>(p.data(), p.data() + p.size);
}

} // namespace relay
