#include "KPVPNModule/KPVPNManager.h"

#include "KPVPNModule/KPNetworkDiag.h"
#include "KPVPNModule/KPNetworkSpeed.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNStatisticTool.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "vpnservice/VPNService.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdlib>
#include <ctime>

Q_LOGGING_CATEGORY(lcManager, "skyhop.manager")

using namespace skyhop;

namespace {
std::unique_ptr<KPVPNManager>& shared()
{
  // The manager and its controller observe the notification centre until they go: the centre is
  // made first, so it is destroyed after them at exit.
  NotificationCenter::defaultCenter();
  static std::unique_ptr<KPVPNManager> instance;
  return instance;
}
bool& restartFlag()
{
  static bool flag = false;
  return flag;
}
} // namespace

KPVPNManager::KPVPNManager()
{
  // The catalogue's fuzzy pings draw from the C generator.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // The old tunnel of a change of location ended: the new one starts on the next turn, after every
  // observer saw the end as part of the change.
  NotificationCenter& center = NotificationCenter::defaultCenter();
  center.addObserver(QString::fromLatin1(kVPNStatusNotification), this, [this](const Notification& n) {
    const int status = n.object.toInt();
    if (pendingArea_ && status == KPVPNStatusDisconnected)
      mainQueue().post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock())
          connectPendingArea();
      });
    else if (!pendingArea_ && (status == KPVPNStatusConnecting || status == KPVPNStatusConnected))
      changing_ = false; // the new tunnel is on its way
  });
  center.addObserver(QString::fromLatin1(kVPNConnectFailNotification), this, [this](const Notification&) {
    if (!pendingArea_)
      changing_ = false;
  });
}

KPVPNManager::~KPVPNManager() { NotificationCenter::defaultCenter().removeObserver(this); }

KPVPNManager& KPVPNManager::manager()
{
  // Main thread only, like every other operation of the facade.
  if (!shared())
    shared().reset(new KPVPNManager);
  return *shared();
}

// References obtained from manager() dangle after this; the next manager() call builds a new
// instance that needs configuring again.
void KPVPNManager::resetShared() { shared().reset(); }

KPVPNServerManager& KPVPNManager::serverManager() const { return KPVPNServerManager::manager(); }

void KPVPNManager::configureWithVPNName(const QString& vpnName, const QString& shareSecret, const QString& eapUsername,
                                        const QString& eapPassword)
{
  // The configuration is filled before the core is created, and the core before the timer starts.
  KPVPNConfig::cofigWithVPNName(vpnName, shareSecret, eapUsername, eapPassword);
  kpVPNCore_ = std::make_unique<KPVPNCore>(vpnName);
  trafficTimer_.every(Seconds(3.0), [this] { updateNetworkTraffic(); });
  KPNetworkDiag::initDiag();
}

void KPVPNManager::updateServers(bool preferCache, std::function<void()> updatedBlock)
{
  serverManager().updateServers(preferCache, std::move(updatedBlock));
}

KPVPNServerAreaPtr KPVPNManager::chooseServerArea()
{
  // The area is returned even when it is null or has no servers; the check below only picks the
  // log line.
  KPVPNServerAreaPtr area = serverManager().lastConnectArea();
  if (area && !area->allServers.isEmpty())
    qCInfo(lcManager).noquote() << QStringLiteral("KPVPNManager - Choose best server on %1:%2(%3)")
                                       .arg(area->name(), area->allServers.first()->address, area->allServers.first()->city);
  else
    qCInfo(lcManager) << "KPVPNManager - No server to choose";
  return area;
}

KPVPNServersCountryGroupPtr KPVPNManager::getVipServerGroup() const { return serverManager().vipGroup(); }
KPVPNServersCountryGroupPtr KPVPNManager::getFreeServerGroup() const { return serverManager().freeGroup(); }
QList<KPVPNServersCountryGroupPtr> KPVPNManager::getExtendServerGroups() const { return serverManager().extendGroups().value_or(QList<KPVPNServersCountryGroupPtr>{}); }

KPVPNStatus KPVPNManager::detectVPNStatus() const { return kpVPNCore_ ? kpVPNCore_->detectVPNStatus() : KPVPNStatusInvalid; }

void KPVPNManager::connectWithServerArea(const KPVPNServerAreaPtr& area)
{
  if (!kpVPNCore_)
    return;
  if (pendingArea_) {
    pendingArea_ = area; // the old tunnel is still ending: the latest choice goes next
    return;
  }
  if (!isTunnelUp(kpVPNCore_->detectVPNStatus())) {
    kpVPNCore_->connectWithserverArea(area);
    return;
  }
  qCInfo(lcManager) << "change of location: the new tunnel starts once the old one has ended";
  pendingArea_ = area;
  changing_ = true;
  oldTunnelEnd_.after(Seconds(kOldTunnelEndSeconds), [this] {
    qCWarning(lcManager) << "the old tunnel did not say it ended: the new one starts anyway";
    connectPendingArea();
  });
  kpVPNCore_->disconnect(QStringLiteral("server_change"));
}

