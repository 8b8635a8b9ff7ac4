#pragma once

#include "platform/Scheduler.h"

#include <QObject>
#include <unordered_map>

class QTimer;

namespace skyhop {

// The production scheduler: QTimer on the main thread (precise timers, so a 0.5 s delay is 0.5 s).
class QtScheduler : public Scheduler {
public:
  QtScheduler();
  ~QtScheduler() override;

  Clock::time_point now() const override { return Clock::now(); }
  TimerId after(Seconds delay, std::function<void()> fn) override;
  TimerId every(Seconds interval, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Stops and forgets every pending timer.
  void dropTimers();

private:
  TimerId start(Seconds delay, bool repeating, std::function<void()> fn);
  QObject context_;
  TimerId nextId_ = 1;
  std::unordered_map<TimerId, QTimer*> timers_;
};

} // namespace skyhop
