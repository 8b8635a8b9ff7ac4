/*
 * Drives the server manager through fetching, probing, caching, protocol filtering and announcing
 * its catalogue. Requests are captured instead of sent, so a test decides when and how each is
 * answered. A good reply is modelled at once, then probed over loopback sockets, and only after
 * that do the waiting blocks run and a notification go out: "ready" the first time, "update"
 * later. Timeouts follow a manual clock while sockets follow real time, so tests call settle() to
 * let both finish. The manager, cache file, defaults and configuration are shared by the whole
 * process and are reset before each test.
 */
#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/TcpPing.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "CatalogueFixtures.h"
#include "OpenVPNResponder.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace skyhop;
using fixtures::document;
using fixtures::server;

namespace {

// One captured call of the request function. Calling success or fail later plays the service's
// reply, even after the manager has given up waiting.
struct PendingRequest {
  QString path;
  QJsonObject params;
  bool ignoreRepeat = false;
  KPVPNServerManager::Success success;
  KPVPNServerManager::Failure fail;
};

// Records requests, statistic events and notifications in members that the tests read back. The
// callbacks installed on shared objects capture this fixture, so TearDown has to detach them
// before it is destroyed.
class ServerManager : public ::testing::Test {
protected:
  void SetUp() override
  {
    QFile::remove(KPVPNCache::vpnCache().serverFilePath());
    UserDefaults::standard().removePersistentDomain();
    KPVPNConfig::forgetLoadedSecrets();
    KPVPNServer::resetServerListUpdateTime();
    KPVPNConfig::reloadFromLocal();
    // Dropped after the stored state is wiped, so that the next manager() call builds its instance
    // from an empty cache and empty defaults.
    KPVPNServerManager::resetShared();
    TcpPing::setPort(9); // nothing listens there: refused at once
    KPStatisticTool::setSink([this](const QString& name, const QVariantMap& props) { events.append({name, props}); });
    NotificationCenter::defaultCenter().addObserver(kNotifyServersReady, this, [this](const Notification&) { notes << "ready"; });
    NotificationCenter::defaultCenter().addObserver(kNotifyServersUpdate, this, [this](const Notification&) { notes << "update"; });
  }
  void TearDown() override
  {
    // Runs outstanding probes and queued work while the fixture's members still exist and its
    // callbacks are still attached.
    settle();
    NotificationCenter::defaultCenter().removeObserver(this);
    KPStatisticTool::setSink({});
    KPVPNServerManager::resetShared();
    TcpPing::setPort(80);
  }

  // Wires the shared manager to this fixture. It must be called again after resetShared(), because
  // a new instance has none of these hooks; without a reset it only changes the status and
  // protocol of the existing one.
  KPVPNServerManager& manager(int status = 1, int protocol = 0)
  {
    KPVPNServerManager& m = KPVPNServerManager::manager();
    m.setRequestFunction([this](const QString& path, const QJsonObject& params, bool ignoreRepeat,
                                KPVPNServerManager::Success s, KPVPNServerManager::Failure f) {
      requests.push_back({path, params, ignoreRepeat, std::move(s), std::move(f)});
    });
    vpnStatus = status;
    protocolType = protocol;
    // The providers read the members at each call, so a test can change vpnStatus or protocolType
    // midway without wiring the manager again.
    m.setVPNStatusProvider([this] { return vpnStatus; });
    m.setProtocolTypeProvider([this] { return protocolType; });
    return m;
  }

  // Lets queued work run and the probers' 3-second window pass.
  void settle()
  {
    test::drainMainQueue();
    // The predicate is never true, so this simply spends 20 ms of real time. Loopback refusals and
    // answers arrive in real time, and advancing the manual clock does not bring them in.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(20));
    clock.advance(3s);
    // Handles what the timers fired by the advance have queued.
    test::drainMainQueue();
  }

  QStringList eventNames() const
  {
    QStringList out;
    for (const auto& e : events)
      out << e.first;
    return out;
  }
  // Returns the properties of the first event with this name, or an empty map if there is none. A
  // test interested in a later event of the same name must clear events first.
  QVariantMap eventProps(const QString& name) const
  {
    for (const auto& e : events)
      if (e.first == name)
        return e.second;
    return {};
  }

