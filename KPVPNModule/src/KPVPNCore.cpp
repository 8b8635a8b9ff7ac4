#include "KPVPNModule/KPVPNCore.h"

#include "KPVPNModule/KPNetworkInfo.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNStatisticTool.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "KPNetworkModule/KPNetworkManager.h"
#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/NetworkStatistic.h"
#include "KPConfigModule/KPConfig.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "vpnservice/VPNService.h"

#include <algorithm>
#include <QJsonDocument>
#include <QLocale>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCore, "skyhop.core")

using namespace skyhop;

namespace {
constexpr char kAuthorizationKey[] = "authorization_key";
constexpr char kConnectTimeKey[] = "kConnectTimeKey";
constexpr char kConnectedServerKey[] = "kConnectedServerKey";
constexpr char kConnectionClassKey[] = "kCurrentConnectionClassStringKey";
constexpr char kConnectCountKey[] = "kConnectCount";
constexpr char kTrafficKey[] = "kConnectedNetworkStatisticDataKey";

KPError coreError(int code, const char* description)
{
  return KPError{QString(), code, QString::fromUtf8(description)};
}

double now() { return scheduler().nowSeconds(); }
} // namespace

// Known names are padded to 24 characters, so the old and new status line up in the log.
QString KPVPNStatusName(long status)
{
  static const char* names[] = {"KPVPNStatusInvalid", "KPVPNStatusDisconnected", "KPVPNStatusConnecting", "KPVPNStatusConnected",
                                "KPVPNStatusReasserting", "KPVPNStatusDisconnecting", "KPVPNStatusRetring"};
  if (status < 0 || status > 6)
    return QStringLiteral("(UNKNOWN)");
  return QString::fromLatin1(names[status]).leftJustified(24, QLatin1Char(' '));
}

// Type numbers share drivers: 1, 2 and 3 go to OpenVPN, 4 to IKEv2, 6 and 8 to IKEv1.
KPVPNCore::KPVPNCore(const QString& vpnName) : VPNName_(vpnName)
{
  isAuthoriztion_ = UserDefaults::standard().boolean(kAuthorizationKey);
  openVPN_ = std::make_unique<KPVPNOpenVPN>(vpnName);
  ikev2_ = std::make_unique<KPVPNIKEv2>(vpnName);
  ikev1_ = std::make_unique<KPVPNIKEv1>(vpnName);
  for (int t : {1, 2, 3})
    vpnProtocolDic_.insert(t, openVPN_.get());
  vpnProtocolDic_.insert(4, ikev2_.get());
  vpnProtocolDic_.insert(6, ikev1_.get());
  vpnProtocolDic_.insert(8, ikev1_.get());
  // Restored before the observer is added, so the first notification is judged against the last
  // run's server and connection kind.
  getDataFromLocal();
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(vpn::kStatusDidChangeNotification), this,
                                                  [this](const Notification& n) { vpnsStatusDidChanged(n); });
  vpn::VPNService::shared().loadIPSec([](const auto&, const auto&) {});
}

KPVPNCore::~KPVPNCore()
{
  *alive_ = false;
  NotificationCenter::defaultCenter().removeObserver(this);
}

// Null without a server, or for a type without a driver, such as 5; callers have to check.
KPVPNProtocol* KPVPNCore::currentProtocol() const
{
  return server_ ? vpnProtocolDic_.value(server_->protocolType) : nullptr;
}

// The field holds the moment of connecting, with 0 for none; the result is the seconds since then.
double KPVPNCore::connectedTime() const { return connectedTime_ == 0 ? 0 : now() - connectedTime_; }

qint64 KPVPNCore::connectCount() { return UserDefaults::standard().integer(kConnectCountKey); }

// ---- persistence -------------------------------------------------------------------------------

