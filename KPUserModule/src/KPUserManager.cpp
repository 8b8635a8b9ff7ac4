/*
 * Keeps the process-wide KPUser and sends the account service's requests for it with hashed auth
 * headers. After configuration it waits for the keychain, then either asks for the status of the
 * existing account or activates the device, in up to ten attempts. The POST and GET wrappers meet
 * in requestWithURL, which holds a request until the secrets are read and a running activation has
 * ended; send then adds the account's fields and merges repeated requests. Asynchronous callbacks
 * check a weak copy of alive_ before they touch the manager. Sign-ins go to KPUserLoginUtil, which
 * posts through this class again.
 */
#include "KPUserModule/KPUserManager.h"

#include "KPUserModule/KPUserStatisticTool.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/SysUtil.h"
#include "KPConfigModule/KPConfig.h"
#include "KPNetworkModule/KPBaseRequest.h"
#include "KPNetworkModule/KPNetworkManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QRandomGenerator>

Q_DECLARE_LOGGING_CATEGORY(lcUser)

using namespace skyhop;

namespace {

std::unique_ptr<KPUserManager>& shared()
{
  static std::unique_ptr<KPUserManager> instance;
  return instance;
}

// Puts the API version in place of %@: with version 3, "mms/account/v%@/status" becomes
// "mms/account/v3/status". It works on a copy because replace changes its string.
QString apiPath(const QString& format)
{
  QString path = format;
  return path.replace(QStringLiteral("%@"), KPConfigPublic::apiVersion());
}

} // namespace

KPUserManager::KPUserManager() : userInfo_(KPUser::getUser())
{
  DeviceInfo::deviceId([](const QString&) {}); // the identifier exists before any request
  // Only starts the read; code that needs the result calls loadSecrets again with a callback.
  userInfo_->loadSecrets(nullptr);
}

// The slot is filled after the constructor returns, so nothing run by the constructor may call
// sharedManager(): it would find the slot empty and construct again.
KPUserManager& KPUserManager::sharedManager()
{
  if (!shared())
    shared().reset(new KPUserManager);
  return *shared();
}

// Destroys the manager; callbacks still under way then fail to lock their weak alive pointer and
// return.
void KPUserManager::resetShared() { shared().reset(); }

// Gives 0 to 9999999, which fits an int.
int KPUserManager::newNonce() { return static_cast<int>(QRandomGenerator::global()->bounded(10000000)); }

