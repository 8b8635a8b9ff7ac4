#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class KPKeyChain;

// The social account attached to the device's account.
class KPUserSocialAccountInfo {
public:
  QString nickName;
  QString email;
  QString avatar;
  int platformType = 0; // 1 Facebook, 2 Google, 4 e-mail
  QString socialServerUid;
  QString socialPlatformUid;
  QString socialPlatformToken; // kept in the keychain
  int curBindCount = 0;
  int maxBindCount = 0;

  bool isLogined() const { return !socialServerUid.isEmpty(); }
  // Everything but the platform token, which KPUser loads from the keychain.
  void initByUserDefault();
  void saveToUserDefault(bool writeEmail = true) const;
};

// Install-attribution data.
class KPUserOrganicInfo {
public:
  bool isNonOrganic = false;
  QString mediaSource;
  QString campaign;
  QString campaignId;

  void initByUserDefault();
  void saveToUserDefault() const;
};

// The device's one account record: the VPN account issued at activation, the attached social
// account and attribution data. Plain values live in the user defaults; the password, the user
// token and the social platform token live in the keychain.
class KPUser {
public:
  // A record loaded from the user defaults. The keychain values arrive through loadSecrets().
  static std::unique_ptr<KPUser> getUser();
  ~KPUser();

  // Reads the three credentials from the keychain (moving any left in the user defaults there), once:
  // `done` runs when all three answered (at once when they already have); callers during the read
  // wait for the same read. Every reader of the credentials waits for it.
  void loadSecrets(std::function<void()> done);
  bool secretsLoaded() const { return secretsLoaded_; }
  // The account's VPN password and user token are both known (stored or just received).
  bool hasCredentials() const;
  // Drops the user id from memory: a record whose credentials are gone counts as not activated.
  void forgetAccount();

  bool saveVPNUserInfo(const QJsonObject& response);
  void saveUserInfo(const QJsonObject& response);
  void saveSocialInfo(const QJsonValue& social);
  void saveSocialPlatformUid(const QString& uid, const QString& token);
  void saveOrganicInfo(const QJsonValue& organic);
  void setAppType(qint64 type);

  // Before activation: a generated, stored "t…" name and a per-launch random password (kept from the
  // moment the keychain has answered that there is no stored one).
  QString username();
  QString password();

  qint64 appType = 0;
  QString userId;
  QString userToken;
  QString activatedAt;
  KPUserSocialAccountInfo accountInfo;
  KPUserOrganicInfo organicInfo;
  QString gender;
  QString avatar;
  int age = 0;
  QString email;
  qint64 activatedHours = 0;

  QString deviceId() const;
  bool accessible() const { return !userId.isEmpty(); }
  bool isLogined() const { return accountInfo.isLogined(); }
  bool isNonorganic() const { return organicInfo.isNonOrganic; }
  static bool isFreshInstall();

  // "t" + 18 random hexadecimal digits + the ISO/IEC 7064 MOD 17,16 check digit.
  static QString generateUsername();
  static QChar checkDigit(const QString& hexDigits);

private:
  KPUser();
  // Writes (or, for an empty value, deletes) one credential; `done` (may be empty) learns whether the
  // keychain holds it now.
  void storeSecret(const QString& key, const QString& value, std::function<void(bool)> done);
  // The password, the token or (null member) the social platform token.
  QString& secretField(QString KPUser::*member);

  QString username_;
  QString password_;
  bool secretsLoaded_ = false;
  bool secretsLoading_ = false;
  std::vector<std::function<void()>> secretWaiters_;
  std::unique_ptr<KPKeyChain> keychain_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
