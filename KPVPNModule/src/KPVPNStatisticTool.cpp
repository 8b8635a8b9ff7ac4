/*
 * Builds the property maps for the VPN connection events and passes them to
 * KPStatisticTool::trackEvent. A connection event starts from the device, network and VPN state
 * that commonAttr() reads at that moment, gains the port and uuid, and then gets its own keys.
 * Inserting an existing key replaces its value, so the later, more specific one wins. For the
 * start, success and failure events the arguments, above all the retry number, decide which event
 * names go out, so one call can send the same properties under more than one name. No state is
 * kept here between calls.
 */
#include "KPVPNModule/KPVPNStatisticTool.h"

#include "KPVPNModule/KPNetworkInfo.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPStatisticModule/KPStatisticTool.h"

namespace {
// A null QString compares equal to an empty one but isNull() tells them apart; strings passed
// through here are non-null in the event.
QString orEmpty(const QString& s) { return s.isNull() ? QString("") : s; }

// The starting map for the events of a connection attempt. The port is the fixed text "0", and
// connSID is what ties the events of one attempt together.
QVariantMap connectionBase(const QString& connSID)
{
  QVariantMap p = KPVPNStatisticTool::commonAttr();
  p.insert("port", "0");
  p.insert("uuid", orEmpty(connSID));
  return p;
}
} // namespace

// Everything is read afresh on each call, so two events of the same attempt can differ, for
// example in vpn_status or net_type. Counts and states are sent as text, not as numbers.
QVariantMap KPVPNStatisticTool::commonAttr()
{
  KPNetworkInfo& info = KPNetworkInfo::shareInstance();
  QVariantMap attr{{"sim_country", DeviceInfo::getCountryCode()},
                   {"sim_isp", DeviceInfo::mobileCountryCode() + DeviceInfo::mobileNetworkCode()},
                   {"sim_carrier", DeviceInfo::carrierName()},
                   {"net_type", DeviceInfo::getNetType()},
                   {"vpn_count", QString::number(KPVPNCore::connectCount())},
                   {"vpn_status", QString::number(KPVPNManager::manager().detectVPNStatus())},
                   {"isp_country", info.ispCountry()},
                   {"isp_org", info.ispOrg()},
                   {"isp_city", info.city()}};
  // With no current server, or one with an empty alias, the vpn_country key is left out altogether
  // rather than sent empty.
  if (const KPVPNServerPtr server = KPVPNManager::manager().currentServer(); server && !server->countryAlias.isEmpty())
    attr.insert("vpn_country", server->countryAlias);
  return attr;
}

// Sends the properties exactly as given; the common attributes are not added here, so a caller
// that wants them must start from commonAttr().
void KPVPNStatisticTool::track(const QString& name, const QVariantMap& properties)
{
  KPStatisticTool::trackEvent(name, properties);
}

// Unlike the overload that takes a map, this one adds the common attributes. A key equal to one of
// theirs replaces that value.
void KPVPNStatisticTool::track(const QString& name, const QString& key, const QString& value)
{
  QVariantMap attr = commonAttr();
  attr.insert(key, value);
  track(name, attr);
}

// Each upper bound is exclusive: 4 gives "1s-5s", 5 gives "5s-10s" and 3600 gives "1h+". Zero also
// falls in the first range. The tests rely on their ascending order, since each one checks only
// the upper limit.
QString KPVPNStatisticTool::timeRange(long long s)
{
  if (s < 5)
    return QStringLiteral("1s-5s");
  if (s < 10)
    return QStringLiteral("5s-10s");
  if (s < 30)
    return QStringLiteral("10s-30s");
  if (s < 60)
    return QStringLiteral("30s-60s");
  if (s < 180)
    return QStringLiteral("1m-3m");
  if (s < 300)
    return QStringLiteral("3m-5m");
  if (s < 600)
    return QStringLiteral("5m-10m");
  if (s < 1800)
    return QStringLiteral("10m-30m");
  if (s < 3600)
    return QStringLiteral("30m-60m");
  return QStringLiteral("1h+");
}

