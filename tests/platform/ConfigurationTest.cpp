#include "DnsManager.h"
#include "NetworkSettings.h"

#include "ipc/Frame.h"
#include "vpnservice/StartOptions.h"
#include "vpnservice/VPNTypes.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

TEST(Frames, SplitAnyWayTheyGiveTheSameMessages)
{
  const QByteArray stream = ipc::encodeFrame({{"op", "a"}}) + ipc::encodeFrame({{"op", "b"}, {"n", 2}});
  for (qsizetype step : {1, 3, 5, 1000}) {
    ipc::FrameReader r;
    QStringList ops;
    for (qsizetype i = 0; i < stream.size(); i += step) {
      r.append(stream.mid(i, step));
      while (auto m = r.next())
        ops << m->value("op").toString();
    }
    EXPECT_EQ(ops, (QStringList{"a", "b"})) << step;
    EXPECT_FALSE(r.failed());
  }
}

TEST(Frames, OversizedAndMalformedFramesFailTheStream)
{
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"over the limit", QByteArray::fromHex("00100001")},
      {"not JSON", QByteArray::fromHex("00000003") + "abc"},
      {"JSON but not an object", QByteArray::fromHex("00000002") + "[]"},
  };
  for (const auto& c : cases) {
    ipc::FrameReader r;
    r.append(c.bytes);
    EXPECT_FALSE(r.next().has_value()) << c.name;
    EXPECT_TRUE(r.failed()) << c.name;
    r.append(ipc::encodeFrame({{"op", "late"}}));
    EXPECT_FALSE(r.next().has_value()) << c.name; // a failed stream stays failed
  }
}

TEST(VPNTypes, HostsAreAddressesOrHostNamesAndNothingElse)
{
  const struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"10.213.1.2", true}, {"vpn.example.test", true}, {"lab.skyhop.test.", true}, {"a-b.c", true},
      {"", false}, {"1.2.3.4\nup /bin/sh", false}, {"1.2.3.4 5.6.7.8", false}, {"-bad.example", false},
      {"::1", false}, {"fe80::1%eth0", false}, {"host;rm -rf", false}, {"x/y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vpn::isValidHost(c.host), c.ok) << c.host;
}

TEST(VPNTypes, ConfigurationsRoundTripAndBadFieldsAreRefused)
{
  vpn::IPSecConfiguration c;
  c.localizedDescription = "Skyhop";
  c.enabled = true;
  c.onDemandEnabled = true;
  c.onDemandRules = {vpn::OnDemandRule{}};
  vpn::IPSecProtocol p;
  p.kind = "ikev1";
  p.username = "u";
  p.password = "pw";
  p.serverAddress = "10.0.0.1";
  p.sharedSecret = "psk";
  c.protocol = p;
  QString why;
  EXPECT_EQ(vpn::ipsecFromJson(vpn::toJson(c), &why), c);
  EXPECT_FALSE(vpn::toJson(c, false).value("protocol").toObject().contains("password"));

  const auto refused = [&](const char* path, const QJsonValue& v) {
    QJsonObject o = vpn::toJson(c);
    QJsonObject po = o["protocol"].toObject();
    if (QByteArray(path) == "kind" || QByteArray(path) == "serverAddress" || QByteArray(path) == "localIdentifier")
      po[path] = v;
    o["protocol"] = po;
    return !vpn::ipsecFromJson(o, &why).has_value();
  };
  EXPECT_TRUE(refused("kind", "l2tp"));
  EXPECT_TRUE(refused("serverAddress", "10.0.0.1\nleftsubnet=0.0.0.0/0"));
  EXPECT_TRUE(refused("localIdentifier", QString("id\r\nx")));
  EXPECT_TRUE(refused("serverAddress", 42));

  vpn::TunnelProviderConfiguration t;
  t.providerBundleIdentifier = "org.skyhop.Skyhop.tunnel";
  t.serverAddress = "Skyhop";
  EXPECT_EQ(vpn::tunnelFromJson(vpn::toJson(t), &why), t);
  QJsonObject bad = vpn::toJson(t);
  bad["identifier"] = "../../etc/passwd";
  EXPECT_FALSE(vpn::tunnelFromJson(bad, &why).has_value());
}

