/*
 * Tests the latency probers and the packet format they use, against loopback responders. A prober
 * gathers answers for a 3-second window and then calls its block once. The shared helper waits in
 * real time for the packets, moves the manual clock past the window and returns what the block
 * received. The tests cover ports that answer, stay silent, refuse or reply wrongly, then empty
 * input and high descriptor numbers. The last one talks to a real server in real time.
 */
#include "KPVPNModule/OVPing.h"
#include "KPVPNModule/OVProbe.h"
#include "KPVPNModule/TcpPing.h"

#include "platform/ManualScheduler.h"

#include "OpenVPNResponder.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace skyhop;

namespace {

// Runs a prober under the manual scheduler: waits (in real time) until `ready`, then lets the
// 3-second window pass and returns what the block received.
template <typename Result, typename Start>
std::optional<Result> probe(ManualScheduler& clock, Start start, const std::function<bool()>& ready)
{
  // The outer optional says whether the block was called, the inner one is what it was given.
  std::optional<std::optional<Result>> got;
  start([&](const std::optional<Result>& r) { got = r; });
  test::waitUntil(ready, std::chrono::seconds(5));
  test::waitUntil([] { return false; }, std::chrono::milliseconds(30)); // let late packets land
  clock.advance(3s);
  test::waitUntil([&] { return got.has_value(); }, std::chrono::seconds(2));
  // Needed because a block that was never called and one called without a result both end as
  // nullopt in the return value.
  EXPECT_TRUE(got.has_value());
  return got.value_or(std::nullopt);
}

// Opens a loopback listener on a port the system picks. The caller owns `fd` and has to close it;
// nobody needs to accept, since the kernel completes the handshake by itself.
int listeningPort(int& fd)
{
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

} // namespace

TEST(OVProbe, PacketBytesAndTheirDisguise)
{
  const QByteArray plain = ovprobe::probePacket();
  // 0x38 is opcode 7 (7 << 3) with key id 0, the client's hard reset. The packet has 14 bytes,
  // which is the 000e in front of it over TCP.
  EXPECT_EQ(plain.toHex(), "3801000000000000000000000000");
  EXPECT_EQ(ovprobe::disguise(plain, {}), plain);
  EXPECT_EQ(ovprobe::tcpFrame(plain).toHex(), "000e3801000000000000000000000000");

  const QByteArray key = "k3y!5";
  std::set<qsizetype> sizes;
  // The padding length varies from call to call. This many rounds make it very likely that the
  // shortest and the longest both turn up.
  for (int i = 0; i < 500; ++i) {
    const QByteArray d = ovprobe::disguise(plain, key);
    sizes.insert(d.size());
    // The padding is zeros, so the first bytes are the key itself.
    const qsizetype pad = d.size() - plain.size();
    for (qsizetype j = 0; j < pad; ++j)
      ASSERT_EQ(d[j], key[j % key.size()]);
    // The receiver finds the start of the packet by dropping leading zeros. That works because the
    // packet itself starts with a byte that isn't zero.
    ASSERT_EQ(ovprobe::undisguise(d, key), plain);
  }
  // The set is sorted, so its ends are the extremes: 3 and 12 bytes of padding on a 14-byte
  // packet.
  EXPECT_EQ(*sizes.begin(), 17);
  EXPECT_EQ(*sizes.rbegin(), 26);

  const QByteArray big(128, 'x'); // longer than 127 bytes: no padding
  EXPECT_EQ(ovprobe::disguise(big, key).size(), 128);
  EXPECT_EQ(ovprobe::undisguise(QByteArray(4, '\0'), {}), QByteArray(4, '\0'));
  EXPECT_EQ(ovprobe::undisguise(QByteArray("k3y!5k3y"), key), QByteArray(8, '\0')); // all zero: nothing dropped
}

TEST(OVProbe, ReplyAcceptance)
{
  const auto with = [](char first, int size) {
    QByteArray r(size, '\x01');
    r[0] = first;
    return r;
  };
  // The opcode is the first byte shifted right by three: 0x40 and 0x43 are 8, 0x28 is 5, 0x38 is 7
  // and 0x48 is 9. Only 8 and 5 pass, and only from 22 bytes on, so each rejected row breaks just
  // one of the two rules.
  const struct {
    const char* name;
    QByteArray reply;
    bool ok;
  } cases[] = {
      {"hard reset reply, 22 bytes", with(0x40, 22), true},
      {"hard reset reply with key id", with(0x43, 40), true},
      {"acknowledgement", with(0x28, 22), true},
      {"21 bytes", with(0x40, 21), false},
      {"client hard reset", with(0x38, 30), false},
      {"data packet", with(0x48, 30), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ovprobe::isValidReply(c.reply), c.ok) << c.name;
}

TEST(OVPing, FindsTheFastestPortPerTransportWithAndWithoutAKey)
{
  for (const QByteArray& key : {QByteArray(), QByteArray("obscure-key")}) {
    SCOPED_TRACE(key.toStdString());
    ScopedManualScheduler clock;
    OpenVPNResponder server(key);
    OpenVPNResponder silent(key);
    silent.silent = true;
    // A port that was just bound and closed again very likely has no listener, so a connection to
    // it is refused.
    const int closedPort = [] {
      int fd;
      const int p = listeningPort(fd);
      close(fd);
      return p;
    }();
    const auto r = probe<OVPing::Result>(
        clock,
        [&](auto done) {
          OVPing::pingHosts({"127.0.0.1"}, {silent.udpPort, server.udpPort}, {closedPort, server.tcpPort},
                            QString::fromUtf8(key), done);
        },
        [&] { return server.probesSeen >= 2 && silent.probesSeen >= 1; });
    ASSERT_TRUE(r.has_value());
    const OVPing::HostResult host = r->value("127.0.0.1");
    EXPECT_EQ(host.udp.keys(), QList<int>{server.udpPort});
    EXPECT_EQ(host.tcp.keys(), QList<int>{server.tcpPort});
    EXPECT_GE(host.udp.first(), 0);
  }
}

TEST(OVPing, RejectsWrongRepliesAndReportsNothingForSilentHosts)
{
  ScopedManualScheduler clock;
  OpenVPNResponder wrongKey("another-key"); // cannot read our probe: never answers
  OpenVPNResponder wrongReply;
  // At 30 bytes it is long enough, so only the opcode can be the reason for rejecting it.
  wrongReply.reply = QByteArray(30, '\x38'); // a client packet is not an answer
  const auto r = probe<OVPing::Result>(
      clock,
      [&](auto done) {
        OVPing::pingHosts({"127.0.0.1"}, {wrongKey.udpPort, wrongReply.udpPort}, {wrongReply.tcpPort}, "", done);
      },
      [&] { return wrongReply.probesSeen >= 2; });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->value("127.0.0.1").udp.isEmpty());
  EXPECT_TRUE(r->value("127.0.0.1").tcp.isEmpty());
}

TEST(OVPing, NothingToProbeAnswersAtOnceWithNone)
{
  // No manual clock here: the answer must come without waiting for a window. Missing hosts and
  // missing ports are checked separately.
  std::optional<std::optional<OVPing::Result>> got;
  OVPing::pingHosts({}, {1194}, {}, "", [&](const auto& r) { got = r; });
  ASSERT_TRUE(test::waitUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(got->has_value());
  got.reset();
  OVPing::pingHosts({"127.0.0.1"}, {}, {}, "", [&](const auto& r) { got = r; });
  ASSERT_TRUE(test::waitUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(got->has_value());
}

TEST(TcpPing, TimesConnectionsAndGives9999ToHostsThatCannotAnswer)
{
  ScopedManualScheduler clock;
  int listener;
  // The port is a static setting, so it is put back to 80 after the probe.
  TcpPing::setPort(listeningPort(listener));
  const auto r = probe<TcpPing::Result>(
      clock, [](auto done) { TcpPing::pingHosts({"127.0.0.1", "not-an-address"}, done); },
      [] { return true; });
  close(listener);
  TcpPing::setPort(80);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->value("127.0.0.1"), 0);
  EXPECT_LT(r->value("127.0.0.1"), 9999);
  EXPECT_EQ(r->value("not-an-address"), 9999);
}

// select() cannot watch descriptors of 1024 and above; the probers must keep working there.
TEST(Probers, WorkWithMoreThan1024DescriptorsOpen)
{
  // Comes first so that the sockets opened afterwards, by the responder and by the prober, get the
  // high numbers.
  skyhop::test::DescriptorFiller filler;
  if (!filler.ok())
    GTEST_SKIP() << "descriptor limit too low";

  ScopedManualScheduler clock;
  OpenVPNResponder server;
  const auto r = probe<OVPing::Result>(
      clock, [&](auto done) { OVPing::pingHosts({"127.0.0.1"}, {server.udpPort}, {server.tcpPort}, "", done); },
      [&] { return server.probesSeen >= 2; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value("127.0.0.1").udp.size(), 1);
  EXPECT_EQ(r->value("127.0.0.1").tcp.size(), 1);
}

// Run by tests/integration/probe-openvpn.sh inside a client namespace, against a stock OpenVPN 2.6
// server (no tls-auth / tls-crypt, so an unsigned probe is answered).
TEST(RealOpenVPNServer, AnswersTheProbeOnUdpAndTcp)
{
  const QString host = qEnvironmentVariable("SKYHOP_PROBE_HOST");
  if (host.isEmpty())
    GTEST_SKIP() << "run by the probe-openvpn integration test";
  const int udp = qEnvironmentVariableIntValue("SKYHOP_PROBE_UDP");
  const int tcp = qEnvironmentVariableIntValue("SKYHOP_PROBE_TCP");
  std::optional<std::optional<OVPing::Result>> got;
  OVPing::pingHosts({host}, {udp, udp + 1}, {tcp}, "", [&](const auto& r) { got = r; });
  // The window passes in real time here, so the wait must be longer than its 3 seconds.
  ASSERT_TRUE(test::waitUntil([&] { return got.has_value(); }, std::chrono::seconds(6)));
  ASSERT_TRUE(got->has_value());
  const OVPing::HostResult r = (*got)->value(host);
  EXPECT_EQ(r.udp.keys(), QList<int>{udp}); // udp + 1 has no server
  EXPECT_EQ(r.tcp.keys(), QList<int>{tcp});
}