QString KPUserManager::sha1(const QString& text)
{
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Labels and values are joined without separators, ending for nonce 42 in "nonce42auth_appkey" and
// the key. Changing a label, a value or the order changes the hash. The first four values are
// filled in by one call, so a "%5" inside one of them is not replaced until the later calls.
QString KPUserManager::generateAuthTokenWithNonce(int nonce, const QString& appSignature, const QString& appAuthKey)
{
  return sha1(QStringLiteral("apk_sign%1app_package_name%2app_ver_code%3app_ver_name%4nonce%5auth_appkey%6")
                  .arg(appSignature, DeviceInfo::bundleId(), DeviceInfo::appBuildVersion(), DeviceInfo::appVersion())
                  .arg(nonce)
                  .arg(appAuthKey));
}

// X-Auth-Token is computed from the nonce sent as X-Nonce. Where the body has a nonce too, as in
// sendActivation and send, the caller must use the same number for both.
KPUserManager::Headers KPUserManager::authHeaders(int nonce) const
{
  return Headers{{QStringLiteral("X-Auth-Token"), generateAuthTokenWithNonce(nonce)},
                 {QStringLiteral("X-Nonce"), QString::number(nonce)},
                 {QStringLiteral("X-App-Type"), QString::number(userInfo_->appType)}};
}

void KPUserManager::configureWithAppType(qint64 appType, const QString& appAuthKey, const QString& appSignature)
{
  userInfo_->setAppType(appType);
  authKey_ = appAuthKey;
  signature_ = appSignature;
  // Clearing both flags lets a new configuration query the status and activate again; an attempt
  // of the old chain still waiting for its turn stops in activeWithRetryCount unless a new one has
  // begun.
  getUserStatusTag_ = false;
  activeProcessing_ = false;
  KPNetworkManager::initWithAESKey(appSignature);
  // Whether this device is activated depends on its credentials: decide once the keychain answered
  // (the read started with the manager).
  userInfo_->loadSecrets([this, alive = std::weak_ptr<bool>(alive_)] {
    // The order counts: the alive check protects the member calls after it, and
    // needActiveForNewUser may start an activation. In that case the status is queried once the
    // activation has succeeded.
    if (alive.lock() && !needActiveForNewUser() && !getUserStatusTag_)
      getUserStatusFormAPI();
  });
}

// Both asks and acts: false means the account is usable and has been announced, true means an
// activation is running, started here if necessary. Call it after the secrets are loaded, since
// missing credentials can be judged only then.
bool KPUserManager::needActiveForNewUser()
{
  if (userInfo_->accessible() && userInfo_->secretsLoaded() && !userInfo_->hasCredentials()) {
    // The keychain lost them (or never got them): the service answers this device with its account.
    qCWarning(lcUser) << "the stored account has no credentials in the keychain: activating this device again";
    userInfo_->forgetAccount();
  }
  // Read after forgetAccount, so that the test below sees the state it leaves behind.
  const QString id = userInfo_->userId;
  // Accounts with one of these two ids are handled like a missing account: the device is
  // activated.
  if (userInfo_->accessible() && id != QLatin1String("3204269") && id != QLatin1String("11")) {
    KPUserStatisticTool::setUserID(id);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kActivedNotify));
    return false;
  }
  // Keeps a second call from starting another chain of attempts beside the running one.
  if (!activeProcessing_) {
    activeProcessing_ = true;
    activeWithRetryCount(0);
  }
  return true;
}

void KPUserManager::activeWithRetryCount(unsigned n)
{
  if (!activeProcessing_)
    return;
  // Attempts are numbered 0 to 9. When number 9 fails, n is 10: the activation ends and listeners
  // are told that it failed.
  if (n >= 10) {
    activeProcessing_ = false;
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kActiveFailedNotify));
    return;
  }
  activeRetryCount_ = n;
  // Each attempt waits a second, the first included. The number goes through activeRetryCount_
  // because active() takes no argument.
  activeTimer_.after(Seconds(1.0), [this] { active(); });
}

void KPUserManager::active()
{
  // Copied so that the device id callback and the answer belong to this attempt, even if the
  // member has changed by then.
  const unsigned retry = activeRetryCount_;
  KPUserStatisticTool::trackActiveStartWithRetryCount(retry);
  KPUserStatisticTool::trackActiveStartForServerWithRetryCount(retry);
  // The device id comes from the keychain: the activation waits for it (it is cached after the first
  // read, so this is immediate from then on).
  DeviceInfo::deviceId([this, retry, alive = std::weak_ptr<bool>(alive_)](const QString& deviceId) {
    if (alive.lock())
      sendActivation(retry, deviceId);
  });
}

