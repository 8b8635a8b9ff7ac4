#include "KPVPNModule/KPVPNServerManager.h"

#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPNetworkInfo.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNStatisticTool.h"
#include "KPVPNModule/OVPing.h"
#include "KPVPNModule/TcpPing.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/NetworkStatistic.h"
#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QLocale>
#include <QLoggingCategory>
#include <memory>

Q_LOGGING_CATEGORY(lcCatalogue, "skyhop.catalogue")

using namespace skyhop;

namespace {

// Compared with vpnStatus(), so it has to equal the integer that detectVPNStatus() gives for a
// connected tunnel.
constexpr int kStatusConnected = 3;
// Lists longer than this are cut: far beyond any real catalogue, and it keeps a hostile document from
// making probing and sorting unbounded.
constexpr qsizetype kMaxServersPerList = 20000;

// manager() and resetShared() both work on this slot. As a function-local static it is built on
// first use and does not depend on the initialisation order of other globals.
std::unique_ptr<KPVPNServerManager>& sharedSlot()
{
  static std::unique_ptr<KPVPNServerManager> slot;
  return slot;
}

// lastTimeUpdatedServer_ is kept on this shifted clock, in memory and in the defaults. A time
// compared with it has to come from here, because a plain nowSeconds() value would be off by
// kReferenceDateOffset.
double referenceNow() { return scheduler().nowSeconds() - kReferenceDateOffset; }

QList<KPVPNServerPtr> parseList(const QJsonValue& v)
{
  // A value that is not an array becomes an empty one, so callers need no check for a missing key.
  QJsonArray a = v.toArray();
  if (a.size() > kMaxServersPerList) {
    qCWarning(lcCatalogue) << "KPVPNServerManager - server list cut to" << kMaxServersPerList << "entries";
    // Entries go from the end, so the head of the list survives: of 20500 entries the last 500 are
    // dropped.
    while (a.size() > kMaxServersPerList)
      a.removeLast();
  }
  return KPVPNServer::parseFromArray(a);
}

} // namespace

KPVPNServerManager& KPVPNServerManager::manager()
{
  auto& slot = sharedSlot();
  if (!slot) {
    // The slot is filled before init() runs, so a call to manager() from inside init() would get
    // this same object. With that work in the constructor the slot would still be empty and a
    // second instance would be built.
    slot.reset(new KPVPNServerManager());
    slot->init();
  }
  return *slot;
}

// References handed out by manager() dangle after this. The next manager() call builds a new
// instance and runs init() again.
void KPVPNServerManager::resetShared() { sharedSlot().reset(); }

// protocolType_ is a callable and not a stored number, so a rebuild of the protocol views reads
// the choice that is current at that moment.
KPVPNServerManager::KPVPNServerManager() : protocolType_([] { return KPVPNConfig::config().userSetProtocolType(); }) {}

// vpnStatus_ takes precedence when it is set. The status is asked for anew at each call, so a
// tunnel that comes up during a ping run is noticed.
int KPVPNServerManager::vpnStatus() const
{
  return vpnStatus_ ? vpnStatus_() : static_cast<int>(KPVPNManager::manager().detectVPNStatus());
}

// Restores the last known state. The order matters: the protocol views are built from the cached
// groups, and the saved area is looked up in the groups, so it comes last.
void KPVPNServerManager::init()
{
  KPVPNCache& cache = KPVPNCache::vpnCache();
  allVipGroup_ = cache.vipGroup();
  allFreeGroup_ = cache.freeGroup();
  allExtendGroups_ = cache.extendGroups();
  qCInfo(lcCatalogue).noquote() << QStringLiteral("KPVPNServerManager - Cached group:%1 %2 %3 extended")
                                       .arg(allFreeGroup_ ? allFreeGroup_->description() : QStringLiteral("none"),
                                            allVipGroup_ ? allVipGroup_->description() : QStringLiteral("none"))
                                       .arg(allExtendGroups_.size());
  lastTimeUpdatedServer_ = UserDefaults::standard().doubleValue(kDefaultsLastTimeUpdatedServer);
  updateServerListByProtocol();
  reloadLastSaveArea();
}

