// The connection controller and its drivers against the fake VPN service and the manual scheduler:
// the server queue, attempts and retries with their status sequences, the OpenVPN driver's 6-second
// and 12-second rules, session-invalid errors, reports and the facade's server change.
#include "KPConfigModule/KPConfig.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "EventRecorder.h"
#include "TestSupport.h"
#include "platform/ManualScheduler.h"
#include "platform/UserDefaults.h"
#include "FakeVPNService.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

// Servers differ by address, type and ports only, so the tests tell them apart by address. Passing
// 0 for a port gives a server that names none of its own.
KPVPNServerPtr makeServer(const QString& address, int type, int udp = 1194, int tcp = 443)
{
  auto s = std::make_shared<KPVPNServer>();
  s->address = address;
  s->protocolType = type;
  s->udpPort = udp;
  s->tcpPort = tcp;
  s->countryAlias = QStringLiteral("DE");
  s->city = QStringLiteral("Berlin");
  return s;
}

// The list order is kept, and it matters: it is the order in which servers of equal standing are
// tried.
KPVPNServerAreaPtr makeArea(QList<KPVPNServerPtr> servers)
{
  auto a = std::make_shared<KPVPNServerArea>();
  a->alias = QStringLiteral("DE");
  a->area = QStringLiteral("Germany");
  a->allServers = std::move(servers);
  return a;
}

// One posted status with its retry number. In the sequences below 1 is disconnected, 2 connecting,
// 3 connected, 4 reasserting, and 6 stands where a failed attempt is followed by another server. A
// notification without a retry value reads as 0.
struct Posted {
  int status;
  int retry;
};

// Each test plays the system's part by hand: it sets a status on the fake service, moves the
// manual clock, pumps, and then compares what the core posted, tracked and reported.
class ConnectionControl : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    // Stored after the defaults are cleared and before the core is built, so that the tests start
    // authorised and go straight to connecting.
    UserDefaults::standard().setObject(true, "authorization_key");
    KPVPNConfig::forgetLoadedSecrets();
    KPVPNConfig::cofigWithVPNName("Skyhop", "startsecret", "eap-user", "eap-pass");
    KPVPNConfig::reloadFromLocal();
    // The provider is static and would outlive the fixture, so TearDown clears it. Its user name
    // is the one expected in the OpenVPN start options.
    KPVPNProtocol::setAccountProvider([] { return VPNAccount{"account", "account-pass", false}; });
    // Both observers are in place before the core exists, so nothing it posts while starting is
    // missed. They share this as their key, which lets TearDown remove them with one call.
    NotificationCenter::defaultCenter().addObserver(kVPNStatusNotification, this, [this](const Notification& n) {
      posted.push_back({n.object.toInt(), n.userInfo.value("retry").toInt()});
    });
    NotificationCenter::defaultCenter().addObserver(kVPNConnectFailNotification, this, [this](const Notification& n) {
      failures.push_back(n.object.value<KPError>());
    });
    core = std::make_unique<KPVPNCore>("Skyhop");
    // Records the report and answers success at once, so reporting never leaves a request pending.
    core->setReportRequest([this](const QString& path, const QJsonObject& body, auto ok, auto) {
      reports.push_back({path, body});
      ok();
    });
    pump();
  }
  // The core goes first, while its observers and account provider still exist. The last pump runs
  // out whatever it left queued, so that no work reaches the next test.
  void TearDown() override
  {
    core.reset();
    NotificationCenter::defaultCenter().removeObserver(this);
    KPVPNProtocol::setAccountProvider({});
    pump();
  }
  // Queued work may set timers that are due now, and these may queue more work, hence the
  // alternating rounds. Five rounds bound the loop; a longer chain needs another pump. Later
  // timers wait for clock.advance.
  void pump()
  {
    for (int i = 0; i < 5; ++i) {
      test::drainMainQueue();
      clock.runDue();
    }
  }
  // The cast is unchecked and relies on driver 3 being the OpenVPN one. The result is empty until
  // that driver has a tunnel manager, so call this only after a connect and a pump.
  QString tunnelId() const
  {
    auto* ov = static_cast<KPVPNOpenVPN*>(core->driver(3));
    return ov->tunnelManager() ? ov->tunnelManager()->identifier : QString();
  }
  std::vector<int> statuses() const
  {
    std::vector<int> out;
    for (const Posted& p : posted)
      out.push_back(p.status);
    return out;
  }
  // Gives the retry number of each event with this name, in the order tracked. An event without
  // the property counts as 0, the same as a first attempt.
  QList<int> trackedRetries(const QString& event) const
  {
    QList<int> out;
    for (const auto& [name, props] : events.events)
      if (name == event)
        out << props.value("retry").toInt();
    return out;
  }

  // Members are destroyed in reverse order, so the clock and the fake service outlast the core
  // that uses them.
  ScopedManualScheduler clock;
  vpn::FakeVPNService fake;
  test::EventRecorder events;
  std::unique_ptr<KPVPNCore> core;
  std::vector<Posted> posted;
  std::vector<KPError> failures;
  std::vector<std::pair<QString, QJsonObject>> reports;
};

