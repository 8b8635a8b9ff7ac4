#include "KillSwitch.h"

#include "platform/NetDevice.h"

#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// The firewall is only ever loaded inside a network namespace of the test's own: the suite moves its
// thread into a fresh one (root only) and back at the end.
namespace {

int g_originalNamespace = -1;

bool sh(const QString& command)
{
  return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) == 0;
}

QString listing()
{
  QProcess p;
  p.start(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
  p.waitForFinished();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Sends a datagram (or a SYN) to ADDRESS:PORT from a socket with MARK; whether it left is seen on the
// devices.
void send(const char* address, int port, int type, quint32 mark)
{
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return;
  if (mark)
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof(*a);
  }
  if (type == SOCK_DGRAM)
    ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&ss), len);
  else
    ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::close(fd);
}

// A TUN device of the test: what the kernel sends through it is read here as IP packets. Unlike an
// Ethernet device it needs no neighbour, so every packet that is let through really goes out.
class Tun {
public:
  explicit Tun(const char* name)
  {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Tun()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  // "udp 10.9.0.2:1194" for each UDP or TCP packet that went out since the last call.
  QSet<QString> drain()
  {
    QSet<QString> seen;
    unsigned char b[2048];
    for (ssize_t n; (n = ::read(fd_, b, sizeof(b))) > 0;) {
      char text[INET6_ADDRSTRLEN] = {};
      int proto = 0;
      size_t l4 = 0;
      if ((b[0] >> 4) == 4 && n >= 20) {
        proto = b[9];
        l4 = (b[0] & 0x0f) * 4;
        inet_ntop(AF_INET, b + 16, text, sizeof(text));
      } else if ((b[0] >> 4) == 6 && n >= 40) {
        proto = b[6];
        l4 = 40;
        inet_ntop(AF_INET6, b + 24, text, sizeof(text));
      }
      if ((proto == IPPROTO_UDP || proto == IPPROTO_TCP) && static_cast<size_t>(n) >= l4 + 4)
        seen.insert(QStringLiteral("%1 %2:%3").arg(proto == IPPROTO_UDP ? "udp" : "tcp", text).arg(b[l4 + 2] << 8 | b[l4 + 3]));
    }
    return seen;
  }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

class KillSwitchTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty())
      return;
    g_originalNamespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (g_originalNamespace >= 0 && ::unshare(CLONE_NEWNET) != 0) {
      ::close(g_originalNamespace);
      g_originalNamespace = -1;
    }
  }
  static void TearDownTestSuite()
  {
    if (g_originalNamespace >= 0) {
      ::setns(g_originalNamespace, CLONE_NEWNET);
      ::close(g_originalNamespace);
      g_originalNamespace = -1;
    }
  }
  void SetUp() override
  {
    if (g_originalNamespace < 0)
      GTEST_SKIP() << "needs root and nft to make a network namespace of its own";
    uplink = std::make_unique<Tun>("up0");
    tunnel = std::make_unique<Tun>("tunx");
    ASSERT_TRUE(uplink->valid() && tunnel->valid());
    // The uplink carries everything (IPv4 and IPv6 default routes), the tunnel device 10.77.0.0/24.
    ASSERT_TRUE(sh("ip link set lo up && ip link set up0 up && ip link set tunx up && "
                   "ip addr add 10.9.0.1/24 dev up0 && ip -6 addr add fd09::1/64 dev up0 nodad && "
                   "ip addr add 10.77.0.2/24 dev tunx && ip route add default dev up0 && "
                   "ip -6 route add default dev up0"));
  }
  void TearDown() override
  {
    if (g_originalNamespace >= 0)
      sh("nft flush ruleset");
    uplink.reset(); // the devices go with their descriptors
    tunnel.reset();
  }
  // Sends each probe; returns those that went out on either device.
  QSet<QString> leaving(std::initializer_list<std::tuple<const char*, int, int>> probes)
  {
    uplink->drain();
    tunnel->drain();
    for (const auto& [address, port, type] : probes)
      send(address, port, type, mark);
    // Whatever leaves is queued on the devices by the time the sends return; a short look for stragglers.
    pollfd fds[2] = {{uplink->fd(), POLLIN, 0}, {tunnel->fd(), POLLIN, 0}};
    ::poll(fds, 2, 50);
    return uplink->drain() + tunnel->drain();
  }
  static QString probe(const char* address, int port, int type)
  {
    return QStringLiteral("%1 %2:%3").arg(type == SOCK_DGRAM ? "udp" : "tcp", address).arg(port);
  }
  struct Case {
    const char* address;
    int port;
    int type;
    bool leaves;
  };
  // Sends each case's probe on its own and checks whether it went out.
  void expectLeaving(std::initializer_list<Case> cases)
  {
    for (const Case& c : cases)
      EXPECT_EQ(leaving({{c.address, c.port, c.type}}).contains(probe(c.address, c.port, c.type)), c.leaves)
          << probe(c.address, c.port, c.type).toStdString();
  }

  KillSwitch killSwitch{QStringLiteral("skyhop")};
  std::unique_ptr<Tun> uplink, tunnel;
  quint32 mark = 0; // of the probes' sockets
};

} // namespace

