/*
 * Checks how servers are scored, delayed and ordered, and how areas inherit that order. A raw
 * score uses ping and the reported load, while the corrected delay first pushes the load towards
 * 100 as the server list ages. That age comes from a timestamp kept both in memory and in the user
 * defaults, read against a manually driven clock. The fixture therefore clears both copies before
 * each test, and a test that wants a fresh list must save the update time itself.
 */
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNServerArea.h"

#include "platform/ManualScheduler.h"
#include "platform/UserDefaults.h"

#include "CatalogueFixtures.h"

#include <gtest/gtest.h>

using namespace skyhop;
using fixtures::make;

class Scoring : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().remove(kDefaultsServerListLastDate);
    KPVPNServer::resetServerListUpdateTime();
    // Thirty minutes is the base for the ageing arithmetic below: 15 minutes gives a correction
    // factor of one half.
    KPVPNServer::setServerLoadValidity(30);
  }
  ScopedManualScheduler clock;
};

TEST_F(Scoring, ScoreIsPingTimesTheSquaredLoadFactorInSinglePrecision)
{
  const struct {
    int ping, load, score, status;
  } cases[] = {
      {100, 50, 225, 2},    // c = 1.5
      {0, 50, 675, 1},      // unknown ping counts as 300
      {-5, 0, 300, 2},      // negative ping: unknown too
      {500, 0, 500, 2},     // boundary of "fast"
      {501, 0, 501, 1},
      {1200, 0, 1200, 1},   // boundary of "slow"
      {1000, 10, 1210, 0},  // 1000 x 1.1^2 in single precision
      {33, 33, 58, 2},      // 33 x 1.33^2 = 58.37 -> 58
      {10, 100, 40, 2},
  };
  for (const auto& c : cases) {
    auto s = make("10.0.0.1", c.ping, c.load);
    EXPECT_EQ(s->score(), c.score) << c.ping << "/" << c.load;
    EXPECT_EQ(s->status(), c.status) << c.ping << "/" << c.load;
    EXPECT_EQ(s->storedScore(), c.score);
  }
}

TEST_F(Scoring, LoadCorrectionApproachesFullLoadAsTheListAges)
{
  EXPECT_DOUBLE_EQ(KPVPNServer::loadCorrectionFactor(), 1.0); // never fetched
  EXPECT_EQ(KPVPNServer::serverCorrectedLoad(40), 100);

  KPVPNServer::saveServerListUpdateTime();
  const struct {
    double minutesLater;
    // The corrected load is load + (100 - load) x age / 30, cut to a whole number. At 15 minutes
    // 40 becomes 40 + 60 x 0.5 = 70; at 29.9 minutes it is 99.8, which reads as 99.
    int load, corrected;
  } cases[] = {{0, 40, 40}, {15, 40, 70}, {15, 0, 50}, {29.9, 40, 99}, {30, 40, 100}, {45, 10, 100}};
  double elapsed = 0;
  for (const auto& c : cases) {
    // The rows give ages since the save, but the clock takes steps, so only the difference is
    // advanced. Rows must stay in ascending order; two rows with the same age advance by zero.
    clock.advance(Seconds((c.minutesLater - elapsed) * 60));
    elapsed = c.minutesLater;
    EXPECT_EQ(KPVPNServer::serverCorrectedLoad(c.load), c.corrected) << c.minutesLater << " min, load " << c.load;
  }
  // Loads outside 0..99 read as full load at any age; a clock that went back trusts nothing.
  EXPECT_EQ(KPVPNServer::serverCorrectedLoad(100), 100);
  EXPECT_EQ(KPVPNServer::serverCorrectedLoad(-3), 100);
  // The clock stood 45 minutes after the save, so going back two hours puts it 75 minutes before
  // the save.
  clock.setNow(clock.now() - std::chrono::hours(2));
  EXPECT_DOUBLE_EQ(KPVPNServer::loadCorrectionFactor(), 1.0);
}

TEST_F(Scoring, TheUpdateTimeSurvivesARestartThroughTheDefaults)
{
  KPVPNServer::saveServerListUpdateTime();
  clock.advance(15min);
  // Only the copy in memory is dropped here; the next read has to fetch the saved time from the
  // defaults, and finds it 15 minutes old.
  KPVPNServer::resetServerListUpdateTime(); // a new process
  EXPECT_EQ(KPVPNServer::serverCorrectedLoad(40), 70);
}

