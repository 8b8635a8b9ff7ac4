#include "KPVPNModule/KPVPNUtil.h"

#include "KPVPNModule/KPVPNNames.h"

#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"
#include "KPNetworkModule/APINodeService.h"
#include "platform/UserDefaults.h"
#include "vpnservice/VPNTypes.h"

using namespace skyhop;

// Several types share one name, so a name cannot be mapped back to its type. Numbers without a
// case, such as 0 or 5, give "unknown".
QString KPVPNUtil::protocolName(int protocolType)
{
  switch (protocolType) {
  case 1:
  case 2:
  case 3:
    return QStringLiteral("ov");
  case 4:
    return QStringLiteral("ikev2");
  case 6:
  case 8:
    return QStringLiteral("ikev1");
  default:
    return QStringLiteral("unknown");
  }
}

bool KPVPNUtil::getVPNOnDemand() { return UserDefaults::standard().boolean(kDefaultsVpnOnDemand); }

void KPVPNUtil::setVPNOnDemand(bool onDemand)
{
  UserDefaults::standard().setObject(onDemand, kDefaultsVpnOnDemand);
  UserDefaults::standard().synchronize();
}

QStringList KPVPNUtil::killSwitchExceptions()
{
  QStringList exceptions;
  // Only hosts that parse as an exception count towards the limit, so rejected ones take no place.
  // Nodes come in service order, and once the limit is reached later hosts are dropped. The host
  // text itself is kept, not the parsed form.
  for (const APINodeService::Node& node : APINodeService::defaultService().apiNodes())
    if (vpn::parseKillSwitchException(node.host) && exceptions.size() < vpn::kMaxKillSwitchExceptions)
      exceptions.append(node.host);
  return exceptions;
}

bool KPVPNUtil::getKillSwitchAllowsLocalNetwork() { return UserDefaults::standard().boolean(kDefaultsKillSwitchAllowsLocalNetwork); }

void KPVPNUtil::setKillSwitchAllowsLocalNetwork(bool allow)
{
  UserDefaults::standard().setObject(allow, kDefaultsKillSwitchAllowsLocalNetwork);
  UserDefaults::standard().synchronize();
}

bool KPVPNUtil::isServerGroupByCity() { return KPConfig::shareManager().boolForKey(kConfigGroupByCity); }

KillSwitchChoice KillSwitchChoice::current()
{
  KillSwitchChoice c;
  c.killSwitch = c.onDemand = c.persistTun = KPVPNUtil::getVPNOnDemand();
  c.exceptions = KPVPNUtil::killSwitchExceptions();
  c.allowsLocalNetwork = KPVPNUtil::getKillSwitchAllowsLocalNetwork();
  return c;
}
