#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// An IPv4 address and port as one number, to key a peer's session by.
inline std::uint64_t peerKey(const sockaddr_in& peer)
{
  return (static_cast<std::uint64_t>(peer.sin_addr.s_addr) << 32) | peer.sin_port;
}

inline bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Dotted IPv4 text and port to an address; false when the text is not a dotted IPv4 address.
bool makeAddress(const std::string& host, int port, sockaddr_in& out);

// The system's text for errno.
std::string errorText();

// Gives a relay socket room for bursts (4 MiB each way, beyond the system's default cap when the
// process may): a full receive queue drops datagrams, and the tunnel's TCP takes every drop as
// congestion.
void enlargeBuffers(int fd);

// Connects a UDP socket to its only peer: the kernel then keeps the route instead of looking it up
// for every datagram, and drops datagrams from anyone else.
bool connectTo(int fd, const sockaddr_in& peer);

// Datagrams moved in batches: up to kSlots received with one recvmmsg, worked on in place in their
// slots, and sent on with one sendmmsg per destination socket. The buffers are made once per relay
// end and reused, so the data path neither allocates nor copies a datagram.
class DatagramBatch {
public:
  static constexpr int kSlots = 32;

  // `headroom` bytes stay free in front of every received datagram of up to `maxSize` bytes, and
  // `tailroom` behind it.
  DatagramBatch(std::size_t headroom, std::size_t maxSize, std::size_t tailroom);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Receives what is queued on `fd`, batch by batch and at most kDrainLimit datagrams (so one busy
  // socket cannot starve the others), each placed `reserve` bytes after the headroom (room for a
  // prefix the caller writes) and cut at maxSize - `reserve` bytes. Calls each(packet, sender) for
  // every datagram, which works on the packet in place and queue()s what goes on; after every batch
  // the queue goes on the wire. False on a receive error (errno set); nothing waiting, or a
  // connected socket's unreachable peer (which the receive clears), is none.
  template <typename Each>
  bool drain(int fd, std::size_t reserve, Each each)
  {
    for (int received = 0; received < kDrainLimit;) {
      const int room = std::min(kDrainLimit - received, kSlots);
      const int n = receive(fd, room, reserve);
      if (n < 0)
        return false;
      for (int i = 0; i < n; ++i)
        each(packets_[static_cast<std::size_t>(i)], senders_[static_cast<std::size_t>(i)]);
      flush();
      received += n;
      if (n < room)
        break; // took everything that was queued: asking again now would find nothing
    }
    return true;
  }

  // Queues a packet (of a slot) to go out from `fd` to `to`, or to the connected socket's peer when
  // `to` is null. Packets for one socket go out together: queueing for another socket first sends
  // what is queued.
  void queue(int fd, const KPPacket& p, const sockaddr_in* to);

private:
  // Up to `count` (at most kSlots) datagrams with one recvmmsg: how many came, 0 when nothing waits,
  // -1 on an error.
  int receive(int fd, int count, std::size_t reserve);
  // Sends what is queued, like single sends on a non-blocking socket: what the socket cannot take now
  // (a full buffer) is dropped, and a datagram the system refuses does not stop the others.
  void flush();

  std::size_t headroom_;
  std::size_t maxSize_;
  std::size_t slotSize_;
  std::unique_ptr<std::uint8_t[]> storage_; // left uninitialised: pages never written stay unused
  std::array<KPPacket, kSlots> packets_{};
  std::array<sockaddr_in, kSlots> senders_{};
  std::array<iovec, kSlots> inVecs_{};
  std::array<mmsghdr, kSlots> inMsgs_{};
  std::array<sockaddr_in, kSlots> destinations_{};
  std::array<iovec, kSlots> outVecs_{};
  std::array<mmsghdr, kSlots> outMsgs_{};
  int queued_ = 0;
  int queuedFd_ = -1;
};

} // namespace relay
