/*
 * Keeps the service's social accounts, binds devices to them, and plays the Google and Facebook
 * sign-in servers for a lab. signup ends in login, and login, by password or through the check_
 * callback for a provider's token, ends in signedIn, which binds the device or leaves a task that
 * status finishes later. Accounts are one JSON object keyed by uid and saved to social.json, while
 * tasks, pending requests, codes and provider tokens stay in memory. On the provider side, handle
 * leads a browser from the authorize page through consent to a code or token, and verify checks
 * the token that comes out.
 */
#include "Accounts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrlQuery>

namespace {

// bytes must be a multiple of 4, because the buffer is filled in whole 32-bit words and a
// remainder would stay uninitialised. The text is twice as long as the count: randomId(8) fills
// two words and gives 16 hex digits.
QString randomId(int bytes)
{
  QByteArray b(bytes, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(b.data()), bytes / 4);
  return QString::fromLatin1(b.toHex());
}

// The unpadded form that JWT parts and S256 code challenges use; a 32-byte hash becomes 43
// characters with no "=" at the end.
QByteArray base64url(const QByteArray& b) { return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals); }

// The lab's provider users: one each.
const QString kGoogleUser = QStringLiteral("1048576001");
// handle stores this id with each Facebook token it issues, and verify compares it with the uid a
// client claims.
const QString kFacebookUser = QStringLiteral("2097152001");

bool isLoopbackRedirect(const QString& uri)
{
  const QUrl u(uri);
  return u.scheme() == QLatin1String("http") && u.host() == QLatin1String("127.0.0.1") && u.port() > 0;
}

} // namespace

// ---- accounts ----------------------------------------------------------------------------------

SocialAccounts::SocialAccounts(QString stateDir, TokenCheck check) : stateDir_(std::move(stateDir)), check_(std::move(check))
{
  // A file that is missing or does not parse leaves accounts_ empty, and the service starts with
  // no accounts.
  QFile f(stateDir_ + QStringLiteral("/social.json"));
  if (f.open(QIODevice::ReadOnly))
    accounts_ = QJsonDocument::fromJson(f.readAll()).object();
}

// Writes the whole object each time. QSaveFile replaces the old file only at commit, so an
// interrupted write leaves the previous state in place. If the file cannot be opened, the change
// lives in memory alone.
void SocialAccounts::save() const
{
  QSaveFile f(stateDir_ + QStringLiteral("/social.json"));
  if (!f.open(QIODevice::WriteOnly))
    return;
  // Set before any content is written, so the salts and digests are not readable by other users
  // even for a moment.
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(QJsonDocument(accounts_).toJson());
  f.commit();
}

// Gives 32 bytes after 200000 rounds. Stored digests were made with these same numbers, so
// changing the hash, the rounds or the length makes existing passwords fail in login.
QByteArray SocialAccounts::digest(const QString& password, const QByteArray& salt)
{
  // Slow on purpose: a stolen state file gives no password cheaply.
  return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, 200000, 32);
}

SocialAccounts::Answer SocialAccounts::failure(int code, const QString& message, int httpStatus)
{
  return Answer{httpStatus, QJsonObject{{"code", code}, {"message", message}}};
}

// Derived from the number of accounts: the first is s100001, and with two stored the next is
// s100003. This stays unique only as long as accounts are never removed.
QString SocialAccounts::newUid() { return QStringLiteral("s%1").arg(100001 + accounts_.size()); }

QJsonObject SocialAccounts::social(const QString& uid) const
{
  const QJsonObject a = accounts_.value(uid).toObject();
  // The view of an account that clients get: salt and digest are left out, and an empty email, as
  // provider accounts have, is sent as null.
  return QJsonObject{{"uid", uid},
                     {"nickname", a.value("nickname")},
                     {"email", a.value("email").toString().isEmpty() ? QJsonValue() : a.value("email")},
                     {"avatar", a.value("avatar")},
                     {"platform_type", a.value("platform_type")},
                     {"current_bind_count", a.value("devices").toArray().size()},
                     {"max_bind_count", kMaxDevices}};
}

// Scans all accounts for the device. signedIn keeps a device in one account at a time, so the
// first match is the only one.
QJsonValue SocialAccounts::socialOf(qint64 device) const
{
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it)
    if (it.value().toObject().value("devices").toArray().contains(device))
      return social(it.key());
  return QJsonValue::Null;
}

