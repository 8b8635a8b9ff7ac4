#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What happens when the device joins an untrusted Wi-Fi network, one rule for encrypted networks
// and one for open ones: 0 "Auto-connect", 1 "Ask", 2 "Terminate connection", 3 (and any other
// value) "Ignore".
struct KPWifiTrustStrategy {
  qint64 encryptedWifiStrategy = 0;
  qint64 openWifiStrategy = 0;

  static QStringList allStrategyTypesString();
  static QString readableStringForStrategyType(qint64 type);

  // The stored form: {"encryptedWifiStrategy", "openWifiStrategy"} as JSON text.
  QString toJSONString() const;
  static std::optional<KPWifiTrustStrategy> fromJSONString(const QString& text);
};
