#pragma once

#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include "platform/Scheduler.h"

#include <memory>
#include <optional>

class KPVPNServerManager;

// The one object through which the user interface reaches the connection machinery: it owns the
// connection controller and holds the server catalogue, and adds the change-of-server sequence, the
// area to offer and the protocol choice.
//
// It is the one place that decides how a new connection follows an old one: a request while a
// tunnel is up (or being made) ends that tunnel ("server_change", the kill switch holds) and starts
// the new one as soon as the old one has ended, or after kOldTunnelEndSeconds if it never says so.
class KPVPNManager {
public:
  ~KPVPNManager();
  static KPVPNManager& manager();
  // Tests: a fresh manager next time manager() is called.
  static void resetShared();

  void configureWithVPNName(const QString& vpnName, const QString& shareSecret, const QString& eapUsername,
                            const QString& eapPassword);
  void updateServers(bool preferCache, std::function<void()> updatedBlock);
  KPVPNServerAreaPtr chooseServerArea();
  KPVPNServersCountryGroupPtr getVipServerGroup() const;
  KPVPNServersCountryGroupPtr getFreeServerGroup() const;
  QList<KPVPNServersCountryGroupPtr> getExtendServerGroups() const;
  KPVPNStatus detectVPNStatus() const;
  void connectWithServerArea(const KPVPNServerAreaPtr& area);
  // A change of location is under way: the old tunnel is ending, or the new one has not said it is
  // being made yet (a Disconnected meanwhile is the old tunnel's, not the answer to the request).
  bool isChangingLocation() const { return changing_; }
  static constexpr double kOldTunnelEndSeconds = 5.0;
  // Ends the connection. Unless it is a change of server ("server_change"), this is the user's
  // disconnect: skyhopd releases the user's kill switch too.
  void disconnect(const QString& source);
  // The user quits: disconnects as the user would and calls `done` once the tunnel is down, or after
  // kQuitWaitSeconds at the most.
  void disconnectForQuit(std::function<void()> done);
  static constexpr double kQuitWaitSeconds = 3.0;
  // The kill switch holds with no tunnel up (a connection failed for good): nothing leaves the machine
  // until the user connects or disconnects. The panel asks with the status it shows.
  // A tunnel is being made or is there (Connecting, Connected, or Reasserting: being made again).
  static bool isTunnelUp(KPVPNStatus status)
  {
    return status == KPVPNStatusConnected || status == KPVPNStatusConnecting || status == KPVPNStatusReasserting;
  }
  static bool isBlockedByKillSwitch(KPVPNStatus status);
  bool isBlockedByKillSwitch() const { return isBlockedByKillSwitch(detectVPNStatus()); }
  void authorizationWithSuccess(std::function<void()> success, std::function<void(const KPError&)> fail);
  bool isPermissionAllow() const;
  double connectedTime() const;
  KPVPNServerPtr currentServer() const;
  int currentProtocolType() const;
  void setProtocolType(int type);
  void updateNetworkTraffic();

  KPVPNCore* kpVPNCore() const { return kpVPNCore_.get(); }
  KPVPNServerManager& serverManager() const;

private:
  KPVPNManager();
  std::unique_ptr<KPVPNCore> kpVPNCore_;
  skyhop::TimerGuard trafficTimer_;
  skyhop::TimerGuard oldTunnelEnd_;
  skyhop::TimerGuard quitWait_;
  // The user's disconnect; `released`, when given, runs once skyhopd answered the release.
  void disconnect(const QString& source, std::function<void()> released);
  void connectPendingArea();
  KPVPNServerAreaPtr pendingArea_; // where a change of location goes once the old tunnel ended
  bool changing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The application's reset and restart helpers. restartApp() sets the restart flag and asks the
// application to quit; the application reads isRestart() at termination and starts itself again.
class SkyhopForMacUtil {
public:
  // Removes every stored setting of the application.
  static void resetSandboxData();
  // Removes the VPN configuration's keychain items; `done` runs once, on the main thread.
  static void resetKeychainData(std::function<void()> done);
  static void restartApp();
  static bool isRestart();
};
