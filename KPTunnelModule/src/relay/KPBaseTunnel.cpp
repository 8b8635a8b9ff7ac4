#include "KPTunnelModule/KPBaseTunnel.h"

#include "ByteWork.h"
#include "RelayLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

KPBaseTunnel::KPBaseTunnel()
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), clock_([] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      })
{
}

KPBaseTunnel::~KPBaseTunnel()
{
  if (wakeFd_ >= 0)
    close(wakeFd_);
}

void KPBaseTunnel::stop()
{
  // The sockets belong to the thread in run(); closing them from here could close a descriptor
  // number that is already reused. Raise the flag and wake the loop instead: it closes them itself.
  stopFlag_.store(true);
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

void KPBaseTunnel::addObfuscator(KPObfuscator* obfuscator)
{
  if (!obfuscator)
    return;
  obfuscators_.emplace_back(obfuscator);
  relayLog('I', "Tunnel added obfuscator:%s\n", obfuscator->name());
}

bool KPBaseTunnel::encodePacket(KPPacket& p)
{
  for (auto& o : obfuscators_)
    if (!o->encodePacket(p))
      return false;
  return true;
}

bool KPBaseTunnel::decodePacket(KPPacket& p)
{
  for (auto it = obfuscators_.rbegin(); it != obfuscators_.rend(); ++it)
    if (!(*it)->decodePacket(p))
      return false;
  return true;
}

namespace {
// The chain on a copy of one datagram: `out` holds what came out of it, if anything.
template <typename Step>
bool oneDatagram(const std::uint8_t* data, std::size_t len, KPBatch& out, Step step)
{
  out.clear();
  if (!data || len == 0)
    return false;
  auto result = relay::onCopy(data, len, KPBaseTunnel::kPacketHeadroom, step);
  if (result)
    out.push_back(std::move(*result));
  return result.has_value();
}
} // namespace

bool KPBaseTunnel::encode(const std::uint8_t* data, std::size_t len, KPBatch& out)
{
  return oneDatagram(data, len, out, [this](KPPacket& p) { return encodePacket(p); });
}

bool KPBaseTunnel::decode(const std::uint8_t* data, std::size_t len, KPBatch& out)
{
  return oneDatagram(data, len, out, [this](KPPacket& p) { return decodePacket(p); });
}

std::string KPBaseTunnel::endpoint(const sockaddr_in& addr)
{
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool KPBaseTunnel::setNonBlock(int fd)
{
  if (fd < 0)
    return false;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0)
    return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
