/*
 * Converts Wi-Fi nodes and trust strategies to compact JSON text and back, reduces access point
 * flags to a security level, and supplies the display names of strategy types. Both parsers go
 * through objectOf(), so text that is not a JSON object yields nullopt, and both writers go
 * through textOf().
 */
#include "KPCommonModule/KPWifiNode.h"
#include "KPCommonModule/KPWifiTrustStrategy.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

std::optional<QJsonObject> objectOf(const QString& text)
{
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  // Valid JSON of another kind, such as an array, is refused as well as malformed text.
  if (err.error != QJsonParseError::NoError || !doc.isObject())
    return std::nullopt;
  return doc.object();
}

QString textOf(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

} // namespace

QString KPWifiNode::toJSONString() const { return textOf({{"ssid", ssid}, {"security", security}}); }

std::optional<KPWifiNode> KPWifiNode::fromJSONString(const QString& text)
{
  const std::optional<QJsonObject> o = objectOf(text);
  if (!o)
    return std::nullopt;
  // Missing fields do not fail the parse: "{}" gives an empty ssid and security 0.
  return KPWifiNode{o->value("ssid").toString(), o->value("security").toInteger()};
}

qint64 KPWifiNode::securityFromFlags(quint32 flags, quint32 wpaFlags, quint32 rsnFlags)
{
  constexpr quint32 kPrivacy = 0x1; // NM_802_11_AP_FLAGS_PRIVACY
  // The strongest scheme offered decides, so the order of the tests matters. An access point with
  // both rsnFlags and wpaFlags set gives 3, one with wpaFlags alone 2, one with just the privacy
  // bit 1, and an open one 0.
  if (rsnFlags != 0)
    return 3;
  if (wpaFlags != 0)
    return 2;
  return (flags & kPrivacy) ? 1 : 0;
}

QStringList KPWifiTrustStrategy::allStrategyTypesString()
{
  // Shown to the user: in their language where a translation is loaded.
  return {QCoreApplication::translate("KPWifiTrustStrategy", "Auto-connect"), QCoreApplication::translate("KPWifiTrustStrategy", "Ask"),
          QCoreApplication::translate("KPWifiTrustStrategy", "Terminate connection"),
          QCoreApplication::translate("KPWifiTrustStrategy", "Ignore")};
}

QString KPWifiTrustStrategy::readableStringForStrategyType(qint64 type)
{
  // Types 0 to 2 pick their own entry; 3, -1 or 7 all give the fourth, so an unknown stored number
  // cannot index outside the list.
  return type >= 0 && type <= 2 ? allStrategyTypesString().at(static_cast<int>(type)) : allStrategyTypesString().at(3);
}

QString KPWifiTrustStrategy::toJSONString() const
{
  return textOf({{"encryptedWifiStrategy", encryptedWifiStrategy}, {"openWifiStrategy", openWifiStrategy}});
}

std::optional<KPWifiTrustStrategy> KPWifiTrustStrategy::fromJSONString(const QString& text)
{
  const std::optional<QJsonObject> o = objectOf(text);
  if (!o)
    return std::nullopt;
  return KPWifiTrustStrategy{o->value("encryptedWifiStrategy").toInteger(), o->value("openWifiStrategy").toInteger()};
}