  ScopedManualScheduler clock;
  std::vector<PendingRequest> requests;
  QList<QPair<QString, QVariantMap>> events;
  QStringList notes;
  int vpnStatus = 1;
  int protocolType = 0;
};

// Lists the areas in their current order. A null group gives the same empty list as a group
// without areas, so tests that care about the difference check the pointer first.
QStringList areaAliases(const KPVPNServersCountryGroupPtr& g)
{
  QStringList out;
  if (g)
    for (const auto& a : g->countries)
      out << a->alias;
  return out;
}

// Two free areas and one VIP area with one server each, so a lost or misplaced server shows up
// directly in the area lists.
const QJsonObject kGoodDocument = document({server("127.0.0.1", 3, 10, "US"), server("127.0.0.2", 4, 20, "DE")},
                                           {server("127.0.0.3", 4, 5, "JP")});

} // namespace

TEST_F(ServerManager, AStartUpFetchModelsProbesCachesAndAnnouncesReadyOnce)
{
  KPVPNServerManager& m = manager();
  int blockCalls = 0;
  m.updateServers(true, [&] { ++blockCalls; });
  ASSERT_EQ(requests.size(), 1u);
  // The request function receives the path as a template; the version placeholder is still
  // unfilled at this point.
  EXPECT_EQ(requests[0].path, "mms/serverlist/v%@/servers_list");
  EXPECT_TRUE(requests[0].ignoreRepeat);
  for (const char* key : {"country", "mcc", "mnc", "carrier_name", "app_package_name", "app_ver_code", "app_ver_name",
                          "os_lang", "fresh_user", "recive_mbytes", "send_mbytes", "user_ip", "user_city", "isp_org", "isp_country"})
    EXPECT_TRUE(requests[0].params.contains(key)) << key;
  EXPECT_TRUE(m.isUpdating());

  // The reply is handled inside this call: modelling and consuming the cache file are done when it
  // returns, and only the probing is left for settle().
  requests[0].success(kGoodDocument);
  EXPECT_FALSE(m.isUpdating());
  EXPECT_FALSE(KPVPNCache::vpnCache().isCacheServerFileExist()); // the hand-over file was consumed
  EXPECT_EQ(areaAliases(m.freeGroup()), (QStringList{"US", "DE"}));
  EXPECT_EQ(areaAliases(m.vipGroup()), QStringList{"JP"});
  EXPECT_EQ(KPVPNConfig::config().udpPorts(), QList<int>{1194}); // the document's config took effect
  EXPECT_EQ(KPVPNConfig::config().userGroup(), "g1");
  EXPECT_TRUE(notes.isEmpty()); // announced only after probing
  settle();
  EXPECT_EQ(notes, QStringList{"ready"});
  EXPECT_EQ(blockCalls, 1);
  for (const char* e : {"vpn_2_get_server_list_from_api_start", "vpn_2_get_server_list_from_api_success",
                        "vpn_3_ping_server_list_start", "vpn_3_ping_server_details"})
    EXPECT_TRUE(eventNames().contains(e)) << e;
  // The manual clock did not move between the request and the reply, so the measured duration is
  // exactly zero.
  EXPECT_EQ(eventProps("vpn_2_get_server_list_from_api_success").value("time"), "0");
  EXPECT_TRUE(eventProps("vpn_3_ping_server_details").contains("percent"));
}