void KPUserManager::sendActivation(unsigned retry, const QString& deviceId)
{
  // One nonce for the body and the headers, whose token is computed from it.
  const int nonce = newNonce();
  const QJsonObject body{{"app_type", userInfo_->appType},
                         {"app_uuid", deviceId},
                         {"country", DeviceInfo::getCountryCode()},
                         {"os_lang", KPUtil::currentAppLanguage()},
                         {"dev_mac_addr", DeviceInfo::macAddress()},
                         {"app_package_name", DeviceInfo::bundleId()},
                         {"app_ver_code", DeviceInfo::appBuildVersion()},
                         {"app_ver_name", DeviceInfo::appVersion()},
                         {"nonce", nonce},
                         {"attribution_uid", KPUserStatisticTool::getAttributionUID()},
                         {"os_name", QStringLiteral("MacOS")}};
  auto request = KPNetworkManager::newBaseRequest();
  const Headers headers = authHeaders(nonce);
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request->setHeader(it.value(), it.key());
  request->setHeader(8, KPBaseRequest::kHeaderTimeoutKey);
  const QString path = KPConfigPublic::isMicroService() ? QStringLiteral("mms/account/v%@/activate")
                                                        : QStringLiteral("mms/compatible/account/v%@/activate/");
  std::weak_ptr<bool> alive = alive_;
  request->POSTWithAPIName(
      apiPath(path), body, false,
      [this, alive, retry](const QJsonValue& response) {
        if (!alive.lock())
          return;
        // Cleared before the answer is stored. Requests held in requestWithURL see at their next
        // tick either a usable account, and are sent, or a finished activation without one, and
        // fail.
        activeProcessing_ = false;
        // An answer that cannot be stored ends the activation; only failed requests are repeated.
        if (!userInfo_->saveVPNUserInfo(response.toObject())) {
          KPUserStatisticTool::trackActiveFailWithRetryCount(retry);
          return;
        }
        KPUserStatisticTool::trackActiveSuccWithRetryCount(retry);
        KPUserStatisticTool::trackActiveFinishWithRetryCount(retry);
        KPUserStatisticTool::setUserID(userInfo_->userId);
        // The status request is started before the notification, so listeners run after it has
        // gone out.
        if (!getUserStatusTag_)
          getUserStatusFormAPI();
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kActivedNotify));
      },
      [this, alive, retry](const KPError& error) {
        if (!alive.lock())
          return;
        // Cuts the description to 200 characters, as it may hold a whole response body.
        qCInfo(lcUser).noquote() << "activation failed:" << error.code << error.description.left(200);
        KPUserStatisticTool::trackActiveFailWithRetryCount(retry);
        activeWithRetryCount(retry + 1);
      });
}

void KPUserManager::getUserStatusFormAPI()
{
  if (!userInfo_->accessible())
    return;
  // Set when the request is sent, not when it succeeds, so the callers that test the flag do not
  // query again before the next configuration.
  getUserStatusTag_ = true;
  const QJsonObject body{{"user_id", userInfo_->userId},
                         {"app_type", userInfo_->appType},
                         {"token", userInfo_->userToken},
                         {"media_source", userInfo_->organicInfo.mediaSource}};
  auto request = KPNetworkManager::newBaseRequest();
  // This body has no nonce, so the number appears in the headers alone.
  const Headers headers = authHeaders(newNonce());
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request->setHeader(it.value(), it.key());
  KPUserStatisticTool::trackHasWifiAndCountryEvent(QStringLiteral("vpn_1_get_status_start"));
  const QString path = KPConfigPublic::isMicroService() ? QStringLiteral("mms/account/v%@/status")
                                                        : QStringLiteral("mms/compatible/account/v%@/query/user/status/");
  std::weak_ptr<bool> alive = alive_;
  request->POSTWithAPIName(
      apiPath(path), body, true,
      [this, alive](const QJsonValue& response) {
        if (!alive.lock())
          return;
        userInfo_->saveUserInfo(response.toObject());
        KPUserStatisticTool::trackHasWifiAndCountryEvent(QStringLiteral("vpn_1_get_status_succ"));
      },
      [alive](const KPError&) {
        if (alive.lock())
          KPUserStatisticTool::trackHasWifiAndCountryEvent(QStringLiteral("vpn_1_get_status_fail"));
      });
}

void KPUserManager::updateOrganicInfo(const QJsonObject& info) { userInfo_->saveOrganicInfo(info); }

// With ignoreRepeat a call joins a running request of the same method and path instead of sending
// its own.
void KPUserManager::POSTWithURL(const QString& path, const QJsonObject& params, bool ignoreRepeat, Success success, Failure fail)
{
  requestWithURL(path, QStringLiteral("POST"), params, {}, ignoreRepeat, std::move(success), std::move(fail));
}

void KPUserManager::POSTWithURL(const QString& path, const QJsonObject& params, const Headers& header, bool ignoreRepeat,
                                Success success, Failure fail)
{
  requestWithURL(path, QStringLiteral("POST"), params, header, ignoreRepeat, std::move(success), std::move(fail));
}

