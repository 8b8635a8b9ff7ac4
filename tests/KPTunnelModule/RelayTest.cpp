/*
 * Drives a UDP relay over loopback: an engine socket sends to the client end, which puts six bytes
 * naming the sender in front and passes the datagram to the server end, and that end talks to the
 * target. Some tests run both ends against an echoing target, others put a bare socket in place of
 * one end to see the prefix itself. Relay ends made with makeTunnel run on their own threads
 * inside guards that stop and join them. Padding, key and domain are process-wide, so tests set
 * them before making an end, and KPTunnelStop clears them again.
 */
#include "KPTunnelModule/KPClientTunnel.h"
#include "KPTunnelModule/KPServerTunnel.h"
#include "KPTunnelModule/KPTunnel.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct UdpSocket {
  int fd = -1;
  int port = 0;
  UdpSocket()
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port 0 made the kernel pick a port, and getsockname is what reveals it; without this call
    // the port would stay 0 and no peer could be pointed here.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSocket() { close(fd); }
  void sendTo(int toPort, const std::string& data) const
  {
    const sockaddr_in to = loopback(toPort);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void sendTo(const sockaddr_in& to, const std::string& data) const
  {
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `timeout`, or none.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2000ms, sockaddr_in* from = nullptr) const
  {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error, and both end as "none".
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return std::nullopt;
    char buf[4096];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    // Only a negative count is a failure. An empty datagram gives 0 and comes back as an empty
    // string, so callers can tell it from no datagram at all.
    if (n < 0)
      return std::nullopt;
    if (from)
      *from = src;
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

// The real server behind the relay: echoes every datagram, prefixed with "echo:".
struct EchoTarget {
  UdpSocket socket;
  std::atomic<bool> stop{false};
  std::thread thread;
  EchoTarget()
  {
    // The destructor joins this thread before any member is destroyed, so the socket is still open
    // whenever the loop polls it.
    thread = std::thread([this] {
      while (!stop) {
        sockaddr_in from{};
        // The short timeout bounds how long the destructor waits: with no traffic the loop looks
        // at the stop flag about every 100 ms.
        if (auto d = socket.receive(100ms, &from))
          socket.sendTo(from, "echo:" + *d);
      }
    });
  }
  ~EchoTarget()
  {
    stop = true;
    thread.join();
  }
};

// A port that is free now (bound and released).
int freePort()
{
  // The port is copied into the return value before the destructor closes the socket, so it is
  // unbound by the time a relay tries to bind it.
  UdpSocket s;
  return s.port;
}

// Runs one relay end on a thread of its own until the guard goes.
struct Running {
  std::unique_ptr<KPBaseTunnel> relay;
  std::thread thread;
  explicit Running(std::unique_ptr<KPBaseTunnel> r) : relay(std::move(r))
  {
    // A null relay, from an end that could not be made, starts no thread, and the destructor then
    // has nothing to stop or join.
    if (relay)
      thread = std::thread([this] { relay->run(); });
  }
  ~Running()
  {
    if (relay) {
      // Stop has to come before join, because the thread ends only when run() returns.
      relay->stop();
      thread.join();
    }
  }
};

// Collects log lines through the process-wide handler, which relay threads may call, hence the
// mutex. Declare it before the Running guards: destruction goes in reverse, so those threads are
// joined before the lines they append to disappear.
struct Logs {
  std::mutex m;
  std::vector<std::string> lines;
  Logs()
  {
    KPTunnelSetLogHandler([this](const std::string& l) {
      std::lock_guard g(m);
      lines.push_back(l);
    });
  }
  // The installed handler captures this object, so it has to be replaced before the object goes.
  ~Logs() { KPTunnelSetLogHandler({}); }
  bool contains(const std::string& s)
  {
    std::lock_guard g(m);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos)
        return true;
    return false;
  }
};

// One row of settings for the three global setters, with a name that shows up in failure traces.
struct Disguise {
  const char* name;
  int padding;
  const char* xorKey;
  const char* domain;
};

// Sets all three values each time, so no setting of an earlier row can linger in the next.
void setDisguise(const Disguise& d)
{
  KPTunnelSetPadding(d.padding);
  KPTunnelSetXorKey(d.xorKey);
  KPTunnelSetDnsDomain(d.domain);
}

// Polls every 5 ms. The condition is tried before the deadline is looked at, so one that already
// holds returns at once, and it gets a last try after the final sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 3000ms)
{
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// TearDown also runs after a failed ASSERT has left a test early, so a client or a setting left
// behind does not reach the next test.
class Relay : public ::testing::Test {
protected:
  void TearDown() override { KPTunnelStop(); }
};

} // namespace

// Both ends read the same global settings, so each row checks that what one end applies the other
// removes. The last row also writes the domain with a trailing dot.
TEST_F(Relay, RoundTripThroughBothEndsWithEachDisguise)
{
  const Disguise cases[] = {
      {"plain", 0, "", ""},
      {"padding", 16, "", ""},
      {"xor", 0, "s3cr3t-key", ""},
      {"dns", 0, "", "relay.skyhop.test"},
      {"all three", 32, "s3cr3t-key", "relay.skyhop.test."},
  };
  for (const Disguise& d : cases) {
    SCOPED_TRACE(d.name);
    EchoTarget target;
    setDisguise(d);
    const int relayPort = freePort();
    const int localPort = freePort();
    Running server(makeTunnel(false, relayPort, "127.0.0.1", target.socket.port));
    Running client(makeTunnel(true, localPort, "127.0.0.1", relayPort));
    ASSERT_TRUE(server.relay && client.relay);

    UdpSocket engine;
    // A 5-byte and a 1400-byte payload; the longer reply is 1405 bytes with its "echo:" and fits
    // the 4096-byte receive buffer.
    for (const std::string& payload : {std::string("hello"), std::string(1400, 'z')}) {
      engine.sendTo(localPort, payload);
      const auto reply = engine.receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, "echo:" + payload);
    }
    KPTunnelStop(); // clears the settings for the next case
  }
}