void KPVPNCore::getDataFromLocal()
{
  // Sets the fields directly, as the setters would write the same values back.
  UserDefaults& d = UserDefaults::standard();
  connectedTime_ = d.doubleValue(kConnectTimeKey);
  currentConnectionClassString_ = d.string(kConnectionClassKey);
  const QJsonValue archived = d.json(kConnectedServerKey);
  if (archived.isObject())
    server_ = KPVPNServer::unarchive(archived.toObject());
}

// Null clears only the field; handledDisconnected removes the stored copy.
void KPVPNCore::setServer(const KPVPNServerPtr& s)
{
  server_ = s;
  if (s)
    UserDefaults::standard().setJson(s->archive(), kConnectedServerKey);
}

void KPVPNCore::setIsAuthoriztion(bool value)
{
  isAuthoriztion_ = value;
  UserDefaults::standard().setObject(value, kAuthorizationKey);
}

void KPVPNCore::saveConnectedTime(double t)
{
  connectedTime_ = t;
  UserDefaults::standard().setObject(t, kConnectTimeKey);
}

void KPVPNCore::updateConnectCount() { UserDefaults::standard().setObject(connectCount() + 1, kConnectCountKey); }

void KPVPNCore::setCurrentConnection(const VPNConnectionRef& c)
{
  currentConnection_ = c;
  // Kept apart from the connection because only the kind is stored; after a restart the status
  // filter has just this to compare with.
  currentConnectionClassString_ = c.kind;
  UserDefaults::standard().setObject(c.kind, kConnectionClassKey);
}

// ---- connecting --------------------------------------------------------------------------------

void KPVPNCore::connectWithserverArea(const KPVPNServerAreaPtr& area)
{
  if (!area || area->allServers.isEmpty()) {
    const KPError e = coreError(101, "params is invalid");
    KPVPNStatisticTool::trackConnectFail(e, QString(), -1, true, currentProtocol() ? currentProtocol()->connSID : QString());
    startVPNErrorNotify(e);
    return;
  }
  qCInfo(lcCore).noquote() << QStringLiteral("connectWithserverArea:(%1:%2) isVIP:%3 isExt:%4")
                                  .arg(area->name(), area->area)
                                  .arg(area->isVIP ? 1 : 0)
                                  .arg(area->isExt ? 1 : 0);
  KPVPNStatisticTool::track(QStringLiteral("vpn_4_servers_status"));
  retry_ = 0;
  isStoping_ = false;
  reasserting_ = false;
  kpVPNServerArea_ = area;
  KPVPNServerManager::manager().setLastConnectArea(area);
  makeServerQueue(area);
  if (isAuthoriztion_) {
    updateConnectCount();
    connect();
    return;
  }
  authorizationWithSuccess(
      [this] {
        updateConnectCount();
        connect();
      },
      [this](const KPError& e) { startVPNErrorNotify(e); });
}

void KPVPNCore::makeServerQueue(const KPVPNServerAreaPtr& area)
{
  const KPVPNConfig& config = KPVPNConfig::config();
  QList<int> priorities;
  if (config.userSetProtocolType() != 0)
    priorities = {config.userSetProtocolType()};
  else
    priorities = config.connectPriority().isEmpty() ? QList<int>{4, 4, 1, 2} : config.connectPriority();
  QList<KPVPNServerPtr> rest = area->allServers;
  QList<KPVPNServerPtr> queue;
  int i = 0;
  auto matches = [](const KPVPNServer& s, int p) {
    return s.protocolType == p || (s.protocolType == 3 && (p == 1 || p == 2)) ||
           ((s.protocolType == 6 || s.protocolType == 8) && (p == 6 || p == 8));
  };
  while (!rest.isEmpty()) {
    qsizetype chosen = -1;
    for (int tries = 0; tries < priorities.size() && chosen < 0; ++tries) {
      const int p = priorities.at(i);
      for (qsizetype k = 0; k < rest.size(); ++k) {
        if (matches(*rest.at(k), p)) {
          chosen = k;
          rest.at(k)->currentProtocolType = p;
          break;
        }
      }
      i = (i + 1) % static_cast<int>(priorities.size());
    }
    if (chosen < 0) {
      chosen = 0;
      rest.at(0)->currentProtocolType = rest.at(0)->protocolType;
    }
    queue.append(rest.takeAt(chosen));
  }
  // Servers known not to answer (their probe got nothing, or an attempt failed a few minutes ago)
  // are tried last, in their order, each with the protocol chosen above.
  const double t = now();
  std::stable_partition(queue.begin(), queue.end(), [t](const KPVPNServerPtr& s) { return !s->isSuspect(t); });
  serverQueue_ = queue;
}

