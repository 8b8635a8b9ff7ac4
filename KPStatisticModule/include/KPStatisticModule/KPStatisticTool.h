#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

// The one door every usage event goes through. Property values become texts (numbers in decimal,
// booleans "1"/"0"); events tracked before the analytics started are dropped; triggers attached to
// an event name run on the main queue after their delay, every time the event is tracked.
class KPStatisticTool {
public:
  using Sink = std::function<void(const QString& name, const QVariantMap& properties)>;

  // Starts the analytics: events from now on go to the analytics sink (a local JSON-lines journal,
  // uploaded in batches to the "analytics_endpoint" setting unless the user turned upload off).
  static void initAnalyticsWithAppSecret(const QString& appSecret);
  // The user's switch for sending usage data (kept in the user defaults). Off: events stay on this
  // machine.
  static void setUploadEnabled(bool enabled);
  static bool isUploadEnabled();
  static void setUserID(const QString&) {}
  static void setUserProperties(const QVariantMap&) {}
  static QString getAttributionUID() { return QString(""); }

  static void trackEvent(const QString& name) { trackEvent(name, {}); }
  static void trackEvent(const QString& name, const QVariantMap& properties, unsigned options = 31);
  static void addTrigger(const QString& name, int delaySeconds, std::function<void(const QString& name)> trigger);

  // Replaces the destination of events (tests record them); also marks the analytics as started.
  // An empty sink stops the analytics.
  static void setSink(Sink sink);
  static bool isStarted();
  static void clearTriggers();

  // Consent: until the user agreed to the privacy policy, events wait here (the newest
  // kMaxWaitingEvents) instead of reaching the sink; agreeing sends them on, declining drops them and
  // every later one. Without a call of waitForConsent() events go straight on (the headless driver).
  static void waitForConsent();
  static void setConsent(bool agreed);
  static constexpr int kMaxWaitingEvents = 500;

  // The text form every property value is sent in.
  static QVariantMap textProperties(const QVariantMap& properties);
};
