#pragma once

#include "KPVPNModule/KPVPNServer.h"

#include "platform/KPError.h"
#include "vpnservice/VPNTypes.h"

#include <QString>
#include <QVariantMap>
#include <functional>

// Connection and catalogue events with the common attributes that describe the device, the network
// and the VPN (the controller's connection count, the facade's status and current server).
class KPVPNStatisticTool {
public:
  static QVariantMap commonAttr();
  static void track(const QString& name, const QVariantMap& properties);
  static void track(const QString& name) { track(name, commonAttr()); }
  static void trackHasWifiAndCountryEvent(const QString& name) { track(name, commonAttr()); }
  static void track(const QString& name, const QString& key, const QString& value);
  static QString timeRange(long long seconds);

  // Connection trackers.
  static void trackConnectStart(const KPVPNServer* server, int retry, const QString& connSID);
  static void trackConnectedSuccess(double seconds, int retry, const QString& serverLocation, int protocolType,
                                    const QString& connSID);
  static void trackConnectionInfo(double seconds, const KPVPNServer* server, int retry, const QString& connSID);
  static void trackConnectFail(const KPError& error, const QString& serverLocation, int retry, bool finish,
                               const QString& connSID);
  static void trackConnectOPENVPNFail(const QVariantMap& errorInfo, const QString& serverLocation, const QString& connSID);
  static void trackAuthShow() { track(QStringLiteral("vpn_4_vpn_auth_show")); }
  static void trackAuthSuccess() { track(QStringLiteral("vpn_4_vpn_auth_success")); }
  static void trackAuthCancel() { track(QStringLiteral("vpn_4_vpn_auth_cancel")); }
  static void trackNetworkreachable(bool reachable)
  {
    track(QStringLiteral("vpn_4_check_network_reachable"), QStringLiteral("reachable"),
          reachable ? QStringLiteral("YES") : QStringLiteral("NO"));
  }
};

// The error-information key under which the OpenVPN engines put their numeric error code.
using vpn::kEngineErrorMessageKey;
