/*
 * Keeps the device's account record in memory and in step with the user defaults and the keychain.
 * getUser() fills the plain fields at once, while the credentials arrive through loadSecrets(),
 * possibly later, so their readers have to wait for it. saveVPNUserInfo() and saveSocialInfo()
 * take the service's JSON answers into memory first and then into the stores. Keychain callbacks
 * hold a weak pointer to alive_, so they leave a destroyed user alone.
 */
#include "KPUserModule/KPUser.h"

#include "KPUserModule/KPUserStatisticTool.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KPKeyChain.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QUuid>

Q_LOGGING_CATEGORY(lcUser, "skyhop.user")

using namespace skyhop;

namespace {
constexpr char kKeychainService[] = "KPUserCenter";
// Each name is both a keychain entry and the user defaults key that loadSecrets() moves old values
// from, so renaming one would lose what is already stored.
constexpr char kPasswordKey[] = "kUserCenterPassword";
constexpr char kTokenKey[] = "kUserCenterUserToken";
constexpr char kSocialTokenKey[] = "kUserCenterSocialToken";

UserDefaults& defaults() { return UserDefaults::standard(); }

// Takes a string or a whole number: 42 gives "42". Other values, such as a boolean, null or a
// missing key, give an empty string, which saveVPNUserInfo() rejects in its required fields.
QString text(const QJsonValue& v)
{
  if (v.isString())
    return v.toString();
  if (v.isDouble())
    return QString::number(v.toInteger());
  return {};
}

// Takes a number or its decimal text: " 42 " gives 42. Text that does not parse, such as "4x" or a
// number too large for 64 bits, gives 0, which saveVPNUserInfo() refuses as a user id.
qint64 integer(const QJsonValue& v)
{
  if (v.isDouble())
    return v.toInteger();
  if (v.isString()) {
    bool ok = false;
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    return ok ? n : 0;
  }
  return 0;
}
} // namespace

// ---- companions --------------------------------------------------------------------------------

void KPUserSocialAccountInfo::initByUserDefault()
{
  nickName = defaults().string("kUserCenterNickName");
  email = defaults().string("kUserCenterEmail");
  avatar = defaults().string("kUserCenterAvatar");
  platformType = static_cast<int>(defaults().integer("kUserCenterAccountPlatformType"));
  socialServerUid = defaults().string("kUserCenterSocialAccountId");
  socialPlatformUid = defaults().string("kUserCenterSocialId");
  curBindCount = static_cast<int>(defaults().integer("kUserCenterCurBindCount"));
  maxBindCount = static_cast<int>(defaults().integer("kUserCenterMaxBindCount"));
}

// Leaves out socialPlatformUid, which saveSocialPlatformUid() stores itself. With writeEmail false
// the stored e-mail stays as it was.
void KPUserSocialAccountInfo::saveToUserDefault(bool writeEmail) const
{
  defaults().setObject(nickName, "kUserCenterNickName");
  if (writeEmail)
    defaults().setObject(email, "kUserCenterEmail");
  defaults().setObject(avatar, "kUserCenterAvatar");
  defaults().setObject(socialServerUid, "kUserCenterSocialAccountId");
  defaults().setObject(platformType, "kUserCenterAccountPlatformType");
  defaults().setObject(curBindCount, "kUserCenterCurBindCount");
  defaults().setObject(maxBindCount, "kUserCenterMaxBindCount");
  defaults().synchronize();
}

void KPUserOrganicInfo::initByUserDefault()
{
  isNonOrganic = defaults().boolean("kUserCenterNonOrganic");
  mediaSource = defaults().string("kUserCenterMediaSource");
  campaign = defaults().string("kUserCenterCampaign");
  campaignId = defaults().string("kUserCenterCampaignID");
}

void KPUserOrganicInfo::saveToUserDefault() const
{
  defaults().setObject(isNonOrganic, "kUserCenterNonOrganic");
  defaults().setObject(mediaSource, "kUserCenterMediaSource");
  defaults().setObject(campaign, "kUserCenterCampaign");
  defaults().setObject(campaignId, "kUserCenterCampaignID");
  defaults().synchronize();
}

