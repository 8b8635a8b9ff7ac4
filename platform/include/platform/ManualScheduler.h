#pragma once

#include "platform/Scheduler.h"

#include <map>
#include <utility>

namespace skyhop {

// A scheduler for tests: time stands still until advance() moves it, and timers that fall due on the
// way run in order of their due time (then of creation). Install it with ScopedManualScheduler.
class ManualScheduler : public Scheduler {
public:
  explicit ManualScheduler(Clock::time_point start = Clock::time_point(std::chrono::seconds(1'800'000'000)));

  Clock::time_point now() const override { return now_; }
  TimerId after(Seconds delay, std::function<void()> fn) override;
  TimerId every(Seconds interval, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Moves the clock forward by `d`, running every timer that falls due, each at its due time.
  void advance(Seconds d);
  // Runs timers that are due now (delay 0) without moving the clock.
  void runDue() { advance(Seconds(0)); }
  // Sets the wall clock without running timers (for date arithmetic in tests).
  void setNow(Clock::time_point t) { now_ = t; }
  std::size_t pendingCount() const { return timers_.size(); }

private:
  struct Timer {
    Clock::time_point due;
    Clock::duration interval{0};
    bool repeating = false;
    std::function<void()> fn;
  };
  Clock::time_point now_;
  TimerId nextId_ = 1;
  std::map<TimerId, Timer> timers_;
};

// Installs a ManualScheduler for the lifetime of the object.
class ScopedManualScheduler : public ManualScheduler {
public:
  ScopedManualScheduler() { setScheduler(this); }
  ~ScopedManualScheduler() override { setScheduler(nullptr); }
};

} // namespace skyhop
