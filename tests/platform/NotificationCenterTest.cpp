/*
 * Exercises a notification center created anew in each test. Handlers are registered under a name
 * and an owner pointer, and a post made on the main thread calls them before it returns, so the
 * assertions can follow directly. A post from another thread is delivered later, while the main
 * thread waits for it. Owners may be plain addresses or QObjects, and destroying a QObject ends
 * its observation.
 */
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include "TestSupport.h"

#include <QObject>
#include <memory>
#include <gtest/gtest.h>
#include <thread>

using namespace skyhop;

namespace {
const QString kStatus = QStringLiteral("kpvpnmanager_notify_vpn_status_key");
}

TEST(NotificationCenter, DeliversByExactNameToObserversInOrderWithObjectAndUserInfo)
{
  NotificationCenter center;
  QStringList log;
  // Only the addresses of these ints matter: they are the identities that removeObserver matches.
  int owner1 = 0, owner2 = 0;
  center.addObserver(kStatus, &owner1, [&](const Notification& n) {
    log << QStringLiteral("first %1 retry=%2").arg(n.object.toInt()).arg(n.userInfo.value("retry").toInt());
  });
  center.addObserver(kStatus, &owner2, [&](const Notification&) { log << "second"; });
  center.addObserver(kStatus + "_other", &owner2, [&](const Notification&) { log << "wrong name"; });

  center.post(kStatus, 6, {{"retry", 2}});
  EXPECT_EQ(log, (QStringList{"first 6 retry=2", "second"}));

  center.removeObserver(&owner1);
  log.clear();
  center.post(kStatus, 1);
  EXPECT_EQ(log, QStringList{"second"});
}

TEST(NotificationCenter, AnObserverRemovedDuringDeliveryIsNotCalled)
{
  NotificationCenter center;
  int owner = 0, laterCalls = 0;
  NotificationCenter::Token later = 0;
  // The handler captures later by reference, so it sees the token assigned on the next line, not
  // the 0 held here.
  center.addObserver(kStatus, &owner, [&](const Notification&) { center.removeObserver(later); });
  later = center.addObserver(kStatus, &owner, [&](const Notification&) { ++laterCalls; });
  center.post(kStatus);
  EXPECT_EQ(laterCalls, 0);
}

TEST(NotificationCenter, APostFromAWorkerThreadIsDeliveredOnTheMainThread)
{
  NotificationCenter center;
  bool delivered = false, onMain = false;
  int owner = 0;
  center.addObserver(kStatus, &owner, [&](const Notification&) {
    delivered = true;
    onMain = MainQueue::isMainThread();
  });
  std::thread([&] { center.post(kStatus, 3); }).join();
  // The join means the post has already returned, so a false here shows that it did not run the
  // handler on the worker.
  EXPECT_FALSE(delivered);
  ASSERT_TRUE(test::waitUntil([&] { return delivered; }));
  EXPECT_TRUE(onMain);
}

TEST(NotificationCenter, AnObjectsObserversGoWithIt)
{
  NotificationCenter center;
  int calls = 0;
  auto owner = std::make_unique<QObject>();
  center.addObserver(kStatus, owner.get(), [&](const Notification&) { ++calls; });
  center.post(kStatus);
  EXPECT_EQ(calls, 1);
  owner.reset(); // without removeObserver
  center.post(kStatus);
  EXPECT_EQ(calls, 1) << "no handler runs for a destroyed object";

  // Removed by hand and a new object at the same place: it is watched again.
  auto first = std::make_unique<QObject>();
  center.addObserver(kStatus, first.get(), [&](const Notification&) { ++calls; });
  center.removeObserver(first.get());
  center.addObserver(kStatus, first.get(), [&](const Notification&) { ++calls; });
  first.reset();
  center.post(kStatus);
  // Still the 1 from the very first post: a handler left behind by first would have made it 2.
  EXPECT_EQ(calls, 1);
}