TEST_F(Relay, TwoClientsGetTwoSessionsAndRepliesGoToTheRightOne)
{
  EchoTarget target;
  const int relayPort = freePort();
  const int portA = freePort(), portB = freePort();
  Logs logs;
  Running server(makeTunnel(false, relayPort, "127.0.0.1", target.socket.port));
  // The cast is unchecked: it relies on makeTunnel building the server class when its first
  // argument is false. The guard keeps ownership, so the pointer is good only while the guard
  // lives.
  auto* srv = static_cast<KPServerTunnel*>(server.relay.get());
  Running clientA(makeTunnel(true, portA, "127.0.0.1", relayPort));
  Running clientB(makeTunnel(true, portB, "127.0.0.1", relayPort));

  UdpSocket engineA, engineB;
  engineA.sendTo(portA, "from A");
  engineB.sendTo(portB, "from B");
  EXPECT_EQ(engineA.receive(), "echo:from A");
  EXPECT_EQ(engineB.receive(), "echo:from B");
  EXPECT_EQ(srv->sessionCount(), 2u);
  EXPECT_TRUE(logs.contains("KPTunnel - Server create new session"));
}

// Pins the limit from both sides: a silence of exactly 300 seconds keeps the session, 301 removes
// it. A replaced clock makes the time pass at once.
TEST_F(Relay, IdleSessionsGoAfterMoreThan300Seconds)
{
  const struct {
    double silence;
    bool removed;
  } cases[] = {{300.0, false}, {301.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence);
    EchoTarget target;
    std::atomic<double> clock{1000.0};
    const int relayPort = freePort();
    auto relay = makeTunnel(false, relayPort, "127.0.0.1", target.socket.port);
    // The clock goes in before the relay moves into its guard, because the guard starts the thread
    // that reads it.
    relay->setClock([&clock] { return clock.load(); });
    auto* srv = static_cast<KPServerTunnel*>(relay.get());
    Logs logs;
    Running server(std::move(relay));
    Running clientA(makeTunnel(true, freePort(), "127.0.0.1", relayPort));
    Running clientB(makeTunnel(true, freePort(), "127.0.0.1", relayPort));
    // The free port was passed straight to makeTunnel without being kept, so it is read back from
    // the relay.
    const int portA = static_cast<KPClientTunnel*>(clientA.relay.get())->localPort();
    const int portB = static_cast<KPClientTunnel*>(clientB.relay.get())->localPort();

    UdpSocket engineA, engineB;
    engineA.sendTo(portA, "a");
    ASSERT_EQ(engineA.receive(), "echo:a");
    // A's session was last used at 1000, so the clock now reads 1300 or 1301. B's session starts
    // at that new time, which is why one session remains after a removal and two without it.
    clock = 1000.0 + c.silence;
    engineB.sendTo(portB, "b"); // wakes the server: a clean-up pass runs before the reply arrives
    ASSERT_EQ(engineB.receive(), "echo:b");
    if (c.removed) {
      EXPECT_TRUE(waitFor([&] { return srv->sessionCount() == 1; }));
      EXPECT_TRUE(logs.contains("KPTunnel - Server removed timeout session"));
    } else {
      EXPECT_EQ(srv->sessionCount(), 2u);
      EXPECT_FALSE(logs.contains("removed timeout session"));
    }
  }
}