bool KPVPNServerManager::isFresh() const
{
  // The network type is never recorded, so the list is never fresh and every start fetches.
  return !lastNetworkType_.isEmpty() && referenceNow() - lastTimeUpdatedServer_ < 180.0;
}

// With preferCache the cached list is used if the API has not delivered within 5 seconds; without
// it the round waits for the request to succeed or fail. While isUpdating_ is set, no second fetch
// is started.
void KPVPNServerManager::updateServers(bool preferCache, std::function<void()> updatedBlock)
{
  if (preferCache && isFresh()) {
    qCInfo(lcCatalogue) << "KPVPNManager - server is updated";
    notifyServerUpdated();
    return;
  }
  // Queued before the isUpdating_ test, so a caller that arrives during a running fetch still has
  // its block run by notifyServerUpdated() when that round ends.
  if (updatedBlock)
    updateRequests_.append(std::move(updatedBlock));
  if (isUpdating_) {
    qCInfo(lcCatalogue) << "KPVPNManager - still updating or checking server list";
    KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_cancel"), QStringLiteral("reason"),
                              QStringLiteral("updating"));
    return;
  }
  isUpdating_ = true;
  updateServerListFromAPI(
      [this, preferCache] {
        // The flag is not tested here, so a reply that comes after the 5 second fallback still
        // reloads the groups from the newer document.
        isUpdating_ = false;
        lastUpdateError_.reset();
        qCInfo(lcCatalogue) << "KPVPNManager - checkServers using updated server list";
        reloadServer(preferCache);
        lastTimeUpdatedServer_ = referenceNow();
        UserDefaults::standard().setObject(lastTimeUpdatedServer_, kDefaultsLastTimeUpdatedServer);
        UserDefaults::standard().synchronize();
      },
      [this, preferCache](const KPError& error) {
        // With preferCache a failure is just recorded: isUpdating_ stays set and the fallback
        // timer below ends the round from the cache. Without it no timer is started, so the round
        // has to be closed here, or later updates would keep stopping at the isUpdating_ test.
        lastUpdateError_ = error;
        if (!preferCache) {
          isUpdating_ = false;
          notifyServerUpdated();
        }
      });
  qCInfo(lcCatalogue) << "KPVPNManager - updateServer start";
  if (preferCache) {
    fallback_.after(5.0s, [this] {
      // A reply that came in time has cleared the flag, and the timer then has nothing left to do.
      if (!isUpdating_)
        return;
      isUpdating_ = false;
      qCInfo(lcCatalogue) << "KPVPNManager - checkServers using cached server list";
      reloadServer(true);
    });
  }
}

QJsonObject KPVPNServerManager::requestBody() const
{
  const QStringList languages = QLocale::system().uiLanguages();
  const KPNetworkInfo& info = KPNetworkInfo::shareInstance();
  // The tunnel's traffic counter, kept by the connection controller.
  const QString kTrafficKey = QStringLiteral("kConnectedNetworkStatisticDataKey");
  // fresh_user is true up to and including an appInstalledDay() of 1 and false from 2 on. The
  // language list is tested for emptiness because first() must not be called on an empty list.
  QJsonObject body{{"country", DeviceInfo::getCountryCode()},
                   {"mcc", DeviceInfo::mobileCountryCode()},
                   {"mnc", DeviceInfo::mobileNetworkCode()},
                   {"carrier_name", DeviceInfo::carrierName()},
                   {"app_package_name", DeviceInfo::bundleId()},
                   {"app_ver_code", DeviceInfo::appBuildVersion()},
                   {"app_ver_name", DeviceInfo::appVersion()},
                   {"os_lang", languages.isEmpty() ? QString("") : languages.first()},
                   {"fresh_user", DeviceInfo::appInstalledDay() <= 1},
                   {"recive_mbytes", static_cast<qint64>(NetworkStatistic::receiveMBytesThisMonthByKey(kTrafficKey))},
                   {"send_mbytes", static_cast<qint64>(NetworkStatistic::sendMBytesThisMonthByKey(kTrafficKey))},
                   {"user_ip", info.ip()},
                   {"user_city", info.city()},
                   {"isp_org", info.ispOrg()},
                   {"isp_country", info.ispCountry()}};
  return body;
}