// ---- KPUser ------------------------------------------------------------------------------------

KPUser::KPUser() : keychain_(std::make_unique<KPKeyChain>(QString::fromLatin1(kKeychainService)))
{
  keychain_->setReturnType(KPKeyChain::ReturnType::Data); // the values themselves, not references
}

// Defined here because the header only forward-declares KPKeyChain, and unique_ptr needs the
// complete type to delete it.
KPUser::~KPUser() { *alive_ = false; }

std::unique_ptr<KPUser> KPUser::getUser()
{
  std::unique_ptr<KPUser> u(new KPUser);
  u->appType = defaults().integer("kUserCenterAppType");
  u->username_ = defaults().string("kUserCenterUserName");
  u->userId = defaults().string("kUserCenterUserId");
  u->avatar = defaults().string("kUserCenterAvatar");
  u->activatedAt = defaults().string("activated_at");
  u->accountInfo.initByUserDefault();
  u->organicInfo.initByUserDefault();
  return u;
}

void KPUser::loadSecrets(std::function<void()> done)
{
  if (secretsLoaded_) {
    if (done)
      done();
    return;
  }
  if (done)
    secretWaiters_.push_back(std::move(done));
  if (secretsLoading_)
    return; // one read; every caller waits for it
  secretsLoading_ = true;
  // Each of the three loads has to call oneDone once, or the waiters never run. The flags change
  // first, so a waiter that calls loadSecrets() again is answered at once.
  auto oneDone = afterAll(3, [this] {
    secretsLoaded_ = true;
    secretsLoading_ = false;
    for (auto& waiter : std::exchange(secretWaiters_, {}))
      waiter();
  });
  auto load = [this, oneDone](const char* key, QString KPUser::*member) {
    const QString k = QString::fromLatin1(key);
    // A value left in the user defaults by an older build moves to the keychain; it leaves the
    // defaults only once the keychain holds it.
    if (defaults().contains(k)) {
      const QString value = defaults().string(k);
      // The value is usable from memory right away, so oneDone() below does not wait for the
      // keychain write. If that write fails, the value stays in the defaults for a later launch to
      // move.
      secretField(member) = value;
      storeSecret(k, value, [k](bool ok) {
        if (!ok)
          return;
        defaults().remove(k);
        defaults().synchronize();
      });
      oneDone();
      return;
    }
    keychain_->objectForKey(k, [this, oneDone, member, alive = std::weak_ptr<bool>(alive_)](const QByteArray& value) {
      if (!alive.lock())
        return;
      // A failed read counts as absent; a value saved during the read is newer than the stored one.
      if (!value.isNull() && secretField(member).isEmpty())
        secretField(member) = QString::fromUtf8(value);
      oneDone();
    });
  };
  load(kPasswordKey, &KPUser::password_);
  load(kTokenKey, &KPUser::userToken);
  load(kSocialTokenKey, nullptr);
}

// The social token is a field of accountInfo, which a pointer to a KPUser member cannot name, so
// null stands for it.
QString& KPUser::secretField(QString KPUser::*member)
{
  return member ? this->*member : accountInfo.socialPlatformToken;
}

void KPUser::storeSecret(const QString& key, const QString& value, std::function<void(bool)> done)
{
  // A failure is logged even when the user is gone, but `done` runs only while the user lives,
  // since callers capture `this` in it.
  auto finish = [key, done = std::move(done), alive = std::weak_ptr<bool>(alive_)](bool ok) {
    if (!ok)
      qCWarning(lcUser).noquote() << "cannot store" << key << "in the keychain";
    if (alive.lock() && done)
      done(ok);
  };
  if (value.isEmpty())
    keychain_->deleteObjectForKey(key, [finish](bool) { finish(true); }); // nothing stored is fine
  else
    keychain_->setObject(value.toUtf8(), key, finish);
}

