/*
 * Checks the packet disguise on its own and then through pairs of proxy ends over loopback, for
 * UDP and for TCP. An engine socket talks to the client end, the client end to the server end, and
 * the server end to an echoing target, so what comes back must equal what was sent. One part
 * replaces the server end with a plain socket to look at the bytes between the two ends. The
 * server end is made first, because the client end needs its listening port.
 */
#include "KPTunnelModule/KPScrambleProxy.h"
#include "KPTunnelModule/KPTunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

sockaddr_in loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to a port of the kernel's choosing and reports it through the pointer. Stream sockets also
// start listening, so a connect succeeds even before anyone calls accept. The caller closes the
// descriptor.
int boundSocket(int type, int* port)
{
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  if (type == SOCK_STREAM)
    listen(fd, 4);
  return fd;
}

bool readable(int fd, int ms = 2000)
{
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Runs a proxy end on a thread until the guard goes.
struct Running {
  // Listens on port 0, so the real port has to be asked for with listenPort(). Every guard uses
  // the same key, which lets any two of them understand each other.
  KPScrambleProxy proxy;
  std::thread thread;
  Running(KPScrambleProxy::Mode m, KPScrambleProxy::Proto p, int targetPort)
      : proxy(m, p, 0, "127.0.0.1", targetPort, "sc-key")
  {
    std::string why;
    // Runs before the thread starts, so a test can read the listening port as soon as the guard is
    // built.
    EXPECT_TRUE(proxy.init(&why)) << why;
    thread = std::thread([this] { proxy.run(); });
  }
  ~Running()
  {
    proxy.stop();
    thread.join();
  }
};

} // namespace

// The short packet has 14 bytes, so with 3 to 12 bytes of padding the disguised sizes run from 17
// to 26. The 128-byte packet must keep its length.
TEST(Scramble, DisguiseAndRevealAreInverseAndPadOnlyShortPackets)
{
  const std::string key = "k3y!5";
  const auto packet = bytes(std::string("\x38") + std::string(13, '\x01'));
  std::set<std::size_t> sizes;
  // The padding length varies from call to call, and the checks below need both extremes to turn
  // up. With ten equally likely lengths, the chance of missing a given one in 400 rounds is 0.9 to
  // the power of 400, practically nil.
  for (int i = 0; i < 400; ++i) {
    const auto d = kpscramble::disguise(packet.data(), packet.size(), key);
    sizes.insert(d.size());
    ASSERT_EQ(kpscramble::reveal(d.data(), d.size(), key), packet);
    ASSERT_NE(d, packet);
  }
  EXPECT_EQ(*sizes.begin(), packet.size() + 3);
  EXPECT_EQ(*sizes.rbegin(), packet.size() + 12);
  const std::vector<std::uint8_t> big(128, 0x48);
  EXPECT_EQ(kpscramble::disguise(big.data(), big.size(), key).size(), 128u);
  EXPECT_EQ(kpscramble::disguise(packet.data(), packet.size(), ""), packet);
}