// The success callback runs after saveServerList(), so the caller can reload from the cache at
// once. It means that a JSON object arrived, not that it was accepted: after a rejection the
// reload works from whatever was stored earlier.
void KPVPNServerManager::updateServerListFromAPI(std::function<void()> success, Failure fail)
{
  const QJsonObject body = requestBody();
  KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_from_api_start"));
  // Set before the request goes out, because msOfStartUpdateServerList() measures both the success
  // and the failure time from here.
  serverListUpdateStartTime_ = scheduler().nowSeconds();
  const QString path = KPConfigPublic::isMicroService() ? QStringLiteral("mms/serverlist/v%@/servers_list")
                                                        : QStringLiteral("mms/compatible/serverlist/v%@/servers_list/");
  auto failed = [this](Failure f, const KPError& error) {
    qCInfo(lcCatalogue).noquote() << QStringLiteral("get_server_list_failed:%1").arg(error.description);
    KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_from_api_failed"), QStringLiteral("time"),
                              msOfStartUpdateServerList());
    if (f)
      f(error);
  };
  if (!post_) {
    // Posted instead of called directly, so that fail runs after this call has returned and not in
    // the middle of updateServers().
    mainQueue().post([failed, fail] { failed(fail, KPError{QString(), -1, QStringLiteral("the service client is not available")}); });
    return;
  }
  post_(path, body, true,
        [this, success = std::move(success), fail, failed](const QJsonValue& reply) {
          if (!reply.isObject()) {
            failed(fail, KPError{QString(), -1, QStringLiteral("the server list reply carries no document")});
            return;
          }
          qCInfo(lcCatalogue) << "get_server_list_succ";
          saveServerList(reply.toObject());
          KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_from_api_success"), QStringLiteral("time"),
                                    msOfStartUpdateServerList());
          if (success)
            success();
        },
        [fail, failed](const KPError& error) { failed(fail, error); });
}

// Gives the elapsed time as text, cut to whole milliseconds: 1234.5 becomes "1234". The text "-1"
// stands for an unusable time: no start recorded, a clock that went backwards, or more than 60000
// ms. Exactly 60000 is still reported.
QString KPVPNServerManager::msOfStartUpdateServerList() const
{
  if (!serverListUpdateStartTime_)
    return QStringLiteral("-1");
  const double ms = (scheduler().nowSeconds() - *serverListUpdateStartTime_) * 1000.0;
  if (ms < 0 || ms > 60000)
    return QStringLiteral("-1");
  return QString::number(static_cast<long long>(ms));
}

// DEFAULT is tried when the country has no object of its own; a country entry that is present but
// invalid is rejected without that second try. Storing and reading both pass through these checks,
// and the country code is asked for each time, so a stored document is judged again for the
// country of that moment.
std::optional<QJsonObject> KPVPNServerManager::parseServerList(const std::optional<QJsonObject>& document) const
{
  if (!document)
    return std::nullopt;
  QJsonValue entry = document->value(DeviceInfo::getCountryCode());
  if (!entry.isObject())
    entry = document->value("DEFAULT");
  if (!entry.isObject())
    return std::nullopt;
  const QJsonObject c = entry.toObject();
  if (c.value("config").toObject().isEmpty()) {
    qCInfo(lcCatalogue) << "KPVPNServerManager - Invalid config";
    return std::nullopt;
  }
  if (!c.value("servers").isArray()) {
    qCInfo(lcCatalogue) << "KPVPNServerManager - Invalid servers";
    return std::nullopt;
  }
  if (!c.value("vip_servers").isArray()) {
    qCInfo(lcCatalogue) << "KPVPNServerManager - Invalid VIP servers";
    return std::nullopt;
  }
  // One empty list is accepted: 0 free and 4 VIP servers pass, 0 and 0 do not. The two keys must
  // both hold arrays, though, even when one is empty.
  if (c.value("servers").toArray().isEmpty() && c.value("vip_servers").toArray().isEmpty()) {
    qCInfo(lcCatalogue) << "KPVPNServerManager - No servers";
    return std::nullopt;
  }
  return c;
}