bool KPUser::hasCredentials() const { return !password_.isEmpty() && !userToken.isEmpty(); }

void KPUser::forgetAccount() { userId.clear(); }

bool KPUser::saveVPNUserInfo(const QJsonObject& r)
{
  const QString name = text(r.value("user_name"));
  const QString pass = text(r.value("user_passwd"));
  const QString token = text(r.value("token"));
  const qint64 id = integer(r.value("user_id"));
  // Everything is checked before a field changes, so a refused answer leaves the record as it was.
  if (name.isEmpty() || pass.isEmpty() || token.isEmpty() || id <= 0)
    return false;
  username_ = name;
  password_ = pass;
  userToken = token;
  userId = QString::number(id);
  activatedAt = text(r.value("activated_at"));
  activatedHours = integer(r.value("activated_hours"));

  defaults().setObject(username_, "kUserCenterUserName");
  // The user id marks the device as activated for the next launch: it is stored only once the
  // keychain holds the password and the token, so a device whose credentials never landed (no
  // Secret Service, a locked keyring, a quit before the write) activates again.
  defaults().remove("kUserCenterUserId");
  auto failed = std::make_shared<bool>(false);
  auto bothStored = afterAll(2, [this, failed, id = userId] {
    if (*failed) {
      qCWarning(lcUser).noquote() << "the keychain cannot keep the account's credentials: this device activates again at "
                                     "its next launch";
      return;
    }
    // forgetAccount() clears userId, so an account forgotten during the write is not stored
    // either.
    if (userId != id)
      return; // another activation replaced this one meanwhile
    defaults().setObject(id, "kUserCenterUserId");
    defaults().synchronize();
  });
  // The failure is recorded before the answer is counted, so the last one sees it: with the
  // password stored and the token refused, no user id is written.
  auto oneStored = [failed, bothStored](bool ok) {
    *failed = *failed || !ok;
    bothStored();
  };
  storeSecret(QString::fromLatin1(kPasswordKey), password_, oneStored);
  storeSecret(QString::fromLatin1(kTokenKey), userToken, oneStored);
  if (r.contains("activated_at") && !r.value("activated_at").isNull())
    defaults().setObject(activatedAt, "activated_at");
  else
    defaults().remove("activated_at");
  // Written whatever the keychain answers, and isFreshInstall() reads it: a missing count is
  // stored as 0, which no longer counts as fresh.
  defaults().setObject(activatedHours, "activated_hours");
  defaults().synchronize();
  KPUserStatisticTool::setUserProperties({{"activated_hours", QString::number(activatedHours)}});
  return true;
}

void KPUser::saveUserInfo(const QJsonObject& r)
{
  // Only the presence of "vip" matters, not its value: it marks the shape that carries the social
  // account.
  if (r.contains("vip")) {
    saveSocialInfo(r.value("social"));
    return;
  }
  activatedAt = text(r.value("activated_at")); // the older flat shape: memory only
}

void KPUser::saveSocialInfo(const QJsonValue& social)
{
  KPUserSocialAccountInfo& a = accountInfo;
  bool writeEmail = true;
  // Without a social object the account counts as signed out, because the empty socialServerUid
  // makes isLogined() false. The platform uid and token are left alone.
  if (!social.isObject()) {
    a.nickName.clear();
    a.email.clear();
    a.avatar.clear();
    a.socialServerUid.clear();
    a.platformType = 0;
    a.curBindCount = 0;
    a.maxBindCount = 0;
  } else {
    const QJsonObject s = social.toObject();
    auto orUnknown = [&s](const char* key) {
      const QJsonValue v = s.value(QLatin1String(key));
      return v.isUndefined() ? QStringLiteral("Unknown") : text(v); // a JSON null becomes empty
    };
    a.nickName = orUnknown("nickname");
    // A null e-mail keeps the known one, both in memory and in the defaults. A missing key is
    // undefined rather than null, so it becomes "Unknown".
    writeEmail = !s.value("email").isNull();
    if (writeEmail)
      a.email = orUnknown("email");
    a.avatar = orUnknown("avatar");
    a.socialServerUid = text(s.value("uid"));
    a.platformType = static_cast<int>(integer(s.value("platform_type")));
    a.curBindCount = static_cast<int>(integer(s.value("current_bind_count")));
    a.maxBindCount = static_cast<int>(integer(s.value("max_bind_count")));
  }
  a.saveToUserDefault(writeEmail);
  NotificationCenter::defaultCenter().post(QStringLiteral("kUserLoginedStatusChangedNotify"));
}

