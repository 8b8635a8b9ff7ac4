#include "QtScheduler.h"

#include <QCoreApplication>
#include <QTimer>
#include <cmath>

namespace skyhop {

namespace {
QtScheduler* g_live = nullptr;
} // namespace

QtScheduler::QtScheduler()
{
  if (QCoreApplication::instance())
    context_.moveToThread(QCoreApplication::instance()->thread());
  // Timers cannot outlive the application's event dispatcher: whatever is still pending when the
  // application object goes is dropped then (a static scheduler is destroyed much later).
  g_live = this;
  qAddPostRoutine([] {
    if (g_live)
      g_live->dropTimers();
  });
}

QtScheduler::~QtScheduler()
{
  g_live = nullptr;
  dropTimers();
}

void QtScheduler::dropTimers()
{
  for (auto& [id, timer] : std::exchange(timers_, {}))
    delete timer;
}

Scheduler::TimerId QtScheduler::after(Seconds delay, std::function<void()> fn)
{
  return start(delay, false, std::move(fn));
}

Scheduler::TimerId QtScheduler::every(Seconds interval, std::function<void()> fn)
{
  return start(interval, true, std::move(fn));
}

Scheduler::TimerId QtScheduler::start(Seconds delay, bool repeating, std::function<void()> fn)
{
  const TimerId id = nextId_++;
  auto* timer = new QTimer(&context_);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeating);
  const double ms = std::max(0.0, delay.count() * 1000.0);
  timer->setInterval(static_cast<int>(std::llround(std::min(ms, 2147483647.0))));
  QObject::connect(timer, &QTimer::timeout, &context_, [this, id, repeating, fn = std::move(fn)] {
    if (!repeating) {
      // Forget the timer before running the callback: the callback may schedule or cancel freely.
      auto it = timers_.find(id);
      if (it == timers_.end())
        return;
      it->second->deleteLater();
      timers_.erase(it);
    }
    fn();
  });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

void QtScheduler::cancel(TimerId id)
{
  auto it = timers_.find(id);
  if (it == timers_.end())
    return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

} // namespace skyhop
