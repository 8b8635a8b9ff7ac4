/*
 * Tests timers on a clock moved by hand, timers on the real clock, a queue that carries work to
 * the main thread, and a wrapper that runs its callback at most once. The manual tests create a
 * ScopedManualScheduler first; scheduler() then refers to it, and due callbacks run inside
 * advance(). Without one in scope scheduler() follows real time, so the test has to wait for its
 * callbacks.
 */
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"

#include "TestSupport.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace skyhop;

TEST(ManualScheduler, RunsTimersInDueOrderAtTheirDueTime)
{
  ScopedManualScheduler s;
  const auto start = s.now();
  std::vector<std::pair<std::string, double>> fired;
  auto record = [&](std::string name) {
    // The name is copied because this lambda outlives the call that made it; s, start and fired
    // are references and must outlive the timers.
    return [&, name] { fired.emplace_back(name, Seconds(s.now() - start).count()); };
  };
  scheduler().after(12s, record("give-up"));
  scheduler().after(0.5s, record("reconnect"));
  scheduler().after(6s, record("connect-too-fast"));
  scheduler().after(6s, record("same-time-later"));

  s.advance(5s);
  ASSERT_EQ(fired.size(), 1u);
  s.advance(10s);
  const std::vector<std::pair<std::string, double>> expected{
      {"reconnect", 0.5}, {"connect-too-fast", 6.0}, {"same-time-later", 6.0}, {"give-up", 12.0}};
  EXPECT_EQ(fired, expected);
  EXPECT_DOUBLE_EQ(Seconds(s.now() - start).count(), 15.0);
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(ManualScheduler, RunsAnHourOfRepeatingTimersInMilliseconds)
{
  ScopedManualScheduler s;
  int traffic = 0, report = 0;
  scheduler().every(3s, [&] { ++traffic; });
  const auto reportId = scheduler().every(60s, [&] { ++report; });

  QElapsedTimer wall;
  wall.start();
  s.advance(3600s);
  // 3600 / 3 = 1200 and 3600 / 60 = 60, so a firing due exactly at the end of the advance is
  // included.
  EXPECT_EQ(traffic, 1200);
  EXPECT_EQ(report, 60);
  EXPECT_LT(wall.elapsed(), 5000); // a sanity bound against a real wait, not a speed claim

  scheduler().cancel(reportId);
  s.advance(120s);
  EXPECT_EQ(report, 60);
  EXPECT_EQ(traffic, 1240);
}

TEST(ManualScheduler, CallbacksMayScheduleAndCancelDuringAdvance)
{
  ScopedManualScheduler s;
  std::vector<int> order;
  Scheduler::TimerId second = 0;
  scheduler().after(1s, [&] {
    order.push_back(1);
    scheduler().cancel(second);
    scheduler().after(1s, [&] { order.push_back(3); }); // due at 2 s, inside this advance
  });
  // Due at 1.5 s, but the callback at 1 s cancels it through the captured id, so 2 is never
  // recorded.
  second = scheduler().after(1.5s, [&] { order.push_back(2); });
  Scheduler::TimerId self = 0;
  int repeats = 0;
  self = scheduler().every(1s, [&] {
    if (++repeats == 2)
      scheduler().cancel(self);
  });
  s.advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(repeats, 2);
}

TEST(ManualScheduler, TimerGuardCancelsWhenDestroyedAndCanReArmFromItsCallback)
{
  ScopedManualScheduler s;
  int fired = 0;
  {
    TimerGuard g;
    g.after(1s, [&] { ++fired; });
  }
  s.advance(2s);
  EXPECT_EQ(fired, 0);

  TimerGuard retry;
  // The function refers to itself so that it can be armed again: it runs at 2, 4 and 6 s, and the
  // third run brings fired to 3 and arms nothing.
  std::function<void()> again = [&] {
    if (++fired < 3)
      retry.after(2s, again);
  };
  retry.after(2s, again);
  s.advance(10s);
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(retry.isActive());
}

TEST(QtScheduler, FiresOnceAfterTheDelayAndHonoursCancel)
{
  int fired = 0, cancelled = 0;
  QElapsedTimer t;
  t.start();
  scheduler().after(0.05s, [&] { ++fired; });
  const auto id = scheduler().after(0.05s, [&] { ++cancelled; });
  scheduler().cancel(id);
  ASSERT_TRUE(test::waitUntil([&] { return fired == 1; }));
  EXPECT_GE(t.elapsed(), 45);
  // The condition is never true, so this simply waits 100 ms, time enough for a second firing or
  // the cancelled timer to show up.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);
}

TEST(MainQueue, WorkPostedFromAnotherThreadRunsOnTheMainThreadInOrder)
{
  std::vector<int> seen;
  bool allOnMain = true;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      mainQueue().post([&, i] {
        allOnMain = allOnMain && MainQueue::isMainThread();
        seen.push_back(i);
      });
  });
  worker.join();
  ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 100; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(seen[i], i);
}

TEST(Once, RunsTheCompletionAtMostOnceEvenWhenMoved)
{
  int calls = 0;
  Once<int> a([&](int v) { calls += v; });
  Once<int> b = std::move(a);
  // The callback has moved to b, so this adds nothing. The first b(1) adds 1 and uses b up; the
  // second is ignored.
  a(5);
  b(1);
  b(1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(static_cast<bool>(b));
}