// Both the client's prefix and the delivery rule, seen from a hand-written server end.
TEST_F(Relay, ClientPrefixesTheSenderAndDeliversOnlyRepliesLongerThanTheHeader)
{
  UdpSocket fakeServer;
  const int localPort = freePort();
  Running client(makeTunnel(true, localPort, "127.0.0.1", fakeServer.port));
  UdpSocket engine;

  engine.sendTo(localPort, "");
  sockaddr_in clientRemote{};
  const auto empty = fakeServer.receive(2000ms, &clientRemote);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 6u); // a 0-byte datagram still goes out as the bare prefix
  const sockaddr_in engineAddr = loopback(engine.port);
  // The prefix is the sender's port in 2 bytes, then its IPv4 address in 4, both in network byte
  // order just as sockaddr_in holds them, so the raw bytes can be compared.
  EXPECT_EQ(std::memcmp(empty->data(), &engineAddr.sin_port, 2), 0);
  EXPECT_EQ(std::memcmp(empty->data() + 2, &engineAddr.sin_addr.s_addr, 4), 0);

  // A reply of exactly the prefix is not delivered; the next one is.
  fakeServer.sendTo(clientRemote, *empty);
  // Had the bare prefix been delivered, the engine would read an empty string first and the check
  // for "pong" would fail.
  fakeServer.sendTo(clientRemote, *empty + "pong");
  EXPECT_EQ(engine.receive(), "pong");
  EXPECT_FALSE(engine.receive(200ms).has_value());

  // Datagrams from anyone but the relay server are dropped.
  UdpSocket stranger;
  // The prefix is a valid one, so the source address is all that sets this datagram apart from a
  // real reply.
  stranger.sendTo(clientRemote, *empty + "spoofed");
  EXPECT_FALSE(engine.receive(300ms).has_value());
}

// The prefix of a reply names where it should go. This checks that a well-formed prefix is not
// enough when the client never heard from that port.
TEST_F(Relay, AHostileServerCannotAimRepliesAtAnyLocalPort)
{
  UdpSocket hostileServer;
  const int localPort = freePort();
  Running client(makeTunnel(true, localPort, "127.0.0.1", hostileServer.port));
  UdpSocket engine;
  UdpSocket victim; // another local service the server would like to reach

  engine.sendTo(localPort, "hello");
  sockaddr_in clientRemote{};
  const auto first = hostileServer.receive(2000ms, &clientRemote);
  ASSERT_TRUE(first.has_value());
  const std::string enginePrefix = first->substr(0, 6);

  // A reply whose prefix names the victim's port goes nowhere; one for the engine still arrives.
  const sockaddr_in victimAddr = loopback(victim.port);
  std::string victimPrefix(6, '\0');
  std::memcpy(victimPrefix.data(), &victimAddr.sin_port, 2);
  std::memcpy(victimPrefix.data() + 2, &victimAddr.sin_addr.s_addr, 4);
  hostileServer.sendTo(clientRemote, victimPrefix + "redirected");
  hostileServer.sendTo(clientRemote, enginePrefix + "reply");
  // The engine's reply was sent second, so its arrival shows that the client is past the
  // redirected one before the victim's socket is checked.
  EXPECT_EQ(engine.receive(), "reply");
  EXPECT_FALSE(victim.receive(300ms).has_value());
}

