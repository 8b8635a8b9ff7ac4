// The catalogue's storage: the packed groups between runs and the document's hand-over.
#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNNames.h"

#include "platform/UserDefaults.h"

#include "CatalogueFixtures.h"

#include <QFile>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace skyhop;
using fixtures::server;

namespace {

class Cache : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    KPVPNCache::vpnCache().allServerDic(); // nothing left waiting from before
  }
  void TearDown() override
  {
    KPVPNCache::vpnCache().waitForWrites();
    KPVPNCache::vpnCache().allServerDic();
  }

  // A sorted-looking group: US with a recommended and a plugin server, DE; its fastest area takes
  // servers of both (the same objects).
  static KPVPNServersCountryGroupPtr group(bool promoting = false)
  {
    QJsonObject withPlugin = server("10.0.0.2", 1, 30, "US", "Miami");
    withPlugin.insert("plugins", QJsonArray{"kp://10.0.0.2:5353?plugin=kp-udp-dns"});
    auto servers = KPVPNServer::parseFromArray(
        {server("10.0.0.1", 4, 10, "US", "Miami"), withPlugin, server("10.0.0.3", 6, 50, "DE", "", false, promoting)});
    servers[0]->setPing(42);
    servers[1]->tcpPort = 443;
    servers[1]->udpPort = 1194;
    auto areas = KPVPNServerArea::parseWithServers(servers, promoting, promoting);
    areas[0]->setScore(77);
    auto g = KPVPNServersCountryGroup::parseGroup(areas, promoting);
    g->name = "Group";
    g->iconURL = "https://icons.test/g.png";
    return g;
  }
};

TEST_F(Cache, GroupsComeBackAsStoredWithTheirServersShared)
{
  KPVPNCache& c = KPVPNCache::vpnCache();
  const auto free = group();
  c.setFreeGroup(free);
  c.setVipGroup(nullptr);
  auto ext = group(true);
  ext->serverType = 2;
  ext->countries.last()->isExt = true;
  ext->countries.last()->extName = "Streaming";
  c.setExtendGroups({ext, group()});
  c.synchronize();
  UserDefaults::resetStandard(); // as a new process reads it

  const auto back = c.freeGroup();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->archive(), free->archive()); // every value, the ping and the area score included
  ASSERT_TRUE(back->fastestServers);
  for (const auto& s : back->fastestServers->allServers) {
    bool shared = false;
    for (const auto& a : back->countries)
      for (const auto& t : a->allServers)
        shared = shared || t == s;
    EXPECT_TRUE(shared) << s->address.toStdString() << " is a copy, not the area's server";
  }
  EXPECT_FALSE(c.vipGroup());
  const auto groups = c.extendGroups();
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups[0]->countries.last()->extName, "Streaming");
  ASSERT_EQ(groups[0]->promotingCountries.size(), 1); // recomputed from the areas
  EXPECT_EQ(groups[0]->promotingCountries[0], groups[0]->countries.last());
  EXPECT_EQ(groups[1]->archive(), group()->archive());
}

TEST_F(Cache, ADamagedCacheGivesNoGroupAndACacheOfAnEarlierVersionIsStillRead)
{
  KPVPNCache& c = KPVPNCache::vpnCache();
  c.setFreeGroup(group());
  const QByteArray packed = UserDefaults::standard().object(kDefaultsFreeGroup).toByteArray();
  ASSERT_GT(packed.size(), 100);
  // Cut anywhere, or with an index bent out of range: no group, and no crash.
  for (qsizetype n = 0; n < packed.size(); ++n) {
    UserDefaults::standard().setObject(packed.left(n), kDefaultsFreeGroup);
    ASSERT_FALSE(c.freeGroup()) << "cut at " << n;
  }
  for (qsizetype i = 8; i < packed.size(); i += 7) {
    QByteArray bent = packed;
    bent[i] = static_cast<char>(0xff);
    UserDefaults::standard().setObject(bent, kDefaultsFreeGroup);
    (void)c.freeGroup();
  }
  // Archived JSON, as earlier versions stored it.
  UserDefaults::standard().setJson(group()->archive(), kDefaultsFreeGroup);
  const auto old = c.freeGroup();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->archive(), group()->archive());
}

TEST_F(Cache, AHandedOverDocumentIsReadOnceAndItsFileFollowsOnlyWhileItWaits)
{
  KPVPNCache& c = KPVPNCache::vpnCache();
  const QJsonObject doc = fixtures::document({server("10.0.0.1", 4)});
  const QString path = c.serverFilePath();

  // Read at once: it is there, and no file is left behind once the writer is done.
  ASSERT_TRUE(c.setAllServerDic(doc));
  EXPECT_TRUE(c.isCacheServerFileExist());
  EXPECT_EQ(c.allServerDic(), doc);
  c.waitForWrites();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(c.isCacheServerFileExist());

  // Left waiting: the encrypted file holds it (no plain text on disk), and the newest one wins.
  ASSERT_TRUE(c.setAllServerDic(fixtures::document({server("10.0.0.9", 4)})));
  ASSERT_TRUE(c.setAllServerDic(doc));
  c.waitForWrites();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_FALSE(f.readAll().contains("10.0.0.1"));
  f.close();
  EXPECT_EQ(c.allServerDic(), doc);
  EXPECT_FALSE(QFile::exists(path));

  // Refused: empty, or far too large to store.
  EXPECT_FALSE(c.setAllServerDic({}));
  QJsonObject huge = doc;
  huge.insert("padding", QString(KPVPNCache::kMaxDocumentBytes, QChar('x')));
  EXPECT_FALSE(c.setAllServerDic(huge));
  EXPECT_FALSE(c.isCacheServerFileExist());
}

} // namespace