// The last step of every sign-in. With confirmAfter above 0 it binds nothing and returns a task id
// for status to poll; with 0 it binds the device at once and answers with the task id "0".
SocialAccounts::Answer SocialAccounts::signedIn(qint64 device, const QString& uid, int confirmAfter)
{
  QJsonObject a = accounts_.value(uid).toObject();
  QJsonArray devices = a.value("devices").toArray();
  // A device already bound to the account takes no new place, so it may sign in again even when
  // the account is full.
  if (!devices.contains(device) && devices.size() >= kMaxDevices)
    return failure(10204, QStringLiteral("Maximum %1 devices").arg(kMaxDevices));
  if (confirmAfter > 0) {
    // Confirmed later: the device is bound when the task's status turns 1.
    const QString task = QStringLiteral("t") + randomId(8);
    // left is the number of status queries until the sign-in is confirmed. No place is reserved
    // meanwhile, so the limit is tested again when the task completes.
    tasks_.insert(task, QJsonObject{{"uid", uid}, {"device", device}, {"left", confirmAfter}});
    return Answer{200, QJsonObject{{"task_id", task}, {"social_uid", uid}}};
  }
  // A device belongs to one account at a time.
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    QJsonObject other = it.value().toObject();
    QJsonArray list = other.value("devices").toArray();
    // Goes from the end so that a removal does not shift entries still to be visited.
    for (qsizetype i = list.size() - 1; i >= 0; --i)
      if (list.at(i).toInteger() == device)
        list.removeAt(i);
    other.insert("devices", list);
    it.value() = other;
  }
  // Has to be read again: the loop above may have taken the device out of this very account, and
  // appending to the old copy would list it twice.
  a = accounts_.value(uid).toObject();
  devices = a.value("devices").toArray();
  devices.append(device);
  a.insert("devices", devices);
  accounts_.insert(uid, a);
  save();
  return Answer{200, QJsonObject{{"task_id", "0"}, {"social_uid", uid}, {"vip", QJsonValue::Null}, {"social", social(uid)}}};
}

// Creates the account and then signs in through login with the same body, so the answer has the
// same shape as that of a login.
SocialAccounts::Answer SocialAccounts::signup(qint64 device, const QJsonObject& body)
{
  const QString email = body.value("platform_uid").toString().trimmed().toLower();
  const QString password = body.value("platform_token").toString();
  static const QRegularExpression address(QStringLiteral("\\A[.a-z0-9_+-]+@[a-z0-9_-]+(\\.[a-z0-9_-]+)+\\z"));
  if (body.value("platform_type").toInt() != 4 || !address.match(email).hasMatch())
    return failure(10001, QStringLiteral("Invalid email address"));
  if (password.size() < 8)
    return failure(10006, QStringLiteral("Minimum 8 characters"));
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it)
    if (it.value().toObject().value("email").toString() == email)
      return failure(10000, QStringLiteral("Email already registered."));
  // The salt is the 32 hex digits themselves, not the 16 bytes behind them. login passes the
  // stored text back unchanged, so both sides hash with the same bytes.
  const QByteArray salt = randomId(16).toLatin1();
  const QString uid = newUid();
  accounts_.insert(uid, QJsonObject{{"platform_type", 4},
                                    {"platform_uid", email},
                                    {"email", email},
                                    {"nickname", email.section(QLatin1Char('@'), 0, 0)},
                                    {"avatar", ""},
                                    {"salt", QString::fromLatin1(salt)},
                                    {"digest", QString::fromLatin1(digest(password, salt).toBase64())},
                                    {"devices", QJsonArray{}}});
  save();
  return login(device, body);
}