TEST_F(ServerManager, WithoutAnAnswerTheFiveSecondFallbackUsesTheBuiltInListAndALateReplyStillCounts)
{
  KPVPNServerManager& m = manager();
  int blockCalls = 0;
  m.updateServers(true, [&] { ++blockCalls; });
  // Stops just short of the five seconds, where there must be no catalogue yet; the next step
  // passes the limit at 5.1 seconds.
  clock.advance(4.9s);
  EXPECT_TRUE(m.isUpdating());
  EXPECT_FALSE(m.freeGroup());
  clock.advance(0.2s);
  EXPECT_FALSE(m.isUpdating());
  ASSERT_TRUE(m.freeGroup()); // from the built-in default list
  EXPECT_TRUE(eventNames().contains("vpn_2_get_server_list_from_firebase"));
  settle();
  EXPECT_EQ(notes, QStringList{"ready"});
  EXPECT_EQ(blockCalls, 1);

  requests[0].success(kGoodDocument); // the late reply
  settle();
  QStringList aliases = areaAliases(m.freeGroup());
  // Probing may have reordered the areas, so only the set of aliases is compared.
  aliases.sort();
  EXPECT_EQ(aliases, (QStringList{"DE", "US"}));
  EXPECT_EQ(notes, (QStringList{"ready", "update"}));
  // The block ran with the fallback and was released then; the late reply announces an update but
  // does not run it again.
  EXPECT_EQ(blockCalls, 1);
}

TEST_F(ServerManager, ARefreshThatFailsReleasesTheWaitersAtOnceWithTheOldCatalogue)
{
  KPVPNServerManager& m = manager();
  m.updateServers(true, nullptr);
  requests[0].success(kGoodDocument);
  settle();
  const QStringList before = areaAliases(m.freeGroup());

  int blockCalls = 0;
  m.updateServers(false, [&] { ++blockCalls; });
  requests[1].fail(KPError{"", -1001, "timed out"});
  // The clock is deliberately not advanced: a failed refresh has nothing to probe, so the block
  // must not wait for the probers' window.
  test::drainMainQueue();
  EXPECT_EQ(blockCalls, 1);
  EXPECT_EQ(notes, (QStringList{"ready", "update"}));
  EXPECT_EQ(areaAliases(m.freeGroup()), before);
  EXPECT_EQ(eventProps("vpn_2_get_server_list_from_api_failed").value("time"), "0");
}

TEST_F(ServerManager, TheFirstAnnouncementIsReadyEvenAfterAFailedFetch)
{
  KPVPNServerManager& m = manager();
  m.updateServers(false, nullptr);
  requests[0].fail(KPError{"", -1, "no network"});
  // Read straight after the failure, without draining the queue, so this announcement has to be
  // made within the failure callback.
  EXPECT_EQ(notes, QStringList{"ready"});
}

TEST_F(ServerManager, ASecondRefreshWhileUpdatingIsCancelledAndBothBlocksRunOnce)
{
  KPVPNServerManager& m = manager();
  int first = 0, second = 0;
  m.updateServers(false, [&] { ++first; });
  m.updateServers(false, [&] { ++second; });
  // The second call sends nothing. Its block joins the one already waiting, and both are released
  // by the single reply.
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(eventProps("vpn_2_get_server_list_cancel").value("reason"), "updating");
  requests[0].success(kGoodDocument);
  settle();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(notes, QStringList{"ready"});
}