// Retry 0 sends both events, a later retry such as 2 sends only the "_real" one, and a negative
// retry sends neither. The first event therefore counts connection requests and the second counts
// attempts.
void KPVPNStatisticTool::trackConnectStart(const KPVPNServer* server, int retry, const QString& connSID)
{
  QVariantMap p = connectionBase(connSID);
  p.insert("server", server ? orEmpty(server->countryAlias) : QString(""));
  p.insert("proto", server ? server->protocolType : 0);
  // "yes" needs a server whose ping() is at least 1; a null server gives "no" because the && stops
  // before the call.
  p.insert("pingable", server && server->ping() >= 1 ? "yes" : "no");
  p.insert("retry", retry);
  if (retry == 0)
    track(QStringLiteral("vpn_4_connect_start"), p);
  if (retry >= 0)
    track(QStringLiteral("vpn_4_connect_start_real"), p);
}

void KPVPNStatisticTool::trackConnectedSuccess(double seconds, int retry, const QString& serverLocation, int protocolType,
                                               const QString& connSID)
{
  QVariantMap p = connectionBase(connSID);
  p.insert("server", orEmpty(serverLocation));
  p.insert("retry", retry);
  // The cast drops the fraction before the range is chosen, so 59.9 seconds becomes 59 and is
  // reported as "30s-60s".
  p.insert("use_time", timeRange(static_cast<long long>(seconds)));
  p.insert("proto", protocolType);
  track(QStringLiteral("vpn_4_connect_succ"), p);
  if (retry >= 0)
    track(QStringLiteral("vpn_4_connect_succ_real"), p);
  // These are the protocol types that KPVPNUtil::protocolName() calls "ov". A success with type 2
  // and retry 0 thus sends three events, while type 4 with retry -1 sends just the first.
  if (protocolType == 1 || protocolType == 2 || protocolType == 3)
    track(QStringLiteral("vpn_4_connect_succ_openvpn"), p);
}

void KPVPNStatisticTool::trackConnectionInfo(double seconds, const KPVPNServer* server, int retry, const QString& connSID)
{
  QVariantMap p = connectionBase(connSID);
  p.insert("server", server ? orEmpty(server->countryAlias) : QString(""));
  p.insert("host_ip", server ? orEmpty(server->address) : QString(""));
  // Sends the protocol's name, where the start and success events send its number under "proto".
  // Without a server the type is 0, which comes out as "unknown".
  p.insert("protocol", KPVPNUtil::protocolName(server ? server->protocolType : 0));
  p.insert("retry", retry);
  p.insert("use_time", timeRange(static_cast<long long>(seconds)));
  track(QStringLiteral("vpn_5_connection_info"), p);
}

void KPVPNStatisticTool::trackConnectFail(const KPError& error, const QString& serverLocation, int retry, bool finish,
                                          const QString& connSID)
{
  QVariantMap p = connectionBase(connSID);
  p.insert("server", orEmpty(serverLocation));
  p.insert("retry", retry);
  p.insert("error_code", error.code);
  p.insert("error_msg", orEmpty(error.description));
  // The two conditions are independent: finish with retry -1 sends only the first event, an
  // unfinished retry 1 only the "_real" one, and finish with retry 1 both.
  if (finish)
    track(QStringLiteral("vpn_4_connect_fail"), p);
  if (retry >= 0)
    track(QStringLiteral("vpn_4_connect_fail_real"), p);
}

void KPVPNStatisticTool::trackConnectOPENVPNFail(const QVariantMap& info, const QString& serverLocation, const QString& connSID)
{
  QVariantMap p = connectionBase(connSID);
  p.insert("server", orEmpty(serverLocation));
  // A key missing from info yields an invalid QVariant, whose toString() is empty, so the event
  // still carries the key.
  p.insert("error_code", info.value(QString::fromLatin1(kEngineErrorMessageKey)).toString());
  p.insert("Description", info.value("NSLocalizedDescription").toString());
  p.insert("Reason", info.value("NSLocalizedFailureReason").toString());
  track(QStringLiteral("vpn_4_connect_fail_openvpn"), p);
}
