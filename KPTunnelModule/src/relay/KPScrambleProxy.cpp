#include "KPTunnelModule/KPScrambleProxy.h"

#include "RelayLog.h"
#include "ByteWork.h"
#include "RelaySocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kpscramble {

namespace {
// In place: the zeros go into the room in front of the packet (at least kMaxZeros bytes).
void disguisePacket(KPPacket& p, const std::vector<std::uint8_t>& keyStream, std::uint64_t& random)
{
  if (keyStream.empty())
    return;
  if (p.size <= 127) {
    const std::size_t zeros = relay::nextRandom(random) % 10 + 3;
    std::memset(p.prepend(zeros), 0, zeros);
  }
  relay::applyKeyStream(keyStream, p.data(), p.size);
}

void revealPacket(KPPacket& p, const std::vector<std::uint8_t>& keyStream)
{
  if (keyStream.empty())
    return;
  relay::applyKeyStream(keyStream, p.data(), p.size);
  std::size_t zeros = 0;
  while (zeros < p.size && p.data()[zeros] == 0)
    ++zeros;
  if (zeros < p.size) {
    p.offset += zeros;
    p.size -= zeros;
  }
}

} // namespace

std::vector<std::uint8_t> disguise(const std::uint8_t* data, std::size_t size, const std::string& key)
{
  std::uint64_t random = relay::seedRandom();
  const std::vector<std::uint8_t> stream = relay::makeKeyStream(key);
  return *relay::onCopy(data, size, kMaxZeros, [&](KPPacket& p) {
    disguisePacket(p, stream, random);
    return true;
  });
}

std::vector<std::uint8_t> reveal(const std::uint8_t* data, std::size_t size, const std::string& key)
{
  const std::vector<std::uint8_t> stream = relay::makeKeyStream(key);
  return *relay::onCopy(data, size, kMaxZeros, [&](KPPacket& p) {
    revealPacket(p, stream);
    return true;
  });
}

} // namespace kpscramble

using namespace relay;

namespace {
constexpr double kIdleSeconds = 300;
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
} // namespace

KPScrambleProxy::KPScrambleProxy(Mode mode, Proto proto, int listenPort, std::string targetHost, int targetPort,
                                 std::string key)
    : mode_(mode), proto_(proto), listenPort_(listenPort), targetHost_(std::move(targetHost)), targetPort_(targetPort),
      keyStream_(makeKeyStream(key)), random_(seedRandom()),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

KPScrambleProxy::~KPScrambleProxy()
{
  for (auto& [k, s] : sessions_)
    close(s.upstream);
  for (Stream& s : streams_) {
    close(s.down);
    close(s.up);
  }
  if (listenFd_ >= 0)
    close(listenFd_);
  if (wakeFd_ >= 0)
    close(wakeFd_);
}

bool KPScrambleProxy::init(std::string* why)
{
  sockaddr_in target{};
  if (!makeAddress(targetHost_, targetPort_, target)) {
    *why = "the target must be IPV4:PORT";
    return false;
  }
  listenFd_ = socket(AF_INET, (proto_ == Proto::UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(listenPort_));
  local.sin_addr.s_addr = htonl(mode_ == Mode::Client ? INADDR_LOOPBACK : INADDR_ANY);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (proto_ == Proto::TCP && listen(listenFd_, 16) != 0)) {
    *why = "cannot listen on port " + std::to_string(listenPort_) + ": " + errorText();
    return false;
  }
  if (proto_ == Proto::UDP)
    enlargeBuffers(listenFd_);
  socklen_t len = sizeof local;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &len);
  listenPort_ = ntohs(local.sin_port);
  return true;
}