// The whole document is stored, including other countries, since the entry is chosen again at each
// read. The config is saved after the list: if storing fails, the early return keeps the earlier
// config. A rejected document changes neither of them.
void KPVPNServerManager::saveServerList(const QJsonObject& document)
{
  const std::optional<QJsonObject> c = parseServerList(document);
  if (!c || c->isEmpty()) {
    KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_invalid"), QStringLiteral("from"),
                              QStringLiteral("api"));
    return;
  }
  if (!KPVPNCache::vpnCache().setAllServerDic(document)) {
    qCWarning(lcCatalogue) << "KPVPNServerManager - server list not stored";
    return;
  }
  KPVPNConfig::saveConfig(c->value("config").toObject(), c->value("user_group").toString());
  KPVPNServer::saveServerListUpdateTime();
}

// The cached API document has priority. The defaults from KPConfig step in when it is missing or
// fails the checks, and the result is nullopt when neither source is usable.
std::optional<QJsonObject> KPVPNServerManager::getServerList()
{
  std::optional<QJsonObject> c = parseServerList(KPVPNCache::vpnCache().allServerDic());
  if (!c) {
    c = parseServerList(KPConfig::shareManager().dictForKey(kConfigDefaultServers));
    if (c)
      KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_from_firebase"));
    else
      KPVPNStatisticTool::track(QStringLiteral("vpn_2_get_server_list_invalid"), QStringLiteral("from"),
                                QStringLiteral("firebase"));
  }
  // The document is not kept once modelled: with a large list it is megabytes the records already hold.
  return c;
}

// Both early returns leave the present groups in place. Later a group is replaced only if the
// document has areas for it, so a kind that is missing keeps its previous content. The protocol
// views are not touched here; reloadServer() rebuilds them afterwards.
void KPVPNServerManager::modelServerList()
{
  const std::optional<QJsonObject> c = getServerList();
  if (!c) {
    KPVPNStatisticTool::trackHasWifiAndCountryEvent(QStringLiteral("vpn_2_get_server_list_fail"));
    qCInfo(lcCatalogue) << "KPVPNServerManager - No Server found";
    return;
  }
  const QList<KPVPNServerPtr> free = parseList(c->value("servers"));
  const QList<KPVPNServerPtr> vip = parseList(c->value("vip_servers"));
  if (free.isEmpty() && vip.isEmpty()) {
    KPVPNStatisticTool::track(QStringLiteral("vpn_3_ping_server_list_cancel"), QStringLiteral("reason"),
                              QStringLiteral("no server"));
    qCInfo(lcCatalogue) << "KPVPNServerManager - No Server found";
    return;
  }
  // A vector keeps the tags in document order, where a QMap would sort them. Entries tagged A, B,
  // A give the groups A and B, with A holding the areas of the third entry.
  std::vector<std::pair<QString, QList<KPVPNServerAreaPtr>>> extAreas;
  QMap<QString, QString> icons;
  for (const QJsonValue& e : c->value("ext").toArray()) {
    const QJsonObject ext = e.toObject();
    const QString tag = ext.value("tag").toString();
    const QList<KPVPNServerPtr> servers = parseList(ext.value("servers"));
    if (servers.isEmpty())
      continue;
    const QList<KPVPNServerAreaPtr> areas = KPVPNServerArea::parseWithServers(servers, true, true);
    auto existing = std::find_if(extAreas.begin(), extAreas.end(), [&](const auto& p) { return p.first == tag; });
    if (existing != extAreas.end())
      existing->second = areas; // a repeated tag: the later entry wins, as in a dictionary
    else
      extAreas.emplace_back(tag, areas);
    // insert() overwrites, so for a repeated tag the icon comes from the later entry too, matching
    // its areas.
    icons.insert(tag, ext.value("icon").toString(""));
  }
  const QList<KPVPNServerAreaPtr> freeAreas = KPVPNServerArea::parseWithServers(free, false, false);
  const QList<KPVPNServerAreaPtr> vipAreas = KPVPNServerArea::parseWithServers(vip, false, true);
  if (!freeAreas.isEmpty()) {
    allFreeGroup_ = KPVPNServersCountryGroup::parseGroup(freeAreas, false);
    allFreeGroup_->name = QStringLiteral("Free Group");
  }
  if (!vipAreas.isEmpty()) {
    allVipGroup_ = KPVPNServersCountryGroup::parseGroup(vipAreas, true);
    allVipGroup_->name = QStringLiteral("VIP Group");
  }
  if (!extAreas.empty())
    allExtendGroups_ = KPVPNServersCountryGroup::parseExtendGroup(extAreas, icons);
  for (const KPVPNServerAreaPtr& a : freeAreas)
    qCInfo(lcCatalogue).noquote() << QStringLiteral("KPVPNServerManager - Free area:%1").arg(a->description());
  for (const KPVPNServerAreaPtr& a : vipAreas)
    qCInfo(lcCatalogue).noquote() << QStringLiteral("KPVPNServerManager - VIP area:%1").arg(a->description());
  for (const auto& [tag, areas] : extAreas)
    for (const KPVPNServerAreaPtr& a : areas)
      qCInfo(lcCatalogue).noquote()
          << QStringLiteral("KPVPNServerManager - extend group[%1] area:%2").arg(tag, a->description());
}

