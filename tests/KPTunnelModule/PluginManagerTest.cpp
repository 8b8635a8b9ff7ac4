// Plugin descriptions: parsing, kinds, the choice by transport, and what the profile then points at.
#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "KPTunnelModule/KPTunnel.h"
#include "KPTunnelModule/KPTunnelObscureManager.h"

#include "TestSupport.h"
#include "SimpleObfsClient.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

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
      // Option-like or odd host names are refused (they would reach the server as its Host).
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
  void SetUp() override { Manager::sharedManager().reset(); }
  void TearDown() override { Manager::sharedManager().reset(); }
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
  // be (8080 for simple-obfs, the relay's own port) changes nothing.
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

// The client end against the real server end: obfs-server in front of an echo server. What goes in
// comes back unchanged, in both disguises, in pieces larger than a TLS record and over several
// connections at once.
TEST(SimpleObfsTest, CarriesDataThroughObfsServer)
{
  if (QStandardPaths::findExecutable("obfs-server").isEmpty())
    GTEST_SKIP() << "needs obfs-server (simple-obfs)";
  QTcpServer echo;
  ASSERT_TRUE(echo.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&echo, &QTcpServer::newConnection, [&echo] {
    while (QTcpSocket* s = echo.nextPendingConnection())
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
  });
  for (const auto& [mode, name] : {std::pair{obfs::Mode::Http, "http"}, std::pair{obfs::Mode::Tls, "tls"}}) {
    SCOPED_TRACE(name);
    QTcpServer probe; // a port for obfs-server
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess server;
    server.start("obfs-server", {"-s", "127.0.0.1", "-p", QString::number(port), "--obfs", name, "-r",
                                 QStringLiteral("127.0.0.1:%1").arg(echo.serverPort())});
    ASSERT_TRUE(server.waitForStarted());
    QTcpSocket ready;
    ASSERT_TRUE(skyhop::test::waitUntil([&] {
      ready.abort();
      ready.connectToHost(QHostAddress::LocalHost, port);
      return ready.waitForConnected(100);
    }));
    ready.abort();

    obfs::SimpleObfsClient client(mode, "127.0.0.1", port, "cdn.example.test");
    QString why;
    ASSERT_TRUE(client.listen(&why)) << why.toStdString();
    std::vector<std::unique_ptr<QTcpSocket>> apps;
    std::vector<QByteArray> sent, received;
    for (int i = 0; i < 3; ++i) {
      auto app = std::make_unique<QTcpSocket>();
      app->connectToHost(QHostAddress::LocalHost, client.localPort());
      QByteArray data(100000 + i * 70000, Qt::Uninitialized);
      for (char& c : data)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
      app->write(data);
      sent.push_back(data);
      received.emplace_back();
      apps.push_back(std::move(app));
    }
    EXPECT_TRUE(skyhop::test::waitUntil(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < apps.size(); ++i) {
            received[i] += apps[i]->readAll();
            all = all && received[i].size() >= sent[i].size();
          }
          return all;
        },
        std::chrono::seconds(20)));
    for (std::size_t i = 0; i < apps.size(); ++i)
      EXPECT_TRUE(received[i] == sent[i]) << "connection " << i << ": " << received[i].size() << " of " << sent[i].size();
    apps.clear();
    server.kill();
    server.waitForFinished();
  }
}

// What the client takes off the server's answer: the payload whichever way it is cut into reads;
// a stream that is not the disguise's is refused.
TEST(SimpleObfsTest, DecoderTakesTheDisguiseOff)
{
  const QByteArray http = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\nUpgrade: websocket\r\n\r\nPAYLOAD-1";
  auto record = [](int type, const QByteArray& body) {
    QByteArray r;
    r.append(static_cast<char>(type)).append('\x03').append('\x03');
    r.append(static_cast<char>(body.size() >> 8)).append(static_cast<char>(body.size() & 0xff));
    return r + body;
  };
  const QByteArray tls = record(0x16, QByteArray(91, 'h')) + record(0x14, "\x01") + record(0x16, "PAYLOAD") +
                         record(0x17, "-1");
  struct Case {
    obfs::Mode mode;
    QByteArray stream;
    bool ok;
    QByteArray payload;
  } cases[] = {
      {obfs::Mode::Http, http, true, "PAYLOAD-1"},
      {obfs::Mode::Tls, tls, true, "PAYLOAD-1"},
      {obfs::Mode::Http, "SSH-2.0-OpenSSH\r\n\r\n", false, ""},
      {obfs::Mode::Http, "HTTP/1.1 200 OK\r\n" + QByteArray(9000, 'x'), false, ""}, // a header without end
      {obfs::Mode::Tls, "SSH-2.0-OpenSSH\r\n", false, ""},
      {obfs::Mode::Tls, record(0x16, "x") + record(0x15, "alert"), false, ""},
  };
  for (const Case& c : cases) {
    for (const int piece : {1, 7, 1000}) {
      obfs::SimpleObfsClient::Decoder decoder(c.mode);
      QByteArray payload, part;
      bool ok = true;
      for (qsizetype at = 0; at < c.stream.size() && ok; at += piece) {
        ok = decoder.unwrap(c.stream.mid(at, piece), &part);
        payload += part;
      }
      EXPECT_EQ(ok, c.ok) << c.stream.left(20).toStdString() << " in pieces of " << piece;
      if (c.ok) {
        EXPECT_EQ(payload, c.payload) << "in pieces of " << piece;
      }
    }
  }
}

} // namespace
