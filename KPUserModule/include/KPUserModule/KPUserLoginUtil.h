#pragma once

#include "platform/KPError.h"
#include "platform/Scheduler.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class KPUser;
class QNetworkAccessManager;
class QOAuth2AuthorizationCodeFlow;
class LoopbackRedirect;

// Signing in to a social account attached to the device's account: by e-mail and password, by
// Google (OpenID Connect) or by Facebook (its OAuth dialog), and signing out. Google and Facebook run
// in the user's default browser, which returns to a one-time loopback address of this process
// (http://127.0.0.1:PORT/, PKCE for Google); the application never sees the provider's password.
// The identity goes to the service, whose answer (at once, or after it confirmed asynchronously)
// is stored in the user record. Screens call it through KPUserManager. Main thread only.
class KPUserLoginUtil : public QObject {
public:
  // Result codes: 0 failed, 1 succeeded, 2 cancelled by the user.
  using LoginCompletion = std::function<void(int result, KPUser* user, const std::optional<KPError>& error)>;
  using LogoutCompletion = std::function<void(KPUser* user, const std::optional<KPError>& error)>;
  // Platform types.
  static constexpr int kFacebook = 1;
  static constexpr int kGoogle = 2;
  static constexpr int kEmail = 4;
  // A browser flow that has not come back after this long ends with result 0.
  static constexpr double kAuthorizationTimeoutSeconds = 300;

  static KPUserLoginUtil& shared();
  // Drops the shared instance (tests).
  static void resetShared();
  ~KPUserLoginUtil() override;

  // {"google": {"app_id", "app_secret"}, "facebook": {"app_id", "app_secret"}}.
  void initPlatformForMacOSWithConfiguration(const QJsonObject& configuration);
  void loginWithType(int type, LoginCompletion completion);
  void signupWithEmail(const QString& email, const QString& password, LoginCompletion completion);
  void loginWithEmail(const QString& email, const QString& password, LoginCompletion completion);
  void loginWithURL(const QString& path, const QString& socialAccountId, const QString& token, int platform,
                    LoginCompletion completion);
  void queryLoginStatusWithTaskID(const QString& taskId, const QString& socialId, int retryCount,
                                  LoginCompletion completion);
  void logoutWithCompletionHandler(LogoutCompletion completion);
  static void statisticLoginResult(int result, const std::optional<KPError>& error, int loginType);

  // How an authorization page is opened: by default `xdg-open URL` (the user's default browser).
  void setBrowserOpener(std::function<bool(const QUrl&)> opener) { openBrowser_ = std::move(opener); }
  bool isAuthorizing() const { return static_cast<bool>(pending_); }

private:
  KPUserLoginUtil();
  void googleSignIn(LoginCompletion completion);
  void facebookSignIn(LoginCompletion completion);
  // The access token came back from the browser: the profile names the user id.
  void readFacebookProfile(quint64 flow, const QString& token);
  // Ends the browser flow (its timeout, the OAuth flow, the loopback server) and hands over its
  // completion, which nobody else will call any more.
  LoginCompletion takeAuthorization();
  void finishAuthorization(int result, const std::optional<KPError>& error);
  void startAuthorization(LoginCompletion completion);
  QNetworkAccessManager& network();
  static KPError error(int code, const QString& description);

  QJsonObject google_;
  QJsonObject facebook_;
  std::function<bool(const QUrl&)> openBrowser_;
  std::unique_ptr<QNetworkAccessManager> network_;
  QPointer<QOAuth2AuthorizationCodeFlow> currentAuthorizationFlow;
  std::unique_ptr<LoopbackRedirect> facebookRedirect_;
  LoginCompletion pending_; // the browser flow's completion, until it ends
  skyhop::TimerGuard timeout_;
  quint64 flowId_ = 0;
};
