#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace skyhop {

using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

// Timers and the clock of the app's logic. Every delay, timeout and repeating timer goes through the
// current scheduler so that tests can run minutes of timers in microseconds (ManualScheduler).
// All callbacks run on the main thread.
class Scheduler {
public:
  using TimerId = std::uint64_t;
  using Clock = std::chrono::system_clock;

  virtual ~Scheduler() = default;

  // Wall-clock time. ManualScheduler starts at a fixed instant and moves only when told.
  virtual Clock::time_point now() const = 0;

  // Runs `fn` once after `delay`; returns an id for cancel(). A delay of 0 runs on the next turn.
  virtual TimerId after(Seconds delay, std::function<void()> fn) = 0;
  // Runs `fn` every `interval` until cancelled.
  virtual TimerId every(Seconds interval, std::function<void()> fn) = 0;
  // Cancelling an unknown or finished timer does nothing.
  virtual void cancel(TimerId id) = 0;

  // Seconds since the Unix epoch, as a double.
  double nowSeconds() const;
};

// The scheduler in use: the Qt one unless a test installed another.
Scheduler& scheduler();
// Installs `s` as the current scheduler (not owned); nullptr restores the Qt scheduler.
void setScheduler(Scheduler* s);

// Cancels its timer when destroyed or re-armed; keeps an owner's timer from outliving the owner.
class TimerGuard {
public:
  TimerGuard() = default;
  ~TimerGuard() { cancel(); }
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;

  void after(Seconds delay, std::function<void()> fn);
  void every(Seconds interval, std::function<void()> fn);
  void cancel();
  bool isActive() const { return id_ != 0; }

private:
  Scheduler::TimerId id_ = 0;
};

} // namespace skyhop
