/*
 * Declares the shared object that ties the account record, the activation state and the service
 * requests together. The manager owns the KPUser, and callers reach it through userInfo(). The
 * activation flag, the retry count and the timer are one shared state, as are the request handlers
 * kept by key. The key and signature members start empty, so a token made before they are set is
 * built from empty strings.
 */
#pragma once

#include "KPUserModule/KPUserLoginUtil.h"

#include "KPUserModule/KPUser.h"

#include "platform/KPError.h"
#include "platform/Scheduler.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <functional>
#include <memory>

// Obtains the device's VPN account (activation with retries), asks for its status once per launch,
// and is the gateway for account-bound API calls: it adds the account fields and the authentication
// headers, holds requests while an activation runs, and can merge duplicate requests in flight.
class KPUserManager {
public:
  using Success = std::function<void(const QJsonValue& response)>;
  using Failure = std::function<void(const KPError& error)>;
  using Headers = QHash<QString, QString>;

  static KPUserManager& sharedManager();
  // Tests: a fresh manager (and user record) at the next sharedManager().
  static void resetShared();

  void configureWithAppType(qint64 appType, const QString& appAuthKey, const QString& appSignature);
  bool needActiveForNewUser();
  void activeWithRetryCount(unsigned retryCount);
  void active();
  void getUserStatusFormAPI();
  void updateOrganicInfo(const QJsonObject& info);

  // Sign-in and sign-out, forwarded to KPUserLoginUtil.
  void setSocialAccountLoginConfiguration(const QJsonObject& configuration);
  void loginWithType(int type, KPUserLoginUtil::LoginCompletion completion);
  void signupWithEmail(const QString& email, const QString& password, KPUserLoginUtil::LoginCompletion completion);
  void loginWithEmail(const QString& email, const QString& password, KPUserLoginUtil::LoginCompletion completion);
  void loginOutWithCompletion(KPUserLoginUtil::LogoutCompletion completion);

  void POSTWithURL(const QString& path, const QJsonObject& params, bool ignoreRepeat, Success success, Failure fail);
  void POSTWithURL(const QString& path, const QJsonObject& params, const Headers& header, bool ignoreRepeat, Success success,
                   Failure fail);
  void GETWithURL(const QString& path, const QJsonObject& params, bool ignoreRepeat, Success success, Failure fail);
  void GETWithURL(const QString& path, const QJsonObject& params, const Headers& header, bool ignoreRepeat, Success success,
                  Failure fail);
  void requestWithURL(const QString& path, const QString& method, const QJsonObject& params, const Headers& header,
                      bool ignoreRepeat, Success success, Failure fail);

  QString generateAuthTokenWithNonce(int nonce) const { return generateAuthTokenWithNonce(nonce, signature_, authKey_); }
  // Takes the signature before the key, while configureWithAppType() takes the key first. Both are
  // QStrings, so a swapped pair compiles without complaint. The member overload above passes the
  // stored signature_ and authKey_ in the order needed here.
  static QString generateAuthTokenWithNonce(int nonce, const QString& appSignature, const QString& appAuthKey);
  static QString sha1(const QString& text);

  // Dereferences userInfo_ without a check, so the record must exist whenever this is called. The
  // manager keeps ownership: a caller must not hold the reference after the manager or its record
  // is replaced.
  KPUser& userInfo() { return *userInfo_; }
  bool activeProcessing() const { return activeProcessing_; }
  bool getUserStatusTag() const { return getUserStatusTag_; }

  static constexpr char kActivedNotify[] = "kUserActivedNotify";
  static constexpr char kActiveFailedNotify[] = "kUserActiveFailedNotify";

private:
  KPUserManager();
  void send(const QString& path, const QString& method, const QJsonObject& params, const Headers& header, bool ignoreRepeat,
            Success success, Failure fail);
  void sendActivation(unsigned retry, const QString& deviceId);
  static int newNonce();
  Headers authHeaders(int nonce) const;

  QString authKey_;
  QString signature_;
  bool getUserStatusTag_ = false;
  bool activeProcessing_ = false;
  std::unique_ptr<KPUser> userInfo_;
  // The callbacks of the callers that share one request. They are lists because one answer may
  // have to reach several callers.
  struct Merged {
    QList<Success> success;
    QList<Failure> fail;
  };
  QHash<QString, Merged> requestHandlers_;
  skyhop::TimerGuard activeTimer_;
  unsigned activeRetryCount_ = 0;
  // Declared last and so destroyed first: a weak pointer to it has already expired while the
  // timer, the handlers and the user record are being torn down.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
