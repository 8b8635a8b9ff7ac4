#include "platform/ManualScheduler.h"

#include <algorithm>

namespace skyhop {

ManualScheduler::ManualScheduler(Clock::time_point start) : now_(start) {}

namespace {
Scheduler::Clock::duration toDuration(Seconds s)
{
  return std::chrono::duration_cast<Scheduler::Clock::duration>(std::max(s, Seconds(0)));
}
} // namespace

Scheduler::TimerId ManualScheduler::after(Seconds delay, std::function<void()> fn)
{
  const TimerId id = nextId_++;
  timers_.emplace(id, Timer{now_ + toDuration(delay), {}, false, std::move(fn)});
  return id;
}

Scheduler::TimerId ManualScheduler::every(Seconds interval, std::function<void()> fn)
{
  const TimerId id = nextId_++;
  // A zero interval would never let time pass; treat it as the smallest step.
  const auto step = std::max(toDuration(interval), Clock::duration(1));
  timers_.emplace(id, Timer{now_ + step, step, true, std::move(fn)});
  return id;
}

void ManualScheduler::cancel(TimerId id) { timers_.erase(id); }

void ManualScheduler::advance(Seconds d)
{
  const auto target = now_ + toDuration(d);
  for (;;) {
    // The earliest due timer; ties go to the older timer (lower id).
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due))
        next = it;
    }
    if (next == timers_.end())
      break;
    now_ = std::max(now_, next->second.due);
    if (next->second.repeating) {
      next->second.due += next->second.interval;
      auto fn = next->second.fn; // copy: the callback may cancel its own timer
      fn();
    } else {
      auto fn = std::move(next->second.fn);
      timers_.erase(next);
      fn();
    }
  }
  now_ = std::max(now_, target);
}

} // namespace skyhop