TEST_F(ConnectionControl, QueueInterleavesProtocolsByPriority)
{
  // The queue walks the priorities in a circle, and each takes the first unused server that suits
  // it. With 4, 1, 2 and types 3, 3, 4, priority 4 takes server 2, priority 1 takes server 0 and
  // priority 2 takes server 1. In the last row priority 8 takes server 0 of type 6 as well as
  // server 2 of type 8.
  struct Case {
    int userChoice;
    std::optional<QList<int>> priorities; // the configuration's; none: absent
    QList<int> types;
    QStringList expected; // "server index/protocol tried"
  } cases[] = {
      // Absent priorities mean [4, 4, 1, 2]: two IKEv2, OpenVPN over UDP, OpenVPN over TCP, again.
      {0, QList<int>{}, {4, 3, 4, 3, 4}, {"0/4", "2/4", "1/1", "3/2", "4/4"}},
      {0, QList<int>{4, 1, 2}, {3, 3, 4}, {"2/4", "0/1", "1/2"}},
      // Nothing matches the user's UDP choice: area order, each with its own type.
      {1, std::nullopt, {4, 4}, {"0/4", "1/4"}},
      {0, QList<int>{8, 3}, {6, 3, 8}, {"0/8", "1/3", "2/8"}},
  };
  for (const Case& c : cases) {
    QJsonObject snapshot;
    // No value leaves the key out of the snapshot, while an empty list is still written, as an
    // empty array.
    if (c.priorities) {
      QJsonArray list;
      for (int p : *c.priorities)
        list.append(p);
      snapshot.insert("connect_priority", list);
    }
    KPVPNConfig::saveConfig(snapshot, QString());
    // The saved snapshot has to be loaded before the queue is made, or the case would run with the
    // priorities of the previous one.
    KPVPNConfig::reloadFromLocal();
    KPVPNConfig::config().setUserSetProtocolType(c.userChoice);
    QList<KPVPNServerPtr> servers;
    for (int i = 0; i < c.types.size(); ++i)
      servers << makeServer(QString::number(i), c.types[i]);
    core->makeServerQueue(makeArea(servers));
    QStringList order;
    // The address is the server's index in the area, so each entry shows both which server was
    // picked and the protocol it will be tried with.
    for (const auto& s : core->serverQueue())
      order << QStringLiteral("%1/%2").arg(s->address).arg(s->currentProtocolType);
    EXPECT_EQ(order, c.expected);
  }
}

TEST_F(ConnectionControl, ThreeFailingServersRetryAndGiveUp)
{
  const auto area = makeArea({makeServer("10.0.0.1", 4), makeServer("10.0.0.2", 4), makeServer("10.0.0.3", 4)});
  KPVPNConfig::config().setUserSetProtocolType(4);
  core->connectWithserverArea(area);
  pump();
  // Each round fails one server two seconds after Connecting. The first two end in 6 followed by a
  // new 2; the third has no server left to try and ends in 1.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fake.setIPSecStatus(vpn::Status::Connecting);
    clock.advance(Seconds(2));
    fake.setIPSecStatus(vpn::Status::Disconnected);
    pump();
  }
  EXPECT_EQ(statuses(), (std::vector<int>{2, 6, 2, 6, 2, 1}));
  EXPECT_EQ(trackedRetries("vpn_4_connect_start_real"), (QList<int>{0, 1, 2}));
  EXPECT_EQ(core->detectVPNStatus(), KPVPNStatusDisconnected);
  EXPECT_TRUE(core->isStoping());
  // Each retried server went to the end of its area (the last one ended the attempt in place).
  QStringList order;
  // From 1, 2, 3 the first failure gives 2, 3, 1 and the second 3, 1, 2. The third changes
  // nothing.
  for (const auto& s : area->allServers)
    order << s->address;
  EXPECT_EQ(order, (QStringList{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  // Three failed attempts were reported with negative times.
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& [path, body] : reports) {
    // Two seconds in milliseconds, negative because the attempt failed.
    EXPECT_EQ(body.value("conn_time").toInteger(), -2000);
    EXPECT_EQ(body.value("protocol").toString(), "IKEv2");
  }
  EXPECT_EQ(events.names().count("vpn_5_active_disconnect"), 1) << "retry_finish";
  // The app learns why: every server failed (said once, for the whole attempt).
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.front().code, KPVPNCoreErrorAllServersFailed);
}