// Runs after modelling and again after a completed ping run, and writes the outcome to the cache
// from which init() restores the groups.
void KPVPNServerManager::sortAndCacheServers()
{
  if (allFreeGroup_)
    KPVPNServersCountryGroup::sortGroupServers(*allFreeGroup_);
  if (allVipGroup_)
    KPVPNServersCountryGroup::sortGroupServers(*allVipGroup_);
  for (const KPVPNServersCountryGroupPtr& g : allExtendGroups_) {
    KPVPNServersCountryGroup::sortGroupServers(*g);
    // Rebuilt from the sorted countries, so the promoted areas follow the same order and are the
    // same objects as in countries.
    g->promotingCountries.clear();
    for (const KPVPNServerAreaPtr& a : g->countries)
      if (a->isPromoting)
        g->promotingCountries.append(a);
  }
  KPVPNCache& cache = KPVPNCache::vpnCache();
  cache.setFreeGroup(allFreeGroup_);
  cache.setVipGroup(allVipGroup_);
  cache.setExtendGroups(allExtendGroups_);
  cache.synchronize();
}

void KPVPNServerManager::reloadServer(bool preferCache)
{
  // With a connected tunnel and a free group at hand the round ends here, with nothing modelled or
  // pinged.
  if (preferCache && vpnStatus() == kStatusConnected && freeGroup()) {
    notifyServerUpdated();
    return;
  }
  // Modelling is skipped when no document is cached and a free group is already loaded; the groups
  // are then just pinged. The config is reloaded before pingServer() takes the ports and the key
  // from it, and sorting precedes the protocol views because these are made from the full groups.
  if (KPVPNCache::vpnCache().isCacheServerFileExist() || !allFreeGroup_) {
    KPVPNConfig::reloadFromLocal();
    modelServerList();
    sortAndCacheServers();
    updateServerListByProtocol();
  }
  pingServer([this] { notifyServerUpdated(); });
}

// Ends a round. The first call on an instance posts kNotifyServersReady, later calls post
// kNotifyServersUpdate.
void KPVPNServerManager::notifyServerUpdated()
{
  NotificationCenter::defaultCenter().post(QString::fromLatin1(isReady_ ? kNotifyServersUpdate : kNotifyServersReady));
  isReady_ = true;
  // The queue is emptied before the blocks run, so a block that calls updateServers() adds to the
  // new queue and not to the list being walked. The clear() gives the moved-from list a known
  // state.
  const QList<std::function<void()>> requests = std::move(updateRequests_);
  updateRequests_.clear();
  for (const auto& block : requests)
    block();
}

