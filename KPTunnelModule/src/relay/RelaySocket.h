#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

// Small helpers shared by both relay ends.
namespace relay {

// Datagrams drained per readable socket and wake-up, so one busy direction cannot starve the other.
inline constexpr int kDrainLimit = 64;
inline constexpr std::size_t kBufferSize = 2048;
inline constexpr std::size_t kHeaderSize = 6;

// The six-byte relay prefix: port (network order) then IPv4 address (network order).
inline void writeHeader(std::uint8_t* out, const sockaddr_in& addr)
{
  std::memcpy(out, &addr.sin_port, 2);
  std::memcpy(out + 2, &addr.sin_addr.s_addr, 4);
}

inline sockaddr_in readHeader(const std::uint8_t* in)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  std::memcpy(&addr.sin_port, in, 2);
  std::memcpy(&addr.sin_addr.s_addr, in + 2, 4);
  return addr;
}

inline bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Dotted IPv4 text and port to an address; false when the text is not a dotted IPv4 address.
bool makeAddress(const std::string& host, int port, sockaddr_in& out);

// The system's text for errno.
std::string errorText();

} // namespace relay
