#include "SkyhopCore/SkyhopCore.h"

#include <QJsonObject>

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KPWifiManager.h"
#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"
#include "KPUserModule/KPUserStatisticTool.h"
#include "KPVPNModule/KPCaptivePortal.h"
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNProtocol.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNSpeedCheckStat.h"
#include "platform/BuildSettings.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "vpnservice/VPNService.h"
#include "platform/UserDefaults.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcStartup, "skyhop.app")

using namespace skyhop;

namespace {

constexpr qint64 kAppType = 12;

KPUser& account() { return KPUserManager::sharedManager().userInfo(); }

// Gives the account's POST method the shape of a plain function, so that it can be installed as a
// hook. The user manager is looked up per request, not captured.
void postThroughAccount(const QString& path, const QJsonObject& params, bool merge, KPUserManager::Success success,
                        KPUserManager::Failure fail)
{
  KPUserManager::sharedManager().POSTWithURL(path, params, merge, std::move(success), std::move(fail));
}

} // namespace

void SkyhopCore::installHooks()
{
  // The VPN account the drivers present: the device's account once activated, else the generated
  // name and the launch's password.
  KPVPNProtocol::setAccountProvider([] {
    // Read on each call, so a name or password that changes after start-up is seen by the next
    // connection.
    KPUser& u = account();
    return VPNAccount{u.username(), u.password(), u.accessible()};
  });
  KPVPNConfig::setAccountProvider([] {
    KPUser& u = account();
    return std::make_pair(u.username(), u.password());
  });
  KPVPNServerManager::manager().setRequestFunction(postThroughAccount);
  // Without a core nothing is installed here, and missingHooks() then lists "KPVPNCore report".
  if (KPVPNCore* core = KPVPNManager::manager().kpVPNCore())
    core->setReportRequest([](const QString& path, const QJsonObject& body, std::function<void()> ok,
                              std::function<void(const KPError&)> fail) {
      // The reporting side wants only to know that the request succeeded, so the adapter drops the
      // JSON answer before calling ok. Parameters go out with merge set to false.
      postThroughAccount(
          path, body, false, [ok = std::move(ok)](const QJsonValue&) { ok(); }, std::move(fail));
    });
}

// Besides the callbacks this checks the two secret loads, which finish on their own time. Calling
// it straight after start() can therefore list the secrets although nothing is wrong; after ready
// has run they should be in.
QStringList SkyhopCore::missingHooks()
{
  QStringList missing;
  if (!KPVPNProtocol::hasAccountProvider())
    missing << QStringLiteral("KPVPNProtocol account");
  if (!KPVPNConfig::hasAccountProvider())
    missing << QStringLiteral("KPVPNConfig account");
  if (!KPVPNConfig::secretsLoaded())
    missing << QStringLiteral("KPVPNConfig secrets");
  if (!KPVPNServerManager::manager().hasRequestFunction())
    missing << QStringLiteral("KPVPNServerManager request");
  const KPVPNCore* core = KPVPNManager::manager().kpVPNCore();
  if (!core || !core->hasReportRequest())
    missing << QStringLiteral("KPVPNCore report");
  if (!KPUserManager::sharedManager().userInfo().secretsLoaded())
    missing << QStringLiteral("KPUser secrets");
  return missing;
}

void SkyhopCore::start(const Options& options, std::function<void()> ready)
{
  const BuildSettings& settings = BuildSettings::instance();
  UserDefaults& defaults = UserDefaults::standard();
  if (defaults.boolean("isUseingSandboxKey")) {
    defaults.removePersistentDomain();
    defaults.setObject(false, "isUseingSandboxKey");
    defaults.synchronize();
  }
  const QString vpnName = settings.displayName();
  KPStatisticTool::initAnalyticsWithAppSecret(settings.value("analytics_app_secret"));
  if (const QString channel = settings.channel(); !channel.isEmpty())
    KPUserStatisticTool::setUserProperties({{QStringLiteral("media_source"), channel}});
  if (options.automaticUpdateChecks)
    options.automaticUpdateChecks();
  KPStatisticTool::trackEvent(QStringLiteral("vpn_0_launch"), {{QStringLiteral("country"), DeviceInfo::getCountryCode()}});

  // The account reads its credentials from the keychain and decides about activation once they are
  // there; every request it wraps waits for that read.
  KPUserManager& accountManager = KPUserManager::sharedManager();
  accountManager.configureWithAppType(kAppType, settings.value("app_auth_key"), settings.value("app_signature"));

  KPVPNManager& manager = KPVPNManager::manager();
  manager.configureWithVPNName(vpnName, settings.value("ikev2_shared_secret"), settings.value("eap_username"),
                               settings.value("eap_password"));
  installHooks();
  // Sign-in with the identity providers: the application's identifiers there are settings.
  accountManager.setSocialAccountLoginConfiguration(
      QJsonObject{{"google", QJsonObject{{"app_id", settings.value("google_client_id")}, {"app_secret", settings.value("google_client_secret")}}},
                  {"facebook", QJsonObject{{"app_id", settings.value("facebook_app_id")}, {"app_secret", settings.value("facebook_app_secret")}}}});
  if (options.monitorWifi)
    KPWifiManager::manager().startMonitorWifiChanges();
  if (options.setupLocalNotifications)
    options.setupLocalNotifications();
  followCaptivePortals();

  // The last fetched list's IPSec key and obscure key are keychain items too: connections wait for
  // them as for the account.
  auto oneLoaded = afterAll(2, std::move(ready));
  KPVPNConfig::loadSecrets(oneLoaded);
  accountManager.userInfo().loadSecrets(oneLoaded);

  if (options.updateServers)
    manager.updateServers(true, [] { qCInfo(lcStartup) << "updateServers success"; });
  KPVPNSpeedCheckStat::checkUnFinishStatData();
}

void SkyhopCore::followCaptivePortals()
{
  // Behind a captive portal: a connection that failed asks whether one took the network, and once
  // the network lets traffic through the protection the user holds is made again.
  KPCaptivePortal& portal = KPCaptivePortal::shared();
  portal.start();
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kVPNConnectFailNotification), &portal,
                                                  [](const Notification&) { KPCaptivePortal::shared().check(); });
  QObject::connect(&portal, &KPCaptivePortal::networkOpened, &portal, [] {
    KPVPNManager& m = KPVPNManager::manager();
    const int status = m.detectVPNStatus();
    if (vpn::VPNService::shared().killSwitchHeld() && (status == KPVPNStatusDisconnected || status == KPVPNStatusInvalid)) {
      qCInfo(lcStartup) << "the network lets traffic through: connecting as the kill switch holds";
      m.connectWithServerArea(m.chooseServerArea());
    }
  });
}

void SkyhopCore::shutdown()
{
  KPCaptivePortal::resetShared();
  KPWifiManager::resetShared();
  KPVPNManager::resetShared();
  KPVPNServerManager::resetShared();
  KPUserManager::resetShared();
  KPUserLoginUtil::resetShared();
}