// The device a provider names must be a TUN device of this namespace: asked of the device, so a
// container whose /sys shows another namespace's devices decides the same.
TEST_F(KillSwitchTest, OnlyATunDeviceCountsAsOne)
{
  int tapFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "tapx", IFNAMSIZ - 1);
  ASSERT_TRUE(tapFd >= 0 && ::ioctl(tapFd, TUNSETIFF, &ifr) == 0);
  ASSERT_TRUE(sh("ip link add vethx type veth peer name vethy"));
  for (const auto& [name, tun] : std::vector<std::pair<QString, bool>>{
           {"tunx", true}, {"up0", true}, {"tapx", false}, {"lo", false}, {"vethx", false}, {"nosuch0", false},
           {"", false}, {"../tunx", false}, {"averyveryverylongname", false}})
    EXPECT_EQ(skyhop::isTunDevice(name), tun) << name.toStdString();
  ::close(tapFd);
  sh("ip link del vethx");
}

TEST_F(KillSwitchTest, OnlyTheServerTheExceptionsAndTheTunnelPass)
{
  KillSwitchPolicy p;
  p.endpoints = {{"10.9.0.2", "udp", 1194}, {"10.9.0.3", "tcp", 443}, {"10.9.0.4", "tcp", 0}};
  p.tunnelDevices = {"tunx"};
  p.tunnelDns = {"10.77.0.1"};
  QString why;
  ASSERT_TRUE(killSwitch.apply(p, &why)) << why.toStdString();

  expectLeaving({
      {"10.9.0.2", 1194, SOCK_DGRAM, true},    // the server, its port only
      {"10.9.0.2", 1195, SOCK_DGRAM, false},
      {"10.9.0.2", 1194, SOCK_STREAM, false},
      {"10.9.0.3", 443, SOCK_STREAM, true},    // an API node
      {"10.9.0.3", 443, SOCK_DGRAM, false},
      {"10.9.0.4", 80, SOCK_STREAM, true},     // an exception without a port: any TCP port
      {"10.9.0.4", 9, SOCK_DGRAM, false},      // but TCP only
      {"10.9.0.4", 53, SOCK_DGRAM, false},     // and no DNS
      {"10.9.0.9", 80, SOCK_STREAM, false},    // the local network
      {"10.9.0.9", 53, SOCK_DGRAM, false},     // DNS outside the tunnel
      {"8.8.8.8", 443, SOCK_STREAM, false},    // anything else outside the tunnel
      {"fd09::2", 53, SOCK_DGRAM, false},      // IPv6 outside the tunnel
      {"fd09::2", 443, SOCK_STREAM, false},
      {"10.77.0.5", 443, SOCK_STREAM, true},   // through the tunnel
      {"10.77.0.1", 53, SOCK_DGRAM, true},     // the tunnel's DNS server
      {"10.77.0.5", 53, SOCK_DGRAM, false},    // another DNS server, even through the tunnel
  });
}

