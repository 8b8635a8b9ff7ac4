#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

// Connection and catalogue events with the common attributes that describe the device, the network
// and the VPN. The parts of the attributes that belong to the connection controller and the network
// information are supplied by them through setCommonAttributesProvider().
class KPVPNStatisticTool {
public:
  static QVariantMap commonAttr();
  static void track(const QString& name, const QVariantMap& properties);
  static void track(const QString& name) { trackHasWifiAndCountryEvent(name); }
  static void trackHasWifiAndCountryEvent(const QString& name);
  static void track(const QString& name, const QString& key, const QString& value);

  // Adds to (or overrides) the attributes this module knows itself.
  static void setCommonAttributesProvider(std::function<QVariantMap()> provider);
};