KPVPNServersCountryGroupPtr KPVPNServerManager::filterServerGroup(const KPVPNServersCountryGroupPtr& group) const
{
  const int t = protocolType_ ? protocolType_() : 0;
  if (t == 0 || !group)
    return group;
  // The trimming below works on a copy, so the full group stays complete for another protocol
  // choice.
  KPVPNServersCountryGroupPtr copy = group->mutableCopy();
  // Type 3 also matches a choice of 1 or 2, and 6 and 8 match each other. With t = 1 the types 1
  // and 3 stay, with t = 6 the types 6 and 8, and with t = 3 just type 3.
  const auto keep = [t](const KPVPNServerPtr& s) {
    const int type = s->protocolType;
    return type == t || (type == 3 && (t == 1 || t == 2)) || ((type == 6 || type == 8) && (t == 6 || t == 8));
  };
  for (const KPVPNServerAreaPtr& a : copy->countries)
    a->allServers.removeIf([&](const KPVPNServerPtr& s) { return !keep(s); });
  // Has to follow the trimming, so that a country which lost its servers is not listed empty.
  copy->countries.removeIf([](const KPVPNServerAreaPtr& a) { return a->allServers.isEmpty(); });
  return copy;
}

// With type 0 the views are the full groups themselves. Otherwise they are copies made now, and a
// later sort of the full groups does not show in them until this runs again.
void KPVPNServerManager::updateServerListByProtocol()
{
  const int t = protocolType_ ? protocolType_() : 0;
  if (t == 0) {
    freeGroupByProtocolType_ = allFreeGroup_;
    vipGroupByProtocolType_ = allVipGroup_;
    extendGroupsByProtocolType_ = allExtendGroups_;
    return;
  }
  freeGroupByProtocolType_ = filterServerGroup(allFreeGroup_);
  vipGroupByProtocolType_ = filterServerGroup(allVipGroup_);
  QList<KPVPNServersCountryGroupPtr> kept;
  for (const KPVPNServersCountryGroupPtr& g : allExtendGroups_) {
    KPVPNServersCountryGroupPtr f = filterServerGroup(g);
    if (f && !f->countries.isEmpty())
      kept.append(f);
  }
  // Extended groups left without countries were dropped above, and if none remains the view has no
  // value at all. The free and VIP views can instead remain as groups with zero countries.
  if (kept.isEmpty())
    extendGroupsByProtocolType_.reset();
  else
    extendGroupsByProtocolType_ = kept;
}

// Takes at most three servers per counter and area, in list order, which bounds the number of
// probes. Five servers of type 1, four of type 4 and two of type 6, with different addresses, give
// 3 entries in ov and 3 + 2 in ipsec. The maps are keyed by address, so an address met twice
// within one map is probed once.
void KPVPNServerManager::getServersToPing(const KPVPNServerArea& area, QMap<QString, KPVPNServerPtr>& ipsec,
                                          QMap<QString, KPVPNServerPtr>& ov)
{
  int ovCount = 0, ikev2Count = 0, ikev1Count = 0;
  for (const KPVPNServerPtr& s : area.allServers) {
    const int t = s->protocolType;
    if ((t == 1 || t == 2 || t == 3) && ovCount < 3) {
      ov.insert(s->address, s);
      ++ovCount;
    } else if (t == 4 && ikev2Count < 3) {
      ipsec.insert(s->address, s);
      ++ikev2Count;
    } else if ((t == 6 || t == 8) && ikev1Count < 3) {
      ipsec.insert(s->address, s);
      ++ikev1Count;
    }
  }
}