void KPVPNCore::removeQueueHead()
{
  if (serverQueue_.isEmpty())
    return;
  const KPVPNServerPtr head = serverQueue_.takeFirst();
  if (kpVPNServerArea_)
    kpVPNServerArea_->discardServer(head);
}

// Starts the head of the queue but leaves it there: handledDisconnected counts it when deciding on
// a retry, and removeQueueHead takes it off before the next attempt. Whether the connection comes
// up is learned from the status notifications, not from the driver's success callback.
void KPVPNCore::connect()
{
  if (isConnecting_) {
    const KPError e = coreError(102, "VPN is connecting");
    KPVPNStatisticTool::trackConnectFail(e, server_ ? server_->countryAlias : QString(), -1, true,
                                         currentProtocol() ? currentProtocol()->connSID : QString());
    startVPNErrorNotify(e);
    return;
  }
  if (serverQueue_.isEmpty())
    return;
  setServer(serverQueue_.first());
  qCInfo(lcCore).noquote() << "The Current VPN Connect Server Address is :" + server_->address;
  KPVPNProtocol* driver = currentProtocol();
  if (!driver) {
    startVPNErrorNotify(coreError(101, "params is invalid"));
    return;
  }
  // Renewed before the start is tracked, so this attempt's start and outcome carry the same value.
  driver->refreshConnSID();
  KPVPNStatisticTool::trackConnectStart(server_.get(), retry_, driver->connSID);
  driver->connectWithServer(
      server_, [] {},
      [this, alive = std::weak_ptr<bool>(alive_)](const KPError& e) {
        if (!alive.lock())
          return;
        // Code 5 is tracked as a cancelled authorization instead of a failed connection; the error
        // notification goes out either way.
        if (e.code == 5)
          KPVPNStatisticTool::trackAuthCancel();
        else
          trackFailure(e, true);
        startVPNErrorNotify(e);
      });
}

// ---- statuses ----------------------------------------------------------------------------------

bool KPVPNCore::needToFilterStatusChangeNotify(const Notification& n, long& s, VPNConnectionRef& c)
{
  const QVariantMap o = n.object.toMap();
  c = VPNConnectionRef{o.value("kind").toString(), o.value("identifier").toString()};
  s = o.value("status").toInt();
  if ((s == 2 || s == 3) && isStoping_) {
    qCInfo(lcCore).noquote() << "VPNStatus: stopping, and receive connectstatus, stoptunnel:" << c.kind;
    stopTunnel(c);
    return true;
  }
  if (s == 1 && !currentConnectionClassString_.isEmpty() && currentConnectionClassString_ != c.kind) {
    qCInfo(lcCore).noquote() << QStringLiteral("VPNStatus: ignore notify,status:%1 curren connection:%2, this connection:%3")
                                    .arg(s)
                                    .arg(currentConnectionClassString_, c.kind);
    return true;
  }
  return false;
}