TEST_F(Scoring, CorrectedDelayPutsUnmeasuredServersBehind)
{
  KPVPNServer::saveServerListUpdateTime();
  clock.advance(15min);
  auto unmeasured = make("a", 0, 40); // corrected load 70
  // With no ping the delay is 5000 plus the corrected load, so unmeasured servers still rank among
  // themselves by load.
  EXPECT_EQ(KPVPNServer::serverCorrectedDelay(*unmeasured), 5070);
  auto measured = make("b", 100, 0, false, 10); // (100 + 10) x 1.5^2 = 247.5
  EXPECT_EQ(KPVPNServer::serverCorrectedDelay(*measured), 247);
  EXPECT_EQ(KPVPNServer::compareServer(*measured, *unmeasured), -1);
  EXPECT_EQ(KPVPNServer::compareServer(*unmeasured, *measured), 1);
  EXPECT_EQ(KPVPNServer::compareServer(*measured, *measured), 0);
}

TEST_F(Scoring, FuzzyPingRangeFollowsTheLatency)
{
  const struct {
    // The bound is a tenth of the ping but at least 20: 199 still gives 20, while 500 gives 50.
    int ping, bound;
  } cases[] = {{0, 20}, {150, 20}, {199, 20}, {500, 50}, {2000, 200}};
  for (const auto& c : cases) {
    int maxSeen = 0;
    KPVPNServer s;
    for (int i = 0; i < 3000; ++i) {
      s.setPing(c.ping);
      ASSERT_GE(s.fuzzyPing, 0);
      ASSERT_LT(s.fuzzyPing, c.bound) << c.ping;
      maxSeen = std::max(maxSeen, s.fuzzyPing);
    }
    EXPECT_GE(maxSeen, c.bound * 3 / 4) << "the whole range is used for ping " << c.ping;
  }
}

TEST_F(Scoring, PromotedServersComeFirstThenTheSmallerDelay)
{
  // No update time is saved, so each load counts as 100 and multiplies the ping by 4: "fast" is
  // about 80, "slow" about 1200 and "unknown" 5100. "promoted" would be about 3600, yet it leads
  // because promotion is compared first.
  QList<KPVPNServerPtr> servers{make("slow", 300, 0), make("promoted", 900, 0, true), make("fast", 20, 0),
                                make("unknown", 0, 0)};
  const int score = KPVPNServer::sortServer(servers);
  QStringList order;
  for (const auto& s : servers)
    order << s->address;
  EXPECT_EQ(order, (QStringList{"promoted", "fast", "slow", "unknown"}));
  EXPECT_EQ(score, 900); // the first server's score
  QList<KPVPNServerPtr> none;
  EXPECT_EQ(KPVPNServer::sortServer(none), 99999999);
}

TEST_F(Scoring, AreasSortByPromotionThenScoreWithUnscoredAsFiveThousand)
{
  auto area = [](const QString& alias, QList<KPVPNServerPtr> servers) {
    auto a = std::make_shared<KPVPNServerArea>();
    a->alias = alias;
    a->allServers = servers;
    return a;
  };
  QList<KPVPNServerAreaPtr> areas{area("DE", {make("d1", 400, 0), make("d2", 50, 0)}),
                                  area("EMPTY", {}),
                                  area("PR", {make("p1", 3000, 0, true)}),
                                  area("US", {make("u1", 100, 0)})};
  KPVPNServerArea::sortAreas(areas);
  QStringList order;
  for (const auto& a : areas)
    order << a->alias;
  EXPECT_EQ(order, (QStringList{"PR", "DE", "US", "EMPTY"}));
  // Sorting the areas also sorts the servers inside each one, so DE is ranked by d2 with 50 rather
  // than by d1 with 400.
  EXPECT_EQ(areas[1]->allServers.first()->address, "d2");
  EXPECT_EQ(areas[1]->score(), 50);
  EXPECT_EQ(areas[3]->storedScore(), 99999999);

  const struct {
    // A score of 0 means not scored yet and gets the lowest quality, although it is the smallest
    // number.
    int score, quality;
  } q[] = {{0, 0}, {1001, 0}, {1000, 1}, {501, 1}, {500, 2}, {10, 2}};
  for (const auto& c : q) {
    KPVPNServerArea a;
    a.setScore(c.score);
    EXPECT_EQ(a.quality(), c.quality) << c.score;
  }
}

// Loads and latencies come from outside: absurd ones must sort last, never overflow.
TEST_F(Scoring, AbsurdLoadsAndLatenciesSaturate)
{
  auto heavy = make("heavy", 100, 2000000000);
  // The load factor is about 20 million, so 100 times its square is about 4 x 10^16, far beyond an
  // int; the result stops at the largest int.
  EXPECT_EQ(heavy->score(), 2147483647);
  EXPECT_EQ(heavy->status(), 0);
  auto slow = make("slow", 2000000000, 0, false, 19);
  // The list was never fetched, so the load factor is 2 and the exact value would be about 8 x
  // 10^9.
  EXPECT_EQ(KPVPNServer::serverCorrectedDelay(*slow), 2147483647);
  QList<KPVPNServerPtr> servers{heavy, make("fine", 50, 10), slow};
  KPVPNServer::sortServer(servers);
  EXPECT_EQ(servers.first()->address, "fine");
}