TEST_F(ConnectionControl, OpenVPNRetryStartsTheNextServerAtOnce)
{
  const auto area = makeArea({makeServer("10.0.0.1", 3), makeServer("10.0.0.2", 3)});
  KPVPNConfig::config().setUserSetProtocolType(1);
  core->connectWithserverArea(area);
  pump();
  ASSERT_EQ(fake.startOptions.size(), 1);
  const QJsonObject o = fake.startOptions[0];
  EXPECT_EQ(o.value("host").toString(), "10.0.0.1");
  EXPECT_EQ(o.value("udpPorts").toArray(), QJsonArray{1194});
  EXPECT_EQ(o.value("tcpPorts").toArray(), QJsonArray{});
  EXPECT_EQ(o.value("username").toString(), "account");
  EXPECT_TRUE(o.value("isNewServer").toBool());
  const QString id = tunnelId();
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  clock.advance(Seconds(1));
  fake.setTunnelStatus(id, vpn::Status::Disconnected);
  pump();
  // The retry comes right after the drop (skyhopd holds the start until the last run has ended).
  EXPECT_EQ(statuses(), (std::vector<int>{2, 6}));
  ASSERT_EQ(fake.startOptions.size(), 2);
  EXPECT_EQ(fake.startOptions[1].value("host").toString(), "10.0.0.2");
}

TEST_F(ConnectionControl, ServersKnownNotToAnswerAreTriedLast)
{
  const double t = scheduler().nowSeconds();
  const struct Case {
    const char* what;
    bool probeSilent;
    double failedAgo; // < 0: never failed
    bool last;
  } cases[] = {
      {"answered its probe", false, -1, false},
      {"silent to its probe", true, -1, true},
      {"failed a minute ago", false, 60, true},
      {"failed long ago", false, KPVPNServer::kFailureMemorySeconds + 1, false},
  };
  KPVPNConfig::config().setUserSetProtocolType(1);
  for (const Case& c : cases) {
    const auto first = makeServer("10.0.0.1", 3);
    first->probeSilent = c.probeSilent;
    first->failedAt = c.failedAgo < 0 ? -1 : t - c.failedAgo;
    core->connectWithserverArea(makeArea({first, makeServer("10.0.0.2", 3), makeServer("10.0.0.3", 3)}));
    pump();
    ASSERT_FALSE(fake.startOptions.isEmpty()) << c.what;
    EXPECT_EQ(fake.startOptions.last().value("host").toString(), c.last ? "10.0.0.2" : "10.0.0.1") << c.what;
    core->disconnect("connectBtnClicked");
    pump();
  }
}

TEST_F(ConnectionControl, AFailedServerIsTriedLastNextTime)
{
  const auto dead = makeServer("10.0.0.1", 3);
  const auto area = makeArea({dead, makeServer("10.0.0.2", 3)});
  KPVPNConfig::config().setUserSetProtocolType(1);
  core->connectWithserverArea(area);
  pump();
  const QString id = tunnelId();
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  fake.setTunnelStatus(id, vpn::Status::Disconnected);
  pump();
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  fake.setTunnelStatus(id, vpn::Status::Connected);
  pump();
  ASSERT_EQ(fake.startOptions.size(), 2);
  core->disconnect("connectBtnClicked");
  pump();
  core->connectWithserverArea(makeArea({dead, makeServer("10.0.0.2", 3)}));
  pump();
  ASSERT_EQ(fake.startOptions.size(), 3);
  EXPECT_EQ(fake.startOptions[2].value("host").toString(), "10.0.0.2") << "the dead one is not tried first again";
}