// Platform 4 is email and password, checked here against the stored digest; platforms 1 and 2 are
// left to check_, which returns the user's name or nullopt.
SocialAccounts::Answer SocialAccounts::login(qint64 device, const QJsonObject& body)
{
  const int platform = body.value("platform_type").toInt();
  const QString platformUid = body.value("platform_uid").toString().trimmed();
  const QString token = body.value("platform_token").toString();
  if (platform == 4) {
    // Trimmed and lowered just as in signup; otherwise an address typed with capitals would not
    // find its account.
    const QString email = platformUid.toLower();
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      const QJsonObject a = it.value().toObject();
      if (a.value("email").toString() != email)
        continue;
      const QByteArray expected = QByteArray::fromBase64(a.value("digest").toString().toLatin1());
      if (digest(token, a.value("salt").toString().toLatin1()) != expected)
        return failure(10003, QStringLiteral("Incorrect password."));
      // A test hook of this stand-in: "name+pollsN@…" is confirmed after N status queries.
      static const QRegularExpression polls(QStringLiteral("\\+polls(\\d+)@"));
      const auto m = polls.match(email);
      return signedIn(device, it.key(), m.hasMatch() ? m.captured(1).toInt() : 0);
    }
    return failure(10002, QStringLiteral("Incorrect username or password."));
  }
  if (platform != 1 && platform != 2)
    return failure(10201, QStringLiteral("Unknown platform"));
  const std::optional<QString> name = check_(platform, platformUid, token);
  if (!name)
    return failure(10201, QStringLiteral("The identity provider's token is not valid"));
  QString uid;
  // Matches platform and id together, so the same id from two providers means two accounts. The
  // loop stops as soon as uid is set.
  for (auto it = accounts_.begin(); it != accounts_.end() && uid.isEmpty(); ++it) {
    const QJsonObject a = it.value().toObject();
    if (a.value("platform_type").toInt() == platform && a.value("platform_uid").toString() == platformUid)
      uid = it.key();
  }
  if (uid.isEmpty()) {
    uid = newUid();
    // A first sign-in creates the account, with the name from the provider; later sign-ins keep
    // the stored nickname. It is not saved here, because signedIn saves once the device is bound.
    accounts_.insert(uid, QJsonObject{{"platform_type", platform},
                                      {"platform_uid", platformUid},
                                      {"email", ""},
                                      {"nickname", *name},
                                      {"avatar", "/avatar.svg"},
                                      {"devices", QJsonArray{}}});
  }
  return signedIn(device, uid, 0);
}

// Finishes a delayed sign-in. The task must belong to the asking device and to the uid it names;
// any mismatch gets the same answer as an unknown task.
SocialAccounts::Answer SocialAccounts::status(qint64 device, const QJsonObject& body)
{
  auto it = tasks_.find(body.value("task_id").toString());
  if (it == tasks_.end() || it->value("device").toInteger() != device ||
      it->value("uid").toString() != body.value("social_uid").toString())
    return failure(10205, QStringLiteral("No such sign-in"));
  // The query being answered counts too. With 3 left, the first query stores 2, the second stores
  // 1, and the third reaches 0 and binds the device.
  const int left = it->value("left").toInt() - 1;
  if (left > 0) {
    it->insert("left", left);
    return Answer{200, QJsonObject{{"task", QJsonObject{{"task_status", 0}}}}};
  }
  // Copied out before the erase, which invalidates the iterator.
  const QString uid = it->value("uid").toString();
  tasks_.erase(it);
  // Can still fail if other devices filled the account in the meantime. The task is already gone
  // by then, so the client has to log in again.
  Answer done = signedIn(device, uid, 0);
  if (done.httpStatus != 200)
    return done;
  done.body.insert("task", QJsonObject{{"task_status", 1}});
  return done;
}

