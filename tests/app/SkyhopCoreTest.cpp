// The app's start-up as one composition root: every link between subsystems is installed, and what
// flows through those links reaches the service and the events (the server-list request body, the
// common attributes of connection events, the reachability check after Connected, the report).
#include "SkyhopCore/SkyhopCore.h"

#include "KPCommonModule/NetworkStatistic.h"
#include "KPNetworkModule/APINodeService.h"
#include "KPUserModule/KPUserManager.h"
#include "KPVPNModule/KPNetworkInfo.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNServersCountryGroup.h"
#include "platform/BuildSettings.h"
#include "platform/ManualScheduler.h"
#include "platform/UserDefaults.h"
#include "FakeVPNService.h"

#include "../KPNetworkModule/TestHttpsServer.h"
#include "EventRecorder.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

// The same value goes into the settings file as app_signature, seals the fake service's answers
// and opens the captured request bodies, so changing it in one place only makes both sides
// unreadable to each other.
const QString kSignature = "0123456789abcdef";
constexpr std::uint64_t kMiB = 1048576;

// Holds a whole app run against a local HTTPS server, a fake VPN service and a manual clock.
// GoogleTest builds the members before SetUp, which is why the server's host and certificate path
// can go into the settings there, and calls TearDown while they still exist.
class SkyhopCoreTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults& d = UserDefaults::standard();
    d.removePersistentDomain();
    d.setObject(true, "authorization_key");
    // What the IP-information service said about this network last time.
    d.setJson(QJsonObject{{"query", "198.51.100.7"}, {"city", "Lyon"}, {"org", "Example ISP"}, {"country", "France"}},
              "kUserNetinfoDicKey");
    d.setJson(QJsonArray{QJsonObject{{"host", server.host()}, {"ping", 0.01}}}, "kAPINodes");
    const QString file = test::testHome() + "/core.ini";
    // Everything the start-up reads is in place before the reload. The file has to be closed
    // first, because QFile buffers its writes and a reader could otherwise find it incomplete.
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The host fills %2 twice, as the API node and in the probe URL, so the service requests and
    // the reachability probe both end at the local server.
    f.write(QStringLiteral("pinned_certificate=%1\napi_nodes=%2\napp_signature=%3\nreachability_probe_url=https://%2/probe\n")
                .arg(server.certificatePath(), server.host(), kSignature)
                .toUtf8());
    f.close();
    qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
    BuildSettings::reload();
    // These objects and providers belong to the process and outlive a test. Dropping them makes
    // the next use read the settings written above, and keeps an earlier test's account from
    // answering.
    APINodeService::resetDefaultService();
    KPNetworkInfo::resetShared();
    KPVPNConfig::forgetLoadedSecrets();
    KPVPNConfig::setAccountProvider({});
    KPVPNProtocol::setAccountProvider({});
    SkyhopCore::shutdown();
    server.handler = [this](const TestHttpsServer::Request& r) { return answer(r); };
    fake.autoConnect = true;
  }
  void TearDown() override
  {
    // The core stops first, while the fake service, the server and the clock it has been working
    // with are still alive.
    SkyhopCore::shutdown();
    KPVPNConfig::setAccountProvider({});
    KPVPNProtocol::setAccountProvider({});
    // One test points the traffic counters at a directory of its own; the real path returns here
    // for the tests that follow.
    NetworkStatistic::setSysfsRoot("/sys/class/net");
    KPNetworkInfo::resetShared();
    APINodeService::resetDefaultService();
    // The variable goes before the reload, or the settings would be read from this fixture's file
    // again.
    qunsetenv("SKYHOP_SETTINGS");
    BuildSettings::reload();
  }

  // Plays the whole service, picking an answer by a substring of the request's target; the first
  // match wins. A target that matches none, such as the connection report, gets a plain signed ok.
  TestHttpsServer::Response answer(const TestHttpsServer::Request& r)
  {
    if (r.target.contains("activate"))
      return serviceAnswer(QJsonObject{{"user_name", "vpn-user"}, {"user_passwd", "vpn-pass"}, {"token", "tok"}, {"user_id", 77}, {"activated_hours", 1}}, kSignature);
    if (r.target.contains("servers_list")) {
      // A single free server, in Germany, whose type 4 is also the only entry in connect_priority,
      // so the connection test has exactly one candidate.
      const QJsonObject s{{"host_ip", "127.0.0.1"}, {"server_load", 10}, {"country", "DE"}, {"city", "Berlin"},
                          {"service_type", 4},      {"plugins", QJsonArray{}}};
      const QJsonObject list{{"config", QJsonObject{{"connect_priority", QJsonArray{4}}}},
                             {"servers", QJsonArray{s}},
                             {"vip_servers", QJsonArray{}}};
      return serviceAnswer(QJsonObject{{"DEFAULT", list}}, kSignature);
    }
    // The probe's answer is bare text, not wrapped by serviceAnswer as the API's answers are.
    if (r.target.contains("probe")) {
      TestHttpsServer::Response ok;
      ok.body = "ok";
      return ok;
    }
    return serviceAnswer(QJsonObject{{"ok", true}}, kSignature);
  }
  // Moves the clock once, then alternates between the main queue and the due timers, since work in
  // one can add work to the other. Five rounds cover short chains; longer ones continue at the
  // next call. With 0 seconds it runs only what is already due.
  void pump(double seconds = 0)
  {
    clock.advance(Seconds(seconds));
    for (int i = 0; i < 5; ++i) {
      test::drainMainQueue();
      clock.runDue();
    }
  }
  // Waits for `done` while the manual clock moves on (probes and timers run on it).
  bool waitPumping(const std::function<bool()>& done)
  {
    // At most 100 rounds of 0.5 s, so up to 50 s of manual time but only about 5 s of real
    // waiting. The short real wait lets network replies arrive, which the manual clock can't
    // hurry. The condition is evaluated many times and must not have side effects.
    for (int i = 0; i < 100 && !done(); ++i) {
      pump(0.5);
      test::waitUntil(done, std::chrono::milliseconds(50));
    }
    return done();
  }
  // Runs the start-up and waits until it is ready and the device is activated.
  void startAndActivate()
  {
    bool ready = false;
    // The start-up's own list update is off, so a test that calls updateServers can expect exactly
    // one servers_list request.
    SkyhopCore::start({.updateServers = false}, [&] { ready = true; });
    ASSERT_TRUE(test::waitUntil([&] { return ready; }));
    pump(1.0); // the first activation attempt
    ASSERT_TRUE(test::waitUntil([] { return KPUserManager::sharedManager().userInfo().accessible(); }));
  }

  // Declared first and therefore destroyed last, so the clock outlives the fake service and the
  // server.
  ScopedManualScheduler clock;
  vpn::FakeVPNService fake;
  TestHttpsServer server{"core"};
};

