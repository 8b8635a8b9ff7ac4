/*
 * Checks traffic counting, reachability rules, network change reports and the VPN state. Counting
 * tests follow one path: set interface counters, store a snapshot in UserDefaults under a key,
 * change the counters, then read the difference or close the snapshot into monthly totals.
 * FakeSysfs supplies the counters, except in a test that pings a real peer. The stored entries
 * outlive a single test, so a test that depends on their absence removes them first.
 */
#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KPNetworkStatusMonitor.h"
#include "KPCommonModule/NetworkStatistic.h"
#include "KPCommonModule/Reachability.h"

#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "vpnservice/VPNService.h"

#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include "FakeSysfs.h"

using namespace skyhop;

namespace {

using test::FakeSysfs;

// The snapshot is stored under this key itself; the monthly totals and their time use the same key
// with a suffix.
const QString kKey = "kConnectedNetworkStatisticDataKey";

} // namespace

TEST(NetworkStatistic, CountsTheUplinksAndNothingElse)
{
  FakeSysfs sys;
  sys.set("eth0", 1000, 100);
  // Tunnel and virtual devices carry traffic that passes an uplink as well or never leaves the
  // machine, so their counters must stay out of the sums. The wired eth0 is counted in the WiFi
  // fields.
  sys.set("tun0", 5000000, 5000000, "tun");
  sys.set("ifb0", 777, 777, "virtual");
  const NetworkStatisticData d = NetworkStatistic::capture();
  EXPECT_EQ(d.WiFiReceived, 1000u);
  EXPECT_EQ(d.WiFiSent, 100u);
  EXPECT_EQ(d.WWANReceived, 0u);
  EXPECT_EQ(NetworkStatisticData::unarchive(d.archive()).interfaces, d.interfaces);
}

TEST(NetworkStatistic, DifferencesStayTrueWhenCountersResetOrInterfacesComeAndGo)
{
  FakeSysfs sys;
  UserDefaults::standard().remove(kKey);
  // Differences are taken per interface against the baseline of eth0 = 1000 and eth1 = 9000.
  // Growth to 1500 gives 500, while a drop to 300 means a restart and counts 300. When eth1
  // vanishes and eth0 reaches 1100 the result is 100; subtracting plain totals would give 1100 -
  // 10000.
  const struct {
    const char* name;
    std::function<void()> change;
    quint64 received;
  } cases[] = {
      {"plain growth", [&] { sys.set("eth0", 1500, 0); }, 500},
      {"a counter reset counts from zero", [&] { sys.set("eth0", 300, 0); }, 300},
      {"a vanished interface counts nothing", [&] { sys.remove("eth1"); sys.set("eth0", 1100, 0); }, 100},
      {"a new interface counts fully", [&] { sys.set("wlan0", 40, 0); }, 40},
  };
  for (const auto& c : cases) {
    // Cases add and remove interfaces, so the baseline is rebuilt before each snapshot.
    sys.remove("wlan0");
    sys.set("eth0", 1000, 0);
    sys.set("eth1", 9000, 0);
    NetworkStatistic::startNetworkStatisticDataByKey(kKey);
    c.change();
    EXPECT_EQ(NetworkStatistic::receiveBytesByKey(kKey), c.received) << c.name;
  }
  // Without a snapshot the difference is the full count.
  UserDefaults::standard().remove(kKey);
  sys.remove("wlan0");
  sys.remove("eth1");
  sys.set("eth0", 1234, 5);
  EXPECT_EQ(NetworkStatistic::receiveBytesByKey(kKey), 1234u);
  EXPECT_EQ(NetworkStatistic::sendBytesByKey(kKey), 5u);
}

TEST(NetworkStatistic, MonthlyTotalsAddUpWithinAMonthAndStartAnewInTheNext)
{
  ScopedManualScheduler clock;
  FakeSysfs sys;
  UserDefaults& d = UserDefaults::standard();
  for (const char* suffix : {"", "RceiveThisMonth", "SendThisMonth", "StatisticTime"})
    d.remove(kKey + suffix);
  // Noon keeps the moment well away from a change of day or month.
  const auto at = [&](int month, int day) {
    clock.setNow(std::chrono::system_clock::time_point(
        std::chrono::seconds(QDateTime(QDate(2026, month, day), QTime(12, 0)).toSecsSinceEpoch())));
  };
  // One complete session: counters at zero, snapshot, traffic, stop. The stop adds the difference
  // to the month, with half as many bytes sent as received.
  const auto connection = [&](quint64 bytes) {
    sys.set("eth0", 0, 0);
    NetworkStatistic::startNetworkStatisticDataByKey(kKey);
    sys.set("eth0", bytes, bytes / 2);
    NetworkStatistic::stopNetworkStatisticDataByKey(kKey);
  };
  at(2, 10);
  // One byte short of a full megabyte reads as 0. The single byte added later brings the total to
  // 1048576, so the sum has to be kept in bytes and not rounded per session.
  connection(1048575);
  EXPECT_EQ(NetworkStatistic::receiveMBytesThisMonthByKey(kKey), 0u);
  at(2, 28);
  connection(1);
  EXPECT_EQ(NetworkStatistic::receiveMBytesThisMonthByKey(kKey), 1u); // 1 048 576 bytes
  // Stopping also discards the snapshot.
  EXPECT_FALSE(NetworkStatistic::networkStatisticDataByKey(kKey).has_value());
  at(3, 2);
  connection(3 * 1048576);
  EXPECT_EQ(NetworkStatistic::receiveMBytesThisMonthByKey(kKey), 3u); // February is gone
  // 3 * 1048576 / 2 = 1572864 bytes were sent, which is 1.5 megabytes and is rounded down to 1.
  EXPECT_EQ(NetworkStatistic::sendMBytesThisMonthByKey(kKey), 1u);
}