void KPVPNManager::connectPendingArea()
{
  oldTunnelEnd_.cancel();
  const KPVPNServerAreaPtr next = std::exchange(pendingArea_, nullptr);
  if (!next || !kpVPNCore_) {
    changing_ = false;
    return;
  }
  kpVPNCore_->connectWithserverArea(next);
}

void KPVPNManager::disconnect(const QString& source) { disconnect(source, nullptr); }

void KPVPNManager::disconnect(const QString& source, std::function<void()> released)
{
  if (source != QLatin1String("server_change")) {
    // The user's own end: a change of location under way ends with it.
    oldTunnelEnd_.cancel();
    pendingArea_.reset();
    changing_ = false;
    vpn::VPNService::shared().releaseKillSwitch([released = std::move(released)](const std::optional<KPError>& e) {
      if (e)
        qCWarning(lcManager).noquote() << "the kill switch was not released:" << e->description;
      if (released)
        released();
    });
  }
  if (kpVPNCore_)
    kpVPNCore_->disconnect(source);
}

void KPVPNManager::disconnectForQuit(std::function<void()> done)
{
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  auto once = [finish] {
    NotificationCenter::defaultCenter().removeObserver(finish.get());
    if (auto f = std::exchange(*finish, nullptr))
      f();
  };
  const KPVPNStatus s = detectVPNStatus();
  if (!kpVPNCore_ || s == KPVPNStatusDisconnected || s == KPVPNStatusInvalid) {
    // Nothing runs; the release still has to reach skyhopd before the process ends.
    disconnect(QStringLiteral("connectBtnClicked"), once);
    quitWait_.after(Seconds(kQuitWaitSeconds), once);
    return;
  }
  // The stop goes out once the drivers' configuration save returns: the process waits for it.
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kVPNStatusNotification), finish.get(), [once](const Notification& n) {
    if (n.object.toInt() == KPVPNStatusDisconnected)
      once();
  });
  disconnect(QStringLiteral("connectBtnClicked"));
  quitWait_.after(Seconds(kQuitWaitSeconds), [once] {
    qCWarning(lcManager) << "the tunnel did not end in time; quitting anyway";
    once();
  });
}

bool KPVPNManager::isBlockedByKillSwitch(KPVPNStatus status)
{
  // True only while the switch is held with no tunnel up or in transition: held and Disconnected
  // gives true, held and connected gives false.
  return vpn::VPNService::shared().killSwitchHeld() && (status == KPVPNStatusDisconnected || status == KPVPNStatusInvalid);
}

void KPVPNManager::authorizationWithSuccess(std::function<void()> success, std::function<void(const KPError&)> fail)
{
  if (kpVPNCore_)
    kpVPNCore_->authorizationWithSuccess(std::move(success), std::move(fail));
}

bool KPVPNManager::isPermissionAllow() const { return UserDefaults::standard().boolean("authorization_key"); }
double KPVPNManager::connectedTime() const { return kpVPNCore_ ? kpVPNCore_->connectedTime() : 0; }
KPVPNServerPtr KPVPNManager::currentServer() const { return kpVPNCore_ ? kpVPNCore_->currentServer() : nullptr; }
int KPVPNManager::currentProtocolType() const { return KPVPNConfig::config().userSetProtocolType(); }

void KPVPNManager::setProtocolType(int type)
{
  // The type is stored before the list update, which gets no argument and so has to find the new
  // setting already in place.
  KPVPNConfig::config().setUserSetProtocolType(type);
  serverManager().updateServerListByProtocol();
  KPVPNStatisticTool::track(QStringLiteral("vpn_4_user_set_protocol"), QStringLiteral("protocol"), QString::number(type));
}

void KPVPNManager::updateNetworkTraffic() { KPNetworkSpeed::manager().update(); }

void SkyhopForMacUtil::resetSandboxData()
{
  UserDefaults::standard().removePersistentDomain();
  UserDefaults::standard().synchronize();
}

void SkyhopForMacUtil::resetKeychainData(std::function<void()> done) { KPVPNConfig::config().resetKeychain(std::move(done)); }

void SkyhopForMacUtil::restartApp()
{
  // Set before quit() so that code running after the event loop ends can tell a restart from a
  // plain quit. Nothing here clears it again.
  restartFlag() = true;
  if (QCoreApplication::instance())
    QCoreApplication::quit();
}

bool SkyhopForMacUtil::isRestart() { return restartFlag(); }
