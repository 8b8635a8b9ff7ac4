/*
 * Checks what KPStatisticTool does to an event between trackEvent() and the sink: turning values
 * into text, filtering by destination bits, holding events back until consent, and running delayed
 * triggers. An EventRecorder made in a test receives what gets through. Sink and consent are
 * shared state, so tests set what they need and the consent test ends by giving consent again.
 */
#include "KPStatisticModule/KPStatisticTool.h"

#include "platform/ManualScheduler.h"

#include "TestSupport.h"

#include "EventRecorder.h"

#include <gtest/gtest.h>

using namespace skyhop;

namespace {
using Recorder = skyhop::test::EventRecorder;
} // namespace

TEST(KPStatisticTool, PropertyValuesTravelAsText)
{
  Recorder r;
  KPStatisticTool::trackEvent("e", QVariantMap{{"n", 3}, {"big", 1234567890123LL}, {"b", true}, {"f", false},
                                               {"d", 2.5}, {"t", "text"}, {"u", 7u}});
  ASSERT_EQ(r.events.size(), 1);
  const QVariantMap p = r.events[0].second;
  const std::pair<const char*, const char*> expected[] = {{"n", "3"}, {"big", "1234567890123"}, {"b", "1"}, {"f", "0"},
                                                          {"d", "2.5"}, {"t", "text"}, {"u", "7"}};
  for (const auto& [key, text] : expected) {
    // toString() would turn a number into the same text, so the type is checked first.
    EXPECT_EQ(p.value(key).typeId(), QMetaType::QString) << key;
    EXPECT_EQ(p.value(key).toString(), text) << key;
  }
}

TEST(KPStatisticTool, EventsBeforeTheStartOrWithoutTheAnalyticsBitAreNotSent)
{
  KPStatisticTool::setSink({});
  KPStatisticTool::trackEvent("lost"); // nothing to send to: dropped, not queued
  Recorder r;
  // 31 & ~4u is 27: the low five bits without 4, the one that leads to the sink.
  KPStatisticTool::trackEvent("only-other-destinations", {}, 31 & ~4u);
  KPStatisticTool::trackEvent("sent", {}, 4);
  ASSERT_EQ(r.events.size(), 1);
  EXPECT_EQ(r.events[0].first, "sent");
}

TEST(KPStatisticTool, EventsWaitForConsentAndGoOnlyIfTheUserAgrees)
{
  for (const bool agreed : {true, false}) {
    SCOPED_TRACE(agreed ? "agreed" : "declined");
    Recorder r;
    KPStatisticTool::waitForConsent();
    // Five more than fit: before-0 to before-4 are pushed out, so before-5 comes first once
    // consent is given.
    for (int i = 0; i < KPStatisticTool::kMaxWaitingEvents + 5; ++i)
      KPStatisticTool::trackEvent(QStringLiteral("before-%1").arg(i));
    EXPECT_TRUE(r.events.isEmpty()) << "an event left before the user answered";
    KPStatisticTool::setConsent(agreed);
    KPStatisticTool::trackEvent("after");
    if (agreed) {
      // The newest waiting ones, in order, then the rest as usual.
      ASSERT_EQ(r.events.size(), KPStatisticTool::kMaxWaitingEvents + 1);
      EXPECT_EQ(r.events.first().first, "before-5");
      EXPECT_EQ(r.events.last().first, "after");
    } else {
      EXPECT_TRUE(r.events.isEmpty()) << "an event left after the user declined";
    }
  }
  KPStatisticTool::setConsent(true);
}

TEST(KPStatisticTool, ATriggerRunsAfterItsDelayForEveryTracking)
{
  ScopedManualScheduler clock;
  Recorder r;
  QList<double> fired;
  const auto start = clock.nowSeconds();
  KPStatisticTool::addTrigger("vpn_4_connect_fail", 10, [&](const QString& name) {
    EXPECT_EQ(name, "vpn_4_connect_fail");
    fired << clock.nowSeconds() - start;
  });
  KPStatisticTool::trackEvent("vpn_4_connect_fail");
  // Runs what tracking queued while the clock still stands at the tracking time, so each delay
  // counts from there: 0 + 10 and 2 + 10 seconds. The other event name adds nothing.
  test::drainMainQueue();
  clock.advance(2s);
  KPStatisticTool::trackEvent("vpn_4_connect_fail");
  test::drainMainQueue();
  KPStatisticTool::trackEvent("vpn_4_connect_succ");
  test::drainMainQueue();
  clock.advance(20s);
  EXPECT_EQ(fired, (QList<double>{10.0, 12.0}));
}
