/*
 * Static functions that turn the stages of an API call into named usage events. They keep no
 * state, so nothing links a start to its outcome: the caller passes the node, API name and VPN
 * status again each time.
 */
#pragma once

#include <QString>
#include <QVariantMap>

// Events of the API client: every access, its outcome and resends. Absent texts are sent empty.
class NetworkStatisticTool {
public:
  static void trackAPIAccessStartWithAPINode(const QString& node, const QString& apiName, bool isVPNConnected);
  static void trackAPIAccessSuccessWithAPINode(const QString& node, const QString& apiName, bool isVPNConnected);
  static void trackAPIAccessFailWithAPINode(const QString& node, const QString& apiName, const QString& exception,
                                            const QString& customMsg, const QString& httpCode, bool isVPNConnected);
  // Here the API name comes before the node, the reverse of the access functions; both are
  // QString, so a swap still compiles.
  static void trackMessageResendWithAPIName(const QString& apiName, const QString& node, const QString& errorMsg);
  static void trackMessageResendSuccessWithAPIName(const QString& apiName, const QString& node);
  static void trackEvent(const QString& name, const QVariantMap& properties);
};
