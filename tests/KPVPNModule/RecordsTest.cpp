/*
 * Tests how server records are read from JSON, grouped into areas and then into country groups,
 * and how each level is archived and restored. Data takes the same path in most tests:
 * parseFromArray() makes servers, parseWithServers() sorts them into areas, and a group takes
 * those areas and picks a fastest one. Areas and groups share the server objects and don't copy
 * them. The archive tests also feed in older layouts, which must still decode with sensible values
 * for what they lack.
 */
#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"

#include "CatalogueFixtures.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using fixtures::server;

namespace {
// Keeps the order of the list, so comparisons check the order as well as the content.
QStringList addresses(const QList<KPVPNServerPtr>& servers)
{
  QStringList out;
  for (const auto& s : servers)
    out << s->address;
  return out;
}
} // namespace

TEST(KPVPNServer, ParsingTakesWhatIsUsableAndSkipsTheRest)
{
  const QJsonArray input{
      server("10.0.0.1", 4),
      QJsonObject{{"load", 5}, {"domain_name", "vpn.example.test"}, {"service_type", 6}},       // fallback keys
      QJsonObject{{"server_load", "30"}, {"host_ip", "10.0.0.3"}, {"service_type", "8"}},       // numbers as text
      QJsonObject{{"host_ip", "10.0.0.4"}, {"service_type", 1}},                                // no load
      QJsonObject{{"server_load", 1}, {"service_type", 1}},                                     // no address
      QJsonObject{{"server_load", 1}, {"host_ip", 42}, {"service_type", 1}},                    // address not text
      server("10.0.0.7", 5), server("10.0.0.8", 7), server("10.0.0.9", 0),                      // unknown types
      QJsonObject{{"server_load", "heavy"}, {"host_ip", "10.0.0.10"}, {"service_type", 1}},     // load not a number
      QJsonObject{{"server_load", 1e30}, {"host_ip", "10.0.0.11"}, {"service_type", 1}},        // absurd load
      QJsonObject{{"server_load", -20}, {"host_ip", "10.0.0.12"}, {"service_type", 2}, {"country", "ÄÖ"}},
      QJsonValue("not an object"),
      server("10.0.0.1", 4), // a duplicate host is kept: it is a separate entry of the list
  };
  const QList<KPVPNServerPtr> servers = KPVPNServer::parseFromArray(input);
  // Five of the fourteen entries remain, in input order. One unusable entry is skipped and doesn't
  // end the parsing.
  EXPECT_EQ(addresses(servers), (QStringList{"10.0.0.1", "vpn.example.test", "10.0.0.3", "10.0.0.12", "10.0.0.1"}));
  EXPECT_EQ(servers[1]->protocolType, 6);
  EXPECT_EQ(servers[2]->protocolType, 8);
  EXPECT_EQ(servers[2]->load, 30);
  // A negative load is accepted, while 1e30, which fits no int, drops the entry.
  EXPECT_EQ(servers[3]->load, -20);
  EXPECT_EQ(servers[3]->countryAlias, "ÄÖ");
  // This entry has neither flag, so these are the defaults: recommended and not promoted.
  EXPECT_TRUE(servers[1]->isRecommended);
  EXPECT_FALSE(servers[1]->isPromoting);
  for (const auto& s : servers)
    EXPECT_LT(s->fuzzyPing, 20);
  EXPECT_TRUE(KPVPNServer::parseFromArray({}).isEmpty());
}

TEST(KPVPNServer, ArchivesRoundTripAndOldArchivesDecode)
{
  auto s = KPVPNServer::parseFromArray({server("10.0.0.1", 3, 42, "DE", "Berlin", false, true)}).first();
  s->setPing(87);
  s->tcpPort = 443;
  s->udpPort = 1194;
  s->plugins = {"obfs://10.0.0.1:8080?plugin=simple-obfs;obfs=http"};
  const auto back = KPVPNServer::unarchive(s->archive());
  // Comparing the archives covers all archived fields at once. A field missing from both would go
  // unnoticed, which is why the ping is checked separately.
  EXPECT_EQ(back->archive(), s->archive());
  EXPECT_EQ(back->ping(), 87);

  // An archive from an older release: protocol 0 means IKEv2, no flags means recommended, not promoted.
  const auto old = KPVPNServer::unarchive(QJsonObject{{"address", "10.0.0.2"}, {"protocolType", 0}});
  EXPECT_EQ(old->protocolType, 4);
  EXPECT_TRUE(old->isRecommended);
  EXPECT_FALSE(old->isPromoting);
}

