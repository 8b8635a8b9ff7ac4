/*
 * Relays UDP datagrams between a loopback socket and a remote server, disguising them on the way
 * out and restoring them on the way back. init() must succeed before run(), which loops on one
 * thread until a stop is requested and then closes the sockets. Each outgoing datagram carries its
 * local sender's address in a header, and the header of a returning one tells which local sender
 * gets it. Both directions work on packets in one shared batch.
 */
#include "KPTunnelModule/KPClientTunnel.h"

#include "RelayLog.h"
#include "RelaySocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

using namespace relay;

namespace {
const char* protoName(TunnelProto p) { return p == TunnelProtoUDP ? "UDP" : "TCP"; }
} // namespace

// The batch leaves free room before each datagram, so toRemote() can put its header there without
// moving the payload.
KPClientTunnel::KPClientTunnel(TunnelProto proto, std::string remoteHost, int remotePort, int localPort)
    : proto_(proto), remoteHost_(std::move(remoteHost)), remotePort_(remotePort), localPort_(localPort),
      batch_(std::make_unique<DatagramBatch>(kPacketHeadroom, kBufferSize, kPacketTailroom))
{
}

KPClientTunnel::~KPClientTunnel() { closeSockets(); }

void KPClientTunnel::closeSockets()
{
  if (localFd_ >= 0)
    close(localFd_);
  if (remoteFd_ >= 0)
    close(remoteFd_);
  // Marked closed, so that the destructor, running after run() has already closed them, cannot
  // close a number that now belongs to another file.
  localFd_ = remoteFd_ = -1;
}

bool KPClientTunnel::init()
{
  const int type = (proto_ == TunnelProtoUDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  localFd_ = socket(AF_INET, type, 0);
  // Not tried when the first socket failed, so that errno still describes that failure when it is
  // logged.
  remoteFd_ = localFd_ >= 0 ? socket(AF_INET, type, 0) : -1;
  if (localFd_ < 0 || remoteFd_ < 0) {
    relayLog('W', "Client create socket error:%s\n", errorText().c_str());
    closeSockets();
    return false;
  }
  // No SO_REUSEADDR: with it, another local user's socket could bind the same UDP port and take the
  // engine's datagrams.
  setNonBlock(localFd_);
  // With non-blocking sockets a read that finds nothing returns at once; waiting is left to
  // poll(), which also watches for the stop.
  setNonBlock(remoteFd_);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(localPort_));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The range is tested before bind() because the 16-bit cast above would turn 65537 into port 1.
  if (localPort_ < 0 || localPort_ > 65535 ||
      bind(localFd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    relayLog('W', "Client tunnel bind to port %d error:%s\n", localPort_, errorText().c_str());
    closeSockets();
    return false;
  }
  // Port 0: the kernel's choice of a free one, which nobody else can then hold.
  socklen_t length = sizeof local;
  if (getsockname(localFd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    localPort_ = ntohs(local.sin_port);
  if (!makeAddress(remoteHost_, remotePort_, remoteAddr_)) {
    relayLog('W', "Client invalid remote address %s:%d\n", remoteHost_.c_str(), remotePort_);
    closeSockets();
    return false;
  }
  // The remote socket stays unconnected: a connected one would keep the source address it had at the
  // start, and a machine that moves to another network must send from its new one.
  enlargeBuffers(localFd_);
  enlargeBuffers(remoteFd_);
  return true;
}

void KPClientTunnel::run()
{
  relayLog('I', "Client start tunnel on port %d(%s) ==> %s:%d\n", localPort_, protoName(proto_),
           remoteHost_.c_str(), remotePort_);
  if (proto_ == TunnelProtoUDP)
    forward();
  closeSockets();
  relayLog('I', "Client stop tunnel on port %d(%s)\n", localPort_, protoName(proto_));
}

void KPClientTunnel::forward()
{
  // Covers a stop requested before the loop began.
  if (stopRequested())
    return;
  for (;;) {
    // Readable sockets are handled in increasing descriptor order.
    pollfd fds[3] = {{std::min(localFd_, remoteFd_), POLLIN, 0},
                     {std::max(localFd_, remoteFd_), POLLIN, 0},
                     {wakeFd(), POLLIN, 0}};
    // The timeout lets the stop flag be noticed within about a second even if there is no wake
    // descriptor; poll() ignores a negative one.
    const int n = poll(fds, 3, 1000);
    // A call interrupted by a signal is simply repeated: n is -1, so the loop below handles no
    // socket.
    if (n < 0 && errno != EINTR) {
      relayLog('W', "Client select error:%s\n", errorText().c_str());
      return;
    }
    for (int i = 0; n > 0 && i < 2 && !stopRequested(); ++i) {
      // Errors and hang-ups also lead to a read, which picks up the pending error.
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
        continue;
      if (fds[i].fd == localFd_)
        toRemote();
      else
        toLocal();
    }
    if (stopRequested())
      return;
  }
}

void KPClientTunnel::toRemote()
{
  const bool ok = batch_->drain(localFd_, kHeaderSize, [this](KPPacket& p, const sockaddr_in& from) {
    // The order matters: the header is written before encodePacket(), so it is disguised together
    // with the payload. A datagram the chain rejects is not queued.
    rememberSender(from);
    writeHeader(p.prepend(kHeaderSize), from);
    if (encodePacket(p))
      batch_->queue(remoteFd_, p, &remoteAddr_);
  });
  if (!ok) {
    relayLog('W', "Client receive from localFd %d error:%s\n", localFd_, errorText().c_str());
    requestStop();
  }
}

void KPClientTunnel::toLocal()
{
  const bool ok = batch_->drain(remoteFd_, 0, [this](KPPacket& p, const sockaddr_in& from) {
    // Datagrams from any other address are dropped before decoding, and so is one that holds no
    // more than the header.
    if (!sameAddress(from, remoteAddr_) || !decodePacket(p) || p.size <= kHeaderSize)
      return;
    const sockaddr_in to = readHeader(p.data());
    // The destination comes from the remote side, so it must be a local address that has sent
    // something before; otherwise the far end could direct traffic to any port on this machine.
    if (!isKnownSender(to))
      return;
    // Moving the offset and shrinking the size by the same amount removes the header without
    // copying.
    p.offset += kHeaderSize;
    p.size -= kHeaderSize;
    batch_->queue(localFd_, p, &to);
  });
  if (!ok) {
    relayLog('W', "Client receive from remoteFd %d error:%s\n", remoteFd_, errorText().c_str());
    requestStop();
  }
}

void KPClientTunnel::rememberSender(const sockaddr_in& from)
{
  if (isKnownSender(from))
    return;
  // The table is a ring: after its last slot nextSender_ returns to 0, and once senderCount_
  // reaches kMaxSenders each new sender replaces the oldest. Replies to a replaced sender are
  // dropped until it sends again.
  senders_[nextSender_] = from;
  nextSender_ = (nextSender_ + 1) % kMaxSenders;
  senderCount_ = std::min(senderCount_ + 1, kMaxSenders);
}

bool KPClientTunnel::isKnownSender(const sockaddr_in& to) const
{
  // Only the filled slots are searched. Address and port are both in network byte order, so they
  // compare directly.
  for (std::size_t i = 0; i < senderCount_; ++i)
    if (senders_[i].sin_port == to.sin_port && senders_[i].sin_addr.s_addr == to.sin_addr.s_addr)
      return true;
  return false;
}