// Run by the traffic-counters integration test inside a namespace with a veth uplink.
TEST(RealInterfaceCounters, TrafficThroughAVethShowsUp)
{
  const QString peer = qEnvironmentVariable("SKYHOP_COUNTER_PEER");
  if (peer.isEmpty())
    GTEST_SKIP() << "run by the traffic-counters integration test";
  UserDefaults::standard().remove(kKey);
  NetworkStatistic::startNetworkStatisticDataByKey(kKey);
  QProcess ping;
  ping.start("ping", {"-q", "-c", "20", "-i", "0.01", "-s", "1000", peer});
  ASSERT_TRUE(ping.waitForFinished(20000));
  EXPECT_EQ(ping.exitCode(), 0);
  // 20 echo requests and replies of 1000 bytes of payload each way.
  EXPECT_GE(NetworkStatistic::sendBytesByKey(kKey), 20u * 1000);
  EXPECT_GE(NetworkStatistic::receiveBytesByKey(kKey), 20u * 1000);
  // The payload alone is 20000 bytes and headers come on top. The upper bound of 34000 leaves room
  // for them and some stray packets, but would catch traffic counted twice.
  EXPECT_LT(NetworkStatistic::receiveBytesByKey(kKey), 20u * 1200 + 10000);
}

TEST(Reachability, StatusRules)
{
  using R = Reachability;
  // Both rule sets need Reachable. They part when a connection is required but nothing would start
  // it by itself: Reachability then says 0 and the monitor 2. On-demand or on-traffic brings both
  // to 2, unless user intervention is needed as well.
  const struct {
    std::uint32_t flags;
    int reachabilityStatus;
    int monitorStatus;
  } cases[] = {
      {0, 0, 0},
      {R::Reachable, 2, 2},
      {R::Reachable | R::ConnectionRequired, 0, 2},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand, 2, 2},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnDemand | R::InterventionRequired, 0, 0},
      {R::Reachable | R::ConnectionRequired | R::ConnectionOnTraffic, 2, 2},
      {R::ConnectionOnDemand, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::networkStatusForFlags(c.flags), c.reachabilityStatus) << c.flags;
    EXPECT_EQ(KPNetworkStatusMonitor::statusForFlags(c.flags), c.monitorStatus) << c.flags;
  }
  // The real state of the machine is unknown here, so the expected texts are derived from a live
  // probe.
  const auto probe = R::reachabilityForInternetConnection();
  EXPECT_EQ(DeviceInfo::getNetType(), probe->currentReachabilityStatus() == 2 ? "WiFi" : "no_network");
  EXPECT_EQ(DeviceInfo::isWifi(), DeviceInfo::getNetType() == "WiFi" ? "YES" : "NO");
}

TEST(KPNetworkStatusMonitor, TellsItsDelegateAboutStatusChangesOnly)
{
  QList<std::pair<int, int>> changes;
  auto monitor = KPNetworkStatusMonitor::monitorHost("vpn.example.test", [&](KPNetworkStatusMonitor& m, int from, int to) {
    EXPECT_EQ(m.getCurStatus(), from); // the delegate hears before the status moves
    changes.append({from, to});
  });
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->description(), "MonitorHostName: vpn.example.test");
  // The starting status depends on the machine. This first update brings it to 0, which is
  // reported as a change from 2 to 0 if the network was up and not at all otherwise.
  monitor->update(0);
  monitor->update(Reachability::Reachable);
  monitor->update(Reachability::Reachable | Reachability::IsDirect); // same status
  monitor->update(0);
  const int initial = KPNetworkStatusMonitor::statusForFlags(Reachability::systemFlags());
  QList<std::pair<int, int>> expected;
  if (initial == 2)
    expected.append({2, 0});
  expected.append({0, 2});
  expected.append({2, 0});
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(monitor->getCurStatusName(), "no_network");
}

TEST(DeviceInfo, VPNConnectedFollowsTheServiceStatusOfAnyConfiguration)
{
  // Returns the answer delivered to the callback, or false after recording a failure if none
  // arrives in time.
  const auto ask = [] {
    std::optional<bool> answer;
    DeviceInfo::isVPNConnected([&](bool c) { answer = c; });
    EXPECT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
    return answer.value_or(false);
  };
  auto post = [](const char* kind, const char* id, int status) {
    NotificationCenter::defaultCenter().post(vpn::kStatusDidChangeNotification,
                                             QVariantMap{{"kind", kind}, {"identifier", id}, {"status", status}});
  };
  ask(); // registers the observer
  // Status 3 counts as connected and 1 does not. The state is kept per configuration, so the
  // tunnel stays up until a notice with its own kind and identifier reports otherwise.
  post("tunnel", "t1", 3);
  EXPECT_TRUE(ask());
  post("ipsec", "", 1); // the other configuration going down does not end the tunnel
  EXPECT_TRUE(ask());
  post("tunnel", "t1", 1);
  EXPECT_FALSE(ask());
}