// A captive portal's sign-in: skyhopd's own check (its sockets' mark) reaches the network's resolver
// and web servers on port 80; everything else stays held, and so does everyone else's traffic.
TEST_F(KillSwitchTest, APortalCheckPassesOnlyItsDnsAndWebRequest)
{
  KillSwitchPolicy p;
  p.endpoints = {{"10.9.0.2", "udp", 1194}};
  p.portal = KillSwitchPolicy::Portal{{}, 0, {"10.9.0.53"}, 0xd50003};
  QString why;
  ASSERT_TRUE(killSwitch.apply(p, &why)) << why.toStdString();
  for (const quint32 probeMark : {0xd50003u, 0u, 0xd50001u}) {
    SCOPED_TRACE(probeMark);
    mark = probeMark;
    const bool checks = probeMark == 0xd50003u;
    expectLeaving({
        {"10.9.0.53", 53, SOCK_DGRAM, checks},   // the network's resolver
        {"10.9.0.53", 53, SOCK_STREAM, checks},
        {"10.9.0.54", 53, SOCK_DGRAM, false},    // another one
        {"10.9.0.53", 123, SOCK_DGRAM, false},   // the resolver, another port
        {"198.51.100.7", 80, SOCK_STREAM, checks}, // a web server
        {"198.51.100.7", 443, SOCK_STREAM, false}, // the check is plain HTTP
        {"198.51.100.7", 80, SOCK_DGRAM, false},
        {"198.51.100.7", 22, SOCK_STREAM, false},
        {"fd09::2", 80, SOCK_STREAM, false},     // IPv6
        {"fd09::2", 53, SOCK_DGRAM, false},
        {"10.9.0.2", 1194, SOCK_DGRAM, true},    // the server, as always
    });
  }
}

TEST_F(KillSwitchTest, TheLocalNetworkPassesOnlyWhenAllowedAndNeverItsDns)
{
  KillSwitchPolicy p;
  QString why;
  ASSERT_TRUE(killSwitch.apply(p, &why)) << why.toStdString();
  EXPECT_TRUE(leaving({{"10.9.0.9", 80, SOCK_STREAM}, {"fd09::2", 9, SOCK_DGRAM}}).isEmpty());
  p.allowLocalNetwork = true;
  ASSERT_TRUE(killSwitch.apply(p, &why)) << why.toStdString();
  EXPECT_EQ(leaving({{"10.9.0.9", 80, SOCK_STREAM}, {"fd09::2", 9, SOCK_DGRAM}, {"8.8.8.8", 443, SOCK_STREAM},
                     {"10.9.0.9", 53, SOCK_DGRAM}, {"10.9.0.9", 53, SOCK_STREAM}, {"fd09::2", 53, SOCK_DGRAM}}),
            (QSet<QString>{probe("10.9.0.9", 80, SOCK_STREAM), probe("fd09::2", 9, SOCK_DGRAM)}));
  // Connected: DNS to the tunnel's server only, still none to the LAN's resolver.
  p.tunnelDevices = {"tunx"};
  p.tunnelDns = {"10.77.0.1"};
  ASSERT_TRUE(killSwitch.apply(p, &why)) << why.toStdString();
  EXPECT_EQ(leaving({{"10.9.0.9", 53, SOCK_DGRAM}, {"10.77.0.1", 53, SOCK_DGRAM}}), QSet<QString>{probe("10.77.0.1", 53, SOCK_DGRAM)});
}