TEST(KPVPNServerArea, GroupingByCountryAndPromotion)
{
  // The last two arguments are the recommended and promoted flags, so only "c" is promoted.
  const auto servers = KPVPNServer::parseFromArray({server("a", 1, 10, "US"), server("b", 4, 10, "DE"),
                                                    server("c", 4, 10, "US", "", true, true), server("d", 6, 10, "DE")});
  const auto plain = KPVPNServerArea::parseWithServers(servers, false, false);
  ASSERT_EQ(plain.size(), 2);
  // Areas keep the order in which their countries first appear: "a" puts US ahead of DE, and "c"
  // joins it later.
  EXPECT_EQ(plain[0]->alias, "US");
  EXPECT_EQ(addresses(plain[0]->allServers), (QStringList{"a", "c"}));
  EXPECT_FALSE(plain[0]->isPromoting);

  const auto promoted = KPVPNServerArea::parseWithServers(servers, true, true);
  // The promoted "c" leaves the US area for one of its own at the end: US with "a", DE with "b"
  // and "d", then US with "c".
  ASSERT_EQ(promoted.size(), 3);
  EXPECT_EQ(addresses(promoted[0]->allServers), QStringList{"a"});
  EXPECT_EQ(addresses(promoted[2]->allServers), QStringList{"c"});
  EXPECT_TRUE(promoted[2]->isPromoting);
  EXPECT_TRUE(promoted[2]->isVIP);
}

TEST(KPVPNServerArea, IdentifyAndCopies)
{
  KPVPNServerArea a;
  a.alias = "US";
  // The fields are VIP flag, extension flag, alias, area and extension name. Empty ones keep their
  // colons, so the positions stay fixed.
  EXPECT_EQ(a.identify(), "0:0:US::");
  a.isVIP = true;
  a.isExt = true;
  a.extName = "Streaming";
  a.area = "NYC";
  EXPECT_EQ(a.identify(), "1:1:US:NYC:Streaming");
  EXPECT_EQ(a.score(), 5000);

  a.allServers = KPVPNServer::parseFromArray({server("x", 1), server("y", 1), server("z", 1)});
  a.discardServer(a.allServers[0]);
  // A discarded server goes to the end of the list and is not removed, so it can still be tried
  // after the others.
  EXPECT_EQ(addresses(a.allServers), (QStringList{"y", "z", "x"}));
  const auto copy = a.mutableCopy();
  copy->allServers.removeFirst();
  EXPECT_EQ(a.allServers.size(), 3);             // the copy's list is its own
  // This compares pointers: a change to a server, such as its ping, shows in both areas.
  EXPECT_EQ(copy->allServers[0], a.allServers[1]); // the servers are shared
  EXPECT_EQ(copy->identify(), a.identify());
}