void KPVPNServerManager::pingServer(std::function<void()> completion)
{
  QMap<QString, KPVPNServerPtr> ipsec, ov;
  const auto collect = [&](const KPVPNServersCountryGroupPtr& g) {
    if (g)
      for (const KPVPNServerAreaPtr& a : g->countries)
        getServersToPing(*a, ipsec, ov);
  };
  collect(allFreeGroup_);
  collect(allVipGroup_);
  for (const KPVPNServersCountryGroupPtr& g : extendGroups().value_or(QList<KPVPNServersCountryGroupPtr>{}))
    collect(g);

  struct PingState {
    double start = 0;
    bool ikeDone = false, ovDone = false;
    int total = 0;
    int targets = 0;
    Once<> completion;
  };
  auto state = std::make_shared<PingState>();
  state->start = scheduler().nowSeconds();
  state->targets = static_cast<int>(ipsec.size() + ov.size());
  state->completion = Once<>(std::move(completion));
  KPVPNStatisticTool::track(QStringLiteral("vpn_3_ping_server_list_start"));

  auto finishSide = [this, state](int answered) {
    state->total += answered;
    if (!state->ikeDone || !state->ovDone)
      return;
    const double elapsed = scheduler().nowSeconds() - state->start;
    const QString time = elapsed > 0 && elapsed < 60 ? QString::number(elapsed * 1000.0) : QStringLiteral("-1");
    KPVPNStatisticTool::track(state->total < 1 ? QStringLiteral("vpn_3_ping_server_list_fail")
                                               : QStringLiteral("vpn_3_ping_server_list_succ"),
                              QStringLiteral("time"), time);
    // With no targets at all the share is reported as 0.
    const unsigned percent = state->targets > 0 ? static_cast<unsigned>(state->total * 100) / static_cast<unsigned>(state->targets) : 0;
    KPVPNStatisticTool::track(QStringLiteral("vpn_3_ping_server_details"), QStringLiteral("percent"),
                              QString::number(percent));
    sortAndCacheServers();
    updateServerListByProtocol();
    state->completion();
  };
  auto connectedSkip = [this, state](const char* line) {
    if (vpnStatus() != kStatusConnected)
      return false;
    KPVPNStatisticTool::track(QStringLiteral("vpn_3_ping_server_list_cancel"), QStringLiteral("reason"),
                              QStringLiteral("connected"));
    qCInfo(lcCatalogue) << line;
    state->completion();
    return true;
  };

  TcpPing::pingHosts(ipsec.keys(), [ipsec, state, finishSide, connectedSkip](const std::optional<TcpPing::Result>& r) {
    if (connectedSkip("KPVPNServerManager - VPN connected, TCP ping result process skipped"))
      return;
    int answered = 0;
    for (auto it = r ? r->begin() : TcpPing::Result::const_iterator(); r && it != r->end(); ++it) {
      const KPVPNServerPtr s = ipsec.value(it.key());
      if (!s)
        continue;
      s->setPing(it.value());
      s->probeSilent = it.value() <= 0;
      if (s->ping() > 0)
        ++answered;
      qCInfo(lcCatalogue).noquote() << QStringLiteral("KPVPNServerManager - TCP Ping %1(%2 %3) protocol:%4 ping:%5 score:%6")
                                           .arg(s->address, s->countryAlias, s->city)
                                           .arg(s->protocolType)
                                           .arg(s->ping())
                                           .arg(s->score());
    }
    state->ikeDone = true;
    finishSide(answered);
  });

  const KPVPNConfig& config = KPVPNConfig::config();
  OVPing::pingHosts(ov.keys(), config.udpPorts(), config.tcpPorts(), config.obscureKey(),
                    [ov, state, finishSide, connectedSkip](const std::optional<OVPing::Result>& r) {
                      if (connectedSkip("KPVPNServerManager - VPN connected, OV ping result process skipped"))
                        return;
                      int answered = 0;
                      for (auto it = ov.begin(); it != ov.end(); ++it) {
                        const KPVPNServerPtr& s = it.value();
                        s->tcpPort = 0;
                        s->udpPort = 0;
                        s->protocolType = 3;
                        const OVPing::HostResult host = r ? r->value(it.key()) : OVPing::HostResult{};
                        // Silent only when the probe ran and neither transport answered.
                        s->probeSilent = r && host.tcp.isEmpty() && host.udp.isEmpty();
                        if (!host.tcp.isEmpty()) {
                          s->tcpPort = host.tcp.firstKey();
                          s->setPing(host.tcp.first());
                          s->protocolType = 2;
                        }
                        if (!host.udp.isEmpty()) {
                          s->udpPort = host.udp.firstKey();
                          s->setPing(host.udp.first());
                          s->protocolType = s->tcpPort != 0 ? 3 : 1;
                        }
                        if (s->ping() > 0)
                          ++answered;
                        qCInfo(lcCatalogue).noquote()
                            << QStringLiteral("KPVPNServerManager - OV Ping %1(%2 %3) protocol:%4 ping:%5 score:%6 tcp:%7 udp:%8 ")
                                   .arg(s->address, s->countryAlias, s->city)
                                   .arg(s->protocolType)
                                   .arg(s->ping())
                                   .arg(s->score())
                                   .arg(s->tcpPort)
                                   .arg(s->udpPort);
                      }
                      state->ovDone = true;
                      finishSide(answered);
                    });
}

