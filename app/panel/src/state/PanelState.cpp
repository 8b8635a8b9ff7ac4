#include "SkyhopPanel/PanelState.h"

#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"

PanelState& PanelState::shared()
{
  static PanelState state;
  return state;
}

void PanelState::reset()
{
  status_ = KPVPNStatusDisconnected;
  server_.reset();
  connectedSince_ = -1;
  location_.reset();
  request_ = Request::None;
  reason_.clear();
  blocked_ = false;
  serversReady_ = false;
  splitMode_ = vpn::SplitMode::Off;
}

bool PanelState::isTunnelUp() const { return KPVPNManager::isTunnelUp(static_cast<KPVPNStatus>(status_)); }

void PanelState::setStatus(int status, bool blocked)
{
  status_ = status;
  blocked_ = blocked;
  emit statusChanged();
}

void PanelState::setServer(const KPVPNServerPtr& server)
{
  if (server)
    server_ = server;
}

void PanelState::setLocation(const KPVPNServerAreaPtr& area)
{
  location_ = area;
  emit locationChanged();
}

QString PanelState::chosenLocation() const { return location_ && !isOptimal(location_->name()) ? location_->name() : QString(); }

QString PanelState::whereConnected() const
{
  if (server_ && !server_->countryFullName().isEmpty())
    return server_->countryFullName();
  return chosenLocation();
}

bool PanelState::isOptimal(const QString& locationName) { return locationName.toLower().contains(QLatin1String("fastest")); }

QString PanelState::locationLabel(const QString& locationName)
{
  return isOptimal(locationName) ? tr("Optimal Locations") : locationName;
}

void PanelState::setBlocked(bool blocked)
{
  if (std::exchange(blocked_, blocked) != blocked)
    emit blockedChanged();
}

void PanelState::setServersReady()
{
  serversReady_ = true;
  emit serversReadyChanged();
}

void PanelState::setSplitMode(vpn::SplitMode mode)
{
  splitMode_ = mode;
  emit splitModeChanged();
}
