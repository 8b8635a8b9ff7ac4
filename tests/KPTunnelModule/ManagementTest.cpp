// Reading openvpn's management interface and turning an "up" environment into network settings.
#include "KPTunnelModule/OpenVPNManagement.h"

#include <QJsonArray>
#include <gtest/gtest.h>

namespace {

using K = ovmgmt::Message::Kind;

TEST(ManagementTest, Lines)
{
  // The defaults are part of the check: a field left out of a row must come back empty or 0.
  struct Case {
    const char* line;
    K kind;
    const char* state = "";
    const char* detail = "";
    int seconds = 0;
  } cases[] = {
      {">HOLD:Waiting for hold release:10", K::Hold, "", "", 10},
      {">HOLD:Waiting for hold release:0\r", K::Hold, "", "", 0},
      {">HOLD:Waiting for hold release:999999", K::Hold, "", "", 3600},
      {">PASSWORD:Need 'Auth' username/password", K::NeedAuth},
      {">PASSWORD:Verification Failed: 'Auth'", K::AuthFailed},
      {">PASSWORD:Need 'Private Key' password", K::Ignored},
      {">STATE:1797196321,CONNECTED,SUCCESS,10.213.50.2,10.213.1.2,1194,,", K::State, "CONNECTED", "SUCCESS"},
      {">STATE:1797196321,RECONNECTING,ping-restart,,,,,", K::State, "RECONNECTING", "ping-restart"},
      {">STATE:1797196321", K::Ignored},
      {">FATAL:cannot open tun", K::Fatal, "", "cannot open tun"},
      {"SUCCESS: hold release succeeded", K::CommandSuccess, "", "hold release succeeded"},
      {"ERROR: unknown command", K::CommandError, "", "unknown command"},
      {">LOG:1797196321,I,Initialization Sequence Completed", K::Log, "", "Initialization Sequence Completed"},
      {">INFO:OpenVPN Management Interface Version 5", K::Ignored},
      {"", K::Ignored},
  };
  // Limits the rows pin down: a hold of 999999 seconds is cut to 3600, a trailing carriage return
  // is dropped, a STATE line with nothing but a timestamp is ignored, and so is a request for the
  // Private Key password, unlike one for Auth. Log text is kept without its timestamp and flag.
  for (const Case& c : cases) {
    const ovmgmt::Message m = ovmgmt::parseLine(QString::fromUtf8(c.line));
    EXPECT_EQ(m.kind, c.kind) << c.line;
    EXPECT_EQ(m.state, c.state) << c.line;
    EXPECT_EQ(m.detail, c.detail) << c.line;
    EXPECT_EQ(m.seconds, c.seconds) << c.line;
  }
  const auto env = ovmgmt::parseLine(">UPDOWN:ENV,foreign_option_1=dhcp-option DNS 10.8.0.1");
  EXPECT_EQ(env.kind, K::UpDownEnv);
  EXPECT_EQ(env.key, "foreign_option_1");
  EXPECT_EQ(env.text, "dhcp-option DNS 10.8.0.1");
  EXPECT_EQ(ovmgmt::parseLine(">UPDOWN:ENV,END").kind, K::UpDownEnvEnd);
  EXPECT_EQ(ovmgmt::parseLine(">UPDOWN:UP").text, "UP");
  // A pushed reply comes in as a LOG line but gets its own kind. The text between PUSH_REPLY and
  // the closing quote is split at commas, so options keep their inner spaces.
  const auto push = ovmgmt::parseLine(
      ">LOG:1797196321,,PUSH: Received control message: 'PUSH_REPLY,redirect-gateway def1,dhcp-option DNS 10.213.50.1,topology subnet'");
  EXPECT_EQ(push.kind, K::PushReply);
  EXPECT_EQ(push.pushed, (QStringList{"redirect-gateway def1", "dhcp-option DNS 10.213.50.1", "topology subnet"}));
}

TEST(ManagementTest, QuotingEscapesBackslashAndQuote)
{
  EXPECT_EQ(ovmgmt::quote("plain"), "\"plain\"");
  // Backslashes have to be escaped before quotes, or in one pass: the other way round, the
  // backslash added for the quote would be doubled too.
  EXPECT_EQ(ovmgmt::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(ManagementTest, UpEnvironmentBecomesNetworkSettings)
{
  ovmgmt::TunnelEnvironment e;
  e.env = {{"dev", "tun0"}, {"ifconfig_local", "10.213.50.2"}, {"ifconfig_netmask", "255.255.255.0"}, {"tun_mtu", "1500"},
           {"trusted_ip", "10.213.1.2"}, {"route_network_1", "10.50.0.0"}, {"route_netmask_1", "255.255.0.0"},
           {"foreign_option_1", "dhcp-option DNS 10.213.50.1"}, {"foreign_option_2", "dhcp-option DOMAIN lab.test"},
           {"foreign_option_3", "dhcp-option DNS not-an-address"}};
  e.pushed = {"redirect-gateway def1", "topology subnet"};
  const QJsonObject s = ovmgmt::networkSettingsFor(e, {"10.213.1.9", "127.0.0.1"});
  EXPECT_EQ(s.value("interfaceName").toString(), "tun0");
  EXPECT_EQ(s.value("mtu").toInt(), 1500);
  const QJsonObject ipv4 = s.value("ipv4").toObject();
  EXPECT_EQ(ipv4.value("addresses").toArray(), (QJsonArray{QJsonObject{{"destination", "10.213.50.2"}, {"prefixLength", 24}}}));
  EXPECT_EQ(ipv4.value("includedRoutes").toArray(),
            (QJsonArray{QJsonObject{{"destination", "0.0.0.0"}, {"prefixLength", 0}},
                        QJsonObject{{"destination", "10.50.0.0"}, {"prefixLength", 16}}}));
  // Without these /32 exceptions the default route would send the connection to the server into
  // the tunnel itself.
  EXPECT_EQ(ipv4.value("excludedRoutes").toArray(),
            (QJsonArray{QJsonObject{{"destination", "10.213.1.2"}, {"prefixLength", 32}},
                        QJsonObject{{"destination", "10.213.1.9"}, {"prefixLength", 32}}}))
      << "the server and the real servers behind local helpers; never loopback";
  EXPECT_EQ(s.value("dns").toObject().value("servers").toArray(), QJsonArray{"10.213.50.1"});
  EXPECT_EQ(s.value("dns").toObject().value("searchDomains").toArray(), QJsonArray{"lab.test"});

  // net30: a peer address instead of a mask; no pushed default route.
  ovmgmt::TunnelEnvironment p2p;
  // Without a mask the peer becomes a /32 route. The server address is loopback here, so no
  // excluded route is made, and with no foreign options the dns key is absent, not empty.
  p2p.env = {{"dev", "tun1"}, {"ifconfig_local", "10.8.0.6"}, {"ifconfig_remote", "10.8.0.5"}, {"trusted_ip", "127.0.0.1"}};
  const QJsonObject q = ovmgmt::networkSettingsFor(p2p, {});
  EXPECT_EQ(q.value("ipv4").toObject().value("includedRoutes").toArray(),
            (QJsonArray{QJsonObject{{"destination", "10.8.0.5"}, {"prefixLength", 32}}}));
  EXPECT_TRUE(q.value("ipv4").toObject().value("excludedRoutes").toArray().isEmpty());
  EXPECT_FALSE(q.contains("dns"));

  // Unusable environments give nothing.
  EXPECT_TRUE(ovmgmt::networkSettingsFor({{{"dev", "tun0"}}, {}}, {}).isEmpty());
  // A valid address isn't enough: a device name holding a semicolon and a space makes the whole
  // result empty, not just the name.
  EXPECT_TRUE(ovmgmt::networkSettingsFor({{{"dev", "tun0; rm"}, {"ifconfig_local", "10.0.0.2"}}, {}}, {}).isEmpty());
}

} // namespace