// A null area is stored as an empty string, which reloadLastSaveArea() answers with its fallback.
void KPVPNServerManager::setLastConnectArea(const KPVPNServerAreaPtr& area)
{
  lastConnectArea_ = area;
  UserDefaults::standard().setObject(area ? area->identify() : QString(), kDefaultsLastConnectArea);
  UserDefaults::standard().synchronize();
}

KPVPNServerAreaPtr KPVPNServerManager::lastConnectArea()
{
  // As long as no area is set the lookup is repeated at each call, so one that could not be found
  // before the groups were loaded can be found later.
  if (!lastConnectArea_)
    reloadLastSaveArea();
  return lastConnectArea_;
}

// The part before the first colon is read as a number. A text such as "1:x" is looked up, while
// "0:x", an empty text or a first part that is not a number gives the fastest VIP area directly.
// That fallback is null when there is no VIP group.
void KPVPNServerManager::reloadLastSaveArea()
{
  const QString stored = UserDefaults::standard().string(kDefaultsLastConnectArea);
  const KPVPNServersCountryGroupPtr vip = vipGroup();
  const KPVPNServerAreaPtr fallback = vip ? vip->fastestServers : nullptr;
  const QString first = stored.section(QLatin1Char(':'), 0, 0);
  const bool fromVip = !first.isEmpty() && first.toInt() != 0;
  if (!fromVip) {
    lastConnectArea_ = fallback;
    return;
  }
  const KPVPNServerAreaPtr found = areaWithIdentify(stored);
  lastConnectArea_ = found ? found : fallback;
}

// The first match wins: extended groups, then free, then VIP, and within a group the fastest area
// before the countries. The result is null when nothing matches.
KPVPNServerAreaPtr KPVPNServerManager::areaWithIdentify(const QString& identify) const
{
  const auto search = [&](const KPVPNServersCountryGroupPtr& g) -> KPVPNServerAreaPtr {
    if (!g)
      return nullptr;
    if (g->fastestServers && g->fastestServers->identify() == identify)
      return g->fastestServers;
    for (const KPVPNServerAreaPtr& a : g->countries)
      if (a->identify() == identify)
        return a;
    return nullptr;
  };
  for (const KPVPNServersCountryGroupPtr& g : allExtendGroups_)
    if (KPVPNServerAreaPtr found = search(g))
      return found;
  if (KPVPNServerAreaPtr found = search(freeGroup()))
    return found;
  return search(vipGroup());
}

// Takes effect when groups are next modelled; fastest areas that already exist keep their servers.
void KPVPNServerManager::setMinFastestServer(int count) { KPVPNServersCountryGroup::setMinFastestServer(count); }

void KPVPNServerManager::setServerLoadValidity(int minutes) { KPVPNServer::setServerLoadValidity(minutes); }
