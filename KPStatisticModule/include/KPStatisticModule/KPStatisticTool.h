#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

// The one door every usage event goes through. Events are dropped until the analytics sink has been
// started; the sink itself (the analytics service stand-in) is installed by the telemetry code, and
// tests install a recording one.
class KPStatisticTool {
public:
  using Sink = std::function<void(const QString& name, const QVariantMap& properties)>;

  static void trackEvent(const QString& name) { trackEvent(name, {}); }
  static void trackEvent(const QString& name, const QVariantMap& properties, unsigned options = 31);

  // Installs the destination of events (and so starts the analytics); an empty sink stops it.
  static void setSink(Sink sink);
  static bool isStarted();
};
