/*
 * Hands out the process-wide scheduler, which an override can replace, and wraps a single timer in
 * a guard. Arming a guard again cancels its previous timer; an id of 0 means nothing is armed.
 */
#include "platform/Scheduler.h"

#include "QtScheduler.h"

#include <atomic>

namespace skyhop {

namespace {
std::atomic<Scheduler*> g_override{nullptr};
}

double Scheduler::nowSeconds() const
{
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

Scheduler& scheduler()
{
  if (Scheduler* s = g_override.load())
    return *s;
  static QtScheduler qtScheduler;
  return qtScheduler;
}

// Null restores the Qt scheduler. Timer ids belong to the scheduler that issued them, so swap
// while no guard is armed.
void setScheduler(Scheduler* s) { g_override.store(s); }

void TimerGuard::after(Seconds delay, std::function<void()> fn)
{
  cancel();
  // The id is cleared before the callback runs, so the callback may re-arm this guard.
  id_ = scheduler().after(delay, [this, fn = std::move(fn)] {
    id_ = 0;
    fn();
  });
}

void TimerGuard::every(Seconds interval, std::function<void()> fn)
{
  cancel();
  id_ = scheduler().every(interval, std::move(fn));
}

void TimerGuard::cancel()
{
  if (id_ != 0) {
    scheduler().cancel(id_);
    id_ = 0;
  }
}

} // namespace skyhop