TEST_F(ConnectionControl, ALostTunnelWhoseReconnectFailedGoesOnToTheNextServerReasserting)
{
  const auto area = makeArea({makeServer("10.0.0.1", 3), makeServer("10.0.0.2", 3)});
  KPVPNConfig::config().setUserSetProtocolType(1);
  core->connectWithserverArea(area);
  pump();
  const QString id = tunnelId();
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  fake.setTunnelStatus(id, vpn::Status::Connected);
  pump();
  // openvpn noticed the silence and tried its server again, in vain.
  fake.setTunnelStatus(id, vpn::Status::Reasserting);
  fake.setTunnelStatus(id, vpn::Status::Disconnected);
  pump();
  ASSERT_EQ(fake.startOptions.size(), 2);
  EXPECT_EQ(fake.startOptions[1].value("host").toString(), "10.0.0.2");
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  pump();
  EXPECT_EQ(core->detectVPNStatus(), KPVPNStatusReasserting) << "not Connecting: the user's tunnel is being made again";
  fake.setTunnelStatus(id, vpn::Status::Connected);
  pump();
  EXPECT_EQ(statuses(), (std::vector<int>{2, 3, 4, 4, 4, 3}));
  EXPECT_EQ(core->detectVPNStatus(), KPVPNStatusConnected);
}

TEST_F(ConnectionControl, TwelveSecondsWithoutConnectedGiveUpAndTryTheNextServer)
{
  const auto area = makeArea({makeServer("10.0.0.1", 3), makeServer("10.0.0.2", 3)});
  KPVPNConfig::config().setUserSetProtocolType(1);
  core->connectWithserverArea(area);
  pump();
  const QString id = tunnelId();
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  clock.advance(Seconds(11.9));
  pump();
  EXPECT_FALSE(fake.calls.contains("tunnel.stop"));
  clock.advance(Seconds(0.2));
  pump();
  EXPECT_TRUE(fake.calls.contains("tunnel.stop")) << "given up after 12 s";
  EXPECT_TRUE(events.names().contains("vpn_4_connect_fail_openvpn"));
  pump();
  EXPECT_EQ(statuses(), (std::vector<int>{2, 6})) << "the next server, at once";
  ASSERT_EQ(fake.startOptions.size(), 2);
  EXPECT_EQ(fake.startOptions[1].value("host").toString(), "10.0.0.2");
}

TEST_F(ConnectionControl, SessionInvalidStopsInsteadOfRetrying)
{
  // Answers only the question for the last error and leaves other messages unanswered. It must be
  // set before the tunnel is Connecting, because the refusal is noticed in that state, before any
  // drop.
  fake.providerReply = [](const QByteArray& m) -> std::optional<QByteArray> {
    if (m == "serverError")
      return QByteArray("{\n  \"EngineErrorMessageKey\": 2003\n}");
    return std::nullopt;
  };
  const auto area = makeArea({makeServer("10.0.0.1", 3), makeServer("10.0.0.2", 3)});
  KPVPNConfig::config().setUserSetProtocolType(1);
  core->connectWithserverArea(area);
  pump();
  const QString id = tunnelId();
  fake.setTunnelStatus(id, vpn::Status::Connecting);
  pump();
  EXPECT_TRUE(core->isStoping()) << "disconnect(\"ov_session_invalid\")";
  fake.setTunnelStatus(id, vpn::Status::Disconnected);
  pump();
  // Long enough for a retry held back by the six-second pause to have started, had there been one.
  clock.advance(Seconds(10));
  pump();
  EXPECT_EQ(fake.startOptions.size(), 1) << "no retry";
  EXPECT_EQ(core->detectVPNStatus(), KPVPNStatusDisconnected);
  bool tracked = false;
  // The source has to match as well, since other disconnects are tracked under the same event
  // name.
  for (const auto& [name, props] : events.events)
    tracked = tracked || (name == "vpn_5_active_disconnect" && props.value("source") == "ov_session_invalid");
  EXPECT_TRUE(tracked);
  ASSERT_EQ(failures.size(), 1u) << "the refusal, not also \"every server failed\"";
  EXPECT_EQ(failures.front().code, KPVPNCoreErrorAccountRefused);
}

