// The kill switch's policy: who holds, whose configuration counts, and what another user's choices
// may and may not change, from the stored holds and what runs; no firewall, socket or group involved.
#include "KillSwitch.h"
#include "KillSwitchPolicy.h"

#include <QJsonArray>
#include <gtest/gtest.h>

TEST(KillSwitchPolicyTest, OnlyTheUsersOwnStartsHoldAndOnlyTheActiveOwnersExceptionsCount)
{
  using Endpoint = KillSwitchPolicy::Endpoint;
  const auto user = [](const char* id, const char* server, const char* exception, bool lan, std::optional<qint64> held) {
    ConfigStore::User u;
    ConfigStore::Tunnel t;
    t.config.identifier = id;
    t.config.killSwitch = true;
    t.config.killSwitchExceptions = {exception};
    t.config.killSwitchAllowsLocalNetwork = lan;
    t.savedOptions = QJsonObject{{"host", server}, {"udpPorts", QJsonArray{1194}}, {"tcpPorts", QJsonArray{}}};
    u.tunnels = {t};
    if (held)
      u.killSwitchHold = ConfigStore::KillSwitchHold{id, *held};
    return u;
  };
  const Endpoint serverA{"10.0.0.1", "udp", 1194}, serverB{"10.0.0.2", "udp", 1194};
  const Endpoint exceptionA{"10.9.0.1", "tcp", 0}, exceptionB{"10.9.0.2", "tcp", 0};
  const QJsonObject runningB{{"host", "10.0.0.2"}, {"udpPorts", QJsonArray{1194}}, {"tcpPorts", QJsonArray{}}};
  struct Case {
    const char* what;
    std::optional<qint64> holdA, holdB; // the order of engagement
    bool bRuns = false;                 // B's tunnel runs (B's start ended A's)
    bool tunnelUp = false;
    std::optional<QList<Endpoint>> endpoints; // none: no table
    bool blockAll = true;
    bool lan = false;
  } cases[] = {
      {"nobody started anything: another's saved exceptions and local network add nothing", {}, {}, false, false, std::nullopt},
      {"A holds; B's saved configuration never started", 1, {}, false, false, QList<Endpoint>{serverA, exceptionA}, true, false},
      {"B without the switch starts: A still holds; B's server passes, B's exceptions do not", 1, {}, true, false,
       QList<Endpoint>{serverB, serverA, exceptionA}},
      {"both hold, B runs: B's exceptions and local network only", 1, 2, true, false, QList<Endpoint>{serverB, exceptionB},
       true, true},
      {"both hold, nothing runs: the later one's", 2, 1, false, false, QList<Endpoint>{serverA, exceptionA}},
      {"nobody holds, B's tunnel is up: only IPv6 and DNS outside it are refused", {}, {}, true, true,
       QList<Endpoint>{serverB}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QHash<uid_t, ConfigStore::User> users{{1000, user("a", "10.0.0.1", "10.9.0.1", false, c.holdA)},
                                          {1001, user("b", "10.0.0.2", "10.9.0.2", true, c.holdB)}};
    KillSwitchPolicy::Activity now;
    if (c.bRuns) {
      now.owner = 1001;
      now.serverOptions = {runningB};
    }
    if (c.tunnelUp)
      now.tunnelDevices = {"tun0"};
    const auto policy = KillSwitchPolicy::decide(users, now);
    ASSERT_EQ(policy.has_value(), c.endpoints.has_value());
    if (!policy)
      continue;
    EXPECT_EQ(policy->endpoints, *c.endpoints);
    EXPECT_EQ(policy->blockAll, c.blockAll);
    EXPECT_EQ(policy->allowLocalNetwork, c.lan);
  }
}

TEST(KillSwitchPolicyTest, AnotherUsersSplitTunnellingNeverOpensAHeldKillSwitch)
{
  const auto user = [](std::optional<qint64> held) {
    ConfigStore::User u;
    ConfigStore::Tunnel t;
    t.config.identifier = QStringLiteral("t");
    t.config.killSwitch = true;
    t.savedOptions = QJsonObject{{"host", "10.0.0.1"}, {"udpPorts", QJsonArray{1194}}, {"tcpPorts", QJsonArray{}}};
    u.tunnels = {t};
    if (held)
      u.killSwitchHold = ConfigStore::KillSwitchHold{QStringLiteral("t"), *held};
    return u;
  };
  struct Case {
    const char* what;
    std::optional<qint64> holdA, holdB; // B's tunnel runs with B's split
    bool vpnOnly;
    bool opens;   // B's choice lifts the blocking (vpn-only) or lets B's apps pass (bypass)
    bool blocked; // the table drops what nothing lets through
  } cases[] = {
      {"A holds, B's vpn-only: everything stays held", 1, {}, true, false, true},
      {"A holds, B's bypass lets its apps through: they are refused", 1, {}, false, false, true},
      {"A and B hold, B's vpn-only: A's hold counts", 1, 2, true, false, true},
      {"A and B hold, B's bypass lets its apps through: refused", 2, 1, false, false, true},
      {"B alone holds, B's vpn-only: only B's chosen apps are held", {}, 1, true, true, false},
      {"B alone holds, B's bypass lets its apps through", {}, 1, false, true, true},
      {"nobody holds, B's vpn-only", {}, {}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QHash<uid_t, ConfigStore::User> users{{1000, user(c.holdA)}, {1001, user(c.holdB)}};
    KillSwitchPolicy::Activity now;
    now.owner = 1001;
    now.serverOptions = {users.value(1001).tunnels.first().savedOptions};
    now.tunnelDevices = {"tun0"};
    now.split = KillSwitchPolicy::Split{c.vpnOnly, "skyhop/1001/x", 3, 0xd50001, true, {}, true};
    now.splitOwner = 1001;
    const auto policy = KillSwitchPolicy::decide(users, now);
    ASSERT_TRUE(policy && policy->split);
    EXPECT_EQ(policy->split->ownsHold, c.opens || !policy->blockAll);
    const QString script = KillSwitch::script(*policy, QStringLiteral("skyhop"));
    EXPECT_EQ(script.contains("policy drop"), c.blocked) << script.toStdString();
    if (!c.vpnOnly) {
      EXPECT_EQ(script.contains("meta mark 0x00d50001 accept"), c.opens) << script.toStdString();
    }
    // What the kernel sends for a chosen application's connection goes its way.
    EXPECT_TRUE(script.contains("ct mark 0x00d50001 meta mark set 0x00d50001")) << script.toStdString();
  }
}

// A sign-in passes a kill switch only its own user holds (another user's protection stays whole);
// skyhopd's own check is nobody's traffic and passes any.
TEST(KillSwitchPolicyTest, AnotherUsersSignInNeverOpensAHeldKillSwitch)
{
  const auto holding = [](bool held) {
    ConfigStore::User u;
    if (held)
      u.killSwitchHold = ConfigStore::KillSwitchHold{QStringLiteral("t"), 1};
    return u;
  };
  struct Case {
    const char* what;
    bool aHolds, bHolds;
    bool groupPasses;
  } cases[] = {
      {"B holds alone: B's sign-in passes", false, true, true},
      {"A holds too: B's sign-in does not", true, true, false},
      {"A alone holds: B's sign-in does not", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QHash<uid_t, ConfigStore::User> users{{1000, holding(c.aHolds)}, {1001, holding(c.bHolds)}};
    KillSwitchPolicy::Activity now;
    now.portal = KillSwitchPolicy::Portal{"skyhop/1001/portal", 3, {"10.9.0.53"}, 0xd50003};
    now.portalOwner = 1001;
    const auto policy = KillSwitchPolicy::decide(users, now);
    ASSERT_TRUE(policy && policy->portal);
    EXPECT_EQ(!policy->portal->group.isEmpty(), c.groupPasses);
    EXPECT_EQ(policy->portal->checkMark, 0xd50003u);
  }
}
