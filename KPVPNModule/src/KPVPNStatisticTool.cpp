#include "KPVPNModule/KPVPNStatisticTool.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPStatisticModule/KPStatisticTool.h"

namespace {
std::function<QVariantMap()>& provider()
{
  static std::function<QVariantMap()> p;
  return p;
}
} // namespace

QVariantMap KPVPNStatisticTool::commonAttr()
{
  QVariantMap attr{{"sim_country", DeviceInfo::getCountryCode()},
                   {"sim_isp", DeviceInfo::mobileCountryCode() + DeviceInfo::mobileNetworkCode()},
                   {"sim_carrier", DeviceInfo::carrierName()}};
  if (provider()) {
    const QVariantMap more = provider()();
    for (auto it = more.begin(); it != more.end(); ++it)
      attr.insert(it.key(), it.value());
  }
  return attr;
}

void KPVPNStatisticTool::track(const QString& name, const QVariantMap& properties)
{
  KPStatisticTool::trackEvent(name, properties);
}

void KPVPNStatisticTool::trackHasWifiAndCountryEvent(const QString& name) { track(name, commonAttr()); }

void KPVPNStatisticTool::track(const QString& name, const QString& key, const QString& value)
{
  QVariantMap attr = commonAttr();
  attr.insert(key, value);
  track(name, attr);
}

void KPVPNStatisticTool::setCommonAttributesProvider(std::function<QVariantMap()> p) { provider() = std::move(p); }