TEST(NetworkSettings, OnlyWellFormedSettingsAreAccepted)
{
  const QJsonObject good{{"interfaceName", "tun0"},
                         {"mtu", 1400},
                         {"ipv4", QJsonObject{{"addresses", QJsonArray{QJsonObject{{"destination", "10.8.0.2"}, {"prefixLength", 24}}}},
                                              {"includedRoutes", QJsonArray{QJsonObject{{"destination", "0.0.0.0"}, {"prefixLength", 0}}}},
                                              {"excludedRoutes", QJsonArray{QJsonObject{{"destination", "10.1.2.3"}, {"prefixLength", 32}}}}}},
                         {"dns", QJsonObject{{"servers", QJsonArray{"10.8.0.1"}}, {"searchDomains", QJsonArray{"lab.test"}}}}};
  QString why;
  const auto s = NetworkSettings::fromJson(good, &why);
  ASSERT_TRUE(s.has_value()) << why.toStdString();
  EXPECT_EQ(s->includedRoutes.first().prefixLength, 0);
  EXPECT_EQ(s->dnsServers, QStringList{"10.8.0.1"});

  const auto with = [&](const char* key, const QJsonValue& v) {
    QJsonObject o = good;
    o[key] = v;
    return o;
  };
  const QJsonObject badOnes[] = {
      with("interfaceName", "../eth0"),
      with("interfaceName", "a-very-long-interface-name"),
      with("mtu", 100),
      with("ipv4", QJsonObject{{"addresses", QJsonArray{QJsonObject{{"destination", "10.8.0.2"}, {"prefixLength", 0}}}}}),
      with("ipv4", QJsonObject{{"excludedRoutes", QJsonArray{QJsonObject{{"destination", "nope"}, {"prefixLength", 32}}}}}),
      with("dns", QJsonObject{{"servers", QJsonArray{"10.8.0.1\nnameserver 6.6.6.6"}}}),
      with("dns", QJsonObject{{"searchDomains", QJsonArray{"a b"}}}),
  };
  for (const QJsonObject& o : badOnes)
    EXPECT_FALSE(NetworkSettings::fromJson(o, &why).has_value()) << QJsonDocument(o).toJson().toStdString();
}

TEST(DnsManager, RestoresTheOriginalExactlyAlsoAfterACrash)
{
  const QString dir = skyhop::test::testHome() + "/dns";
  QDir().mkpath(dir);
  const QString path = dir + "/resolv.conf";
  const QByteArray original = "# host file\nnameserver 127.0.0.53\noptions edns0 trust-ad\n";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(original);
  f.close();
  {
    DnsManager dns(path, dir + "/state");
    QString why;
    ASSERT_TRUE(dns.apply("lo", {"10.8.0.1"}, {"lab.test"}, &why));
    ASSERT_TRUE(dns.apply("lo", {"10.8.0.9"}, {}, &why)); // a second apply keeps the first original
    QFile now(path);
    now.open(QIODevice::ReadOnly);
    const QByteArray content = now.readAll();
    EXPECT_TRUE(content.contains("nameserver 10.8.0.9"));
    EXPECT_FALSE(content.contains("127.0.0.53"));
    // No restore(): the daemon "crashed".
  }
  DnsManager next(path, dir + "/state");
  EXPECT_TRUE(next.isApplied());
  next.restore();
  QFile back(path);
  back.open(QIODevice::ReadOnly);
  EXPECT_EQ(back.readAll(), original);
  EXPECT_FALSE(next.isApplied());
}

TEST(StartOptions, TheAppsOptionsPassAndAnythingElseIsRefused)
{
  const QJsonObject good{{"isNewServer", true}, {"host", "10.213.1.2"}, {"udpPorts", QJsonArray{1194}},
                         {"tcpPorts", QJsonArray{}}, {"username", "SID_user"}, {"password", "pw"},
                         {"plugins", QJsonArray{"obfs://10.0.0.1:8080?plugin=simple-obfs;obfs=http"}},
                         {"obscureKey", ""}, {"ovType", 1}, {"tunPersist", true}};
  QString why;
  EXPECT_TRUE(vpn::validateStartOptions(good, &why)) << why.toStdString();
  EXPECT_TRUE(vpn::validateStartOptions({}, &why));
  QJsonObject huge = good;
  huge["password"] = QString(600, 'x');
  EXPECT_FALSE(vpn::validateStartOptions(huge, &why));
  QJsonObject fraction = good;
  fraction["udpPorts"] = QJsonArray{1194.5};
  EXPECT_FALSE(vpn::validateStartOptions(fraction, &why));
  // "bypass" is one dotted IPv4 address, nothing else.
  for (const auto& [value, ok] : std::vector<std::pair<QJsonValue, bool>>{
           {"203.0.113.7", true}, {"bypass.example", false}, {"1.2.3", false}, {"1.2.3.4\nup x", false}, {7, false}}) {
    QJsonObject withBypass = good;
    withBypass["bypass"] = value;
    EXPECT_EQ(vpn::validateStartOptions(withBypass, &why), ok) << value.toVariant().toString().toStdString();
  }
}