TEST(Scramble, UdpThroughBothEndsArrivesPlainAndTravelsDisguised)
{
  KPTunnelSetLogHandler([](const std::string&) {});
  int targetPort = 0, wirePort = 0;
  const int target = boundSocket(SOCK_DGRAM, &targetPort);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      if (!readable(target, 100))
        continue;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(target, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Sent back without any change, so a payload that the server end failed to restore would not
      // go unnoticed at the target's side of the trip.
      sendto(target, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  {
    Running server(KPScrambleProxy::Mode::Server, KPScrambleProxy::Proto::UDP, targetPort);
    Running client(KPScrambleProxy::Mode::Client, KPScrambleProxy::Proto::UDP, server.proxy.listenPort());
    int enginePort = 0;
    const int engine = boundSocket(SOCK_DGRAM, &enginePort);
    for (const std::string& payload : {std::string("\x38hello"), std::string(1400, '\x40')}) {
      const sockaddr_in to = loopback(client.proxy.listenPort());
      sendto(engine, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(readable(engine));
      char buf[4096];
      const ssize_t n = recv(engine, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), payload);
    }
    close(engine);
  }
  // What the client end puts on the wire is the disguised form.
  const int wire = boundSocket(SOCK_DGRAM, &wirePort);
  {
    // No server end here: the client end sends straight to the wire socket, so the test reads
    // exactly what it puts out.
    Running client(KPScrambleProxy::Mode::Client, KPScrambleProxy::Proto::UDP, wirePort);
    int enginePort = 0;
    const int engine = boundSocket(SOCK_DGRAM, &enginePort);
    const std::string payload = "\x38probe-packet";
    const sockaddr_in to = loopback(client.proxy.listenPort());
    sendto(engine, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(readable(wire));
    std::uint8_t buf[4096];
    const ssize_t n = recv(wire, buf, sizeof buf, 0);
    const std::vector<std::uint8_t> captured(buf, buf + n);
    EXPECT_NE(captured, bytes(payload));
    // The key has to be the one the Running guard gives its proxy.
    EXPECT_EQ(kpscramble::reveal(captured.data(), captured.size(), "sc-key"), bytes(payload));
    close(engine);
  }
  close(wire);
  // Stop, join, then close: the echo thread must be done with the descriptor before it is closed.
  stop = true;
  echo.join();
  close(target);
}

TEST(Scramble, TcpFramesThroughBothEndsKeepTheirBoundaries)
{
  KPTunnelSetLogHandler([](const std::string&) {});
  int targetPort = 0;
  const int listener = boundSocket(SOCK_STREAM, &targetPort);
  std::atomic<bool> stop{false};
  // An OpenVPN-like TCP peer: echoes every frame as a frame.
  std::thread echo([&] {
    if (!readable(listener, 5000))
      return;
    const int c = accept(listener, nullptr, nullptr);
    // TCP keeps no boundaries, so a read may end inside a frame or hold several. Bytes gather
    // here, and only whole frames are taken off the front.
    std::vector<std::uint8_t> buffer;
    while (!stop) {
      if (!readable(c, 100))
        continue;
      std::uint8_t chunk[4096];
      const ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0)
        break;
      buffer.insert(buffer.end(), chunk, chunk + n);
      while (buffer.size() >= 2) {
        // The length is two bytes, high byte first, and does not count itself. A 900-byte frame
        // starts with 3 and 132, since 3 * 256 + 132 = 900.
        const std::size_t len = (static_cast<std::size_t>(buffer[0]) << 8) | buffer[1];
        if (buffer.size() < 2 + len)
          break;
        send(c, buffer.data(), 2 + len, MSG_NOSIGNAL);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(2 + len));
      }
    }
    close(c);
  });
  {
    Running server(KPScrambleProxy::Mode::Server, KPScrambleProxy::Proto::TCP, targetPort);
    Running client(KPScrambleProxy::Mode::Client, KPScrambleProxy::Proto::TCP, server.proxy.listenPort());
    const int engine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(client.proxy.listenPort());
    ASSERT_EQ(connect(engine, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // Two frames in one write, a short and a long one.
    const std::string a = "\x38short", b(900, '\x48');
    // The stream comes to 910 bytes: 2 + 6 for the short frame and 2 + 900 for the long one.
    std::string stream;
    for (const std::string& p : {a, b}) {
      stream += static_cast<char>(p.size() >> 8);
      stream += static_cast<char>(p.size() & 0xff);
      stream += p;
    }
    send(engine, stream.data(), stream.size(), MSG_NOSIGNAL);
    std::string back;
    // The answer may come in pieces, so reading goes on until all bytes are back, the peer closes,
    // or nothing arrives for two seconds.
    while (back.size() < stream.size() && readable(engine)) {
      char buf[4096];
      const ssize_t n = recv(engine, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      back.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(back, stream);
    close(engine);
  }
  stop = true;
  echo.join();
  close(listener);
}
