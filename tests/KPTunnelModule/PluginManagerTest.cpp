// Plugin descriptions: parsing, kinds, the choice by transport, and what the profile then points at.
#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "KPTunnelModule/KPTunnel.h"
#include "KPTunnelModule/KPTunnelObscureManager.h"

#include "TestSupport.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <gtest/gtest.h>

namespace {

using Manager = KPTunnelObscureManager;

TEST(PluginParseTest, Descriptions)
{
  // The defaults let a refused description give only its text and false. To parse, a description
  // needs a host, a port other than 0 and a plugin entry.
  struct Case {
    const char* text;
    bool parses;
    const char* name = "";
    const char* host = "";
    int port = 0;
    QMap<QString, QString> params = {};
  } cases[] = {
      {"ss://10.0.0.5:8388?plugin=simple-obfs;obfs=http;obfs-host=cdn.example.test", true, "simple-obfs", "10.0.0.5", 8388,
       {{"obfs", "http"}, {"obfs-host", "cdn.example.test"}}},
      {"kp://10.0.0.5:53?plugin=kp-udp-dns;host=d.example.test;xor=key;padding=16", true, "kp-udp-dns", "10.0.0.5", 53,
       {{"host", "d.example.test"}, {"xor", "key"}, {"padding", "16"}}},
      // Percent-encoding is removed before parsing; later entries overwrite earlier ones; broken pieces are skipped.
      {"kp%3A%2F%2F10.0.0.5%3A53%3Fplugin%3Dkp-udp-dns%3Bxor%3Dk", true, "kp-udp-dns", "10.0.0.5", 53, {{"xor", "k"}}},
      {"kp://h.example.test:1?plugin=a;plugin=kp-udp-dns;xor=1;xor=2;=x;y=;z;a=b=c", true, "kp-udp-dns", "h.example.test", 1, {{"xor", "2"}}},
      {"kp://10.0.0.5:0?plugin=kp-udp-dns", false},
      {"kp://10.0.0.5?plugin=kp-udp-dns", false},
      {"kp://:53?plugin=kp-udp-dns", false},
      {"kp://10.0.0.5:53?obfs=http", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // In the fourth case only xor=2 survives: "=x" has no key, "y=" no value, "z" no equals sign
    // and "a=b=c" one too many.
    const auto config = Manager::parsePluginConfig(QString::fromUtf8(c.text));
    ASSERT_EQ(config.has_value(), c.parses) << c.text;
    if (!config)
      continue;
    EXPECT_EQ(config->name, c.name) << c.text;
    EXPECT_EQ(config->host, c.host) << c.text;
    EXPECT_EQ(config->port, c.port) << c.text;
    EXPECT_EQ(config->params, c.params) << c.text;
    // The text stays percent-encoded even where parsing had to decode it, so it can be compared
    // with the string that was offered.
    EXPECT_EQ(config->text, QString::fromUtf8(c.text)) << "kept exactly as received";
  }
}

TEST(PluginParseTest, Kinds)
{
  // No description is of both kinds. A known plugin name is not enough: an unknown obfs mode, a
  // missing obfs-host or an extra parameter such as mtu leaves it without a kind.
  struct Case {
    const char* text;
    bool simpleObfs;
    bool dns;
  } cases[] = {
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http;obfs-host=a.test", true, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=tls;obfs-host=a.test", true, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=ws;obfs-host=a.test", false, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http", false, false},
      // Values end up as obfs-local arguments: option-like or odd host names are refused.
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http;obfs-host=-v", false, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http;obfs-host=a_b!", false, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http;obfs-host=a.test%0A", false, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http;obfs-host=a.test%00-v", false, false},
      {"s://10.0.0.5:80?plugin=simple-obfs;obfs=http;obfs-host=%0Da.test", false, false},
      {"k://10.0.0.5:53?plugin=kp-udp-dns", false, true},
      {"k://10.0.0.5:53?plugin=kp-udp-dns;host=d.test;xor=k;padding=3", false, true},
      {"k://10.0.0.5:53?plugin=kp-udp-dns;mtu=1400", false, false},
  };
  for (const Case& c : cases) {
    const auto config = Manager::parsePluginConfig(QString::fromUtf8(c.text));
    if (!config) { // refused already when read: only for descriptions that are of neither kind
      EXPECT_FALSE(c.simpleObfs || c.dns) << c.text;
      continue;
    }
    EXPECT_EQ(Manager::isSimpleObfsPluginConfig(*config), c.simpleObfs) << c.text;
    EXPECT_EQ(Manager::isKPDnsPluginConfig(*config), c.dns) << c.text;
  }
}

class PluginSelectionTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The manager is shared by the whole process, so a selection left by an earlier test would
    // show up here.
    Manager::sharedManager().reset();
    // A stand-in that listens on the local port it is given and stays up, as obfs-local would.
    // A plain file (a temporary one may stay open for writing, which exec refuses).
    ASSERT_TRUE(dir.isValid());
    fakeObfs.setFileName(dir.filePath("obfs-local"));
    ASSERT_TRUE(fakeObfs.open(QIODevice::WriteOnly));
    fakeObfs.write("#!/usr/bin/python3\nimport socket, sys, time\ns = socket.socket()\n"
                   "s.bind(('127.0.0.1', int(sys.argv[sys.argv.index('-l') + 1])))\ns.listen(1)\ntime.sleep(30)\n");
    fakeObfs.close();
    // Readable and runnable by anyone: as root, obfs-local runs as an unprivileged user.
    fakeObfs.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // QTemporaryDir creates its directory for the owner alone, which would keep another user from
    // reaching the script inside it.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::ExeOther);
    Manager::sharedManager().setSimpleObfsProgram(fakeObfs.fileName());
  }
  void TearDown() override
  {
    Manager::sharedManager().reset();
    // The shared manager outlives the fixture, and the script disappears together with dir, so the
    // path must not stay set.
    Manager::sharedManager().setSimpleObfsProgram("obfs-local");
  }
  QTemporaryDir dir;
  QFile fakeObfs;
  // The two descriptions fit different transports, dns only UDP and obfs only TCP, so isTcp
  // decides between them whatever their order.
  const QString dns = "k://127.0.0.1:53?plugin=kp-udp-dns;xor=k";
  const QString obfs = "s://127.0.0.1:8388?plugin=simple-obfs;obfs=http;obfs-host=cdn.test";
};

TEST_F(PluginSelectionTest, TheFirstThatFitsTheTransportIsSelected)
{
  Manager& m = Manager::sharedManager();
  // dns is offered first but passed over, because the start is for TCP.
  EXPECT_TRUE(m.startFakeTunnelWithConfig({{"plugins", QJsonArray{dns, obfs}}, {"isTcp", true}}));
  ASSERT_TRUE(m.selectedPlugin());
  EXPECT_EQ(m.selectedPlugin()->text, obfs);
  m.stopFakeTunnel();
  EXPECT_TRUE(m.selectedPlugin()) << "a stop keeps the selection";

  // Nothing is left to choose: obfs does not fit UDP and "garbage" does not parse. The start
  // reports false, and the selection kept from the first start is gone.
  EXPECT_FALSE(m.startFakeTunnelWithConfig({{"plugins", QJsonArray{obfs, "garbage"}}, {"isTcp", false}}));
  EXPECT_FALSE(m.selectedPlugin()) << "the next start clears it first";

  // The first entry has port 0 and does not parse, the second is for TCP, so the third is taken.
  // Neither of them ends the search.
  EXPECT_TRUE(m.startFakeTunnelWithConfig({{"plugins", QJsonArray{"k://127.0.0.1:0?plugin=kp-udp-dns", obfs, dns}}, {"isTcp", false}}));
  EXPECT_EQ(m.selectedPlugin()->text, dns);
}

