/*
 * Checks the names and properties of the events that the VPN, account and API trackers send. Their
 * events reach an EventRecorder, so a test makes one first, calls the trackers and then reads what
 * was recorded, in order. Values are compared as text, the form they have when they reach the
 * recorder.
 */
#include "KPNetworkModule/NetworkStatisticTool.h"
#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserStatisticTool.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNStatisticTool.h"

#include <QLocale>
#include "EventRecorder.h"

#include <gtest/gtest.h>

namespace {
using Recorder = skyhop::test::EventRecorder;

KPVPNServer server(int type, int ping)
{
  KPVPNServer s;
  s.countryAlias = "DE";
  s.address = "10.213.1.2";
  s.protocolType = type;
  s.setPing(ping);
  return s;
}
} // namespace

// A limit belongs to the range it opens: 9 is 5s-10s and 10 is 10s-30s. What lies below 5, even a
// negative time, falls into the first range, and 3600 upwards into 1h+.
TEST(KPVPNStatisticTool, TimeBuckets)
{
  const std::pair<long long, const char*> cases[] = {
      {-3, "1s-5s"},   {0, "1s-5s"},     {4, "1s-5s"},      {5, "5s-10s"},    {9, "5s-10s"},
      {10, "10s-30s"}, {29, "10s-30s"},  {30, "30s-60s"},   {60, "1m-3m"},    {179, "1m-3m"},
      {180, "3m-5m"},  {300, "5m-10m"},  {600, "10m-30m"},  {1799, "10m-30m"}, {1800, "30m-60m"},
      {3599, "30m-60m"}, {3600, "1h+"},  {86400, "1h+"}};
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(KPVPNStatisticTool::timeRange(seconds), text) << seconds;
}

TEST(KPVPNStatisticTool, ConnectionTrackersSendTheRightEventsWithCommonAttributes)
{
  const KPVPNServer ov = server(1, 87);
  // For a start, the retry count picks the events: 0 sends the plain event and its _real twin, 2
  // only the _real one, -1 none. For a failure the flag decides: true with count 2 sends both,
  // false with count 0 only the _real one.
  const struct {
    const char* name;
    std::function<void()> call;
    QStringList events;
  } cases[] = {
      {"start, first try", [&] { KPVPNStatisticTool::trackConnectStart(&ov, 0, "SID1"); }, {"vpn_4_connect_start", "vpn_4_connect_start_real"}},
      {"start, retry", [&] { KPVPNStatisticTool::trackConnectStart(&ov, 2, "SID1"); }, {"vpn_4_connect_start_real"}},
      {"start, no retry counted", [&] { KPVPNStatisticTool::trackConnectStart(&ov, -1, "SID1"); }, {}},
      {"connected, IKEv2", [&] { KPVPNStatisticTool::trackConnectedSuccess(3, 0, "DE", 4, "SID1"); }, {"vpn_4_connect_succ", "vpn_4_connect_succ_real"}},
      {"connected, OpenVPN", [&] { KPVPNStatisticTool::trackConnectedSuccess(3, 1, "DE", 2, "SID1"); }, {"vpn_4_connect_succ", "vpn_4_connect_succ_real", "vpn_4_connect_succ_openvpn"}},
      {"failed, last server", [&] { KPVPNStatisticTool::trackConnectFail({"", 101, "x"}, "DE", 2, true, "SID1"); }, {"vpn_4_connect_fail", "vpn_4_connect_fail_real"}},
      {"failed, more to try", [&] { KPVPNStatisticTool::trackConnectFail({"", 101, "x"}, "DE", 0, false, "SID1"); }, {"vpn_4_connect_fail_real"}},
      {"connection info", [&] { KPVPNStatisticTool::trackConnectionInfo(75, &ov, 0, "SID1"); }, {"vpn_5_connection_info"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    c.call();
    EXPECT_EQ(r.names(), c.events) << c.name;
    for (const auto& e : r.events) {
      EXPECT_EQ(e.second.value("vpn_count"), QString::number(KPVPNCore::connectCount())) << c.name;
      EXPECT_EQ(e.second.value("uuid"), "SID1") << c.name;
      EXPECT_EQ(e.second.value("port"), "0") << c.name;
      EXPECT_TRUE(e.second.contains("isp_org")) << c.name;
    }
    // A plain event and its _real twin must carry identical properties; the OpenVPN success sends
    // three events and isn't compared here.
    if (r.events.size() == 2) {
      EXPECT_EQ(r.events[0].second, r.events[1].second) << c.name;
    }
  }
  Recorder r;
  KPVPNStatisticTool::trackConnectStart(&ov, 0, "S");
  EXPECT_EQ(r.events[0].second.value("pingable"), "yes");
  EXPECT_EQ(r.events[0].second.value("proto"), "1");
  // 75 seconds lies in 1m-3m, and protocol type 1 is reported as ov here but as the number in
  // proto above.
  KPVPNStatisticTool::trackConnectionInfo(75, &ov, 0, "S");
  EXPECT_EQ(r.events.last().second.value("use_time"), "1m-3m");
  EXPECT_EQ(r.events.last().second.value("protocol"), "ov");
  // The error dictionary has no Reason entry, so that property is sent empty, and the description
  // isn't used in its place.
  KPVPNStatisticTool::trackConnectOPENVPNFail({{"EngineErrorMessageKey", 2003}, {"NSLocalizedDescription", "auth"}}, "DE", "S");
  EXPECT_EQ(r.events.last().second.value("error_code"), "2003");
  EXPECT_EQ(r.events.last().second.value("Reason"), "");
}

TEST(Trackers, AccountAndApiEventsCarryTheirProperties)
{
  // The country property follows the default locale, so a fixed one makes DE certain on every
  // machine.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  Recorder r;
  KPUserStatisticTool::trackActiveFailWithRetryCount(2);
  KPUserStatisticTool::trackRequestWaiteActiveWithTime(12.9);
  NetworkStatisticTool::trackAPIAccessFailWithAPINode("node.test", "mms/ping/v1/ping", QString(), "timeout", "0", true);
  NetworkStatisticTool::trackMessageResendWithAPIName("mms/ping/v1/ping", "node2.test", "timed out");
  // Reset before the first ASSERT, which would leave the test early on failure and skip it.
  QLocale::setDefault(QLocale::c());
  ASSERT_EQ(r.names(), (QStringList{"vpn_1_active_fail", "user_request_waite", "api_fail", "api_message_resend"}));
  EXPECT_EQ(r.events[0].second.value("country"), "DE");
  EXPECT_EQ(r.events[0].second.value("retry_count"), "2");
  EXPECT_TRUE(r.events[0].second.value("isWifi") == "YES" || r.events[0].second.value("isWifi") == "NO");
  // 12.9 is cut to whole seconds, not rounded to 13.
  EXPECT_EQ(r.events[1].second.value("waite_time"), "12");
  const QVariantMap api = r.events[2].second;
  EXPECT_EQ(api.value("proxy"), "node.test");
  EXPECT_EQ(api.value("api_exception"), ""); // absent texts are sent empty
  EXPECT_EQ(api.value("vpn_status"), "1");
  EXPECT_EQ(r.events[3].second.value("APIName"), "mms/ping/v1/ping");
}
