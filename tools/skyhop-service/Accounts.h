#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

// The service's sign-in side: e-mail accounts (passwords kept as slow PBKDF2 digests), accounts of
// the two identity providers, which devices each account is bound to (five at most), and the
// asynchronous confirmation of a sign-in (a task whose status turns 1 after a number of queries).
// Answers are JSON objects; failures are {"code", "message"} with the service's error codes.
class SocialAccounts {
public:
  struct Answer {
    int httpStatus = 200;
    QJsonObject body;
  };
  // Verifies a provider's token for a platform uid: the ID token (Google) or the access token
  // (Facebook) that the lab's fake providers issued. Returns the display name, or none.
  using TokenCheck = std::function<std::optional<QString>(int platform, const QString& uid, const QString& token)>;

  SocialAccounts(QString stateDir, TokenCheck check);

  // `device` is the service's user id of the calling device.
  Answer signup(qint64 device, const QJsonObject& body);
  Answer login(qint64 device, const QJsonObject& body);
  Answer status(qint64 device, const QJsonObject& body);
  Answer logout(qint64 device, const QJsonObject& body);
  // The social object of the account bound to this device ("social" of the status answer), or null.
  QJsonValue socialOf(qint64 device) const;

  static constexpr int kMaxDevices = 5;

private:
  Answer signedIn(qint64 device, const QString& uid, int confirmAfter);
  static Answer failure(int code, const QString& message, int httpStatus = 400);
  QJsonObject social(const QString& uid) const;
  QString newUid();
  void save() const;
  static QByteArray digest(const QString& password, const QByteArray& salt);

  QString stateDir_;
  TokenCheck check_;
  QJsonObject accounts_;              // uid -> {platform_type, platform_uid, nickname, email, salt, digest, devices[]}
  QHash<QString, QJsonObject> tasks_; // task id -> {uid, device, left}
};

// The lab's identity providers: an OpenID Connect provider (discovery, authorize with PKCE, token
// with an HS256-signed ID token) under /oidc, and an OAuth dialog with a profile endpoint under
// /facebook. Each authorize shows a consent page with "Allow" and "Deny" links; redirects go only to
// loopback addresses.
class FakeIdentityProviders {
public:
  struct Response {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QByteArray location;
  };
  explicit FakeIdentityProviders(QByteArray signingKey);

  // Whether the path is one of the providers'; `base` is "https://HOST:PORT".
  std::optional<Response> handle(const QString& base, const QString& method, const QUrl& url, const QByteArray& body);
  std::optional<QString> verify(int platform, const QString& uid, const QString& token) const;

private:
  Response consentPage(const QString& provider, const QString& id);
  QString idToken(const QString& base, const QString& clientId) const;

  QByteArray key_;
  QHash<QString, QJsonObject> pending_;     // consent id -> the authorize request
  QHash<QString, QJsonObject> codes_;       // code -> the authorize request
  QHash<QString, QString> facebookTokens_;  // access token -> user id
};