void KPVPNCore::vpnsStatusDidChanged(const Notification& n)
{
  long s = 0;
  VPNConnectionRef c;
  if (needToFilterStatusChangeNotify(n, s, c))
    return;
  // Moved out before the calls, so a block that calls detectVPNStatus again is added to the new
  // list and not to the one being walked.
  auto waiting = std::move(waitingVPNStatusBlockAry_);
  waitingVPNStatusBlockAry_.clear();
  for (auto& block : waiting) {
    qCInfo(lcCore) << "VPNStatus: DetectVPNStatusBlock";
    block(static_cast<KPVPNStatus>(s));
  }
  qCInfo(lcCore).noquote() << QStringLiteral("VPNStatus: new:%1    old:%2    %3").arg(KPVPNStatusName(s), KPVPNStatusName(kpVPNStatus_), c.kind);
  switch (s) {
  case 1:
    handledDisconnected();
    break;
  case 2:
    handleConnecting(c);
    break;
  case 3:
    handleConnected(c);
    break;
  case 4:
    // The tunnel is being re-established: the app says so instead of Connected.
    setStatus(KPVPNStatusReasserting);
    break;
  // Invalid and disconnecting are recorded but skip postStatus; unknown values change nothing.
  case 0:
  case 5:
    setStatus(static_cast<KPVPNStatus>(s));
    return;
  default:
    return;
  }
  postStatus();
}

void KPVPNCore::postStatus()
{
  QVariantMap info{{"retry", retry_}};
  if (server_)
    info.insert("currentServer", QVariant::fromValue(server_));
  NotificationCenter::defaultCenter().post(QString::fromLatin1(kVPNStatusNotification), static_cast<int>(kpVPNStatus_), info);
}

// Answers at once if a status is known. Otherwise the block waits for the next notification that
// passes the filter and gets that status.
void KPVPNCore::detectVPNStatus(std::function<void(KPVPNStatus)> block)
{
  if (kpVPNStatus_ != KPVPNStatusInvalid)
    block(kpVPNStatus_);
  else
    waitingVPNStatusBlockAry_.append(std::move(block));
}

void KPVPNCore::handleConnecting(const VPNConnectionRef& c)
{
  connectingTime_ = now();
  saveConnectedTime(0);
  isConnecting_ = true;
  currentPlugin_.clear();
  setStatus(reasserting_ ? KPVPNStatusReasserting : KPVPNStatusConnecting);
  setCurrentConnection(c);
  if (c.kind != QLatin1String("tunnel"))
    return;
  // Only a tunnel provider answers messages.
  const QString id = c.identifier;
  vpn::VPNService::shared().sendProviderMessage(id, "serverError", [this, alive = std::weak_ptr<bool>(alive_)](const std::optional<QByteArray>& reply) {
    if (!reply || !alive.lock())
      return;
    mainQueue().post([this, alive, data = *reply] {
      if (!alive.lock())
        return;
      const QJsonDocument doc = QJsonDocument::fromJson(data);
      const QVariantMap info = doc.object().toVariantMap();
      KPVPNProtocol* driver = currentProtocol();
      KPVPNStatisticTool::trackConnectOPENVPNFail(info, server_ ? server_->countryAlias : QString(), driver ? driver->connSID : QString());
      const long code = info.value(QString::fromLatin1(kEngineErrorMessageKey)).toLongLong();
      qCInfo(lcCore).noquote() << QStringLiteral("vpn tunnel error code:%1").arg(code);
      if (code == 2001 || code == 2003) {
        startVPNErrorNotify(coreError(KPVPNCoreErrorAccountRefused, "the server refused the account"));
        disconnect(QStringLiteral("ov_session_invalid"));
      }
      if (driver)
        driver->connectFailFromServer();
    });
  });
  getPluginTimer_.after(Seconds(0.2), [this, id] {
    vpn::VPNService::shared().sendProviderMessage(id, "getPlugin", [this, alive = std::weak_ptr<bool>(alive_)](const std::optional<QByteArray>& reply) {
      if (alive.lock())
        currentPlugin_ = reply ? QString::fromUtf8(*reply) : QString();
    });
  });
}

