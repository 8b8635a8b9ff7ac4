/*
 * Forwards user identity, properties and events to KPStatisticTool and keeps no state of its own.
 * Plain events pass through unchanged; the Wi-Fi, retry and waiting-time events start from a map
 * of country and Wi-Fi state, to which the last two add their own value before sending.
 */
#include "KPUserModule/KPUserStatisticTool.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPStatisticModule/KPStatisticTool.h"

namespace {
// Asks DeviceInfo anew on each call and caches nothing here, so callers can add keys to their own
// map.
QVariantMap countryAndWifi()
{
  return QVariantMap{{"country", DeviceInfo::getCountryCode()}, {"isWifi", DeviceInfo::isWifi()}};
}

// `name` must be null-terminated Latin-1 text; the count is sent as given, including 0.
void trackRetry(const char* name, unsigned retryCount)
{
  QVariantMap p = countryAndWifi();
  p.insert("retry_count", retryCount);
  KPStatisticTool::trackEvent(QString::fromLatin1(name), p);
}
} // namespace

void KPUserStatisticTool::setUserID(const QString& id) { KPStatisticTool::setUserID(id); }
void KPUserStatisticTool::setUserProperties(const QVariantMap& p) { KPStatisticTool::setUserProperties(p); }
QString KPUserStatisticTool::getAttributionUID() { return KPStatisticTool::getAttributionUID(); }
void KPUserStatisticTool::track(const QString& name, const QVariantMap& p) { KPStatisticTool::trackEvent(name, p); }
void KPUserStatisticTool::trackHasWifiAndCountryEvent(const QString& name) { KPStatisticTool::trackEvent(name, countryAndWifi()); }
void KPUserStatisticTool::trackActiveStartWithRetryCount(unsigned r) { trackRetry("vpn_1_active_start", r); }
void KPUserStatisticTool::trackActiveStartForServerWithRetryCount(unsigned r) { trackRetry("vpn_1_active_with_server_start", r); }
void KPUserStatisticTool::trackActiveSuccWithRetryCount(unsigned r) { trackRetry("vpn_1_active_succ", r); }
void KPUserStatisticTool::trackActiveFailWithRetryCount(unsigned r) { trackRetry("vpn_1_active_fail", r); }
void KPUserStatisticTool::trackActiveFinishWithRetryCount(unsigned r) { trackRetry("vpn_1_active_finish", r); }

void KPUserStatisticTool::trackRequestWaiteActiveWithTime(double seconds)
{
  QVariantMap p = countryAndWifi();
  // The cast drops the fraction: 2.9 seconds is sent as 2, and 0.4 as 0.
  p.insert("waite_time", static_cast<long long>(seconds));
  KPStatisticTool::trackEvent(QStringLiteral("user_request_waite"), p);
}