void KPUser::saveSocialPlatformUid(const QString& uid, const QString& token)
{
  accountInfo.socialPlatformUid = uid;
  accountInfo.socialPlatformToken = token;
  defaults().setObject(uid, "kUserCenterSocialId");
  defaults().synchronize();
  storeSecret(QString::fromLatin1(kSocialTokenKey), token, nullptr);
}

void KPUser::saveOrganicInfo(const QJsonValue& organic)
{
  if (organic.isObject()) {
    const QJsonObject o = organic.toObject();
    // The field is the opposite of the answer's flag: a missing or non-boolean "organic" reads as
    // false and so makes isNonOrganic true.
    organicInfo.isNonOrganic = !o.value("organic").toBool();
    organicInfo.campaign = text(o.value("campaign"));
    organicInfo.mediaSource = text(o.value("media_source"));
    organicInfo.campaignId = text(o.value("campaign_id"));
  }
  organicInfo.saveToUserDefault();
}

void KPUser::setAppType(qint64 type)
{
  appType = type;
  defaults().setObject(type, "kUserCenterAppType");
  defaults().synchronize();
}

QString KPUser::deviceId() const { return DeviceInfo::cachedDeviceId(); }

bool KPUser::isFreshInstall()
{
  return !defaults().contains("activated_hours") || defaults().integer("activated_hours") == -1;
}

// Expects hexadecimal digits only. For "1", p starts at 16, s = 17 % 16 = 1 and p becomes 2, so
// the check digit is 17 - 2 = 15, written "f".
QChar KPUser::checkDigit(const QString& hex)
{
  int p = 16;
  for (const QChar c : hex) {
    const int d = QString(c).toInt(nullptr, 16);
    int s = (p + d) % 16;
    // A zero sum counts as 16, which keeps p between 1 and 16.
    if (s == 0)
      s = 16;
    p = (2 * s) % 17;
  }
  // With p = 1 the subtraction would give 16, which is not one hexadecimal digit, so 0 is used.
  // The digit "9" shows it: s = 25 % 16 = 9, p = 18 % 17 = 1, check digit "0".
  const int check = p == 0 ? 1 : (p == 1 ? 0 : 17 - p);
  return QString::number(check, 16).at(0);
}

QString KPUser::generateUsername()
{
  QString digits;
  for (int i = 0; i < 18; ++i)
    digits += QString::number(QRandomGenerator::global()->bounded(16), 16);
  return QStringLiteral("t") + digits + checkDigit(digits);
}

QString KPUser::username()
{
  if (username_.isEmpty()) {
    // The made-up name has its own key, apart from the kUserCenterUserName that activation writes,
    // and is stored at once so that later launches find the same one.
    username_ = defaults().string("kUserCenterTestUserName");
    if (username_.isEmpty()) {
      username_ = generateUsername();
      defaults().setObject(username_, "kUserCenterTestUserName");
      defaults().synchronize();
      qCInfo(lcUser).noquote() << "username :" + username_;
    }
  }
  return username_;
}

QString KPUser::password()
{
  if (!password_.isEmpty())
    return password_;
  // Until the keychain has answered, each call returns a different value, so a caller that needs a
  // stable password waits for loadSecrets() first.
  const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
  // Kept only once the keychain has answered: a made-up value must never hide the stored one.
  if (secretsLoaded_)
    password_ = made;
  return made;
}