TEST_F(ServerManager, BadDocumentsAreRejectedAndNeverReplaceAGoodCatalogue)
{
  KPVPNServerManager& m = manager();
  m.updateServers(false, nullptr);
  requests[0].success(kGoodDocument);
  settle();
  // Probing after each reload may reorder the areas; what must not change is what they hold.
  const auto contents = [](const KPVPNServersCountryGroupPtr& g) {
    QStringList out;
    for (const auto& a : g->countries)
      for (const auto& srv : a->allServers)
        out << a->alias + "/" + srv->address;
    out.sort();
    return out;
  };
  const QStringList goodCached = contents(KPVPNCache::vpnCache().freeGroup());

  QJsonObject noConfig = kGoodDocument;
  QJsonObject c = noConfig["DEFAULT"].toObject();
  c["config"] = QJsonObject{};
  // QJsonObject has value semantics: toObject() returned a copy, so the edited entry must be
  // stored back or the document would keep its config.
  noConfig["DEFAULT"] = c;
  const auto without = [](const char* key) {
    QJsonObject d = kGoodDocument;
    QJsonObject entry = d["DEFAULT"].toObject();
    entry.remove(key);
    d["DEFAULT"] = entry;
    return d;
  };
  const auto with = [](const char* key, const QJsonValue& v) {
    QJsonObject d = kGoodDocument;
    QJsonObject entry = d["DEFAULT"].toObject();
    entry[key] = v;
    d["DEFAULT"] = entry;
    return d;
  };
  const struct {
    const char* name;
    QJsonValue reply;
    // The log line the rejection must write, or nullptr where the log is not checked.
    const char* line;
  } cases[] = {
      {"no entry for the country and no DEFAULT", QJsonObject{{"FR", kGoodDocument["DEFAULT"]}}, nullptr},
      {"empty config", noConfig, "KPVPNServerManager - Invalid config"},
      {"config not an object", with("config", "text"), "KPVPNServerManager - Invalid config"},
      {"no servers", without("servers"), "KPVPNServerManager - Invalid servers"},
      {"servers not a list", with("servers", QJsonObject{{"a", 1}}), "KPVPNServerManager - Invalid servers"},
      {"no vip servers", without("vip_servers"), "KPVPNServerManager - Invalid VIP servers"},
      {"both lists empty", document({}, {}), "KPVPNServerManager - No servers"},
      {"not a document at all", QJsonArray{1, 2}, nullptr},
      {"a 50 MB document", with("user_group", QString(50 * 1024 * 1024, QChar('x'))), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    events.clear();
    // A new capture per case, so a message logged for an earlier document cannot satisfy this one.
    test::LogCapture log;
    m.updateServers(false, nullptr);
    // back() is this round's request only because the previous update has ended; during a running
    // update the call above would be cancelled and add no request.
    requests.back().success(tc.reply);
    settle();
    if (tc.line) {
      EXPECT_TRUE(log.contains(tc.line));
    }
    EXPECT_FALSE(KPVPNCache::vpnCache().isCacheServerFileExist());
    // Checks both copies: the one on disk that a new process would load, and below it the one the
    // manager is serving.
    EXPECT_EQ(contents(KPVPNCache::vpnCache().freeGroup()), goodCached);
    EXPECT_EQ(contents(m.freeGroup()), goodCached);
  }
  // A document with only unusable servers models nothing and keeps the catalogue too.
  m.updateServers(false, nullptr);
  // This passes the checks on the document, since its server list is not empty, but neither entry
  // can be turned into a server. The old catalogue must survive this later stage as well.
  requests.back().success(document({server("127.0.0.9", 5), QJsonObject{{"host_ip", "x"}}}, {}));
  settle();
  EXPECT_EQ(contents(m.freeGroup()), goodCached);
}

TEST_F(ServerManager, ADocumentWithOnlyDefaultServesEveryCountryAndVipAloneIsUsable)
{
  KPVPNServerManager& m = manager();
  // One empty list is acceptable as long as the other has servers; only two empty lists are
  // refused.
  EXPECT_TRUE(m.parseServerList(document({}, {server("127.0.0.3", 4)})).has_value());
  EXPECT_TRUE(m.parseServerList(document({server("127.0.0.3", 4)}, {}, {}, "??")).has_value());
  EXPECT_FALSE(m.parseServerList(std::nullopt).has_value());
}

TEST_F(ServerManager, ANewProcessOffersTheCachedCatalogueBeforeAnyFetch)
{
  {
    KPVPNServerManager& m = manager();
    m.updateServers(true, nullptr);
    requests[0].success(kGoodDocument);
    settle();
  }
  const QJsonObject stored = KPVPNCache::vpnCache().freeGroup()->archive();
  // Stands for the end of the process: the instance goes, the files and defaults stay.
  KPVPNServerManager::resetShared();
  KPVPNServerManager& fresh = manager();
  ASSERT_TRUE(fresh.freeGroup());
  // The restored group is a new object, so the archived forms are compared rather than the
  // pointers.
  EXPECT_EQ(fresh.freeGroup()->archive(), stored);
  EXPECT_EQ(areaAliases(fresh.vipGroup()), QStringList{"JP"});
}

TEST_F(ServerManager, ACorruptedOrWronglyKeyedCacheFileIsIgnoredAndDeleted)
{
  const QString path = KPVPNCache::vpnCache().serverFilePath();
  // Contents of 7, 0, 31 and 16 bytes, so that the reader meets an empty file and several
  // different lengths.
  const QList<QByteArray> contents{QByteArray("garbage"), QByteArray(), QByteArray(31, 'x'),
                                   QByteArray::fromHex("00112233445566778899aabbccddeeff")};
  for (const QByteArray& content : contents) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    // Closing writes out the buffered bytes; the cache opens the file by itself on the next line.
    f.close();
    EXPECT_FALSE(KPVPNCache::vpnCache().allServerDic().has_value());
    EXPECT_FALSE(QFile::exists(path));
  }
  // A file written by us is read back once.
  ASSERT_TRUE(KPVPNCache::vpnCache().setAllServerDic(kGoodDocument));
  EXPECT_EQ(KPVPNCache::vpnCache().allServerDic(), kGoodDocument);
  // Reading consumes the file, so a second read finds nothing, even though the content was valid.
  EXPECT_FALSE(KPVPNCache::vpnCache().allServerDic().has_value());
}