void KPUserManager::GETWithURL(const QString& path, const QJsonObject& params, bool ignoreRepeat, Success success, Failure fail)
{
  requestWithURL(path, QStringLiteral("GET"), params, {}, ignoreRepeat, std::move(success), std::move(fail));
}

void KPUserManager::GETWithURL(const QString& path, const QJsonObject& params, const Headers& header, bool ignoreRepeat,
                               Success success, Failure fail)
{
  requestWithURL(path, QStringLiteral("GET"), params, header, ignoreRepeat, std::move(success), std::move(fail));
}

// Holds a request back until it can carry the account's credentials. The callbacks may run much
// later, or not at all if the manager is destroyed meanwhile.
void KPUserManager::requestWithURL(const QString& path, const QString& method, const QJsonObject& params, const Headers& header,
                                   bool ignoreRepeat, Success success, Failure fail)
{
  // The account's credentials come from the keychain: nothing goes out before they are read.
  if (!userInfo_->secretsLoaded()) {
    // Calls itself again with the same arguments once the secrets are there, so the activation
    // check below is still made. The lambda is mutable because it moves the callbacks out.
    userInfo_->loadSecrets([this, alive = std::weak_ptr<bool>(alive_), path, method, params, header, ignoreRepeat,
                            success = std::move(success), fail = std::move(fail)]() mutable {
      if (alive.lock())
        requestWithURL(path, method, params, header, ignoreRepeat, std::move(success), std::move(fail));
    });
    return;
  }
  // Without a running activation there is nothing to wait for, so the request goes out even if the
  // account is not usable.
  if (userInfo_->accessible() || !activeProcessing_) {
    send(path, method, params, header, ignoreRepeat, std::move(success), std::move(fail));
    return;
  }
  // An activation is running: hold the request, looking every second, for at most 30 seconds.
  struct Wait {
    TimerGuard timer;
    double started = 0;
  };
  auto wait = std::make_shared<Wait>();
  wait->started = scheduler().nowSeconds();
  std::weak_ptr<bool> alive = alive_;
  // The tick repeats, so it holds its own copies of the arguments. Each branch that sends or fails
  // cancels the timer first, so the request is settled once.
  wait->timer.every(Seconds(1.0), [this, alive, wait, path, method, params, header, ignoreRepeat, success, fail]() mutable {
    if (!alive.lock()) {
      wait->timer.cancel();
      return;
    }
    const double waited = scheduler().nowSeconds() - wait->started;
    // Cancelling from inside the tick is safe: the scheduler keeps the running callback alive, and
    // dropping it then breaks the wait's hold on itself.
    if (userInfo_->accessible()) {
      wait->timer.cancel();
      // Reports whole seconds, cut and not rounded: 3.9 becomes 3.
      KPUserStatisticTool::trackRequestWaiteActiveWithTime(static_cast<double>(static_cast<long long>(waited)));
      send(path, method, params, header, ignoreRepeat, success, fail);
    } else if (waited >= 30.0 || !activeProcessing_) {
      // Reached when 30 seconds have passed or the activation has ended without an account.
      // Usability is tested first, so an account that arrives with the last tick is still used.
      wait->timer.cancel();
      if (fail)
        fail(KPError{QString(), -99, QStringLiteral("active failed")});
    }
  });
}

