#include "KPTunnelModule/KPBaseTunnel.h"

#include "RelayLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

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
bool onCopy(const std::uint8_t* data, std::size_t len, KPBatch& out, bool (KPBaseTunnel::*step)(KPPacket&),
            KPBaseTunnel& tunnel)
{
  out.clear();
  if (!data || len == 0)
    return false;
  std::vector<std::uint8_t> buffer(KPBaseTunnel::kPacketHeadroom + len + KPBaseTunnel::kPacketTailroom);
  std::memcpy(buffer.data() + KPBaseTunnel::kPacketHeadroom, data, len);
  KPPacket p{buffer.data(), buffer.size(), KPBaseTunnel::kPacketHeadroom, len};
  if (!(tunnel.*step)(p))
    return false;
  out.emplace_back(p.data(), p.data() + p.size);
  return true;
}
} // namespace

bool KPBaseTunnel::encode(const std::uint8_t* data, std::size_t len, KPBatch& out)
{
  return onCopy(data, len, out, &KPBaseTunnel::encodePacket, *this);
}

bool KPBaseTunnel::decode(const std::uint8_t* data, std::size_t len, KPBatch& out)
{
  return onCopy(data, len, out, &KPBaseTunnel::decodePacket, *this);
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
