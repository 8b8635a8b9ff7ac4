#include "RelaySocket.h"

#include <arpa/inet.h>

#include <cerrno>

namespace relay {

bool makeAddress(const std::string& host, int port, sockaddr_in& out)
{
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return port > 0 && port <= 65535 && inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

std::string errorText()
{
  char buf[256];
  return std::string(strerror_r(errno, buf, sizeof buf));
}

} // namespace relay