void KPVPNCore::handleConnected(const VPNConnectionRef& c)
{
  KPVPNProtocol* driver = currentProtocol();
  if (kpVPNStatus_ == KPVPNStatusConnecting || std::exchange(reasserting_, false)) {
    const qint64 ms = static_cast<qint64>((now() - connectingTime_) * 1000);
    reportConnectInfoToServer(ms, true);
    KPVPNStatisticTool::trackConnectedSuccess(static_cast<double>(ms / 1000), retry_, server_ ? server_->countryAlias : QString(),
                                              server_ ? server_->protocolType : 0, driver ? driver->connSID : QString());
    NetworkStatistic::startNetworkStatisticDataByKey(QString::fromLatin1(kTrafficKey));
    startTrack1MinNetworkFlowTimer();
    saveConnectedTime(now());
  }
  isConnecting_ = false;
  connectingTime_ = 0;
  retry_ = 0;
  setStatus(KPVPNStatusConnected);
  setCurrentConnection(c);
  qCInfo(lcCore).noquote() << QStringLiteral("VPNStatus:  Connected server(retry:%1) protocol type:%2(udp 1 tcp 2 openvpn 3 ipsec 4)")
                                  .arg(retry_)
                                  .arg(server_ ? server_->protocolType : 0);
  if (driver)
    driver->onConnected();
  checkNetworkReachable();
}

void KPVPNCore::handledDisconnected()
{
  const KPVPNStatus before = kpVPNStatus_;
  KPNetworkInfo::shareInstance().fetchUserNetInfo();
  KPVPNProtocol* driver = currentProtocol();
  if (kpVPNStatus_ != KPVPNStatusInvalid && driver)
    driver->onDisconnected();
  setStatus(KPVPNStatusDisconnected);
  const VPNConnectionRef ended = currentConnection_;
  setCurrentConnection({});
  if (connectedTime_ > 0) {
    const long long used = static_cast<long long>(now() - connectedTime_);
    if (used >= 1 && used <= 35999) {
      qCInfo(lcCore).noquote() << QStringLiteral("Current connection used:%1s").arg(used);
      KPVPNStatisticTool::trackConnectionInfo(static_cast<double>(used), server_.get(), retry_, driver ? driver->connSID : QString());
    }
    stopTrack1MinNetworkFlowTimer();
    NetworkStatistic::stopNetworkStatisticDataByKey(QString::fromLatin1(kTrafficKey));
  } else if (connectingTime_ > 0) {
    reportConnectInfoToServer(static_cast<qint64>((now() - connectingTime_) * 1000), false);
  }
  if (isConnecting_) {
    isConnecting_ = false;
    if (server_)
      server_->failedAt = now();
    if (isAuthoriztion_ && serverQueue_.size() > 1) {
      // The platform completes later, never inside this call: the Retring status below goes out
      // first, with the failed attempt's retry and server.
      tryNextServer(ended, false);
      setStatus(KPVPNStatusRetring);
      return;
    }
    reasserting_ = false;
    if (isAuthoriztion_) {
      isStoping_ = true;
      closeOnDemand([this, ended, alive = std::weak_ptr<bool>(alive_)](const auto&) {
        if (alive.lock())
          stopTunnel(ended);
      });
      trackFailure(coreError(100, "retry all the servers, and fail"), true);
      trackDisconnect(QStringLiteral("retry_finish"));
      startVPNErrorNotify(coreError(KPVPNCoreErrorAllServersFailed, "retry all the servers, and fail"));
    } else {
      trackDisconnect(QStringLiteral("retry_disable"));
    }
  } else if (!isStoping_ && isAuthoriztion_ && serverQueue_.size() > 1 &&
             (before == KPVPNStatusConnected || before == KPVPNStatusReasserting)) {
    // The tunnel was lost and openvpn's own reconnect to that server failed: the next server of
    // the queue, as after a failed attempt. The user sees Reasserting until one is up.
    qCInfo(lcCore) << "VPNStatus: the tunnel was lost, reconnecting to the next server";
    trackDisconnect(QString());
    if (server_)
      server_->failedAt = now();
    reasserting_ = true;
    tryNextServer(ended, true);
    setStatus(KPVPNStatusReasserting);
    connectingTime_ = 0;
    saveConnectedTime(0);
    return;
  } else {
    trackDisconnect(QString());
  }
  UserDefaults::standard().remove(kConnectedServerKey);
  UserDefaults::standard().synchronize();
  connectingTime_ = 0;
  saveConnectedTime(0);
}

