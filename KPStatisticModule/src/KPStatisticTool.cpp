#include "KPStatisticModule/KPStatisticTool.h"

namespace {
KPStatisticTool::Sink& sink()
{
  static KPStatisticTool::Sink s;
  return s;
}
constexpr unsigned kAnalyticsDestination = 4;
} // namespace

void KPStatisticTool::trackEvent(const QString& name, const QVariantMap& properties, unsigned options)
{
  if (!sink() || !(options & kAnalyticsDestination))
    return;
  sink()(name, properties);
}

void KPStatisticTool::setSink(Sink s) { sink() = std::move(s); }

bool KPStatisticTool::isStarted() { return static_cast<bool>(sink()); }
