#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

// The client's tunable settings by key (API version and style, API nodes, default servers, grouping
// and diagnostics switches). They ship inside the application as a resource and never change while
// it runs; the fetch has the shape of a remote-configuration service but completes at once.
// Structured settings are stored as texts holding JSON. Main thread only.
class KPConfig {
public:
  static KPConfig& shareManager();
  // Makes a new instance from the resource `resourceName` (an empty configuration when it is missing)
  // and installs it as the shared one.
  static KPConfig& createManager(const QString& resourceName);

  static void disableRemoteConfig() {}
  static void enableDebugConfig() {}
  static bool isUpdated() { return false; }

  // Calls `completion(true)` at once: the built-in values are always there.
  void fetchImmediatly(const std::function<void(bool)>& completion) const;

  // The entry's boolean value; false when absent. Texts follow the platform's rule ("1", "YES",
  // "true" are true; "0", "NO", "" are false).
  bool boolForKey(const QString& key) const;
  // The entry as text; a null QString when absent.
  QString stringForKey(const QString& key) const;
  // The entry unchanged; an invalid QVariant when absent.
  QVariant numberForKey(const QString& key) const;
  // A text entry as UTF-8 bytes; null when absent.
  QByteArray dataForKey(const QString& key) const;
  // A text entry parsed as JSON; none when absent or not JSON of that kind.
  std::optional<QJsonObject> dictForKey(const QString& key) const;
  std::optional<QJsonArray> arrayForKey(const QString& key) const;

  const QVariantMap& remoteConfig() const { return remoteConfig_; }

private:
  explicit KPConfig(QVariantMap config) : remoteConfig_(std::move(config)) {}
  QVariantMap remoteConfig_;
};

// The two settings that shape every API call.
class KPConfigPublic {
public:
  // "api_version", or "1" when absent.
  static QString apiVersion();
  static bool isMicroService();
};