TEST_F(KillSwitchTest, WithoutTheKillSwitchAnUpTunnelKeepsIPv6AndDnsFromBypassingIt)
{
  KillSwitchPolicy p;
  p.blockAll = false;
  p.tunnelDevices = {"tunx"};
  p.tunnelDns = {"10.77.0.1"};
  p.endpoints = {{"10.9.0.2", "udp", 53}}; // a server disguised as DNS
  QString why;
  ASSERT_TRUE(killSwitch.apply(p, &why)) << why.toStdString();
  expectLeaving({
      {"10.9.0.9", 80, SOCK_STREAM, true},   // IPv4 goes by the routes as usual
      {"10.9.0.2", 53, SOCK_DGRAM, true},    // the tunnel's own server
      {"10.9.0.9", 53, SOCK_DGRAM, false},   // the LAN's resolver
      {"10.9.0.9", 53, SOCK_STREAM, false},
      {"fd09::2", 443, SOCK_STREAM, false},  // IPv6 outside the tunnel
      {"fd09::2", 9, SOCK_DGRAM, false},
      {"10.77.0.1", 53, SOCK_DGRAM, true},   // DNS through the tunnel
      {"10.77.0.5", 443, SOCK_STREAM, true},
  });
  EXPECT_FALSE(listing().contains("chain forward")) << "forwarded traffic is not the guard's business";
}

TEST_F(KillSwitchTest, ChangesReplaceTheTableWholeAndReleaseLeavesOtherTablesAlone)
{
  ASSERT_TRUE(sh("nft add table inet other && nft add chain inet other out '{ type filter hook output priority 10; }' && "
                 "nft add rule inet other out ip daddr 10.9.0.77 counter"));
  EXPECT_FALSE(killSwitch.isInPlace());
  KillSwitchPolicy first;
  first.endpoints = {{"10.9.0.2", "udp", 1194}};
  KillSwitchPolicy second;
  second.endpoints = {{"10.9.0.5", "tcp", 443}};
  QString why;
  ASSERT_TRUE(killSwitch.apply(first, &why)) << why.toStdString();
  ASSERT_TRUE(killSwitch.apply(second, &why)) << why.toStdString();
  EXPECT_TRUE(killSwitch.isInPlace());
  const QString rules = listing();
  EXPECT_EQ(rules.count("table inet skyhop"), 1);
  EXPECT_EQ(leaving({{"10.9.0.2", 1194, SOCK_DGRAM}, {"10.9.0.5", 443, SOCK_STREAM}}),
            QSet<QString>{probe("10.9.0.5", 443, SOCK_STREAM)});

  ASSERT_TRUE(killSwitch.release(&why)) << why.toStdString();
  ASSERT_TRUE(killSwitch.release(&why)) << "a second release fails: " << why.toStdString();
  EXPECT_FALSE(killSwitch.isInPlace());
  EXPECT_EQ(leaving({{"8.8.8.8", 443, SOCK_STREAM}}), QSet<QString>{probe("8.8.8.8", 443, SOCK_STREAM)});
  EXPECT_TRUE(listing().contains("ip daddr 10.9.0.77 counter")) << "another table was touched";
}

TEST(KillSwitchScriptTest, NothingButAddressesPortsAndDeviceNamesReachesTheScript)
{
  KillSwitchPolicy p;
  p.endpoints = {{"10.9.0.2", "udp", 1194},
                 {"10.9.0.2 accept; flush ruleset", "udp", 1},
                 {"10.9.0.3", "icmp\" accept", 0},
                 {"10.9.0.4", "tcp", 70000}};
  p.tunnelDevices = {"tun0", "x\" accept; flush", "a-very-long-device-name"};
  p.tunnelDns = {"10.8.0.1", "1.1.1.1; flush ruleset"};
  const QString script = KillSwitch::script(p, QStringLiteral("skyhop"));
  EXPECT_TRUE(script.contains("ip daddr 10.9.0.2 udp dport 1194 accept"));
  EXPECT_TRUE(script.contains("oifname { \"tun0\" } accept"));
  EXPECT_TRUE(script.contains("ip daddr != { 10.8.0.1 }"));
  EXPECT_FALSE(script.contains("flush")) << script.toStdString();
  EXPECT_FALSE(script.contains("icmp\"")) << script.toStdString();
  EXPECT_FALSE(script.contains("70000"));
}

