/*
 * Sets up the relay's IPv4 UDP sockets and moves datagrams through them in batches. drain() has
 * receive() fill the slots, hands each packet to the caller, who edits it in place and calls
 * queue(), and then runs flush() to send. Queued entries only point into the slots, so flush() has
 * to run before the next receive() overwrites them.
 */
#include "RelaySocket.h"

#include <arpa/inet.h>

#include <cerrno>
#include <utility>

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
  // The GNU strerror_r returns the text and may leave buf untouched, so the returned pointer is
  // used.
  char buf[256];
  return std::string(strerror_r(errno, buf, sizeof buf));
}

void enlargeBuffers(int fd)
{
  const int size = 4 << 20;
  for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

bool connectTo(int fd, const sockaddr_in& peer)
{
  return connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

DatagramBatch::DatagramBatch(std::size_t headroom, std::size_t maxSize, std::size_t tailroom)
    : headroom_(headroom), maxSize_(maxSize), slotSize_(headroom + maxSize + tailroom),
      storage_(new std::uint8_t[slotSize_ * kSlots])
{
}

int DatagramBatch::receive(int fd, int n, std::size_t reserve)
{
  for (int i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    // `reserve` must not exceed maxSize_, or the unsigned length wraps. With a headroom of 40 and
    // a reserve of 6, the data starts 46 bytes into the slot.
    inVecs_[s] = iovec{storage_.get() + s * slotSize_ + headroom_ + reserve, maxSize_ - reserve};
    // Rebuilt for each call because the kernel overwrites msg_namelen with the sender's length.
    inMsgs_[s] = mmsghdr{};
    inMsgs_[s].msg_hdr.msg_name = &senders_[s];
    inMsgs_[s].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    inMsgs_[s].msg_hdr.msg_iov = &inVecs_[s];
    inMsgs_[s].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do
    got = recvmmsg(fd, inMsgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  while (got < 0 && errno == EINTR);
  if (got < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? 0 : -1;
  for (int i = 0; i < got; ++i) {
    const auto s = static_cast<std::size_t>(i);
    packets_[s] = KPPacket{storage_.get() + s * slotSize_, slotSize_, headroom_ + reserve, inMsgs_[s].msg_len};
  }
  return got;
}

void DatagramBatch::queue(int fd, const KPPacket& p, const sockaddr_in* to)
{
  if (fd != queuedFd_)
    flush();
  queuedFd_ = fd;
  // queued_ indexes arrays of kSlots entries, so at most kSlots packets may be queued between two
  // flushes.
  const auto s = static_cast<std::size_t>(queued_++);
  outVecs_[s] = iovec{p.data(), p.size};
  outMsgs_[s] = mmsghdr{};
  if (to) {
    // Copied, so the caller's address need not live until flush().
    destinations_[s] = *to;
    outMsgs_[s].msg_hdr.msg_name = &destinations_[s];
    outMsgs_[s].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  outMsgs_[s].msg_hdr.msg_iov = &outVecs_[s];
  outMsgs_[s].msg_hdr.msg_iovlen = 1;
}

void DatagramBatch::flush()
{
  int sent = 0;
  while (sent < queued_) {
    const int r = sendmmsg(queuedFd_, outMsgs_.data() + sent, static_cast<unsigned>(queued_ - sent), MSG_DONTWAIT);
    if (r > 0) {
      sent += r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      ++sent; // this one was refused (a port unreachable, say): go on with the next
    } else {
      break; // the socket is full: the rest is dropped, as UDP would
    }
  }
  queued_ = 0;
}

} // namespace relay