void KPUserManager::send(const QString& path, const QString& method, const QJsonObject& params, const Headers& header,
                         bool ignoreRepeat, Success success, Failure fail)
{
  // The key is the method and the unexpanded path, such as "POST:mms/account/v%@/oauth/status".
  // Parameters and headers are not part of it.
  const QString key = QStringLiteral("%1:%2").arg(method, path);
  if (ignoreRepeat) {
    auto it = requestHandlers_.find(key);
    if (it != requestHandlers_.end()) {
      // The joining caller's parameters are not sent; it receives the answer to the request
      // already under way.
      if (success)
        it->success.append(std::move(success));
      if (fail)
        it->fail.append(std::move(fail));
      return;
    }
    Merged m;
    if (success)
      m.success.append(success);
    if (fail)
      m.fail.append(fail);
    // Registered before the request goes out, so calls made from now on find it and join.
    requestHandlers_.insert(key, m);
  }
  KPUser& u = *userInfo_;
  const int nonce = newNonce();
  // Starts from the caller's parameters; the inserts below replace values of the same name.
  QJsonObject body = params;
  body.insert("app_type", u.appType);
  body.insert("activated_at", u.activatedAt);
  body.insert("nonce", nonce);
  body.insert("non_organic", u.isNonorganic());
  body.insert("media_source", u.organicInfo.mediaSource);
  body.insert("campaign_id", u.organicInfo.campaignId);
  if (!u.userToken.isEmpty())
    body.insert("token", u.userToken);
  // Sent as a number, so "12345" becomes 12345; text that is not a number would become 0.
  if (!u.userId.isEmpty())
    body.insert("user_id", u.userId.toLongLong());
  body.insert("user_name", u.username());
  body.insert("user_passwd", u.password());

  auto request = KPNetworkManager::newBaseRequest();
  Headers headers = authHeaders(nonce);
  // The caller's headers go in after the auth headers, and the social token after both.
  for (auto it = header.begin(); it != header.end(); ++it)
    headers.insert(it.key(), it.value());
  if (!u.accountInfo.socialPlatformToken.isEmpty())
    headers.insert(QStringLiteral("X-Social-Token"), u.accountInfo.socialPlatformToken);
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request->setHeader(it.value(), it.key());

  std::weak_ptr<bool> alive = alive_;
  auto onSuccess = [this, alive, key, ignoreRepeat, success](const QJsonValue& response) {
    if (!alive.lock())
      return;
    if (!ignoreRepeat) {
      if (success)
        success(response);
      return;
    }
    // The entry is removed before the callbacks run, so a callback that sends the same request
    // again starts a new one instead of joining a finished one.
    const Merged m = requestHandlers_.take(key);
    for (const Success& s : m.success)
      s(response);
  };
  auto onFailure = [this, alive, key, ignoreRepeat, fail](const KPError& error) {
    if (!alive.lock())
      return;
    if (!ignoreRepeat) {
      if (fail)
        fail(error);
      return;
    }
    // Removes the whole entry, success callbacks included, and passes the one error to every
    // joined caller that gave a failure callback.
    const Merged m = requestHandlers_.take(key);
    for (const Failure& f : m.fail)
      f(error);
  };
  // Any method other than "GET" is sent as a POST; the wrappers above pass just these two.
  if (method == QLatin1String("GET"))
    request->GETWithAPIName(apiPath(path), body, true, onSuccess, onFailure);
  else
    request->POSTWithAPIName(apiPath(path), body, true, onSuccess, onFailure);
}

// Must come before a Google or Facebook sign-in, which takes its client id from this
// configuration.
void KPUserManager::setSocialAccountLoginConfiguration(const QJsonObject& configuration)
{
  KPUserLoginUtil::shared().initPlatformForMacOSWithConfiguration(configuration);
}

// Control returns here later: once the identity is known, the login util posts it through
// POSTWithURL, so it too waits for secrets and activation.
void KPUserManager::loginWithType(int type, KPUserLoginUtil::LoginCompletion completion)
{
  KPUserLoginUtil::shared().loginWithType(type, std::move(completion));
}

void KPUserManager::signupWithEmail(const QString& email, const QString& password, KPUserLoginUtil::LoginCompletion completion)
{
  KPUserLoginUtil::shared().signupWithEmail(email, password, std::move(completion));
}

void KPUserManager::loginWithEmail(const QString& email, const QString& password, KPUserLoginUtil::LoginCompletion completion)
{
  KPUserLoginUtil::shared().loginWithEmail(email, password, std::move(completion));
}

// A successful logout leaves the manager with the account the service returned, so later requests
// go out under that one.
void KPUserManager::loginOutWithCompletion(KPUserLoginUtil::LogoutCompletion completion)
{
  KPUserLoginUtil::shared().logoutWithCompletionHandler(std::move(completion));
}
