#include "KPTunnelModule/KPServerTunnel.h"

#include "RelayLog.h"
#include "RelaySocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace relay;

namespace {
const char* protoName(TunnelProto p) { return p == TunnelProtoUDP ? "UDP" : "TCP"; }

constexpr double kCleanupInterval = 10.0;
// A session goes once its client has been silent for 301 seconds or more.
constexpr double kSessionTimeout = 301.0;

sockaddr_in peerFromKey(std::uint64_t key)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = static_cast<in_port_t>(key & 0xffff);
  addr.sin_addr.s_addr = static_cast<in_addr_t>(key >> 32);
  return addr;
}

std::uint64_t headerValue(const std::uint8_t* h)
{
  std::uint16_t port;
  std::uint32_t addr;
  std::memcpy(&port, h, 2);
  std::memcpy(&addr, h + 2, 4);
  return (static_cast<std::uint64_t>(addr) << 32) | port;
}

void writeHeaderValue(std::uint8_t* out, std::uint64_t v)
{
  const auto port = static_cast<std::uint16_t>(v & 0xffff);
  const auto addr = static_cast<std::uint32_t>(v >> 32);
  std::memcpy(out, &port, 2);
  std::memcpy(out + 2, &addr, 4);
}
} // namespace

KPServerTunnel::KPServerTunnel(TunnelProto proto, std::string targetHost, int targetPort, int listenPort)
    : proto_(proto), targetHost_(std::move(targetHost)), targetPort_(targetPort), listenPort_(listenPort),
      batch_(std::make_unique<DatagramBatch>(kPacketHeadroom, kBufferSize, kPacketTailroom))
{
}

KPServerTunnel::~KPServerTunnel() { closeSockets(); }

void KPServerTunnel::closeSockets()
{
  if (tunnelFd_ >= 0)
    close(tunnelFd_);
  tunnelFd_ = -1;
  for (const auto& [fd, session] : sessionsBySocket_)
    close(fd);
  sessionsBySocket_.clear();
  sessionsByPeer_.clear();
  sessionCount_.store(0);
}

bool KPServerTunnel::init()
{
  tunnelFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (tunnelFd_ < 0) {
    relayLog('W', "Server create tunnel socket error:%s\n", errorText().c_str());
    return false;
  }
  const int one = 1;
  setsockopt(tunnelFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setNonBlock(tunnelFd_);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(listenPort_));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listenPort_ <= 0 || listenPort_ > 65535 ||
      bind(tunnelFd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    relayLog('W', "Server tunnel bin on port %d error:%s\n", listenPort_, errorText().c_str());
    closeSockets();
    return false;
  }
  if (!makeAddress(targetHost_, targetPort_, targetAddr_)) {
    relayLog('W', "Server invalid target address %s:%d\n", targetHost_.c_str(), targetPort_);
    closeSockets();
    return false;
  }
  enlargeBuffers(tunnelFd_);
  return true;
}

void KPServerTunnel::run()
{
  relayLog('I', "Server start tunnel on port %d(%s) ==> %s:%d\n", listenPort_, protoName(proto_),
           targetHost_.c_str(), targetPort_);
  if (proto_ == TunnelProtoUDP)
    forward();
  closeSockets();
  relayLog('I', "Server stop tunnel on port %d(%s)\n", listenPort_, protoName(proto_));
}

void KPServerTunnel::forward()
{
  lastCleanup_ = now();
  std::vector<pollfd> fds;
  while (!stopRequested()) {
    removeTimeoutSessions();
    // The tunnel socket and every session socket, in increasing descriptor order; sessions opened
    // while handling this pass are watched from the next pass on.
    fds.clear();
    bool tunnelAdded = false;
    for (const auto& [fd, session] : sessionsBySocket_) {
      if (!tunnelAdded && tunnelFd_ < fd) {
        fds.push_back({tunnelFd_, POLLIN, 0});
        tunnelAdded = true;
      }
      fds.push_back({fd, POLLIN, 0});
    }
    if (!tunnelAdded)
      fds.push_back({tunnelFd_, POLLIN, 0});
    fds.push_back({wakeFd(), POLLIN, 0});

    const int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      relayLog('W', "Server select error:%s\n", errorText().c_str());
      return;
    }
    if (n == 0)
      continue;
    for (std::size_t i = 0; i + 1 < fds.size() && !stopRequested(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
        continue;
      if (fds[i].fd == tunnelFd_)
        toServer();
      else
        toTunnel(fds[i].fd);
    }
  }
}

void KPServerTunnel::toServer()
{
  const double received = now();
  const bool ok = batch_->drain(tunnelFd_, 0, [this, received](KPPacket& p, const sockaddr_in& peer) {
    if (!decodePacket(p) || p.size <= kHeaderSize)
      return;
    const int fd = findSessionFd(peer, p.data(), received);
    if (fd < 0)
      return;
    p.offset += kHeaderSize;
    p.size -= kHeaderSize;
    batch_->queue(fd, p, nullptr); // the session's socket is connected to the target
  });
  if (!ok)
    requestStop();
}

int KPServerTunnel::findSessionFd(const sockaddr_in& peer, const std::uint8_t* relayDatagram, double at)
{
  const std::uint64_t key = peerKey(peer);
  if (auto it = sessionsByPeer_.find(key); it != sessionsByPeer_.end()) {
    sessionsBySocket_[it->second].lastActive = at;
    return it->second;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  setNonBlock(fd);
  enlargeBuffers(fd);
  if (!connectTo(fd, targetAddr_)) {
    close(fd);
    return -1;
  }
  sessionsByPeer_[key] = fd;
  sessionsBySocket_[fd] = Session{headerValue(relayDatagram), key, at};
  sessionCount_.store(sessionsBySocket_.size());
  relayLog('I', "Server create new session %d for %s\n", fd, endpoint(peer).c_str());
  return fd;
}

void KPServerTunnel::toTunnel(int fd)
{
  const auto it = sessionsBySocket_.find(fd);
  if (it == sessionsBySocket_.end())
    return;
  const std::uint64_t header = it->second.header;
  const sockaddr_in peer = peerFromKey(it->second.peerKey);
  batch_->drain(fd, kHeaderSize, [&](KPPacket& p, const sockaddr_in& from) {
    if (!sameAddress(from, targetAddr_))
      return;
    writeHeaderValue(p.prepend(kHeaderSize), header);
    if (encodePacket(p))
      batch_->queue(tunnelFd_, p, &peer);
  });
}

void KPServerTunnel::removeTimeoutSessions()
{
  const double t = now();
  if (t - lastCleanup_ < kCleanupInterval)
    return;
  std::vector<int> expired;
  for (const auto& [fd, session] : sessionsBySocket_)
    if (t - session.lastActive >= kSessionTimeout)
      expired.push_back(fd);
  for (int fd : expired) {
    close(fd);
    sessionsByPeer_.erase(sessionsBySocket_[fd].peerKey);
    sessionsBySocket_.erase(fd);
    relayLog('I', "Server removed timeout session %d\n", fd);
  }
  sessionCount_.store(sessionsBySocket_.size());
  lastCleanup_ = t;
}