TEST_F(ServerManager, TheProtocolFilterKeepsMatchingServersAndDropsEmptyAreas)
{
  // Protocol 2 is in force from the start, so the groups are already filtered when the reply is
  // modelled. Of the free servers, the US area has a match in type 3, while DE holds only type 4.
  KPVPNServerManager& m = manager(1, 2);
  m.updateServers(false, nullptr);
  requests[0].success(document({server("127.0.0.1", 3, 10, "US"), server("127.0.0.4", 1, 10, "US"),
                                server("127.0.0.2", 4, 20, "DE")},
                               {server("127.0.0.5", 6, 5, "JP"), server("127.0.0.6", 8, 5, "JP")}));
  settle();
  // After probing, servers nobody answered are type 3 again (the probe found no transport).
  ASSERT_TRUE(m.freeGroup());
  EXPECT_EQ(areaAliases(m.freeGroup()), QStringList{"US"}); // the IKEv2-only area is gone
  // The filter leaves the size of the fastest-servers area unchanged; it thins out only the
  // country areas.
  EXPECT_EQ(m.freeGroup()->fastestServers->allServers.size(), m.allFreeGroup()->fastestServers->allServers.size());
  QStringList all = areaAliases(m.allFreeGroup());
  all.sort();
  EXPECT_EQ(all, (QStringList{"DE", "US"})); // the source is untouched

  protocolType = 6;
  // Changing the protocol does not refresh the filtered groups by itself; they are rebuilt from
  // the unfiltered ones by this call.
  m.updateServerListByProtocol();
  EXPECT_EQ(areaAliases(m.vipGroup()), QStringList{"JP"});
  EXPECT_EQ(m.vipGroup()->countries[0]->allServers.size(), 2); // 6 and 8 are the same protocol
  EXPECT_TRUE(m.freeGroup()->countries.isEmpty());
  EXPECT_FALSE(m.extendGroups().has_value());

  protocolType = 0;
  m.updateServerListByProtocol();
  // Protocol 0 means no filter, and the manager then hands out the source group itself, not a
  // filtered copy.
  EXPECT_EQ(m.freeGroup(), m.allFreeGroup());
}