TEST_F(SkyhopCoreTest, StartUpInstallsEveryLink)
{
  EXPECT_FALSE(SkyhopCore::missingHooks().isEmpty()) << "nothing is wired before the start-up";
  startAndActivate();
  // Comparing with an empty list, instead of calling isEmpty, makes a failure print the names of
  // the links still missing.
  EXPECT_EQ(SkyhopCore::missingHooks(), QStringList());
  // The drivers present the device's account.
  EXPECT_EQ(KPVPNProtocol::account().username, "vpn-user");
  EXPECT_EQ(KPVPNProtocol::account().password, "vpn-pass");
}

TEST_F(SkyhopCoreTest, ServerListRequestCarriesThisMonthsTrafficAndTheNetworkInformation)
{
  // 3 MiB in and 1 MiB out through one earlier tunnel this month (counted on the physical link).
  const QString root = test::testHome() + "/sysfs-core";
  QDir(root).removeRecursively();
  QDir().mkpath(root + "/eth0/statistics");
  // In sysfs a network interface backed by hardware has a device entry; this directory makes eth0
  // look like one.
  QDir().mkpath(root + "/eth0/device");
  const auto setCounters = [&](std::uint64_t rx, std::uint64_t tx) {
    for (auto [name, v] : {std::pair{"rx_bytes", rx}, std::pair{"tx_bytes", tx}}) {
      QFile f(root + "/eth0/statistics/" + name);
      // Truncating keeps digits of a longer old number from surviving, and the file is flushed and
      // closed when f leaves scope at the end of each round.
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.write(QByteArray::number(static_cast<qulonglong>(v)));
    }
  };
  // The order matters: the zero counters are the baseline taken at the start, and the second
  // values are read at the stop. The differences, 3145733 and 1048581 bytes, are reported as 3 and
  // 1 whole MiB; the 5 spare bytes are dropped.
  setCounters(0, 0);
  NetworkStatistic::setSysfsRoot(root);
  NetworkStatistic::startNetworkStatisticDataByKey("kConnectedNetworkStatisticDataKey");
  setCounters(3 * kMiB + 5, kMiB + 5);
  NetworkStatistic::stopNetworkStatisticDataByKey("kConnectedNetworkStatisticDataKey");

  startAndActivate();
  bool updated = false;
  KPVPNManager::manager().updateServers(false, [&] { updated = true; });
  ASSERT_TRUE(waitPumping([&] { return updated; }));
  const auto lists = server.requestsTo("servers_list");
  ASSERT_EQ(lists.size(), 1);
  const QJsonObject body = decryptedBody(lists[0], kSignature);
  EXPECT_EQ(body.value("recive_mbytes").toInteger(), 3);
  EXPECT_EQ(body.value("send_mbytes").toInteger(), 1);
  // These four values come from the network information stored in SetUp, where they are named
  // query, city, org and country.
  EXPECT_EQ(body.value("user_ip").toString(), "198.51.100.7");
  EXPECT_EQ(body.value("user_city").toString(), "Lyon");
  EXPECT_EQ(body.value("isp_org").toString(), "Example ISP");
  EXPECT_EQ(body.value("isp_country").toString(), "France");
  EXPECT_EQ(body.value("user_passwd").toString(), "vpn-pass") << "through the account's wrapper";
}