// The sign-in's group reaches the script only as a group path, its resolvers only as addresses; its
// rules are the output chain's (a socket's group is not known when forwarding), and with the switch
// off there is nothing to let through.
TEST(KillSwitchScriptTest, APortalGroupPassesOnlyItsDnsAndWebTrafficWhileTheSwitchHolds)
{
  struct Case {
    const char* group;
    const char* resolver;
    bool blockAll;
    bool groupRules, dnsRule;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"skyhop/1000/portal", "10.9.0.53", true, true, true},
           {"skyhop/1000/portal", "", true, true, false},
           {"skyhop/1000/portal", "10.9.0.53 } accept; flush ruleset; {", true, true, false},
           {"skyhop/1000/portal\" accept; flush ruleset; \"", "10.9.0.53", true, false, false},
           {"skyhop/1000/portal", "10.9.0.53", false, false, false},
       }) {
    SCOPED_TRACE(c.group);
    KillSwitchPolicy p;
    p.blockAll = c.blockAll;
    p.tunnelDevices = {"tun0"};
    p.portal = KillSwitchPolicy::Portal{QString::fromLatin1(c.group), 3, {QString::fromLatin1(c.resolver)}, 0};
    const QString script = KillSwitch::script(p, QStringLiteral("skyhop"));
    const QString socket = QStringLiteral("socket cgroupv2 level 3 \"skyhop/1000/portal\"");
    EXPECT_EQ(script.count(socket + " meta nfproto ipv4 tcp dport { 80, 443 } accept"), c.groupRules ? 1 : 0) << script.toStdString();
    EXPECT_EQ(script.count(socket + " ip daddr { 10.9.0.53 } meta l4proto { tcp, udp } th dport 53 accept"), c.dnsRule ? 1 : 0)
        << script.toStdString();
    EXPECT_FALSE(script.contains("flush ruleset")) << script.toStdString();
    if (c.groupRules) {
      EXPECT_LT(script.indexOf(socket), script.indexOf("chain forward")) << script.toStdString();
    }
  }
}

TEST(KillSwitchScriptTest, OnlyAGroupPathAndAnAddressReachTheSplitRules)
{
  struct Case {
    const char* group;
    const char* dns;
    bool splits;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"unified/skyhop/1000/bypass", "10.9.0.53", true},
           {"skyhop/1000/bypass", "", true},
           {"skyhop/1000/bypass\" accept; flush ruleset; \"", "10.9.0.53", false},
           {"skyhop/../../etc", "10.9.0.53", false},
           {"/skyhop/1000/bypass", "10.9.0.53", false},
           {"skyhop/1000/bypass", "10.9.0.53; flush ruleset", true},
       }) {
    KillSwitchPolicy p;
    p.tunnelDevices = {"tun0"};
    p.split = KillSwitchPolicy::Split{false, QString::fromLatin1(c.group), 3, 0xd50001, false, QString::fromLatin1(c.dns)};
    const QString script = KillSwitch::script(p, QStringLiteral("skyhop"));
    EXPECT_EQ(script.contains("socket cgroupv2 level 3"), c.splits) << c.group;
    EXPECT_FALSE(script.contains("flush")) << script.toStdString();
    EXPECT_FALSE(script.contains("..")) << script.toStdString();
    EXPECT_EQ(script.contains("dnat ip to 10.9.0.53\n"), c.splits && QByteArray(c.dns) == "10.9.0.53") << c.dns;
  }
}
