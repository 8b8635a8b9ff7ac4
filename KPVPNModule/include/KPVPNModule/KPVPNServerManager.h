#pragma once

#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include "platform/KPError.h"
#include "platform/Scheduler.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <functional>
#include <optional>

// The server catalogue: fetches the server-list document, keeps it in the encrypted hand-over file
// until it is modelled, builds the free, VIP and extended groups, has them probed and sorted, stores
// the sorted groups for the next start, filters them by the user's protocol choice, remembers the
// last connected area, and announces "ready" / "update". Main thread only.
class KPVPNServerManager {
public:
  using Success = std::function<void(const QJsonValue& reply)>;
  using Failure = std::function<void(const KPError& error)>;
  // Sends a request through the account's request wrapper (path with "%@" for the API version).
  using PostRequest = std::function<void(const QString& path, const QJsonObject& params, bool ignoreRepeat,
                                         Success success, Failure fail)>;

  static KPVPNServerManager& manager();
  // Drops the shared catalogue; the next manager() starts from the cache, as a new process would.
  static void resetShared();

  // The account's request wrapper, which the app's start-up installs (the account builds on this
  // module, so it cannot be called from here directly). Without it no list is fetched.
  void setRequestFunction(PostRequest post) { post_ = std::move(post); }
  bool hasRequestFunction() const { return static_cast<bool>(post_); }
  // Replace the facade's VPN status and the configured protocol choice (tests).
  void setVPNStatusProvider(std::function<int()> status) { vpnStatus_ = std::move(status); }
  void setProtocolTypeProvider(std::function<int()> type) { protocolType_ = std::move(type); }
  // The body of the server-list request: device facts, this month's tunnel traffic and what the
  // public IP-information service said about the user's network.
  QJsonObject requestBody() const;

  void updateServers(bool preferCache, std::function<void()> updatedBlock);
  void updateServerListFromAPI(std::function<void()> success, Failure fail);
  void reloadServer(bool preferCache);
  std::optional<QJsonObject> parseServerList(const std::optional<QJsonObject>& document) const;
  std::optional<QJsonObject> getServerList();
  void saveServerList(const QJsonObject& document);
  void modelServerList();
  void sortAndCacheServers();
  void notifyServerUpdated();
  void updateServerListByProtocol();
  KPVPNServersCountryGroupPtr filterServerGroup(const KPVPNServersCountryGroupPtr& group) const;
  void pingServer(std::function<void()> completion);
  static void getServersToPing(const KPVPNServerArea& area, QMap<QString, KPVPNServerPtr>& ipsec,
                               QMap<QString, KPVPNServerPtr>& ov);

  void setLastConnectArea(const KPVPNServerAreaPtr& area);
  KPVPNServerAreaPtr lastConnectArea();
  // The area of the loaded lists whose identify() is `identify` (extended groups first, then the
  // free and the VIP group), or none.
  KPVPNServerAreaPtr areaWithIdentify(const QString& identify) const;
  // Why the last request for the list failed; none once a request succeeded.
  const std::optional<KPError>& lastUpdateError() const { return lastUpdateError_; }
  void reloadLastSaveArea();
  QString msOfStartUpdateServerList() const;
  void setMinFastestServer(int count);
  void setServerLoadValidity(int minutes);

  bool isUpdating() const { return isUpdating_; }
  bool isReady() const { return isReady_; }
  KPVPNServersCountryGroupPtr allFreeGroup() const { return allFreeGroup_; }
  KPVPNServersCountryGroupPtr allVipGroup() const { return allVipGroup_; }
  QList<KPVPNServersCountryGroupPtr> allExtendGroups() const { return allExtendGroups_; }
  KPVPNServersCountryGroupPtr freeGroup() const { return freeGroupByProtocolType_; }
  KPVPNServersCountryGroupPtr vipGroup() const { return vipGroupByProtocolType_; }
  // None when no extended group keeps an area.
  std::optional<QList<KPVPNServersCountryGroupPtr>> extendGroups() const { return extendGroupsByProtocolType_; }
  double lastTimeUpdatedServer() const { return lastTimeUpdatedServer_; }

private:
  KPVPNServerManager();
  void init();
  bool isFresh() const;
  int vpnStatus() const;

  KPVPNServerAreaPtr lastConnectArea_;
  std::optional<KPError> lastUpdateError_;
  bool isUpdating_ = false;
  bool isReady_ = false;
  QString lastNetworkType_;
  KPVPNServersCountryGroupPtr allFreeGroup_, freeGroupByProtocolType_;
  KPVPNServersCountryGroupPtr allVipGroup_, vipGroupByProtocolType_;
  QList<KPVPNServersCountryGroupPtr> allExtendGroups_;
  std::optional<QList<KPVPNServersCountryGroupPtr>> extendGroupsByProtocolType_;
  double lastTimeUpdatedServer_ = 0;
  QList<std::function<void()>> updateRequests_;
  std::optional<double> serverListUpdateStartTime_;
  skyhop::TimerGuard fallback_;

  PostRequest post_;
  std::function<int()> vpnStatus_;
  std::function<int()> protocolType_;
};