TEST_F(SkyhopCoreTest, ConnectionEventsCarryTheControllersAttributesAndConnectedChecksReachability)
{
  startAndActivate();
  bool updated = false;
  KPVPNManager::manager().updateServers(false, [&] { updated = true; });
  ASSERT_TRUE(waitPumping([&] { return updated; }));
  const auto group = KPVPNManager::manager().getFreeServerGroup();
  ASSERT_TRUE(group);
  KPVPNServerAreaPtr area;
  for (const auto& a : group->countries)
    if (a->alias == "DE")
      area = a;
  ASSERT_TRUE(area);

  test::EventRecorder events;
  // Read before connecting, because the attempt itself raises the count that the start event is
  // expected to carry.
  const qint64 countBefore = KPVPNCore::connectCount();
  KPVPNManager::manager().connectWithServerArea(area);
  ASSERT_TRUE(waitPumping([] { return KPVPNManager::manager().detectVPNStatus() == KPVPNStatusConnected; }));
  ASSERT_TRUE(test::waitUntil([&] { return events.names().contains("vpn_4_check_network_reachable"); }));

  // Returns the attributes of the first event with that name, or an empty map, so a missing event
  // shows up as a failed comparison.
  const auto event = [&](const QString& name) {
    for (const auto& e : events.events)
      if (e.first == name)
        return e.second;
    return QVariantMap();
  };
  const QVariantMap start = event("vpn_4_connect_start");
  EXPECT_EQ(start.value("vpn_count").toString(), QString::number(countBefore + 1));
  EXPECT_EQ(start.value("isp_org").toString(), "Example ISP");
  const QVariantMap reachable = event("vpn_4_check_network_reachable");
  EXPECT_EQ(reachable.value("reachable").toString(), "YES");
  EXPECT_EQ(reachable.value("vpn_status").toString(), "3");
  EXPECT_EQ(reachable.value("vpn_country").toString(), "DE");
  // The local server really received a probe, so the YES above rests on a request and not on a
  // default.
  EXPECT_FALSE(server.requestsTo("probe").isEmpty());
  // The connection report went through the account's wrapper.
  ASSERT_TRUE(test::waitUntil([&] { return !server.requestsTo("report").isEmpty(); }));
  EXPECT_EQ(decryptedBody(server.requestsTo("report")[0], kSignature).value("user_id").toInteger(), 77);
}

} // namespace