TEST_F(PluginSelectionTest, ProfilePointsAtTheLocalPluginEnd)
{
  // A one-line template lets the checks below compare the whole profile. The flush is needed
  // because the provider opens the file by name.
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write("T\n");
  file.flush();
  struct NullSystem : PacketTunnelSystem {
    void cancelTunnelWithError(const std::optional<KPError>&) override {}
    void setReasserting(bool) override {}
    bool reasserting() const override { return false; }
    void setTunnelNetworkSettings(const QJsonObject&, SettingsDone) override {}
    void exitProcess(int) override {}
    void log(const QString&) override {}
  } system;
  KPOVPacketTunnelProvider ov(system);
  ov.setTemplatePath(file.fileName());
  // This host and port may appear in the profile only when no plugin is selected, as in the last
  // check.
  const QJsonObject options{{"host", "10.0.0.5"}, {"udpPorts", QJsonArray{1194}}};
  Manager& m = Manager::sharedManager();

  // Local ports nobody else holds, drawn per start: a local user listening where the plugins used to
  // be (8080 for obfs-local, the relay's own port) changes nothing.
  QTcpServer squatter;
  // If another program already holds 8080, a free port is taken instead, so the test does not
  // depend on the machine it runs on.
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 8080) || squatter.listen(QHostAddress::LocalHost, 0));
  QUdpSocket udpSquatter;
  udpSquatter.bind(QHostAddress::LocalHost, 1077, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
  m.startFakeTunnelWithConfig({{"plugins", QJsonArray{obfs}}, {"isTcp", true}});
  ASSERT_TRUE(m.selectedPlugin());
  // Read after the start, because the start draws the port; a value from an earlier start would be
  // out of date.
  const int obfsPort = m.selectedPlugin()->localPort;
  EXPECT_GT(obfsPort, 0);
  EXPECT_NE(obfsPort, squatter.serverPort());
  // The remote line names the local plugin end and not the server from the options. Over TCP no
  // mssfix line is added.
  EXPECT_EQ(ov.ovpnDataByOptions(options), QStringLiteral("T\nremote 127.0.0.1 %1 tcp").arg(obfsPort).toUtf8());
  m.startFakeTunnelWithConfig({{"plugins", QJsonArray{dns}}, {"isTcp", false}});
  const int relayPort = m.selectedPlugin()->localPort;
  EXPECT_GT(relayPort, 0);
  EXPECT_NE(relayPort, 1077);
  // The relay's worst case is left out of openvpn's packets: its 6-byte prefix (no padding or domain here).
  EXPECT_EQ(ov.ovpnDataByOptions(options), QStringLiteral("T\nremote 127.0.0.1 %1 udp\nmssfix 1486 mtu").arg(relayPort).toUtf8());
  // The domain takes 18 bytes because each label carries a length byte: 6 for relay, 7 for skyhop
  // and 5 for test.
  const QString disguised = "k://127.0.0.1:53?plugin=kp-udp-dns;xor=k;padding=24;host=relay.skyhop.test";
  m.stopFakeTunnel();
  m.startFakeTunnelWithConfig({{"plugins", QJsonArray{disguised}}, {"isTcp", false}});
  // 6 + 24 + a DNS header (12), a drawn label of up to 10 (11), the domain (18), root, type and class (5).
  EXPECT_EQ(KPTunnelClientOverhead(), 6 + 24 + 12 + 11 + 18 + 5);
  // The overhead of 76 and this value add up to 1492, as do 6 and 1486 above, so a longer prefix
  // makes openvpn's packets smaller by the same amount.
  EXPECT_TRUE(ov.ovpnDataByOptions(options).endsWith("\nmssfix 1416 mtu")) << ov.ovpnDataByOptions(options).toStdString();
  // An empty plugin list clears the selection, so the profile goes back to the server's own
  // address and has no mssfix line.
  m.startFakeTunnelWithConfig({{"plugins", QJsonArray{}}, {"isTcp", false}});
  EXPECT_EQ(ov.ovpnDataByOptions(options), "T\nremote 10.0.0.5 1194 udp \n");
}

TEST_F(PluginSelectionTest, AnObfsLocalThatDiesIsReported)
{
  Manager& m = Manager::sharedManager();
  m.setSimpleObfsProgram("/nonexistent/obfs-local");
  QString died;
  m.setPluginDiedHandler([&](const QString& why) { died = why; });
  // The start reports success although the program does not exist. The failure arrives later
  // through the handler, so the test has to wait for it.
  EXPECT_TRUE(m.startFakeTunnelWithConfig({{"plugins", QJsonArray{obfs}}, {"isTcp", true}}));
  EXPECT_TRUE(skyhop::test::waitUntil([&] { return !died.isEmpty(); }));
  // The handler refers to the local variable died, and the shared manager lives on after this
  // test. The checks above are EXPECT and not ASSERT, so this line is reached even when they fail.
  m.setPluginDiedHandler(nullptr);
}

} // namespace
