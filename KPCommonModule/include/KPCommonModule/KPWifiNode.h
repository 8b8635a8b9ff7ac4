#pragma once

#include <QMetaType>
#include <QString>
#include <optional>

// A Wi-Fi network as the trust rules see it: its name and its security type. `security` is 0 for
// an open network (the access point has no privacy flag and no WPA or RSN flags); any other value
// is an encrypted one. From NetworkManager's access point flags: 1 WEP (privacy flag only), 2 WPA
// (WPA flags), 3 WPA2 or WPA3 (RSN flags).
struct KPWifiNode {
  QString ssid; // empty when no Wi-Fi network is joined
  qint64 security = 0;

  // "Cafe_4" for the network Cafe with security type 4.
  QString identifier() const { return QStringLiteral("%1_%2").arg(ssid).arg(security); }
  bool isSecure() const { return security != 0; }
  // The same name (both present) and the same security type.
  bool isEqualTo(const KPWifiNode& other) const { return !ssid.isEmpty() && ssid == other.ssid && security == other.security; }

  // The stored form: {"ssid", "security"} as JSON text.
  QString toJSONString() const;
  static std::optional<KPWifiNode> fromJSONString(const QString& text);
  // The security type from NetworkManager's access point Flags, WpaFlags and RsnFlags.
  static qint64 securityFromFlags(quint32 flags, quint32 wpaFlags, quint32 rsnFlags);
};

Q_DECLARE_METATYPE(KPWifiNode)
