#pragma once

#include "ConfigStore.h"
#include "Firewall.h"
#include "IPSecSession.h"
#include "PeerCredentials.h"
#include "SplitTunnel.h"
#include "TunnelSession.h"
#include "ipc/Frame.h"

#include "platform/RouteChanges.h"
#include "platform/Scheduler.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <map>
#include <memory>
#include <optional>

class QLocalSocket;

// skyhopd's core: serves the socket, authorises each peer by its credentials, keeps every user's
// configurations in the store, runs tunnel sessions, pushes status events to the owner's
// connections and brings on-demand tunnels back after a drop.
class Daemon : public QObject {
  Q_OBJECT
public:
  struct Options {
    QString socketPath = QStringLiteral("/run/skyhop/skyhopd.sock");
    QString stateDir = QStringLiteral("/var/lib/skyhop");
    QString providerPath;
    QString group = QStringLiteral("skyhop");
    // A peer that may not manage configurations is closed after this long without a request.
    double unprivilegedIdleSeconds = 30;
    // The folder of the chosen applications' control groups at the top of the cgroup v2 hierarchy.
    QString cgroupName = QStringLiteral("skyhop");
    // How long a captive portal's sign-in may pass the kill switch at most.
    double portalSeconds = 600;
  };

  // The mark of skyhopd's own portal check's sockets.
  static constexpr quint32 kPortalCheckMark = 0x00d50003;

  // `firewall`, `routing` and `dns` take the kill switch's policy, split tunnelling's routing and a
  // tunnel's resolvers; they outlive the daemon.
  Daemon(Options options, Firewall& firewall, SplitRouting& routing, TunnelDns& dns, QObject* parent = nullptr);
  ~Daemon() override;

  bool listen(QString* why);
  // Stops every tunnel (waiting briefly for the providers), restores DNS, closes the socket.
  void shutdown();

  // Limits that keep one client from starving the others: connections of everyone but root, of one
  // user, of peers who may not manage (these also go after an idle time), and slots only root gets.
  static constexpr int kMaxClients = 64;
  static constexpr int kMaxClientsPerUser = 16;
  static constexpr int kMaxUnprivilegedClients = 16;
  static constexpr int kRootSlots = 8;
  static constexpr qint64 kMaxPendingOutput = 4 * 1024 * 1024;

  // The machine is about to sleep / woke up: the tunnels' providers hear it; after a wake, tunnels
  // that on demand brings back are started again at once instead of at the end of their back-off.
  void sleep();
  void wake();

  // What the firewall must let through now (KillSwitchPolicy::decide for what runs).
  std::optional<KillSwitchPolicy> killSwitchPolicy() const;

private:
  struct Client {
    QLocalSocket* socket = nullptr;
    ipc::FrameReader reader;
    PeerCredentials peer;
    bool manager = false;
    bool refusalLogged = false;
    skyhop::TimerGuard idle;
  };
  // A start that waits for the active tunnel to end: one tunnel at a time, system-wide.
  struct PendingStart {
    uid_t uid = 0;
    QString identifier; // empty for IPSec
    QJsonObject options;
  };
  struct OnDemand {
    int attempts = 0;
    skyhop::TimerGuard timer;
  };

  void onNewConnection();
  void onReadable(QLocalSocket* socket);
  void dropClient(QLocalSocket* socket);
  void handle(Client& client, const QJsonObject& request);
  void reply(Client& client, const QJsonValue& id, QJsonObject result);
  void replyError(Client& client, const QJsonValue& id, int code, const QString& description);
  void broadcast(uid_t uid, const QJsonObject& event);
  // A status event for the owner's connections; an empty identifier is the IPSec tunnel.
  void broadcastStatus(uid_t uid, const QString& identifier, vpn::Status status);

