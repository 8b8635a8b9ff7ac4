#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <netinet/in.h>
#include <sys/socket.h>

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

  // Receives what is queued on `fd`, at most `limit` (up to kSlots) datagrams of up to maxSize -
  // `reserve` bytes (longer ones are cut), each placed `reserve` bytes after the headroom (room for
  // a prefix the caller writes). Returns the count; 0 when nothing waits (or a connected socket's
  // peer was unreachable, which the call clears), -1 on an error (errno set).
  int receive(int fd, int limit, std::size_t reserve = 0);
  // The last receive took everything that was queued (fewer datagrams than it had room for): asking
  // again now would only find nothing.
  bool drained() const { return drained_; }
  // Slot i's datagram (its received bytes, after the reserve) and its sender.
  KPPacket& packet(int i) { return packets_[static_cast<std::size_t>(i)]; }
  const sockaddr_in& sender(int i) const { return senders_[static_cast<std::size_t>(i)]; }

  // Queues a packet (of a slot) for `to`, or for a connected socket's peer when `to` is null; send()
  // puts everything queued on the wire.
  void queue(const KPPacket& p, const sockaddr_in* to);
  // Sends what is queued from `fd` and empties the queue. Like single sends on a non-blocking socket:
  // what the socket cannot take now (a full buffer) is dropped, and a datagram the system refuses
  // does not stop the others.
  void send(int fd);
  bool hasQueued() const { return queued_ > 0; }

private:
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
  bool drained_ = false;
};

} // namespace relay