TEST_F(ServerManager, OpenVPNProbeResultsSetTransportPortsAndType)
{
  const struct {
    const char* name;
    bool udpAnswers;
    int type;
  } cases[] = {{"answers on both", true, 3}, {"answers only on TCP", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This local hides the server() fixture function brought in above, which is why the document
    // below is built with the qualified name.
    OpenVPNResponder server;
    OpenVPNResponder deaf;
    // The port stays open but nothing comes back, so the UDP probe ends by running out of time
    // rather than by a refusal.
    deaf.silent = true;
    const int udpPort = c.udpAnswers ? server.udpPort : deaf.udpPort;
    QJsonObject doc = document({fixtures::server("127.0.0.1", 3, 10, "US")});
    QJsonObject entry = doc["DEFAULT"].toObject();
    entry["config"] = fixtures::config({udpPort}, {server.tcpPort});
    QJsonObject cfg = entry["config"].toObject();
    QJsonObject ov = cfg["openvpn"].toObject();
    QJsonObject ports = ov["prior_ports"].toObject();
    ports["obscure-key"] = "";
    // Each level was taken out as a copy, so the changes are put back from the innermost object
    // outwards: ports, openvpn, config, entry, document. Skipping one step would silently lose the
    // edit.
    ov["prior_ports"] = ports;
    cfg["openvpn"] = ov;
    entry["config"] = cfg;
    doc["DEFAULT"] = entry;

    KPVPNServerManager::resetShared();
    KPVPNServerManager& m = manager();
    m.updateServers(false, nullptr);
    requests.back().success(doc);
    // Waits in real time until the responder has seen its probes: UDP and TCP in the first case,
    // only TCP in the second, because there the UDP probe goes to the silent one.
    test::waitUntil([&] { return server.probesSeen >= (c.udpAnswers ? 2 : 1); });
    settle();
    const KPVPNServerPtr s = m.freeGroup()->countries[0]->allServers[0];
    EXPECT_EQ(s->protocolType, c.type);
    EXPECT_EQ(s->tcpPort, server.tcpPort);
    // A transport that did not answer has its port set to 0, and the type says what is left: 3 for
    // both, 2 for TCP only.
    EXPECT_EQ(s->udpPort, c.udpAnswers ? server.udpPort : 0);
  }
}

TEST_F(ServerManager, WhileConnectedAStartUpReloadAnnouncesWithoutProbingAndARefreshDiscardsResults)
{
  {
    KPVPNServerManager& m = manager();
    m.updateServers(false, nullptr);
    requests[0].success(kGoodDocument);
    settle();
  }
  // The same instance as before, now reporting status 3, connected; the catalogue loaded above is
  // still in it.
  KPVPNServerManager& m = manager(3);
  events.clear();
  notes.clear();
  m.reloadServer(true);
  // Read without settle(): the start-up reload announces before it returns.
  EXPECT_EQ(notes, QStringList{"update"});
  EXPECT_FALSE(eventNames().contains("vpn_3_ping_server_list_start"));

  notes.clear();
  // Unlike the start-up reload, this one does start the probers, and their results are dropped
  // when they report because the VPN is connected.
  m.reloadServer(false);
  settle();
  EXPECT_EQ(notes, QStringList{"update"}); // once, though both probers reported
  EXPECT_EQ(eventProps("vpn_3_ping_server_list_cancel").value("reason"), "connected");
  EXPECT_FALSE(eventNames().contains("vpn_3_ping_server_details"));
}

TEST_F(ServerManager, TheLastConnectedAreaIsRestoredByIdentityFromTheVipListOnly)
{
  KPVPNServerManager& m = manager();
  m.updateServers(false, nullptr);
  requests[0].success(kGoodDocument);
  settle();
  EXPECT_EQ(m.lastConnectArea(), m.vipGroup()->fastestServers); // nothing remembered yet

  m.setLastConnectArea(m.vipGroup()->countries[0]);
  // The identity is written to the defaults at once, so it outlives the instance without any
  // explicit save.
  EXPECT_EQ(UserDefaults::standard().string(kDefaultsLastConnectArea), "1:0:JP::");
  KPVPNServerManager::resetShared();
  KPVPNServerManager& restored = manager();
  ASSERT_TRUE(restored.lastConnectArea());
  EXPECT_EQ(restored.lastConnectArea()->identify(), "1:0:JP::");
  // The restored area is the very object in the VIP group, not a copy built from the saved text.
  EXPECT_EQ(restored.lastConnectArea(), restored.vipGroup()->countries[0]);

  restored.setLastConnectArea(restored.freeGroup()->countries[0]); // a free-list area
  KPVPNServerManager::resetShared();
  KPVPNServerManager& again = manager();
  // The free area cannot be found in the VIP list, so the choice falls back to the fastest VIP
  // servers, as it does when nothing is remembered.
  EXPECT_EQ(again.lastConnectArea(), again.vipGroup()->fastestServers);
}