// Both datagrams come from one socket and so count as one peer, though their prefixes name ports
// 1111 and 2222. The two replies must carry equal prefixes while the payload is still the new one.
TEST_F(Relay, AServerKeepsTheFirstPrefixOfAPeer)
{
  EchoTarget target;
  const int relayPort = freePort();
  Running server(makeTunnel(false, relayPort, "127.0.0.1", target.socket.port));
  UdpSocket peer;
  const auto send = [&](std::uint16_t port, const std::string& payload) {
    std::string d(6, '\0');
    const std::uint16_t p = htons(port);
    std::memcpy(d.data(), &p, 2);
    d[2] = 10, d[3] = 1, d[4] = 2, d[5] = 3;
    peer.sendTo(relayPort, d + payload);
  };
  send(1111, "first");
  auto r1 = peer.receive();
  send(2222, "second");
  auto r2 = peer.receive();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->substr(0, 6), r2->substr(0, 6));
  EXPECT_EQ(r2->substr(6), "echo:second");
}

TEST_F(Relay, StartStopAndTheRegistry)
{
  Logs logs;
  const int remote = freePort();
  const int local = freePort();
  ASSERT_TRUE(KPTunnelStartUdpClient(local, "127.0.0.1", remote, true));
  EXPECT_FALSE(KPTunnelStartUdpClient(freePort(), "127.0.0.1", remote, true)); // one client at a time

  const auto t0 = std::chrono::steady_clock::now();
  KPTunnelStop();
  // No traffic arrives to wake the relay, so this shows that stopping does not depend on a
  // datagram.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(logs.contains("KPTunnel - Client stop tunnel on port " + std::to_string(local) + "(UDP)"));

  // The slot is free at once, and the local port can be bound again.
  ASSERT_TRUE(KPTunnelStartUdpClient(local, "127.0.0.1", remote, true));
  KPTunnelStop();
  KPTunnelStop(); // with nothing running it only clears the settings
}

// The settings are made with no relay running, so it is the stop itself, not the end of a relay,
// that has to clear them.
TEST_F(Relay, StopClearsTheSettingsForTheNextStart)
{
  KPTunnelSetPadding(8);
  KPTunnelSetXorKey("key");
  KPTunnelStop();
  Logs logs;
  ASSERT_TRUE(KPTunnelStartUdpClient(freePort(), "127.0.0.1", freePort(), true));
  KPTunnelStop();
  EXPECT_FALSE(logs.contains("added obfuscator"));
}

TEST_F(Relay, RefusesWhatItCannotStart)
{
  Logs logs;
  const struct {
    const char* name;
    const char* domain;
    const char* host;
    const char* expectedLog;
  } cases[] = {
      {"invalid DNS domain", "bad..domain", "127.0.0.1", "Invalid DNS domain"},
      {"domain with a line break", "a\nb", "127.0.0.1", "Invalid DNS domain"},
      {"host name instead of an address", "", "relay.example", "Client invalid remote address"},
  };
  for (const auto& c : cases) {
    KPTunnelSetDnsDomain(c.domain);
    EXPECT_FALSE(KPTunnelStartUdpClient(freePort(), c.host, 5353, true)) << c.name;
    EXPECT_TRUE(logs.contains(c.expectedLog)) << c.name;
    // Clears the domain of this row, so that the taken-port check below fails for the port and
    // nothing else.
    KPTunnelStop();
  }
  // A port that is already taken.
  UdpSocket taken;
  EXPECT_FALSE(KPTunnelStartUdpClient(taken.port, "127.0.0.1", 5353, true));
  EXPECT_TRUE(logs.contains("Client tunnel bind to port " + std::to_string(taken.port) + " error:"));
}

// select() cannot watch descriptors of 1024 and above; the relay must keep working there.
TEST_F(Relay, WorksWithDescriptorsAbove1024)
{
  // Takes up the low descriptor numbers, so that sockets opened after it land above them. It is
  // declared first and therefore released last.
  skyhop::test::DescriptorFiller filler;
  if (!filler.ok())
    GTEST_SKIP() << "descriptor limit too low";

  EchoTarget target;
  const int relayPort = freePort(), localPort = freePort();
  KPTunnelSetXorKey("k");
  Running server(makeTunnel(false, relayPort, "127.0.0.1", target.socket.port));
  Running client(makeTunnel(true, localPort, "127.0.0.1", relayPort));
  UdpSocket engine;
  // Guards the premise: on low descriptors the round trips would pass and prove nothing.
  ASSERT_GT(engine.fd, 1024);
  for (int i = 0; i < 20; ++i) {
    engine.sendTo(localPort, "n" + std::to_string(i));
    EXPECT_EQ(engine.receive(), "echo:n" + std::to_string(i));
  }
}
