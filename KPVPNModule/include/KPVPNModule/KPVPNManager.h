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
class KPVPNManager {
public:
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
  skyhop::TimerGuard serverChange_;
  skyhop::TimerGuard quitWait_;
  // The user's disconnect; `released`, when given, runs once skyhopd answered the release.
  void disconnect(const QString& source, std::function<void()> released);
  KPVPNServerAreaPtr pendingArea_;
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
