/*
 * Tests how API nodes are ranked, saved and demoted, and how a single address is probed. The
 * ranking lives in a shared service that loads the kAPINodes setting when it is created, so a test
 * writes the setting, resets the service and reads the order back. Passes run against local HTTPS
 * servers whose delays decide the finishing order. They are asynchronous, and a handler tells the
 * test when one is done.
 */
#include "KPNetworkModule/APINodeService.h"
#include "KPNetworkModule/KPNetworkManager.h"

#include "KPConfigModule/KPConfig.h"
#include "platform/UserDefaults.h"

#include "TestHttpsServer.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

class APINodes : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The setting is removed before the reset, so the next service starts without nodes.
    UserDefaults::standard().remove("kAPINodes");
    APINodeService::resetDefaultService();
  }
  void TearDown() override { APINodeService::resetDefaultService(); }

  // The order of the array is the saved ranking. The reset at the end makes the next
  // defaultService() load it, as a restart would.
  static void saveList(const QList<std::pair<QString, double>>& nodes)
  {
    QJsonArray a;
    for (const auto& [host, ping] : nodes)
      a.append(QJsonObject{{"host", host}, {"ping", ping}});
    UserDefaults::standard().setJson(a, "kAPINodes");
    APINodeService::resetDefaultService();
  }
  static QStringList hosts()
  {
    QStringList out;
    for (const auto& n : APINodeService::defaultService().apiNodes())
      out << n.host;
    return out;
  }
  static bool runPass(const std::function<void()>& start)
  {
    bool finished = false;
    // Set before start(), so that a pass that finishes quickly is not missed. It refers to a local
    // variable and is therefore cleared again below, after a time-out too.
    APINodeService::defaultService().setPassFinishedHandler([&] { finished = true; });
    start();
    const bool ok = test::waitUntil([&] { return finished; }, std::chrono::seconds(15));
    APINodeService::defaultService().setPassFinishedHandler({});
    return ok;
  }
};

} // namespace

TEST_F(APINodes, TheStartListUsesSavedPingsAndThePassReranksByFinishingOrder)
{
  TestHttpsServer slow, fast;
  slow.delayMs = 300;
  // The saved pings put fast (0.05) before slow (0.2), the reverse of the order given to
  // initWithApiNodes(). The third node has no saved ping and goes last.
  saveList({{slow.host(), 0.2}, {fast.host(), 0.05}});
  const QString untested = "127.0.0.1:1"; // refused: fails at once
  APINodeService& s = APINodeService::defaultService();
  ASSERT_TRUE(runPass([&] {
    s.initWithApiNodes({slow.host(), fast.host(), untested});
    EXPECT_EQ(hosts(), (QStringList{fast.host(), slow.host(), untested})); // the start list, before any answer
  }));
  // The failed probe finished first, but a dead node never stands before one that answered.
  EXPECT_EQ(hosts(), (QStringList{fast.host(), slow.host(), untested}));
  // A failed probe is recorded as 10000, which sorts it behind nodes that answered. Pings are in
  // seconds: slow's 300 ms delay gives at least about 0.3, hence the bound of 0.25.
  EXPECT_EQ(s.apiNodes().last().ping, 10000);
  EXPECT_GT(s.apiNodes()[1].ping, 0.25);
  EXPECT_EQ(s.getFastestAPINode(), fast.host());

  // The ranking survives a restart.
  APINodeService::resetDefaultService();
  EXPECT_EQ(hosts(), (QStringList{fast.host(), slow.host(), untested}));
}

TEST_F(APINodes, AFailedRequestSendsTheHeadToTheBack)
{
  saveList({{"a.test", 0.1}, {"b.test", 0.2}, {"c.test", 0.3}});
  APINodeService& s = APINodeService::defaultService();
  s.discardedAPINode("a.test");
  EXPECT_EQ(hosts(), (QStringList{"b.test", "c.test", "a.test"}));
  EXPECT_EQ(s.getFastestAPINode(), "b.test");
  EXPECT_EQ(s.apiNodes().last().ping, 0.1); // the ping stays
  // A host that is not in the list changes nothing.
  s.discardedAPINode("unknown.test");
  EXPECT_EQ(hosts(), (QStringList{"b.test", "c.test", "a.test"}));
}

TEST_F(APINodes, OnlyTheLatestPassCounts)
{
  TestHttpsServer first, second;
  first.delayMs = 400;
  APINodeService& s = APINodeService::defaultService();
  ASSERT_TRUE(runPass([&] {
    // The second call starts while the first probe is still held back by its 400 ms delay, so the
    // first answer comes after its pass has been replaced.
    s.refreshFastestWithAPINodes({first.host()});
    s.refreshFastestWithAPINodes({second.host()});
  }));
  test::waitUntil([] { return false; }, std::chrono::milliseconds(600)); // let the first pass's answer arrive
  EXPECT_EQ(hosts(), QStringList{second.host()});
}

TEST_F(APINodes, EmptyListsAndConfiguredHosts)
{
  EXPECT_EQ(APINodeService::defaultService().getFastestAPINode(), "");
  EXPECT_EQ(KPNetworkManager::getNodesFromConfig(), QStringList{"127.0.0.1:8443"}); // DEFAULT of the built-in configuration
  APINodeService::defaultService().updateAPINodes({}); // nothing to probe: nothing happens
  EXPECT_TRUE(APINodeService::defaultService().apiNodes().isEmpty());
  // A start without configured nodes keeps the saved ranking.
  UserDefaults::standard().setJson(QJsonArray{QJsonObject{{"host", "b.test"}, {"ping", 0.2}}, QJsonObject{{"host", "a.test"}, {"ping", 0.1}}},
                                   "kAPINodes");
  APINodeService::resetDefaultService();
  // b.test (0.2) was saved ahead of a.test (0.1), so a sort on loading would show as a changed
  // head.
  APINodeService::defaultService().initWithApiNodes({});
  ASSERT_EQ(APINodeService::defaultService().apiNodes().size(), 2);
  EXPECT_EQ(APINodeService::defaultService().getFastestAPINode(), "b.test") << "as saved, not re-sorted";
}

TEST(CheckNetWorkService, SucceedsOnA2xxAndFailsOtherwise)
{
  TestHttpsServer ok, broken;
  broken.status = 503;
  const auto probe = [](const QString& address) {
    // Empty until one of the callbacks runs, so a probe without an outcome fails the wait and is
    // not taken for a failed probe.
    std::optional<bool> result;
    test::LogCapture log;
    CheckNetWorkService::checkNetWorkService(address, [&] { result = true; }, [&](const QString&) { result = false; });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
    return std::make_pair(result.value_or(false), log.lines());
  };
  const auto [good, goodLog] = probe("https://" + ok.host() + "/");
  EXPECT_TRUE(good);
  EXPECT_TRUE(goodLog.join('\n').contains("checkNetWorkService "));
  const auto [bad, badLog] = probe("https://" + broken.host() + "/");
  EXPECT_FALSE(bad);
  // The log text uses the full-width colon U+FF1A; an ASCII colon would not match.
  EXPECT_TRUE(badLog.join('\n').contains(QStringLiteral("checkNetWorkService fail\uFF1A")));
}
