/*
 * Turns tracked events into text properties and passes them to a replaceable sink, holding them
 * back while the user's consent is pending. The sink, the triggers and the consent state are
 * globals behind one mutex. Callbacks are copied under the lock and called after it is released,
 * so they may call back into this class without deadlock.
 */
#include "KPStatisticModule/KPStatisticTool.h"

#include "AnalyticsSink.h"

#include "platform/MainQueue.h"
#include "platform/Scheduler.h"

#include <QHash>
#include <QList>
#include <mutex>
#include <optional>

using namespace skyhop;

namespace {

struct Trigger {
  int delay = 0;
  std::function<void(const QString&)> trigger;
};

std::mutex g_mutex;
KPStatisticTool::Sink g_sink;
QHash<QString, Trigger> g_triggers;
// Events waiting for the user's consent (engaged while asked), and whether the user declined.
std::optional<QList<std::pair<QString, QVariantMap>>> g_waiting;
bool g_declined = false;

constexpr unsigned kAnalyticsDestination = 4;

} // namespace

void KPStatisticTool::initAnalyticsWithAppSecret(const QString& appSecret)
{
  AnalyticsSink& sink = AnalyticsSink::shared();
  // Started before the sink is installed, because record() discards events while there is no
  // worker.
  sink.start(appSecret);
  setSink([&sink](const QString& name, const QVariantMap& properties) { sink.record(name, properties); });
}

void KPStatisticTool::setUploadEnabled(bool enabled) { AnalyticsSink::setUploadEnabledSetting(enabled); }

bool KPStatisticTool::isUploadEnabled() { return AnalyticsSink::uploadEnabledSetting(); }

QVariantMap KPStatisticTool::textProperties(const QVariantMap& properties)
{
  QVariantMap out;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const QVariant& v = it.value();
    switch (v.typeId()) {
    case QMetaType::Bool:
      out.insert(it.key(), v.toBool() ? QStringLiteral("1") : QStringLiteral("0"));
      break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      out.insert(it.key(), v.toString());
      break;
    case QMetaType::Double:
    case QMetaType::Float:
      // Fifteen significant digits keep 0.1 as "0.1"; seventeen would give "0.10000000000000001".
      out.insert(it.key(), QString::number(v.toDouble(), 'g', 15));
      break;
    default:
      out.insert(it.key(), v.toString());
    }
  }
  return out;
}

void KPStatisticTool::trackEvent(const QString& name, const QVariantMap& properties, unsigned options)
{
  const QVariantMap text = textProperties(properties);
  Sink sink;
  std::optional<Trigger> trigger;
  {
    std::lock_guard lock(g_mutex);
    // Triggers fire whatever the options, the sink or the consent state.
    if (auto it = g_triggers.find(name); it != g_triggers.end())
      trigger = it.value();
    // Sent only with a sink and the analytics bit, and only once the user agreed: until then the
    // event waits, and after a refusal it is dropped.
    if (g_sink && (options & kAnalyticsDestination) && !g_declined) {
      if (!g_waiting) {
        sink = g_sink;
      } else {
        // A full queue loses its oldest event to make room for the new one.
        if (g_waiting->size() >= KPStatisticTool::kMaxWaitingEvents)
          g_waiting->removeFirst();
        g_waiting->append({name, text});
      }
    }
  }
  if (trigger) {
    // The delay starts once the main queue runs this. The callback is a copy, so clearTriggers()
    // does not cancel one already posted.
    mainQueue().post([name, trigger = *trigger] {
      scheduler().after(Seconds(trigger.delay), [name, fn = trigger.trigger] { fn(name); });
    });
  }
  if (sink)
    sink(name, text);
}

void KPStatisticTool::waitForConsent()
{
  std::lock_guard lock(g_mutex);
  // A repeated call keeps the events already waiting. After a refusal it does nothing; only
  // setConsent(true) lifts that.
  if (!g_declined && !g_waiting)
    g_waiting.emplace();
}

void KPStatisticTool::setConsent(bool agreed)
{
  QList<std::pair<QString, QVariantMap>> waiting;
  Sink sink;
  {
    std::lock_guard lock(g_mutex);
    if (g_waiting)
      waiting = std::move(*g_waiting);
    // From here new events go straight to the sink or, after a refusal, are dropped; the waiting
    // ones are delivered below or discarded with the local list.
    g_waiting.reset();
    g_declined = !agreed;
    sink = g_sink;
  }
  if (agreed && sink)
    for (const auto& [name, properties] : std::as_const(waiting))
      sink(name, properties);
}

void KPStatisticTool::addTrigger(const QString& name, int delaySeconds, std::function<void(const QString&)> trigger)
{
  std::lock_guard lock(g_mutex);
  // A second trigger for the same name replaces the first.
  g_triggers.insert(name, Trigger{delaySeconds, std::move(trigger)});
}

void KPStatisticTool::clearTriggers()
{
  std::lock_guard lock(g_mutex);
  g_triggers.clear();
}

void KPStatisticTool::setSink(Sink s)
{
  std::lock_guard lock(g_mutex);
  g_sink = std::move(s);
}

bool KPStatisticTool::isStarted()
{
  std::lock_guard lock(g_mutex);
  // Tells whether a sink is set, not whether the user agreed.
  return static_cast<bool>(g_sink);
}