  static QString key(uid_t uid, const QString& id);
  // The owner and identifier a key names.
  static std::pair<uid_t, QString> splitKey(const QString& key);
  TunnelSession* session(uid_t uid, const QString& id) const;
  bool startTunnel(uid_t uid, const QString& id, const QJsonObject& options, QString* why);
  bool launchTunnel(uid_t uid, const QString& id, const QJsonObject& options, QString* why);
  bool startIPSec(uid_t uid, QString* why);
  // Ends every active tunnel other than `keepKey` (the IPSec one included), as a requested stop;
  // true when any is still ending.
  bool endOthers(const QString& keepKey);
  QString runDir() const { return options_.stateDir + QStringLiteral("/run"); }
  bool anyActive() const;
  // Whether the waiting start is this one (an empty identifier is the IPSec tunnel).
  bool isPending(uid_t uid, const QString& identifier) const;
  void setPending(std::optional<PendingStart> pending);
  void launchPendingWhenIdle();
  bool admits(const PeerCredentials& peer, bool manager) const;
  void armIdle(Client& client);
  void sessionEnded(uid_t uid, const QString& id);
  void scheduleOnDemand(uid_t uid, const QString& id);
  void scheduleIPSecOnDemand(uid_t uid);
  // Brings the firewall in line with killSwitchPolicy(); `force` also when nothing seems to change
  // (at start, where a previous run may have left a table).
  void updateKillSwitch(bool force = false);
  // The user's kill switch: a start engages it (or, with the switch off, releases it); the user's
  // release, switching it off or removing the configuration releases it (`identifier`: only if it
  // is the held one); a start that failed puts back what was held before it. All go through
  // setHold, which stores the hold and tells the user's connections when it came or went.
  void engageHold(uid_t uid, const QString& identifier, bool killSwitch);
  void releaseHold(uid_t uid, const std::optional<QString>& identifier);
  void setHold(uid_t uid, const std::optional<ConfigStore::KillSwitchHold>& hold);
  // Split tunnelling: whose choice counts now (the owner of the tunnel that runs or waits, or with
  // none, the user whose kill switch holds); the groups that stay (each user's current mode); the
  // user's requests; and policy routing in line with the firewall's policy.
  std::optional<uid_t> splitOwner() const;
  QSet<QPair<uid_t, SplitTunnelSetting::Mode>> wantedSplitGroups() const;
  bool hasActiveTunnel(uid_t uid) const;
  void handleSplit(Client& client, const QString& op, const QJsonObject& request);
  // A captive portal's sign-in (portal.begin, portal.end, portal.check, and a launcher joining the
  // sign-in's group): one at a time, for the member who asked, while no other user's switch holds.
  void handlePortal(Client& client, const QString& op, const QJsonObject& request);
  void endPortal(const QString& reason);
  void removePortalGroup(uid_t uid, int attempt = 0);
  void updateSplitRouting(const std::optional<KillSwitchPolicy>& policy);
  vpn::Status tunnelStatus(uid_t uid, const QString& id) const;
  QJsonObject statusReport(uid_t uid) const;
  // Why a user may not manage tunnels, and how to change that.
  QString notMemberText(uid_t uid) const;

  Options options_;
  gid_t managers_ = static_cast<gid_t>(-1);
  double lastLimitLog_ = 0;
  std::optional<PendingStart> pending_;
  QLocalServer server_;
  ConfigStore store_;
  TunnelDns& dns_;
  Charon charon_;
  IPSecSession ipsec_;
  Firewall& firewall_;
  SplitRouting& routing_;
  std::optional<KillSwitchPolicy> killSwitchApplied_;
  SplitTunnel split_;
  skyhop::RouteChanges routeChanges_;
  std::optional<KillSwitchPolicy> splitRoutedFor_; // the policy whose split the routing follows
  QString splitTrouble_;                           // why the owner's group cannot be made, once said
  qint64 holdSequence_ = 0;
  skyhop::TimerGuard ipsecOnDemand_;
  int ipsecOnDemandAttempts_ = 0;
  uid_t ipsecOnDemandUid_ = 0;
  struct Portal {
    uid_t uid = 0;
    QString resolver;
    skyhop::TimerGuard deadline;
    std::unique_ptr<QFileSystemWatcher> events; // the group's cgroup.events: when it empties
  };
  std::unique_ptr<Portal> portal_;
  int portalChecks_ = 0; // skyhopd's own checks that run
  uid_t portalCheckUid_ = 0;
  QString portalCheckResolver_; // the network's DNS server the checks ask
  skyhop::TimerGuard portalCleanup_;
  std::map<QLocalSocket*, Client> clients_;
  QHash<QString, TunnelSession*> sessions_;
  QHash<QString, std::shared_ptr<OnDemand>> onDemand_;
};