void KPVPNCore::tryNextServer(const VPNConnectionRef& ended, bool lost)
{
  closeOnDemand([this, ended, lost, alive = std::weak_ptr<bool>(alive_)](const auto&) {
    mainQueue().post([this, ended, lost, alive] {
      if (!alive.lock() || (lost && !reasserting_))
        return; // gone, or the user's disconnect or a new connection came first
      stopTunnel(ended);
      if (!lost && kpVPNStatus_ == KPVPNStatusConnecting) {
        qCInfo(lcCore) << "VPNStatus: skip retry,waiting for next disconnected";
        return;
      }
      removeQueueHead();
      ++retry_;
      if (!lost)
        trackFailure(coreError(100, "failed and retry next server"), false);
      connect();
    });
  });
}

// An empty or unknown kind does nothing, which covers the cleared connection left after a
// disconnect.
void KPVPNCore::stopTunnel(const VPNConnectionRef& c)
{
  if (c.kind == QLatin1String("ipsec"))
    vpn::VPNService::shared().stopIPSec();
  else if (c.kind == QLatin1String("tunnel"))
    vpn::VPNService::shared().stopTunnel(c.identifier);
}

// ---- stopping ----------------------------------------------------------------------------------

void KPVPNCore::disconnect(const QString& source)
{
  disconnectSource_ = source;
  if (isConnecting_)
    trackFailure(coreError(102, "Timeout and disconnect"), true);
  isConnecting_ = false;
  isStoping_ = true;
  reasserting_ = false;
  retry_ = 0;
  if (KPVPNProtocol* driver = currentProtocol()) {
    driver->disconnect();
    return;
  }
  // No valid server type: switch the IPSec configuration's on-demand off (the IPSec drivers' step)
  // and stop whatever connection is followed.
  ikev2_->closeOnDemand([this, c = currentConnection_, alive = std::weak_ptr<bool>(alive_)](const auto&) {
    if (alive.lock())
      stopTunnel(c);
  });
}

// Without a driver `done` runs at once, inside this call, and gets no error.
void KPVPNCore::closeOnDemand(KPVPNProtocol::ErrorDone done)
{
  if (KPVPNProtocol* driver = currentProtocol())
    driver->closeOnDemand(std::move(done));
  else
    done(std::nullopt);
}

void KPVPNCore::authorizationWithSuccess(std::function<void()> success, std::function<void(const KPError&)> fail)
{
  // Cleared, and stored so, before the two profiles are installed in turn: a failure at either one
  // leaves the app unauthorized in later runs too.
  setIsAuthoriztion(false);
  KPVPNStatisticTool::trackAuthShow();
  auto failed = [fail](const KPError& e) {
    if (e.code == 5)
      KPVPNStatisticTool::trackAuthCancel();
    fail(e);
  };
  ikev2_->installProfileWithSuccess(
      [this, success, failed] {
        openVPN_->installProfileWithSuccess(
            [this, success] {
              setIsAuthoriztion(true);
              KPVPNStatisticTool::trackAuthSuccess();
              success();
            },
            failed);
      },
      failed);
}

// ---- reports -----------------------------------------------------------------------------------

void KPVPNCore::startVPNErrorNotify(const KPError& error)
{
  NotificationCenter::defaultCenter().post(QString::fromLatin1(kVPNConnectFailNotification), QVariant::fromValue(error));
}

