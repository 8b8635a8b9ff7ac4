#include "KPTunnelModule/KPScrambleProxy.h"

#include "RelayLog.h"
#include "RelaySocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kpscramble {

namespace {
void xorWith(std::vector<std::uint8_t>& d, const std::string& key)
{
  if (key.empty())
    return;
  std::size_t j = 0;
  for (std::uint8_t& b : d) {
    b ^= static_cast<std::uint8_t>(key[j]);
    if (++j == key.size())
      j = 0;
  }
}
} // namespace

std::vector<std::uint8_t> disguise(const std::uint8_t* data, std::size_t size, const std::string& key)
{
  std::vector<std::uint8_t> out;
  if (key.empty())
    return std::vector<std::uint8_t>(data, data + size);
  if (size <= 127) {
    std::uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r)
      r = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    out.assign(r % 10 + 3, 0);
  }
  out.insert(out.end(), data, data + size);
  xorWith(out, key);
  return out;
}

std::vector<std::uint8_t> reveal(const std::uint8_t* data, std::size_t size, const std::string& key)
{
  std::vector<std::uint8_t> out(data, data + size);
  if (key.empty())
    return out;
  xorWith(out, key);
  std::size_t zeros = 0;
  while (zeros < out.size() && out[zeros] == 0)
    ++zeros;
  if (zeros < out.size())
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(zeros));
  return out;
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
      key_(std::move(key)), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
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
// towards the target.
std::vector<std::uint8_t> KPScrambleProxy::transformOut(const std::uint8_t* p, std::size_t n, bool towardsListenSide) const
{
  const bool listenSideDisguised = mode_ == Mode::Server;
  if (towardsListenSide == listenSideDisguised)
    return kpscramble::disguise(p, n, key_);
  return kpscramble::reveal(p, n, key_);
}

void KPScrambleProxy::runUdp()
{
  sockaddr_in target{};
  makeAddress(targetHost_, targetPort_, target);
  std::uint8_t buf[65536];
  double lastCleanup = now();
  while (!stop_.load()) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    std::vector<std::string> keys;
    for (auto& [k, s] : sessions_) {
      fds.push_back({s.upstream, POLLIN, 0});
      keys.push_back(k);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
      return;
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < kDrainLimit; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = recvfrom(listenFd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0)
          break;
        const std::string key(reinterpret_cast<const char*>(&peer), sizeof peer);
        Session& s = sessions_[key];
        if (s.upstream < 0) {
          s.upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          s.peer.assign(reinterpret_cast<std::uint8_t*>(&peer), reinterpret_cast<std::uint8_t*>(&peer) + sizeof peer);
        }
        s.lastActive = now();
        const auto out = transformOut(buf, static_cast<std::size_t>(n), false);
        sendto(s.upstream, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN))
        continue;
      Session& s = sessions_[keys[i - 2]];
      for (int j = 0; j < kDrainLimit; ++j) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(s.upstream, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
          break;
        if (!sameAddress(from, target))
          continue;
        const auto out = transformOut(buf, static_cast<std::size_t>(n), true);
        sendto(listenFd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(s.peer.data()), sizeof(sockaddr_in));
      }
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

// Moves every whole frame buffered from `from` to `to`, transformed; false when a side closed.
bool KPScrambleProxy::pumpFrames(int from, std::vector<std::uint8_t>& buffer, int to, bool towardsListenSide)
{
  std::uint8_t chunk[65536];
  const ssize_t n = recv(from, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
    return false;
  if (n > 0)
    buffer.insert(buffer.end(), chunk, chunk + n);
  while (buffer.size() >= 2) {
    const std::size_t length = (static_cast<std::size_t>(buffer[0]) << 8) | buffer[1];
    if (buffer.size() < 2 + length)
      break;
    const auto out = transformOut(buffer.data() + 2, length, towardsListenSide);
    if (out.size() > 0xffff)
      return false;
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size() & 0xff)};
    frame.insert(frame.end(), out.begin(), out.end());
    if (send(to, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return false;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(2 + length));
  }
  return true;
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