void KPScrambleProxy::stop()
{
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

void KPScrambleProxy::run()
{
  relayLog('I', "Scramble %s %s on port %d ==> %s:%d\n", mode_ == Mode::Client ? "client" : "server",
           proto_ == Proto::UDP ? "UDP" : "TCP", listenPort_, targetHost_.c_str(), targetPort_);
  if (proto_ == Proto::UDP)
    runUdp();
  else
    runTcp();
  relayLog('I', "Scramble %s stopped on port %d\n", mode_ == Mode::Client ? "client" : "server", listenPort_);
}

// Towards the listening side, a server end disguises and a client end reveals; the other way round
// towards the target. In place: the packet needs kMaxZeros bytes of room in front.
void KPScrambleProxy::transformOut(KPPacket& p, bool towardsListenSide)
{
  const bool listenSideDisguised = mode_ == Mode::Server;
  if (towardsListenSide == listenSideDisguised)
    kpscramble::disguisePacket(p, keyStream_, random_);
  else
    kpscramble::revealPacket(p, keyStream_);
}

void KPScrambleProxy::runUdp()
{
  sockaddr_in target{};
  makeAddress(targetHost_, targetPort_, target);
  DatagramBatch batch(kpscramble::kMaxZeros, 65535, 0);
  double lastCleanup = now();
  std::vector<pollfd> fds;
  std::vector<Session*> polled;
  while (!stop_.load()) {
    fds.assign({{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}});
    polled.clear();
    for (auto& [k, s] : sessions_) {
      fds.push_back({s.upstream, POLLIN, 0});
      polled.push_back(&s);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
      return;
    if (fds[0].revents & POLLIN) {
      const double received = now();
      batch.drain(listenFd_, 0, [&](KPPacket& p, const sockaddr_in& peer) {
        Session& s = sessions_[peerKey(peer)];
        if (s.upstream < 0) {
          s.upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          enlargeBuffers(s.upstream);
          // A server end's target is fixed; a client end must follow the machine to other networks.
          s.connected = mode_ == Mode::Server && connectTo(s.upstream, target);
          s.peer = peer;
        }
        s.lastActive = received;
        transformOut(p, false);
        batch.queue(s.upstream, p, s.connected ? nullptr : &target);
      });
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN))
        continue;
      Session& s = *polled[i - 2];
      batch.drain(s.upstream, 0, [&](KPPacket& p, const sockaddr_in& from) {
        if (!sameAddress(from, target))
          return;
        transformOut(p, true);
        batch.queue(listenFd_, p, &s.peer);
      });
    }
    if (now() - lastCleanup >= 10) {
      lastCleanup = now();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (lastCleanup - it->second.lastActive > kIdleSeconds) {
          close(it->second.upstream);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
}

// Moves every whole frame buffered from `from` to `to`, transformed, in one send; false when a side
// closed.
bool KPScrambleProxy::pumpFrames(int from, std::vector<std::uint8_t>& buffer, int to, bool towardsListenSide)
{
  std::uint8_t chunk[65536];
  const ssize_t n = recv(from, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
    return false;
  if (n > 0)
    buffer.insert(buffer.end(), chunk, chunk + n);
  std::vector<std::uint8_t>& out = frameOut_;
  out.clear();
  std::size_t used = 0;
  while (buffer.size() - used >= 2) {
    const std::size_t length = (static_cast<std::size_t>(buffer[used]) << 8) | buffer[used + 1];
    if (buffer.size() - used < 2 + length)
      break;
    // The frame's packet is copied behind room for its new length and the zeros, then worked on there.
    const std::size_t start = out.size();
    out.resize(start + 2 + kpscramble::kMaxZeros + length);
    if (length > 0)
      std::memcpy(out.data() + start + 2 + kpscramble::kMaxZeros, buffer.data() + used + 2, length);
    KPPacket p{out.data() + start + 2, kpscramble::kMaxZeros + length, kpscramble::kMaxZeros, length};
    transformOut(p, towardsListenSide);
    if (p.size > 0xffff)
      return false;
    out[start] = static_cast<std::uint8_t>(p.size >> 8);
    out[start + 1] = static_cast<std::uint8_t>(p.size & 0xff);
    std::memmove(out.data() + start + 2, p.data(), p.size);
    out.resize(start + 2 + p.size);
    used += 2 + length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return out.empty() || send(to, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

void KPScrambleProxy::runTcp()
{
  sockaddr_in target{};
  makeAddress(targetHost_, targetPort_, target);
  while (!stop_.load()) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (const Stream& s : streams_) {
      fds.push_back({s.down, POLLIN, 0});
      fds.push_back({s.up, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
      return;
    std::vector<bool> dead(streams_.size(), false);
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      const short downEv = fds[2 + 2 * i].revents, upEv = fds[3 + 2 * i].revents;
      if ((downEv & (POLLIN | POLLHUP | POLLERR)) && !pumpFrames(s.down, s.fromDown, s.up, false))
        dead[i] = true;
      if (!dead[i] && (upEv & (POLLIN | POLLHUP | POLLERR)) && !pumpFrames(s.up, s.fromUp, s.down, true))
        dead[i] = true;
    }
    for (std::size_t i = streams_.size(); i-- > 0;) {
      if (!dead[i])
        continue;
      close(streams_[i].down);
      close(streams_[i].up);
      streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents & POLLIN) {
      const int down = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (down < 0)
        continue;
      const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval connectLimit{5, 0}; // Linux bounds connect() by the send time-out
      if (up >= 0)
        setsockopt(up, SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
      if (up < 0 || connect(up, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        relayLog('W', "Scramble cannot reach %s:%d: %s\n", targetHost_.c_str(), targetPort_, errorText().c_str());
        close(down);
        if (up >= 0)
          close(up);
        continue;
      }
      streams_.push_back(Stream{down, up, {}, {}});
    }
  }
}