// `finish` is false when a retry follows and true when the request ends with this failure.
void KPVPNCore::trackFailure(const KPError& error, bool finish)
{
  KPVPNProtocol* driver = currentProtocol();
  KPVPNStatisticTool::trackConnectFail(error, server_ ? server_->countryAlias : QString(), retry_, finish,
                                       driver ? driver->connSID : QString());
}

// A reason given here replaces the source kept by disconnect. With neither, the end of a session
// is tracked as unactive with its duration, and a failed attempt sends nothing.
void KPVPNCore::trackDisconnect(const QString& reason)
{
  if (!reason.isEmpty())
    disconnectSource_ = reason;
  KPVPNProtocol* driver = currentProtocol();
  const QString uuid = driver ? driver->connSID : QString();
  if (!disconnectSource_.isEmpty()) {
    KPVPNStatisticTool::track(QStringLiteral("vpn_5_active_disconnect"), QVariantMap{{"source", disconnectSource_}, {"uuid", uuid}});
  } else if (connectedTime_ > 0) {
    KPVPNStatisticTool::track(QStringLiteral("vpn_5_unactive_disconnect"),
                              QVariantMap{{"duration_time", KPVPNStatisticTool::timeRange(static_cast<long long>(now() - connectedTime_))},
                                          {"uuid", uuid}});
  }
  disconnectSource_.clear();
}

void KPVPNCore::reportConnectInfoToServer(qint64 ms, bool success)
{
  if (!server_)
    return;
  // The sign tells success from failure, and the length is capped at two minutes: a failure after
  // 2500 ms gives -2500, one after 150000 ms gives -120000.
  const qint64 t = success ? std::clamp<qint64>(ms, 0, 120000) : -std::clamp<qint64>(ms, 0, 120000);
  QString protocol;
  // Stays 0 for every type but the OpenVPN ones.
  int port = 0;
  switch (server_->protocolType) {
  case 6:
  case 8:
    protocol = QStringLiteral("IKEv1");
    break;
  case 4:
    protocol = QStringLiteral("IKEv2");
    break;
  case 1:
  case 2:
  case 3:
    // For type 3 the transport is the one makeServerQueue picked; anything but 2 is reported as
    // UDP.
    if (server_->currentProtocolType == 2) {
      protocol = QStringLiteral("OpenVPN_TCP");
      port = server_->tcpPort;
    } else {
      protocol = QStringLiteral("OpenVPN_UDP");
      port = server_->udpPort;
    }
    break;
  default:
    protocol = QString::number(server_->protocolType);
  }
  const KPNetworkInfo& net = KPNetworkInfo::shareInstance();
  const QStringList languages = QLocale::system().uiLanguages();
  const QString language = languages.isEmpty() ? QString() : languages.first();
  KPVPNProtocol* driver = currentProtocol();
  QJsonObject body{{"user_country", DeviceInfo::getCountryCode()},
                   {"country", DeviceInfo::getCountryCode()},
                   {"host", server_->address},
                   {"port", port},
                   {"protocol", protocol},
                   {"network_type", DeviceInfo::getNetType()},
                   {"network_name", DeviceInfo::carrierName()},
                   {"sys_lang", language},
                   {"os_lang", language},
                   {"conn_time", t},
                   {"conn_count", connectCount()},
                   {"server_ping", server_->ping()},
                   {"user_ip", net.ip()},
                   {"user_city", net.city()},
                   {"isp_org", net.ispOrg()},
                   {"isp_country", net.ispCountry()},
                   {"user_group", KPVPNConfig::config().userGroup()},
                   {"conn_sid", driver ? driver->connSID : QString()}};
  if (!currentPlugin_.isEmpty())
    body.insert("plugin", currentPlugin_);
  QVariantMap properties = KPVPNStatisticTool::commonAttr();
  properties.insert("protocol", protocol);
  // Adding 500 rounds a successful time to the nearest second: 2700 ms give "3s".
  properties.insert("conn_time", QStringLiteral("%1s").arg((t + 500) / 1000));
  // The %@ is no Qt marker and reaches reportRequest_ unfilled.
  const QString path = KPConfigPublic::isMicroService() ? QStringLiteral("mms/report/v%@/connection")
                                                        : QStringLiteral("mms/compatible/report/v%@/reports/conn/");
  if (!reportRequest_)
    return;
  reportRequest_(
      path, body, [properties] { KPVPNStatisticTool::track(QStringLiteral("vpn_5_connection_report_success"), properties); },
      [properties](const KPError&) { KPVPNStatisticTool::track(QStringLiteral("vpn_5_connection_report_fail"), properties); });
}