TEST_F(ConnectionControl, AReconnectingTunnelIsPostedAndComesBackConnected)
{
  const auto area = makeArea({makeServer("10.0.0.1", 4)});
  KPVPNConfig::config().setUserSetProtocolType(4);
  core->connectWithserverArea(area);
  pump();
  // Pumping after each status delivers them one at a time. Reasserting belongs to the running
  // connection, so the return to Connected is neither a new attempt nor a failure.
  for (vpn::Status s : {vpn::Status::Connecting, vpn::Status::Connected, vpn::Status::Reasserting, vpn::Status::Connected}) {
    fake.setIPSecStatus(s);
    pump();
  }
  EXPECT_EQ(statuses(), (std::vector<int>{2, 3, 4, 3}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(ConnectionControl, ConnectedPersistsAndReportsTheAttempt)
{
  const auto area = makeArea({makeServer("10.0.0.1", 4)});
  core->connectWithserverArea(area);
  pump();
  fake.setIPSecStatus(vpn::Status::Connecting);
  // A successful attempt is reported with a positive time: 2.4 seconds become 2400. Its port is 0,
  // although the server object has both OpenVPN ports.
  clock.advance(Seconds(2.4));
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  EXPECT_EQ(statuses(), (std::vector<int>{2, 3}));
  ASSERT_EQ(reports.size(), 1u);
  // The path depends on the service mode and reaches the callback with its version placeholder
  // still in it.
  EXPECT_EQ(reports[0].first, KPConfigPublic::isMicroService() ? "mms/report/v%@/connection" : "mms/compatible/report/v%@/reports/conn/");
  EXPECT_EQ(reports[0].second.value("conn_time").toInteger(), 2400);
  EXPECT_EQ(reports[0].second.value("port").toInt(), 0);
  EXPECT_EQ(core->currentServer()->address, "10.0.0.1");
  clock.advance(Seconds(30));
  EXPECT_DOUBLE_EQ(core->connectedTime(), 30.0);

  // A restart while connected shows the same server and duration.
  core.reset();
  // The new core has only the stored state and the still connected tunnel to go by. The clock has
  // not moved since, so the duration must be exactly the same.
  core = std::make_unique<KPVPNCore>("Skyhop");
  EXPECT_EQ(core->server()->address, "10.0.0.1");
  EXPECT_DOUBLE_EQ(core->connectedTime(), 30.0);

  // A tunnel that drops by itself after 2 minutes: one traffic report (at 60 s), unactive disconnect.
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  // With the 30 seconds before the restart this makes two minutes. Nobody called disconnect, so
  // the end is tracked as unactive, and the connected time returns to 0.
  clock.advance(Seconds(90));
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_EQ(events.names().count("vpn_5_unactive_disconnect"), 1);
  EXPECT_EQ(core->connectedTime(), 0);
}

TEST_F(ConnectionControl, ReportTimesAreClampedAndRounded)
{
  const auto area = makeArea({makeServer("10.0.0.1", 4)});
  core->connectWithserverArea(area);
  pump();
  // 130000 ms is above the limit of 120000, and false marks a failed attempt, so the body carries
  // -120000.
  core->reportConnectInfoToServer(130000, false);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().second.value("conn_time").toInteger(), -120000);
  bool found = false;
  for (const auto& [name, props] : events.events)
    if (name == "vpn_5_connection_report_success" && props.value("conn_time") == "-119s")
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(ConnectionControl, AttemptsRefusedBeforeTheyStart)
{
  // A null area and one without servers are refused alike, each with its own failure notification.
  core->connectWithserverArea(nullptr);
  core->connectWithserverArea(makeArea({}));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].code, 101);
  EXPECT_EQ(failures[0].description, "params is invalid");

  // A second connect during an attempt fails with 102 and leaves the attempt alone.
  core->connectWithserverArea(makeArea({makeServer("10.0.0.1", 4)}));
  pump();
  fake.setIPSecStatus(vpn::Status::Connecting);
  core->connect();
  EXPECT_EQ(failures.back().code, 102);
  EXPECT_EQ(failures.back().description, "VPN is connecting");
  EXPECT_TRUE(core->isConnecting());

  // An OpenVPN server without a UDP port when the configuration lists none: a clear failure.
  core->disconnect("test");
  // The first attempt has to end before the next connect, which would otherwise be refused with
  // 102 as well.
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  // Both sources of a port are emptied: the configuration's UDP list here and the server's own
  // ports, passed as 0 below.
  KPVPNConfig::saveConfig(QJsonObject{{"openvpn", QJsonObject{{"prior_ports", QJsonObject{{"udp", QJsonArray{}}}}}}}, QString());
  KPVPNConfig::reloadFromLocal();
  ASSERT_TRUE(KPVPNConfig::config().udpPorts().isEmpty());
  KPVPNConfig::config().setUserSetProtocolType(1);
  core->connectWithserverArea(makeArea({makeServer("10.0.0.9", 3, 0, 0)}));
  pump();
  EXPECT_TRUE(failures.back().description.contains("no UDP port")) << failures.back().description.toStdString();
}

TEST_F(ConnectionControl, BytesText)
{
  // A range includes its lower bound and excludes its upper one: 524287 is still below half a
  // megabyte, 524288 opens the next range and 1048576 the one after. Exactly 500 megabytes already
  // counts as more than 500.
  struct Case {
    quint64 bytes;
    const char* text;
  } cases[] = {{0, "小于0.5M"}, {524287, "小于0.5M"}, {524288, "0.5M - 1M"}, {600000, "0.5M - 1M"}, {1048576, "1M - 5M"},
               {100ull * 1048576, "100M - 200M"}, {500ull * 1048576, "大于500M"}};
  for (const Case& c : cases)
    EXPECT_EQ(KPVPNCore::bytesStringByBytes(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

TEST_F(ConnectionControl, ServerChangeWhileConnectedStartsTheNewTunnelOnceTheOldOneEnded)
{
  core.reset();
  KPVPNManager::resetShared();
  KPVPNManager& m = KPVPNManager::manager();
  m.configureWithVPNName("Skyhop", "startsecret", "eap-user", "eap-pass");
  m.kpVPNCore()->setReportRequest([](auto, auto, auto ok, auto) { ok(); });
  pump();
  m.connectWithServerArea(makeArea({makeServer("10.0.0.1", 4)}));
  pump();
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  ASSERT_EQ(m.detectVPNStatus(), KPVPNStatusConnected);
  const int startsBefore = static_cast<int>(fake.calls.count("ipsec.start"));
  // The old tunnel takes its time to end: nothing new starts meanwhile, and a second choice
  // replaces the first.
  fake.stopIPSecIgnored = true;
  m.connectWithServerArea(makeArea({makeServer("10.0.0.3", 4)}));
  pump();
  EXPECT_TRUE(fake.calls.contains("ipsec.stop"));
  EXPECT_TRUE(m.isChangingLocation());
  clock.advance(Seconds(KPVPNManager::kOldTunnelEndSeconds - 0.5));
  m.connectWithServerArea(makeArea({makeServer("10.0.0.2", 4)}));
  pump();
  EXPECT_EQ(fake.calls.count("ipsec.start"), startsBefore) << "not while the old tunnel is up";
  EXPECT_EQ(fake.calls.count("ipsec.stop"), 1) << "ended once";
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_EQ(fake.calls.count("ipsec.start"), startsBefore + 1) << "started as soon as the old one ended";
  EXPECT_EQ(fake.ipsec->protocol ? fake.ipsec->protocol->serverAddress : QString(), "10.0.0.2");
  EXPECT_TRUE(m.isChangingLocation()) << "until the new tunnel says it is being made";
  fake.setIPSecStatus(vpn::Status::Connecting);
  pump();
  EXPECT_FALSE(m.isChangingLocation());

  // An old tunnel that never says it ended holds the new one back for a bounded time only.
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  m.connectWithServerArea(makeArea({makeServer("10.0.0.4", 4)}));
  pump();
  clock.advance(Seconds(KPVPNManager::kOldTunnelEndSeconds + 0.1));
  pump();
  EXPECT_EQ(fake.calls.count("ipsec.start"), startsBefore + 2);
  EXPECT_EQ(fake.ipsec->protocol ? fake.ipsec->protocol->serverAddress : QString(), "10.0.0.4");
  KPVPNManager::resetShared();
}

} // namespace

namespace {

TEST_F(ConnectionControl, AuthorisationLeavesOnlyThePlaceholderAndThenConnects)
{
  UserDefaults::standard().setObject(false, "authorization_key");
  core = std::make_unique<KPVPNCore>("Skyhop");
  pump();
  // A leftover from an earlier installation, added so that its removal can be seen.
  fake.tunnels.append(vpn::TunnelProviderConfiguration{"old-1", "org.skyhop.Skyhop.tunnel", "Skyhop", {}, true, {}, false});
  core->connectWithserverArea(makeArea({makeServer("10.0.0.1", 4)}));
  pump();
  // The placeholder went in first (that save is the permission prompt), then the real configuration.
  ASSERT_TRUE(fake.ipsec && fake.ipsec->protocol);
  EXPECT_EQ(fake.ipsec->protocol->serverAddress, "10.0.0.1");
  EXPECT_TRUE(core->isAuthoriztion());
  EXPECT_TRUE(UserDefaults::standard().boolean("authorization_key"));
  EXPECT_FALSE(std::any_of(fake.tunnels.begin(), fake.tunnels.end(), [](const auto& t) { return t.identifier == "old-1"; }))
      << "earlier tunnel configurations are gone";
  EXPECT_TRUE(events.names().contains("vpn_4_vpn_auth_success"));

  // A declined prompt (code 5) is an authorisation cancel, posted as a connect failure.
  UserDefaults::standard().setObject(false, "authorization_key");
  // The successful first half left the flag true, so it was put back to false before this core is
  // made; the prompt then comes up again and is declined.
  core = std::make_unique<KPVPNCore>("Skyhop");
  fake.denyPermission = true;
  core->connectWithserverArea(makeArea({makeServer("10.0.0.1", 4)}));
  pump();
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back().code, 5);
  EXPECT_TRUE(events.names().contains("vpn_4_vpn_auth_cancel"));
}

TEST_F(ConnectionControl, OnlyTheUsersDisconnectOrQuitReleasesTheKillSwitch)
{
  core.reset();
  KPVPNManager::resetShared();
  // Switched on before the first connect, because the saved configuration carries the setting.
  KPVPNUtil::setVPNOnDemand(true);
  KPVPNManager& m = KPVPNManager::manager();
  m.configureWithVPNName("Skyhop", "startsecret", "eap-user", "eap-pass");
  m.kpVPNCore()->setReportRequest([](auto, auto, auto ok, auto) { ok(); });
  pump();
  KPVPNConfig::config().setUserSetProtocolType(4);
  // Brings the current attempt up. It is used only once a start has gone out, so the pumps and the
  // clock steps come before it.
  const auto connected = [&] {
    fake.setIPSecStatus(vpn::Status::Connecting);
    fake.setIPSecStatus(vpn::Status::Connected);
    pump();
  };
  m.connectWithServerArea(makeArea({makeServer("10.0.0.1", 4)}));
  pump();
  ASSERT_TRUE(fake.ipsec && fake.ipsec->killSwitch) << "the configuration carries the user's switch";
  connected();
  ASSERT_TRUE(fake.killSwitchHeld());

  // The app's own flows: a change of server, two failed servers retried, the last one given up.
  m.connectWithServerArea(makeArea({makeServer("10.0.0.2", 4), makeServer("10.0.0.3", 4)}));
  // Changing servers while connected waits half a second before the new connect; one second passes
  // that.
  clock.advance(Seconds(1));
  pump();
  // The first failure moves on to the second server and the second ends the attempt. Traffic must
  // stay blocked even then, because the user did not ask for a disconnect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    fake.setIPSecStatus(vpn::Status::Connecting);
    clock.advance(Seconds(2));
    fake.setIPSecStatus(vpn::Status::Disconnected);
    pump();
  }
  EXPECT_EQ(m.detectVPNStatus(), KPVPNStatusDisconnected);
  EXPECT_FALSE(fake.calls.contains("killswitch.release")) << fake.calls.join(", ").toStdString();
  EXPECT_TRUE(m.isBlockedByKillSwitch());

  // The user's disconnect releases it.
  m.disconnect("connectBtnClicked");
  // The VPN is already disconnected at this point, yet the user's disconnect must still lift the
  // block.
  pump();
  EXPECT_TRUE(fake.calls.contains("killswitch.release"));
  EXPECT_FALSE(m.isBlockedByKillSwitch());

  // Quit while connected: the stop goes out, and the quit waits for the tunnel's end.
  m.connectWithServerArea(makeArea({makeServer("10.0.0.1", 4)}));
  clock.advance(Seconds(1));
  pump();
  connected();
  bool quit = false;
  // Cleared so that the release and the stop found below belong to the quit, not to the disconnect
  // before it.
  fake.calls.clear();
  m.disconnectForQuit([&] { quit = true; });
  pump();
  EXPECT_TRUE(fake.calls.contains("killswitch.release"));
  EXPECT_TRUE(fake.calls.contains("ipsec.stop"));
  EXPECT_TRUE(quit) << "the tunnel ended (the fake ends it at once), so the quit went on";

  // A tunnel that never reports its end: the quit goes on after the bound.
  m.connectWithServerArea(makeArea({makeServer("10.0.0.1", 4)}));
  clock.advance(Seconds(1));
  pump();
  connected();
  ASSERT_EQ(m.detectVPNStatus(), KPVPNStatusConnected);
  quit = false;
  // The fake now ignores the stop, so the tunnel stays up and only the time limit can let the quit
  // go on.
  fake.stopIPSecIgnored = true;
  m.disconnectForQuit([&] { quit = true; });
  pump();
  EXPECT_FALSE(quit);
  clock.advance(Seconds(KPVPNManager::kQuitWaitSeconds));
  pump();
  EXPECT_TRUE(quit);
  fake.stopIPSecIgnored = false;
  // The switch and the shared manager are global, so both are put back for the tests that follow.
  KPVPNUtil::setVPNOnDemand(false);
  KPVPNManager::resetShared();
}

TEST_F(ConnectionControl, OnDemandFollowsTheKillSwitch)
{
  KPVPNUtil::setVPNOnDemand(true);
  // IPSec: the saved configuration carries one connect rule; a disconnect switches it off first.
  fake.calls.clear();
  core->connectWithserverArea(makeArea({makeServer("10.0.0.1", 4)}));
  pump();
  EXPECT_EQ(fake.calls.filter("ipsec.").join(" ").toStdString(), "ipsec.save ipsec.start") << "one save, nothing read back";
  ASSERT_TRUE(fake.ipsec);
  EXPECT_TRUE(fake.ipsec->onDemandEnabled);
  EXPECT_EQ(fake.ipsec->onDemandRules.size(), 1);
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  fake.calls.clear();
  core->disconnect("connectBtnClicked");
  pump();
  EXPECT_FALSE(fake.ipsec->onDemandEnabled);
  EXPECT_LT(fake.calls.indexOf("ipsec.save"), fake.calls.indexOf("ipsec.stop")) << "on-demand off before the stop";
  pump();

  // OpenVPN: the start turns the configuration's on-demand on, a disconnect off again before the stop.
  KPVPNConfig::config().setUserSetProtocolType(1);
  fake.calls.clear();
  core->connectWithserverArea(makeArea({makeServer("10.0.0.2", 3)}));
  pump();
  clock.advance(Seconds(7));
  pump();
  EXPECT_EQ(fake.calls.filter("tunnel.").join(" ").toStdString(), "tunnel.save tunnel.start") << "one save, nothing read back";
  ASSERT_FALSE(fake.tunnels.isEmpty());
  EXPECT_TRUE(fake.tunnels.last().onDemandEnabled);
  EXPECT_TRUE(fake.startOptions.last().value("tunPersist").toBool());
  fake.calls.clear();
  core->disconnect("connectBtnClicked");
  pump();
  EXPECT_FALSE(fake.tunnels.last().onDemandEnabled);
  EXPECT_LT(fake.calls.indexOf("tunnel.save"), fake.calls.indexOf("tunnel.stop"));
  pump();

  // A start skyhopd refuses leaves no rule behind that could bring a tunnel back.
  fake.startError = KPError{QString::fromLatin1(vpn::kErrorDomain), vpn::ErrorConfigurationInvalid, "refused"};
  core->connectWithserverArea(makeArea({makeServer("10.0.0.3", 3)}));
  pump();
  clock.advance(Seconds(7));
  pump();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_FALSE(fake.tunnels.last().onDemandEnabled);
  fake.startError.reset();
  KPVPNUtil::setVPNOnDemand(false);
}

} // namespace
