/*
 * Reports account events and user properties through static functions alone, so callers need no
 * instance and the class declares no state. KPUser::saveVPNUserInfo() passes the activated hours
 * to setUserProperties() as text once it has accepted an activation answer.
 */
#pragma once

#include <QString>
#include <QVariantMap>

// Account events, each with the device's country and whether it is on Wi-Fi.
class KPUserStatisticTool {
public:
  static void setUserID(const QString& id);
  static void setUserProperties(const QVariantMap& properties);
  static QString getAttributionUID();
  static void track(const QString& name, const QVariantMap& properties);
  static void trackHasWifiAndCountryEvent(const QString& name);
  static void trackActiveStartWithRetryCount(unsigned retryCount);
  static void trackActiveStartForServerWithRetryCount(unsigned retryCount);
  static void trackActiveSuccWithRetryCount(unsigned retryCount);
  static void trackActiveFailWithRetryCount(unsigned retryCount);
  static void trackActiveFinishWithRetryCount(unsigned retryCount);
  static void trackRequestWaiteActiveWithTime(double seconds);
};