// Sends the traffic figures after one minute; if the session ends sooner,
// stopTrack1MinNetworkFlowTimer sends them then.
void KPVPNCore::startTrack1MinNetworkFlowTimer()
{
  reportNetworkFlowTimer_.after(Seconds(60.0), [this] {
    reportNetworkFlowTimer_.cancel();
    track1MinNetworkFlow();
  });
}

void KPVPNCore::stopTrack1MinNetworkFlowTimer()
{
  // An inactive timer means the figures have gone out already or no session was started, so
  // nothing is sent twice.
  if (!reportNetworkFlowTimer_.isActive())
    return;
  reportNetworkFlowTimer_.cancel();
  track1MinNetworkFlow();
}

void KPVPNCore::track1MinNetworkFlow()
{
  QVariantMap p = KPVPNStatisticTool::commonAttr();
  p.insert("receive", bytesStringByBytes(NetworkStatistic::receiveBytesByKey(QString::fromLatin1(kTrafficKey))));
  p.insert("send", bytesStringByBytes(NetworkStatistic::sendBytesByKey(QString::fromLatin1(kTrafficKey))));
  p.insert("host_ip", server_ ? server_->address : QString());
  p.insert("server", server_ ? server_->countryAlias : QString());
  p.insert("protocol", server_ ? KPVPNUtil::protocolName(server_->protocolType) : QString());
  KPVPNProtocol* driver = currentProtocol();
  p.insert("uuid", driver ? driver->connSID : QString());
  KPVPNStatisticTool::track(QStringLiteral("vpn_4_1_min_networkflow"), p);
}

// Tested from the largest down, so the first hit is the right range. A lower bound belongs to its
// range: exactly 10 * M gives "10M - 50M".
QString KPVPNCore::bytesStringByBytes(quint64 b)
{
  constexpr quint64 M = 1048576;
  if (b >= 500 * M)
    return QStringLiteral("大于500M");
  if (b >= 400 * M)
    return QStringLiteral("400M - 500M");
  if (b >= 300 * M)
    return QStringLiteral("300M - 400M");
  if (b >= 200 * M)
    return QStringLiteral("200M - 300M");
  if (b >= 100 * M)
    return QStringLiteral("100M - 200M");
  if (b >= 50 * M)
    return QStringLiteral("50M - 100M");
  if (b >= 10 * M)
    return QStringLiteral("10M - 50M");
  if (b >= 5 * M)
    return QStringLiteral("5M - 10M");
  if (b >= M)
    return QStringLiteral("1M - 5M");
  if (b >= 524288)
    return QStringLiteral("0.5M - 1M");
  return QStringLiteral("小于0.5M");
}

void KPVPNCore::checkNetworkReachable()
{
  const auto report = [](bool reachable) { KPVPNStatisticTool::trackNetworkreachable(reachable); };
  // A check set here replaces the network service's; both report through the same event.
  if (reachabilityCheck_)
    return reachabilityCheck_(report);
  CheckNetWorkService::checkNetWorkService(QString(), [report] { report(true); }, [report](const QString&) { report(false); });
}
