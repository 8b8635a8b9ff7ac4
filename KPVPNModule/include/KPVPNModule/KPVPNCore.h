#pragma once

#include "KPVPNModule/KPVPNProtocol.h"
#include "KPVPNModule/KPVPNServerArea.h"

#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <functional>
#include <memory>

enum KPVPNStatus : long {
  KPVPNStatusInvalid = 0,
  KPVPNStatusDisconnected = 1,
  KPVPNStatusConnecting = 2,
  KPVPNStatusConnected = 3,
  KPVPNStatusReasserting = 4,
  KPVPNStatusDisconnecting = 5,
  KPVPNStatusRetring = 6,
};
// The diagnostic name: the enumerator padded to 24 characters, "(UNKNOWN)" above 6.
QString KPVPNStatusName(long status);

inline constexpr char kVPNStatusNotification[] = "kpvpnmanager_notify_vpn_status_key";
inline constexpr char kVPNConnectFailNotification[] = "kpvpnmanager_notify_connect_fail_key";

// The controller's own failures (an empty error domain), as the fail notification carries them.
enum KPVPNCoreError : int {
  KPVPNCoreErrorAllServersFailed = 100, // every server of the area was tried and none connected
  KPVPNCoreErrorNoServers = 101,        // no area, or an area without servers
  KPVPNCoreErrorBusy = 102,             // a connection is already being made
  KPVPNCoreErrorAccountRefused = 103,   // the VPN server refused the account's session
};

// The platform connection whose status the controller follows: the IPSec one or a tunnel's.
struct VPNConnectionRef {
  QString kind;       // "ipsec" or "tunnel" (its "class name")
  QString identifier; // the tunnel's identifier
  bool isValid() const { return !kind.isEmpty(); }
};

// The connection controller: orders an area's servers into a queue, asks for permission, runs one
// attempt at a time through the protocol drivers, follows the platform's statuses, retries with the
// next server, reports every attempt and keeps the app informed.
class KPVPNCore {
public:
  using ReportRequest = std::function<void(const QString& pathFormat, const QJsonObject& body, std::function<void()> success,
                                           std::function<void(const KPError&)> failure)>;
  using ReachabilityCheck = std::function<void(std::function<void(bool reachable)>)>;

  explicit KPVPNCore(const QString& vpnName);
  ~KPVPNCore();
  KPVPNCore(const KPVPNCore&) = delete;
  KPVPNCore& operator=(const KPVPNCore&) = delete;

  // The connection report goes through the account's request wrapper, which the app's start-up
  // installs (the account builds on this module). Without it no report is sent.
  void setReportRequest(ReportRequest request) { reportRequest_ = std::move(request); }
  bool hasReportRequest() const { return static_cast<bool>(reportRequest_); }
  // Replaces the check after Connected (the network check service's probe) for tests.
  void setReachabilityCheck(ReachabilityCheck check) { reachabilityCheck_ = std::move(check); }

  void connectWithserverArea(const KPVPNServerAreaPtr& area);
  void connect();
  void disconnect(const QString& source);
  void closeOnDemand(KPVPNProtocol::ErrorDone done);
  void authorizationWithSuccess(std::function<void()> success, std::function<void(const KPError&)> fail);
  KPVPNStatus detectVPNStatus() const { return kpVPNStatus_; }
  void detectVPNStatus(std::function<void(KPVPNStatus)> block);

  void makeServerQueue(const KPVPNServerAreaPtr& area);
  void removeQueueHead();

  KPVPNProtocol* currentProtocol() const;
  KPVPNServerPtr currentServer() const { return kpVPNStatus_ > KPVPNStatusDisconnected ? server_ : nullptr; }
  double connectedTime() const;
  static qint64 connectCount();
  static QString bytesStringByBytes(quint64 bytes);

  // State, for the facade, the headless driver and tests.
  const QList<KPVPNServerPtr>& serverQueue() const { return serverQueue_; }
  KPVPNServerPtr server() const { return server_; }
  int retry() const { return retry_; }
  bool isConnecting() const { return isConnecting_; }
  bool isStoping() const { return isStoping_; }
  bool isAuthoriztion() const { return isAuthoriztion_; }
  QString currentPlugin() const { return currentPlugin_; }
  KPVPNProtocol* driver(int protocolType) const { return vpnProtocolDic_.value(protocolType); }
  void reportConnectInfoToServer(qint64 ms, bool success);

private:
  void vpnsStatusDidChanged(const skyhop::Notification& n);
  bool needToFilterStatusChangeNotify(const skyhop::Notification& n, long& status, VPNConnectionRef& connection);
  void handleConnecting(const VPNConnectionRef& c);
  void handleConnected(const VPNConnectionRef& c);
  void handledDisconnected();
  void postStatus();
  void startVPNErrorNotify(const KPError& error);
  void trackFailure(const KPError& error, bool finish);
  void trackDisconnect(const QString& reason);
  void startTrack1MinNetworkFlowTimer();
  void stopTrack1MinNetworkFlowTimer();
  void track1MinNetworkFlow();
  void checkNetworkReachable();
  void stopTunnel(const VPNConnectionRef& c);
  // After a failed attempt, or a tunnel `lost` while up whose own reconnect failed: on-demand off, the
  // ended tunnel stopped, then the next server of the queue (on a later turn).
  void tryNextServer(const VPNConnectionRef& ended, bool lost);
  void getDataFromLocal();
  void setServer(const KPVPNServerPtr& s);
  void setIsAuthoriztion(bool value);
  void saveConnectedTime(double t);
  void updateConnectCount();
  void setCurrentConnection(const VPNConnectionRef& c);
  void setStatus(KPVPNStatus s) { kpVPNStatus_ = s; }

  bool isConnecting_ = false;
  bool isStoping_ = false;
  // A tunnel that was up was lost and its own reconnect failed: the next server is being made, and
  // the status stays Reasserting until it is up.
  bool reasserting_ = false;
  bool isAuthoriztion_ = false;
  QString disconnectSource_;
  int retry_ = 0;
  double connectingTime_ = 0;
  double connectedTime_ = 0;
  KPVPNStatus kpVPNStatus_ = KPVPNStatusInvalid;
  QString VPNName_;
  KPVPNServerAreaPtr kpVPNServerArea_;
  KPVPNServerPtr server_;
  QMap<int, KPVPNProtocol*> vpnProtocolDic_;
  std::unique_ptr<KPVPNOpenVPN> openVPN_;
  std::unique_ptr<KPVPNIKEv2> ikev2_;
  std::unique_ptr<KPVPNIKEv1> ikev1_;
  QList<KPVPNServerPtr> serverQueue_;
  skyhop::TimerGuard reportNetworkFlowTimer_;
  QString currentPlugin_;
  VPNConnectionRef currentConnection_;
  QString currentConnectionClassString_;
  QList<std::function<void(KPVPNStatus)>> waitingVPNStatusBlockAry_;
  skyhop::TimerGuard getPluginTimer_;
  ReportRequest reportRequest_;
  ReachabilityCheck reachabilityCheck_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
