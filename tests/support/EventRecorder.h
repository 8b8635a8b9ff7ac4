#pragma once

#include "KPStatisticModule/KPStatisticTool.h"

#include <QList>
#include <QPair>
#include <QStringList>

namespace skyhop::test {

// Starts the analytics with a sink that records every event while it lives; clears the triggers.
struct EventRecorder {
  QList<QPair<QString, QVariantMap>> events;
  EventRecorder()
  {
    KPStatisticTool::setSink([this](const QString& n, const QVariantMap& p) { events.append({n, p}); });
  }
  ~EventRecorder()
  {
    KPStatisticTool::setSink({});
    KPStatisticTool::clearTriggers();
  }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  QStringList names() const
  {
    QStringList out;
    for (const auto& e : events)
      out << e.first;
    return out;
  }
};

} // namespace skyhop::test
