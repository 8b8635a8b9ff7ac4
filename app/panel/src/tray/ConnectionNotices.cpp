#include "SkyhopPanel/ConnectionNotices.h"

#include "SkyhopDesktop/DesktopNotifications.h"

#include "KPVPNModule/KPCaptivePortal.h"
#include "KPVPNModule/KPVPNCore.h"
#include "vpnservice/VPNService.h"
#include "vpnservice/VPNTypes.h"

#include <utility>

QString ConnectionNotices::failureText(const KPError& error, const QString& location, bool serviceUnreachable)
{
  if (error.domain == QLatin1String(vpn::kErrorDomain)) {
    if (error.code == vpn::ErrorServiceUnavailable)
      return tr("Skyhop's system service (skyhopd) is not running.");
    if (error.code == vpn::ErrorPermissionDenied)
      return tr("Your user may not set up VPN connections (not in the \u201cskyhop\u201d group).");
    return tr("The VPN service could not start the connection: %1").arg(error.description);
  }
  if (!error.domain.isEmpty())
    return tr("Could not connect: %1").arg(error.description);
  switch (error.code) {
  case KPVPNCoreErrorAllServersFailed:
    return location.isEmpty() ? tr("No server answered. Try again or choose another location.")
                              : tr("No server in %1 answered. Try again or choose another location.").arg(location);
  case KPVPNCoreErrorNoServers:
    return serviceUnreachable ? tr("Cannot reach the Skyhop service, so there are no servers to connect to. "
                                   "Check the internet connection.")
                              : tr("There are no servers for this location right now.");
  case KPVPNCoreErrorAccountRefused:
    return tr("The VPN server refused your account. Sign in again.");
  case KPVPNCoreErrorBusy:
    return {}; // a second request while one runs: the first one answers
  default:
    return tr("Could not connect: %1").arg(error.description);
  }
}

void ConnectionNotices::failed(const QString& text, bool answeredInPanel, bool killSwitchHeld)
{
  blockedSaid_ = blockedSaid_ || killSwitchHeld; // said here, or seen in the panel
  if (answeredInPanel)
    return;
  QString body = text;
  if (killSwitchHeld)
    body += QLatin1Char(' ') + tr("Traffic stays blocked by the kill switch until you connect or disconnect.");
  desktop::ConnectionNotifications::post(tr("Skyhop could not connect"), body);
  failureSaid_ = true;
}

void ConnectionNotices::statusChanged(int before, int status, bool answeredInPanel, PanelState::Request request, const QString& where)
{
  using desktop::ConnectionNotifications;
  if (status == KPVPNStatusConnected && before != KPVPNStatusConnected) {
    failureSaid_ = false;
    if (answeredInPanel)
      return;
    ConnectionNotifications::post(before == KPVPNStatusReasserting ? tr("Skyhop reconnected") : tr("Skyhop connected"),
                                  where.isEmpty() ? tr("Your traffic goes through the VPN.") : tr("Your traffic goes through %1.").arg(where));
  } else if (status == KPVPNStatusReasserting && before == KPVPNStatusConnected) {
    ConnectionNotifications::post(tr("Skyhop lost the connection"),
                                  where.isEmpty() ? tr("Reconnecting\u2026") : tr("Reconnecting to %1\u2026").arg(where));
  } else if (status == KPVPNStatusDisconnected && before != KPVPNStatusDisconnected && before != KPVPNStatusInvalid) {
    if (std::exchange(failureSaid_, false) || answeredInPanel)
      return;
    if (request == PanelState::Request::Disconnect)
      ConnectionNotifications::post(tr("Skyhop disconnected"), tr("Your traffic no longer goes through the VPN."));
    else if (request == PanelState::Request::RuleDisconnect)
      ConnectionNotifications::post(tr("Skyhop disconnected"), tr("Your Wi-Fi protection rule ends the VPN on this network."));
    else if (before == KPVPNStatusConnected || before == KPVPNStatusReasserting)
      ConnectionNotifications::post(tr("Skyhop lost the connection"), tr("The VPN is disconnected."));
  }
}

void ConnectionNotices::portalFound(bool panelVisible)
{
  if (std::exchange(portalSaid_, true) || panelVisible)
    return;
  desktop::ConnectionNotifications::post(tr("Sign in to this network"),
                                         tr("This network wants you to sign in before the VPN can connect. Skyhop opens its sign-in page "
                                            "in a private window; everything else stays protected."),
                                         tr("Sign in"), [] { KPCaptivePortal::shared().signIn(); });
}

void ConnectionNotices::blockedChanged(bool blocked, bool wasBlocked, bool panelVisible)
{
  // Said once, and not to a user who sees the panel's notice.
  if (blocked && !wasBlocked && !std::exchange(blockedSaid_, true) && !panelVisible)
    desktop::ConnectionNotifications::post(tr("Traffic is blocked"), tr("The kill switch blocks all traffic until you connect or disconnect."));
  if (!blocked)
    blockedSaid_ = false;
}
