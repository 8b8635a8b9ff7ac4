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

#include <limits>
#include <vector>

TEST(Frames, SplitAnyWayTheyGiveTheSameMessages)
{
  // Two frames back to back. Step 1 cuts even the four-byte length prefix apart, while step 1000
  // hands over both frames in one append.
  const QByteArray stream = ipc::encodeFrame({{"op", "a"}}) + ipc::encodeFrame({{"op", "b"}, {"n", 2}});
  for (qsizetype step : {1, 3, 5, 1000}) {
    ipc::FrameReader r;
    QStringList ops;
    for (qsizetype i = 0; i < stream.size(); i += step) {
      r.append(stream.mid(i, step));
      // One append can complete no message, one or several, so the reader is drained until it has
      // nothing more to give.
      while (auto m = r.next())
        ops << m->value("op").toString();
    }
    EXPECT_EQ(ops, (QStringList{"a", "b"})) << step;
    EXPECT_FALSE(r.failed());
  }
}

TEST(Frames, OversizedAndMalformedFramesFailTheStream)
{
  // The first four bytes are the big-endian length of the body. 00100001 is 1,048,577, one byte
  // more than 1 MiB, and must be refused from the prefix alone, as no body follows it. The other
  // two have correct lengths, so only their content can fail them.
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
  // A trailing dot is part of a valid name, and a hyphen is fine inside a label but not at its
  // start. IPv6 addresses are refused with and without a zone, so callers can count on IPv4 or a
  // name.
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

// Every way a control character or line break can hide in a host: NUL (parsers stop there), CR, LF,
// NEL and the Unicode line separator, at the start, in the middle and at the end (a regular
// expression's "$" matches before a final line break; address parsing trims white space).
std::vector<QString> taintedVariants(const QString& good)
{
  std::vector<QString> out;
  for (const QString& bad : {QString(QChar(0)), QStringLiteral("\r"), QStringLiteral("\n"), QString(QChar(0x85)),
                             QString(QChar(0x2028)), QStringLiteral(" "), QStringLiteral("\t")}) {
    out.push_back(bad + good);
    out.push_back(good.left(4) + bad + good.mid(4));
    out.push_back(good + bad);
  }
  // Seven characters in three places make 21 variants, and this is the 22nd: a check that stops at
  // the NUL would see just the good host and miss the lines behind it.
  out.push_back(good + QString(QChar(0)) + QStringLiteral("\nscript-security 2\nup /tmp/x\n#"));
  return out;
}

TEST(VPNTypes, EveryHostFieldRefusesControlCharactersAnywhereAndOverlongNames)
{
  // Valid as it stands, so each refusal below comes from the one field that was changed.
  const QJsonObject base{{"isNewServer", true}, {"host", "10.213.1.2"}, {"udpPorts", QJsonArray{1194}}};
  const auto ipsecWith = [](const QString& server) {
    return QJsonObject{{"protocol", QJsonObject{{"kind", "ikev2"}, {"username", "u"}, {"serverAddress", server}}}};
  };
  QString why;
  for (const QString& good : {QStringLiteral("10.213.1.2"), QStringLiteral("vpn.example.test")}) {
    ASSERT_TRUE(vpn::isValidHost(good));
    for (const QString& bad : taintedVariants(good)) {
      // The NUL is spelled out so that the failure text shows where it was.
      const std::string shown = QString(bad).replace(QChar(0), QStringLiteral("\\0")).toStdString();
      EXPECT_FALSE(vpn::isValidHost(bad)) << shown;
      EXPECT_FALSE(vpn::isValidIPv4(bad)) << shown;
      QJsonObject options = base;
      options["host"] = bad;
      EXPECT_FALSE(vpn::validateStartOptions(options, &why)) << "host " << shown;
      // Starts again from the valid base; otherwise the bad host set above would cause the refusal
      // and hide a missing check of "bypass".
      options = base;
      options["bypass"] = bad;
      EXPECT_FALSE(vpn::validateStartOptions(options, &why)) << "bypass " << shown;
      EXPECT_FALSE(vpn::ipsecFromJson(ipsecWith(bad), &why).has_value()) << "serverAddress " << shown;
    }
  }
  // Length: 253 characters at most, each label 63.
  const QString label(63, 'a');
  // Three labels of 63 plus three dots make 192 characters, and 61 more make 253. Adding one "b"
  // gives 254 while the last label is still only 62 long, so the total length alone must refuse
  // it.
  const QString longest = label + "." + label + "." + label + "." + QString(61, 'b');
  EXPECT_TRUE(vpn::isValidHost(longest));
  EXPECT_FALSE(vpn::isValidHost(longest + "b"));
  // The reverse case: the name is 69 characters in all, but its first label is one too long.
  EXPECT_FALSE(vpn::isValidHost(QString(64, 'a') + ".test"));
  EXPECT_FALSE(vpn::isValidIPv4("1.2.3"));
  EXPECT_FALSE(vpn::isValidIPv4("01.2.3.4.5"));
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
  // With false as the second argument the key is left out altogether, not written with an empty
  // value.
  EXPECT_FALSE(vpn::toJson(c, false).value("protocol").toObject().contains("password"));

  // Edits the JSON form and not the struct, because a value of the wrong type, such as the number
  // 42 for an address, cannot be put into the struct.
  const auto refused = [&](const char* path, const QJsonValue& v) {
    QJsonObject o = vpn::toJson(c);
    QJsonObject po = o["protocol"].toObject();
    // A path outside these three leaves the object unchanged and valid, so a field tested in
    // future has to be added here.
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
  // The route with prefix length 0 is the default route and must pass; the same length on an
  // address is among the refused cases below.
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

  // Replaces one whole top-level entry, so a new "ipv4" or "dns" value carries only the keys given
  // with it.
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
  // Closing writes the buffered bytes out before the manager reads the file.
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
  // Gets just the same two paths as the first manager, as a restarted daemon would.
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
  // Credentials: what openvpn's management interface takes (255 bytes), counted in UTF-8.
  for (const auto& [password, ok] : std::vector<std::pair<QString, bool>>{
           {QString(255, 'x'), true}, {QString(256, 'x'), false}, {QString(600, 'x'), false},
           {QString(128, QChar(0xe9)), false}, {QString(127, QChar(0xe9)), true}}) {
    QJsonObject withPassword = good;
    withPassword["password"] = password;
    EXPECT_EQ(vpn::validateStartOptions(withPassword, &why), ok) << password.size();
  }
  // "ovType": 0 is the first engine, any other integer the second.
  for (const auto& [type, ok] : std::vector<std::pair<QJsonValue, bool>>{
           {0, true}, {1, true}, {17, true}, {4096, true}, {-1, true}, {1.5, false}, {"1", false}}) {
    QJsonObject withType = good;
    withType["ovType"] = type;
    EXPECT_EQ(vpn::validateStartOptions(withType, &why), ok) << type.toVariant().toString().toStdString();
  }
  // Ports are whole numbers 1..65535; huge ones (1e94) must be refused, not cast.
  for (const auto& [port, ok] : std::vector<std::pair<double, bool>>{
           {1194, true}, {1, true}, {65535, true}, {0, false}, {65536, false}, {1194.5, false}, {1e94, false},
           {-1e94, false}, {std::numeric_limits<double>::infinity(), false}}) {
    QJsonObject withPort = good;
    withPort["udpPorts"] = QJsonArray{port};
    EXPECT_EQ(vpn::validateStartOptions(withPort, &why), ok) << port;
  }
  // "bypass" is one dotted IPv4 address, nothing else.
  for (const auto& [value, ok] : std::vector<std::pair<QJsonValue, bool>>{
           {"203.0.113.7", true}, {"bypass.example", false}, {"1.2.3", false}, {"1.2.3.4\nup x", false}, {7, false}}) {
    QJsonObject withBypass = good;
    withBypass["bypass"] = value;
    EXPECT_EQ(vpn::validateStartOptions(withBypass, &why), ok) << value.toVariant().toString().toStdString();
  }
}