TEST(KPVPNServerArea, ArchivedAreasOfEveryShapeDecode)
{
  const QJsonObject srv{{"address", "s1"}, {"protocolType", 1}};
  const QJsonObject srv2{{"address", "s2"}, {"protocolType", 4}};
  // Servers may be stored under one of three layouts. In the split one the IPSec list comes first
  // whatever its position, and an area without servers decodes to an empty list.
  const struct {
    const char* name;
    QJsonObject archived;
    QStringList servers;
  } cases[] = {
      {"allServers", {{"alias", "US"}, {"allServers", QJsonArray{srv, srv2}}}, {"s1", "s2"}},
      {"IPSec then OpenVPN", {{"alias", "US"}, {"IPSecServers", QJsonArray{srv2}}, {"OpenVPNServers", QJsonArray{srv}}}, {"s2", "s1"}},
      {"servers", {{"alias", "US"}, {"servers", QJsonArray{srv}}}, {"s1"}},
      {"nothing", {{"alias", "US"}}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(addresses(KPVPNServerArea::unarchive(c.archived)->allServers), c.servers) << c.name;
}

TEST(KPVPNServersCountryGroup, FastestAreaPrefersRecommendedAndNeverPromoted)
{
  const auto areasOf = [](const QJsonArray& list) {
    return KPVPNServerArea::parseWithServers(KPVPNServer::parseFromArray(list), false, false);
  };
  const auto mixed = areasOf({server("rec", 1, 10, "US", "", true), server("not", 1, 10, "US", "", false),
                              server("promo", 1, 10, "DE", "", true, true)});
  // Only "rec" qualifies: "not" isn't recommended while a recommended one exists, and "promo" is
  // left out although it is recommended.
  const auto fastest = KPVPNServersCountryGroup::makeFastestArea(mixed);
  ASSERT_TRUE(fastest);
  EXPECT_EQ(addresses(fastest->allServers), QStringList{"rec"});
  EXPECT_EQ(fastest->alias, "Fastest server");
  EXPECT_EQ(fastest->allServers[0], mixed[0]->allServers[0]); // shared

  // With no recommended server at all, the others are taken instead of leaving the area empty.
  const auto onlyNotRecommended = KPVPNServersCountryGroup::makeFastestArea(
      areasOf({server("n1", 1, 10, "US", "", false), server("n2", 1, 10, "DE", "", false)}));
  ASSERT_TRUE(onlyNotRecommended);
  EXPECT_EQ(onlyNotRecommended->allServers.size(), 2);

  // Promoted servers are no fallback: with nothing else, or with no areas, the result is null and
  // callers have to check it.
  EXPECT_FALSE(KPVPNServersCountryGroup::makeFastestArea(areasOf({server("p", 1, 10, "US", "", true, true)})));
  EXPECT_FALSE(KPVPNServersCountryGroup::makeFastestArea({}));

  // The limit is static: at 1 it cuts the two candidates to one. It is set back to 0 so that later
  // tests aren't limited.
  KPVPNServersCountryGroup::setMinFastestServer(1);
  EXPECT_EQ(KPVPNServersCountryGroup::makeFastestArea(areasOf({server("a", 1), server("b", 1)}))->allServers.size(), 1);
  KPVPNServersCountryGroup::setMinFastestServer(0);
}

TEST(KPVPNServersCountryGroup, ArchiveRoundTripAndTheMissingFastestArea)
{
  auto areas = KPVPNServerArea::parseWithServers(
      KPVPNServer::parseFromArray({server("a", 1, 10, "US"), server("b", 4, 10, "DE")}), false, true);
  auto g = KPVPNServersCountryGroup::parseGroup(areas, true);
  g->name = "VIP Group";
  EXPECT_EQ(g->serverType, 1);
  EXPECT_EQ(g->description(), "VIP group 2 areas");
  const auto back = KPVPNServersCountryGroup::unarchive(g->archive());
  EXPECT_EQ(back->archive(), g->archive());

  QJsonObject withoutFastest = g->archive();
  // Without the key, the first area becomes the fastest one and leaves the country list: US moves
  // out and only DE remains.
  withoutFastest.remove("fastestServers");
  const auto old = KPVPNServersCountryGroup::unarchive(withoutFastest);
  ASSERT_TRUE(old->fastestServers);
  EXPECT_EQ(old->fastestServers->alias, "US");
  EXPECT_EQ(old->countries.size(), 1);
}

TEST(KPVPNServersCountryGroup, ExtendedGroupsKeepTheirTagsIconsAndPromotedAreas)
{
  auto areas = KPVPNServerArea::parseWithServers(
      KPVPNServer::parseFromArray({server("a", 1, 10, "US"), server("b", 1, 10, "US", "", true, true)}), true, true);
  // Icons are matched to groups by tag, here "Streaming" in both lists.
  const auto groups = KPVPNServersCountryGroup::parseExtendGroup({{"Streaming", areas}}, {{"Streaming", "https://icons/s.png"}});
  ASSERT_EQ(groups.size(), 1);
  const auto& g = groups[0];
  EXPECT_EQ(g->serverType, 2);
  EXPECT_EQ(g->name, "Streaming");
  EXPECT_EQ(g->iconURL, "https://icons/s.png");
  // "b" is promoted, so parsing put it into a US area of its own, and the group lists that area
  // separately.
  EXPECT_EQ(g->promotingCountries.size(), 1);
  EXPECT_TRUE(g->fastestServers->isExt);
  EXPECT_EQ(g->fastestServers->extName, "Streaming");
  for (const auto& a : g->countries)
    EXPECT_EQ(a->identify().section(':', 1, 1), "1");
}

TEST(CountryNames, FullNamesComeFromIsoCodesAndUnknownCodesFallBack)
{
  KPVPNServerArea a;
  a.alias = "DE";
  EXPECT_EQ(a.name(), "Germany");
  // XQ lies in the range ISO leaves for private use and has no country name, so the code itself is
  // shown.
  a.alias = "XQ";
  EXPECT_EQ(a.name(), "XQ");
  KPVPNServer s;
  s.countryAlias = "TW";
  EXPECT_EQ(s.countryFullName(), "Taiwan");
  s.countryAlias = "";
  EXPECT_EQ(s.countryFullName(), "");
  EXPECT_TRUE(s.countryImage().endsWith(".svg")); // the placeholder, never a crash
}