// Unbinds the device and keeps the account. The device must be bound to the uid it names, so it
// cannot sign other devices out.
SocialAccounts::Answer SocialAccounts::logout(qint64 device, const QJsonObject& body)
{
  const QString uid = body.value("social_uid").toString();
  QJsonObject a = accounts_.value(uid).toObject();
  QJsonArray devices = a.value("devices").toArray();
  if (uid.isEmpty() || !devices.contains(device))
    return failure(10205, QStringLiteral("This device is not signed in"));
  for (qsizetype i = devices.size() - 1; i >= 0; --i)
    if (devices.at(i).toInteger() == device)
      devices.removeAt(i);
  a.insert("devices", devices);
  accounts_.insert(uid, a);
  save();
  return Answer{200, QJsonObject{{"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}};
}

// ---- identity providers ------------------------------------------------------------------------

FakeIdentityProviders::FakeIdentityProviders(QByteArray signingKey) : key_(std::move(signingKey)) {}

// Both links carry the id of the pending request, which handle takes out again on the consent
// path. provider becomes the first path segment, so it must match a path that handle knows: "oidc"
// or "facebook".
FakeIdentityProviders::Response FakeIdentityProviders::consentPage(const QString& provider, const QString& id)
{
  const QByteArray page = QStringLiteral(
                              "<!DOCTYPE html><html><head><title>Sign in</title></head><body>"
                              "<p>Skyhop wants to know who you are.</p>"
                              "<a id=\"allow\" href=\"/%1/consent?id=%2&amp;allow=1\">Allow</a> "
                              "<a id=\"deny\" href=\"/%1/consent?id=%2&amp;allow=0\">Deny</a></body></html>")
                              .arg(provider, id)
                              .toUtf8();
  return Response{200, "text/html; charset=utf-8", page, {}};
}

QString FakeIdentityProviders::idToken(const QString& base, const QString& clientId) const
{
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const QByteArray header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const QByteArray payload = base64url(QJsonDocument(QJsonObject{{"iss", base + "/oidc"},
                                                                 {"aud", clientId},
                                                                 {"sub", kGoogleUser},
                                                                 {"name", "Lab Google User"},
                                                                 {"iat", now},
                                                                 {"exp", now + 3600}})
                                           .toJson(QJsonDocument::Compact));
  // HMAC-SHA256 over the two encoded parts joined by a dot, as HS256 requires. verify repeats this
  // over the text it receives, so both must use the same key_ and the same encoding.
  const QByteArray signature =
      base64url(QMessageAuthenticationCode::hash(header + '.' + payload, key_, QCryptographicHash::Sha256));
  return QString::fromLatin1(header + '.' + payload + '.' + signature);
}

// Returns the user's display name when the token belongs to uid, else nullopt. Platform 1 is
// looked up among the issued Facebook tokens; any other number is treated as an ID token.
std::optional<QString> FakeIdentityProviders::verify(int platform, const QString& uid, const QString& token) const
{
  if (platform == 1) {
    // An unknown token yields an empty string, which would equal an empty uid; the second test
    // rules that out.
    if (facebookTokens_.value(token) == uid && !uid.isEmpty())
      return QStringLiteral("Lab Facebook User");
    return std::nullopt;
  }
  const QList<QByteArray> parts = token.toLatin1().split('.');
  if (parts.size() != 3)
    return std::nullopt;
  // Computed over the received parts as they stand, before the payload is decoded. The algorithm
  // named in the token's header is not consulted.
  const QByteArray expected =
      base64url(QMessageAuthenticationCode::hash(parts[0] + '.' + parts[1], key_, QCryptographicHash::Sha256));
  if (expected != parts[2])
    return std::nullopt;
  const QJsonObject claims =
      QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding)).object();
  // A missing exp reads as 0 and so counts as expired. idToken sets it 3600 seconds ahead.
  if (claims.value("sub").toString() != uid || claims.value("exp").toInteger() < QDateTime::currentSecsSinceEpoch())
    return std::nullopt;
  return claims.value("name").toString();
}

// Routes one request by path and returns nullopt when nothing matches, which includes /oidc/token
// with a method other than POST. base is the prefix for the URLs in the discovery answer and for
// the token's issuer.
std::optional<FakeIdentityProviders::Response> FakeIdentityProviders::handle(const QString& base, const QString& method,
                                                                              const QUrl& url, const QByteArray& body)
{
  const QString path = url.path();
  const QUrlQuery q(url);
  auto json = [](const QJsonObject& o, int status = 200) {
    return Response{status, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact), {}};
  };
  auto redirect = [](const QString& to) { return Response{302, "text/plain", "redirecting", to.toUtf8()}; };

  if (path == QLatin1String("/oidc/.well-known/openid-configuration")) {
    return json(QJsonObject{{"issuer", base + "/oidc"},
                            {"authorization_endpoint", base + "/oidc/authorize"},
                            {"token_endpoint", base + "/oidc/token"},
                            {"response_types_supported", QJsonArray{"code"}},
                            {"subject_types_supported", QJsonArray{"public"}},
                            {"id_token_signing_alg_values_supported", QJsonArray{"HS256"}},
                            {"code_challenge_methods_supported", QJsonArray{"S256"}}});
  }
  if (path == QLatin1String("/oidc/authorize") || path == QLatin1String("/facebook/v3.1/dialog/oauth")) {
    const bool google = path.startsWith(QLatin1String("/oidc"));
    const QString redirectUri = q.queryItemValue("redirect_uri", QUrl::FullyDecoded);
    const QString type = q.queryItemValue("response_type");
    // Google requests use the code flow and must bring an S256 challenge; Facebook requests ask
    // for a token directly and need none. A bad request gets a 400 rather than a redirect, since
    // the redirect address itself may be what is wrong.
    if (!isLoopbackRedirect(redirectUri) || q.queryItemValue("client_id").isEmpty() ||
        type != (google ? QLatin1String("code") : QLatin1String("token")) ||
        (google && (q.queryItemValue("code_challenge_method") != QLatin1String("S256") || q.queryItemValue("code_challenge").isEmpty())))
      return json(QJsonObject{{"error", "invalid_request"}}, 400);
    const QString id = randomId(8);
    // Kept under a fresh id while the user decides, so the consent links need to carry nothing but
    // that id.
    pending_.insert(id, QJsonObject{{"provider", google ? "oidc" : "facebook"},
                                    {"client_id", q.queryItemValue("client_id")},
                                    {"redirect_uri", redirectUri},
                                    {"state", q.queryItemValue("state", QUrl::FullyDecoded)},
                                    {"challenge", q.queryItemValue("code_challenge")}});
    return consentPage(google ? QStringLiteral("oidc") : QStringLiteral("facebook"), id);
  }
  if (path == QLatin1String("/oidc/consent") || path == QLatin1String("/facebook/consent")) {
    // take removes the request, so a consent link works once; following it again gives "unknown
    // request".
    const QJsonObject r = pending_.take(q.queryItemValue("id"));
    if (r.isEmpty())
      return json(QJsonObject{{"error", "unknown request"}}, 400);
    QUrl to(r.value("redirect_uri").toString());
    QUrlQuery back;
    const bool allow = q.queryItemValue("allow") == QLatin1String("1");
    if (r.value("provider") == QLatin1String("oidc")) {
      if (allow) {
        const QString code = randomId(16);
        // The whole request goes along with the code, because the token step needs its
        // redirect_uri, challenge and client_id.
        codes_.insert(code, r);
        back.addQueryItem("code", code);
      } else {
        back.addQueryItem("error", "access_denied");
      }
      back.addQueryItem("state", r.value("state").toString());
      to.setQuery(back);
      return redirect(to.toString(QUrl::FullyEncoded));
    }
    if (!allow) {
      back.addQueryItem("error", "access_denied");
      back.addQueryItem("error_reason", "user_denied");
      back.addQueryItem("state", r.value("state").toString());
      to.setQuery(back);
      // The suffix goes on after encoding, as a fragment behind the query that carries the error.
      return redirect(to.toString(QUrl::FullyEncoded) + QStringLiteral("#_=_"));
    }
    const QString token = QStringLiteral("EAAB") + randomId(24);
    facebookTokens_.insert(token, kFacebookUser);
    QUrlQuery fragment;
    fragment.addQueryItem("access_token", token);
    fragment.addQueryItem("expires_in", "5183999");
    fragment.addQueryItem("state", r.value("state").toString());
    // The token travels in the fragment, which a browser does not send to the server it is
    // redirected to; the page there has to read it.
    to.setFragment(fragment.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    return redirect(to.toString(QUrl::FullyEncoded));
  }
  if (path == QLatin1String("/oidc/token") && method == QLatin1String("POST")) {
    const QUrlQuery form(QString::fromUtf8(body));
    // take makes the code good for one attempt: it is used up even if the checks below fail.
    const QJsonObject r = codes_.take(form.queryItemValue("code", QUrl::FullyDecoded));
    const QByteArray verifier = form.queryItemValue("code_verifier", QUrl::FullyDecoded).toLatin1();
    // The redirect address must be the one from the authorize step, and the base64url SHA-256 of
    // the verifier must equal the stored challenge, which ties the exchange to the client that
    // began it.
    if (r.isEmpty() || form.queryItemValue("redirect_uri", QUrl::FullyDecoded) != r.value("redirect_uri").toString() ||
        base64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)) != r.value("challenge").toString().toLatin1())
      return json(QJsonObject{{"error", "invalid_grant"}}, 400);
    // The access token is random and not stored; the identity is in id_token, issued for the
    // client_id of the original request.
    return json(QJsonObject{{"access_token", randomId(16)},
                            {"token_type", "Bearer"},
                            {"expires_in", 3600},
                            {"scope", "openid profile"},
                            {"id_token", idToken(base, r.value("client_id").toString())}});
  }
  if (path == QLatin1String("/facebook/me")) {
    const QString user = facebookTokens_.value(q.queryItemValue("access_token", QUrl::FullyDecoded));
    if (user.isEmpty())
      return json(QJsonObject{{"error", QJsonObject{{"message", "Invalid OAuth access token."}, {"code", 190}}}}, 400);
    return json(QJsonObject{{"id", user}, {"name", "Lab Facebook User"}});
  }
  if (path == QLatin1String("/avatar.svg")) {
    return Response{200, "image/svg+xml",
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\"><circle cx=\"60\" cy=\"60\" r=\"60\" "
                    "fill=\"#2BC4A4\"/><circle cx=\"60\" cy=\"48\" r=\"22\" fill=\"#fff\"/><rect x=\"24\" y=\"78\" width=\"72\" "
                    "height=\"42\" rx=\"21\" fill=\"#fff\"/></svg>",
                    {}};
  }
  return std::nullopt;
}
