/*
 * Signs a user in through Google, Facebook or an email and password, and passes the identity to
 * the account service. A browser sign-in parks its completion in pending_ under a new flowId_ and
 * waits for the browser on a loopback endpoint; its later steps compare their captured id with
 * flowId_, so a replaced flow goes quiet. Once the identity is known, takeAuthorization moves the
 * completion out and loginWithURL posts the login, which is where email logins enter directly. The
 * service answers with the account or with a task that is then polled. Completions get 1 for
 * success, 2 for canceled and 0 for failure.
 */
#include "KPUserModule/KPUserLoginUtil.h"

#include "KPUserModule/KPUser.h"
#include "KPUserModule/KPUserManager.h"

#include "KPCommonModule/KPKeyChain.h"
#include "KPNetworkModule/KPNetworkManager.h"
#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/BuildSettings.h"
#include "platform/MainQueue.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthOobReplyHandler>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcSignIn, "skyhop.signin")

using namespace skyhop;

namespace {

// Keychain entry for the Google subject and refresh token; it is written after a grant and deleted
// again when the sign-in fails later on.
constexpr char kGoogleAuthStateKey[] = "kGoogleAuthStateKey";
// KPUserManager replaces the %@ with the API version when it sends. Google, Facebook and email
// logins share this path and differ in the body's platform_type.
constexpr char kLoginPath[] = "mms/account/v%@/oauth/login";

// The slot is a function-local static, so it exists from its first use on, and shared() and
// resetShared() work on the same pointer.
std::unique_ptr<KPUserLoginUtil>& sharedSlot()
{
  static std::unique_ptr<KPUserLoginUtil> slot;
  return slot;
}

KPUser* user() { return &KPUserManager::sharedManager().userInfo(); }

// Drops the padding, so the result can stand in a URL as it is: 48 bytes give 64 characters, 32
// give 43 and 16 give 22.
QByteArray base64url(const QByteArray& b) { return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals); }

// Used for the PKCE verifier and the Facebook state, which must be unpredictable; hence the
// operating system's generator. The bound is exclusive, so each byte is 0 to 255.
QByteArray randomBytes(int count)
{
  QByteArray b(count, Qt::Uninitialized);
  for (char& c : b)
    c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return b;
}

// Requests to the identity providers: the system's trust store plus "identity_provider_ca" (a lab's
// or a private deployment's own CA), for every request, also those the OAuth flow makes itself.
class IdentityNetwork : public QNetworkAccessManager {
public:
  // The TLS configuration is built once, here; a later change of the setting does not reach an
  // existing manager.
  IdentityNetwork() : tls_(KPNetworkManager::tlsTrustingCaSetting(QStringLiteral("identity_provider_ca"))) {}

protected:
  // Qt routes every get and post of a manager through this virtual, so the code-for-token exchange
  // made inside the OAuth flow passes here too. The incoming request is const, hence the copy.
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& original, QIODevice* data) override
  {
    QNetworkRequest request(original);
    if (request.url().scheme() == QLatin1String("https"))
      request.setSslConfiguration(tls_);
    // Milliseconds without any transfer before Qt aborts the request. A stalled provider then
    // shows up as a reply error instead of holding the flow until the browser timeout.
    request.setTransferTimeout(20000);
    return QNetworkAccessManager::createRequest(op, request, data);
  }

private:
  QSslConfiguration tls_;
};

// The last claims of an ID token (the service checks its signature; here only the subject is read).
QJsonObject idTokenClaims(const QString& idToken)
{
  // A signed token is header.payload.signature, so "a.b.c" splits into three parts and the claims
  // are in part 1. Any other shape gives an empty object, whose missing "sub" makes the granted
  // handler end the sign-in.
  const QList<QString> parts = idToken.split(QLatin1Char('.'));
  if (parts.size() != 3)
    return {};
  return QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding)).object();
}

} // namespace

// A one-time loopback HTTP endpoint for the browser's return from an identity provider. Anyone on
// the machine (and any web page) can reach it, so every request that carries an answer must carry
// the flow's state before anything else happens; the handler answers the rest 400 and changes
// nothing. For a redirect that carries its answer in the URL's fragment, which browsers never send,
// the landing page's script hands the fragment back as a query.
class LoopbackRedirect : public QObject {
public:
  struct Answer {
    QByteArray status; // "200 OK", "400 Bad Request", ...
    QByteArray page;
  };
  // (path, query) of each request; returns the answer.
  using Handler = std::function<Answer(const QString& path, const QUrlQuery& query)>;
  explicit LoopbackRedirect(Handler handler) : handler_(std::move(handler))
  {
    // Port 0 lets the system pick a free port. A failed listen is not reported here; the sign-in
    // methods ask isListening() before they open the browser.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal can stand for several waiting connections, so the queue is
      // drained.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Makes the socket a child of this endpoint, so that open connections go away with it.
        socket->setParent(this);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        // Deferred deletion, because the socket is still emitting its own signal at this point.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  bool isListening() const { return server_.isListening(); }
  // The trailing slash makes the browser come back with the path "/", which both handlers compare
  // against. The port is meaningful only after a successful listen.
  QString address() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()); }

private:
  // Runs at every readyRead and collects bytes until the blank line that ends the headers, since a
  // request may arrive in pieces. Only the request line is used; headers and body are ignored.
  void serve(QTcpSocket* socket)
  {
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    // Limits what one connection can make the process hold: beyond 16384 bytes it is cut off
    // without an answer.
    if (buffer.size() > 16 * 1024) {
      socket->abort();
      return;
    }
    if (!buffer.contains("\r\n\r\n"))
      return;
    // "GET /token?state=abc HTTP/1.1" splits into three parts. They are copies, which matters
    // because the next line removes the entry that buffer refers to.
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    buffers_.remove(socket);
    QByteArray page = "not found";
    QByteArray status = "404 Not Found";
    // Other methods and malformed request lines keep the 404 prepared above and do not reach the
    // handler.
    if (requestLine.size() == 3 && requestLine[0] == "GET") {
      const QUrl url(QString::fromLatin1(requestLine[1]));
      // The handler may end the flow that owns this endpoint. That works because takeAuthorization
      // deletes with deleteLater, so this object is still there to write the answer.
      Answer answer = handler_(url.path(), QUrlQuery(url));
      page = std::move(answer.page);
      status = std::move(answer.status);
    }
    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page);
    // Closes after the pending bytes are written, so the page still reaches the browser; abort()
    // would discard it.
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  // Bytes received so far for each connection whose headers are not complete yet.
  QHash<QTcpSocket*, QByteArray> buffers_;
  Handler handler_;
};

namespace {
// The answer to a request that does not belong to the flow: it changes nothing.
LoopbackRedirect::Answer refused()
{
  return {"400 Bad Request", QByteArrayLiteral("This answer does not belong to Skyhop's sign-in.")};
}

// Escapes the text before it goes into the page, so markup characters in it are displayed and not
// interpreted.
QByteArray finishedPage(const QString& text)
{
  return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Skyhop</title></head>"
                        "<body style=\"font-family:sans-serif;text-align:center;margin-top:20%%\"><p>%1</p></body></html>")
      .arg(text.toHtmlEscaped())
      .toUtf8();
}
// The authorization-code flow's redirect on our loopback endpoint: the callback reaches the flow only
// with the flow's own state. (Qt's own handler acts on an "error" before it checks the state, so any
// local process could cancel a sign-in.)
class CheckedRedirectHandler : public QOAuthOobReplyHandler {
public:
  // The flow is both the source of the expected state and, at the call in googleSignIn, the
  // parent. The handler and its port therefore go away with the flow.
  CheckedRedirectHandler(QAbstractOAuth2* flow, QObject* parent)
      : QOAuthOobReplyHandler(parent),
        endpoint_([this, flow](const QString& path, const QUrlQuery& query) -> LoopbackRedirect::Answer {
          // The empty-state test is needed: a request without a state parameter yields an empty
          // string, which would equal the state of a flow that has none.
          if (path != QLatin1String("/") || flow->state().isEmpty() ||
              query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != flow->state())
            return refused();
          // Qt's flow takes the parameters as a map, so when a name is repeated the last value
          // stays.
          QVariantMap values;
          for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded))
            values.insert(key, value);
          const bool denied = values.contains(QStringLiteral("error"));
          // Hands the parameters to the flow, which exchanges the code for tokens. The page below
          // depends only on whether the redirect carried an error, as the exchange is still going
          // on when it is shown.
          emit callbackReceived(values);
          return {"200 OK", finishedPage(denied ? QStringLiteral("Sign-in canceled. You can close this page.")
                                                : QStringLiteral("Signed in. You can close this page and return to Skyhop."))};
        })
  {
  }
  // The flow asks its reply handler for this address and sends it as redirect_uri.
  QString callback() const override { return endpoint_.address(); }
  bool isListening() const { return endpoint_.isListening(); }

private:
  LoopbackRedirect endpoint_;
};

} // namespace

// Creates the object at the first call. After resetShared the next call builds a new one, which
// has to be given the platform configuration again.
KPUserLoginUtil& KPUserLoginUtil::shared()
{
  auto& slot = sharedSlot();
  if (!slot)
    slot.reset(new KPUserLoginUtil());
  return *slot;
}

// Destroys the instance. Connections that use it as context end, the QPointers held by service
// callbacks become null, and a completion still waiting for the browser is released without being
// called.
void KPUserLoginUtil::resetShared() { sharedSlot().reset(); }

KPUserLoginUtil::KPUserLoginUtil()
{
  // The result says only that xdg-open was started, not that a page appeared; the authorization
  // timeout covers a browser that does not come up.
  openBrowser_ = [](const QUrl& url) {
    // One argument, no shell: the address cannot become a command.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
  };
}

KPUserLoginUtil::~KPUserLoginUtil() = default;

KPError KPUserLoginUtil::error(int code, const QString& description) { return KPError{QStringLiteral("KPUserLoginUtil"), code, description}; }

// Created at first use and then shared by discovery, the token exchange and the profile request,
// so the same certificate setting and timeout apply to all three.
QNetworkAccessManager& KPUserLoginUtil::network()
{
  if (!network_)
    network_ = std::make_unique<IdentityNetwork>();
  return *network_;
}

// Replaces both sections at once: one that is absent from the new configuration becomes empty, and
// its app_id is then sent as an empty client id.
void KPUserLoginUtil::initPlatformForMacOSWithConfiguration(const QJsonObject& configuration)
{
  google_ = configuration.value("google").toObject();
  facebook_ = configuration.value("facebook").toObject();
}

void KPUserLoginUtil::loginWithType(int type, LoginCompletion completion)
{
  KPStatisticTool::trackEvent(QStringLiteral("user_login_start"), {{QStringLiteral("platformType"), type}});
  // Puts the statistics in front of the caller's completion, so each way a sign-in can end is
  // counted in one place. An empty completion is allowed here, while the steps further down call
  // theirs unchecked.
  LoginCompletion wrapped = [type, completion = std::move(completion)](int result, KPUser* u, const std::optional<KPError>& e) {
    statisticLoginResult(result, e, type);
    if (completion)
      completion(result, u, e);
  };
  if (type == kGoogle)
    googleSignIn(std::move(wrapped));
  else if (type == kFacebook)
    facebookSignIn(std::move(wrapped));
}

void KPUserLoginUtil::startAuthorization(LoginCompletion completion)
{
  // A new browser flow replaces one still waiting, which ends as abandoned.
  if (pending_)
    finishAuthorization(0, error(0, QStringLiteral("another sign-in was started")));
  // Increased only after the old flow was finished. Steps of the old flow still under way captured
  // the former number and stop at their comparison.
  ++flowId_;
  pending_ = std::move(completion);
  // Covers everything from discovery to the identity. takeAuthorization cancels it, so the
  // callback needs no check of the flow's id.
  timeout_.after(Seconds(kAuthorizationTimeoutSeconds), [this] {
    qCInfo(lcSignIn) << "the sign-in in the browser was not finished in time";
    finishAuthorization(0, error(0, QStringLiteral("The sign-in was not finished in the browser")));
  });
}

// Ends the browser part and gives the completion to the caller, who must call it. It can run
// inside a signal of the flow or a request to the redirect, so both are deleted later and not on
// the spot.
KPUserLoginUtil::LoginCompletion KPUserLoginUtil::takeAuthorization()
{
  timeout_.cancel();
  if (currentAuthorizationFlow)
    currentAuthorizationFlow->deleteLater();
  currentAuthorizationFlow.clear();
  // release() gives up ownership first; otherwise the unique_ptr would destroy the endpoint at
  // once, possibly beneath its own serve().
  if (facebookRedirect_)
    facebookRedirect_.release()->deleteLater();
  // Leaves pending_ empty, so the completion is handed out once and later steps of the same flow
  // see that it is over.
  return std::exchange(pending_, nullptr);
}

// Does nothing when no sign-in is waiting, so several endings of one flow are harmless. pending_
// is already empty when the completion runs, so the completion may start a new sign-in.
void KPUserLoginUtil::finishAuthorization(int result, const std::optional<KPError>& e)
{
  if (LoginCompletion done = takeAuthorization())
    done(result, user(), e);
}

// ---- Google --------------------------------------------------------------------------------------

void KPUserLoginUtil::googleSignIn(LoginCompletion completion)
{
  startAuthorization(std::move(completion));
  // Read after startAuthorization has increased it: this is the number of the new flow.
  const quint64 id = flowId_;
  auto removeSaved = [] {
    KPKeyChain("KPUserCenter").deleteObjectForKey(QString::fromLatin1(kGoogleAuthStateKey), [](bool) {});
  };
  const QUrl issuer(BuildSettings::instance().value(QStringLiteral("google_issuer")));
  // OpenID discovery: the issuer's document names the authorization and token endpoints, so only
  // the issuer is configured. The path is appended as text, so the setting must not end in a
  // slash.
  QNetworkReply* discovery = network().get(QNetworkRequest(QUrl(issuer.toString() + QStringLiteral("/.well-known/openid-configuration"))));
  QObject::connect(discovery, &QNetworkReply::finished, this, [this, id, discovery, removeSaved] {
    discovery->deleteLater();
    // Two tests for two cases. If flow 3 was replaced by flow 4, the ids differ; if flow 3 timed
    // out, flowId_ is still 3 but pending_ is empty.
    if (id != flowId_ || !pending_)
      return;
    // Reads at most 256 KiB. A longer document is cut, fails to parse and gives an empty object,
    // whose empty endpoint URLs are rejected below.
    const QJsonObject config = QJsonDocument::fromJson(discovery->read(256 * 1024)).object();
    const QUrl authorize(config.value("authorization_endpoint").toString());
    const QUrl token(config.value("token_endpoint").toString());
    // Both endpoints must be https, because the browser's sign-in and the code, verifier and
    // tokens travel over them.
    if (discovery->error() != QNetworkReply::NoError || !authorize.isValid() || !token.isValid() ||
        authorize.scheme() != QLatin1String("https") || token.scheme() != QLatin1String("https")) {
      removeSaved();
      finishAuthorization(0, error(discovery->error(), discovery->error() != QNetworkReply::NoError
                                                           ? discovery->errorString()
                                                           : QStringLiteral("The identity provider's configuration is not usable")));
      return;
    }
    // Given our own network manager, so the flow's token request gets the same TLS configuration
    // and timeout as discovery.
    auto* flow = new QOAuth2AuthorizationCodeFlow(&network(), this);
    currentAuthorizationFlow = flow;
    auto* redirect = new CheckedRedirectHandler(flow, flow);
    flow->setReplyHandler(redirect);
    flow->setAuthorizationUrl(authorize);
    flow->setAccessTokenUrl(token);
    flow->setClientIdentifier(google_.value("app_id").toString());
    flow->setClientIdentifierSharedKey(google_.value("app_secret").toString());
    // "openid" is what makes the provider return an ID token; the granted handler cannot go on
    // without one.
    flow->setScope(QStringLiteral("openid profile"));
    // PKCE (RFC 7636): a code the browser never sees proves that this process asked.
    const QByteArray verifier = base64url(randomBytes(48));
    // The hash is taken over the verifier's 64 text characters, not the 48 raw bytes, because the
    // provider receives the text and repeats the same calculation.
    const QByteArray challenge = base64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
    const QString callback = redirect->callback();
    // Called by the flow once for each stage, after this scope has ended, hence the copies. The
    // browser's URL carries just the hash; the verifier follows with the token request.
    flow->setModifyParametersFunction([verifier, challenge, callback](QAbstractOAuth::Stage stage, QMultiMap<QString, QVariant>* p) {
      if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
        p->insert(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
        p->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
      } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
        p->insert(QStringLiteral("code_verifier"), QString::fromLatin1(verifier));
        // The parameters are a multimap: insert would add a second redirect_uri beside the flow's
        // own, replace leaves one.
        p->replace(QStringLiteral("redirect_uri"), callback); // as sent with the authorization, not encoded twice
      }
    });
    QObject::connect(flow, &QAbstractOAuth::authorizeWithBrowser, this, [this, id](const QUrl& url) {
      if (id == flowId_ && !openBrowser_(url))
        finishAuthorization(0, error(0, QStringLiteral("The browser could not be opened")));
    });
    QObject::connect(flow, &QAbstractOAuth2::error, this, [this, id, removeSaved](const QString& code, const QString& description, const QUrl&) {
      if (id != flowId_ || !pending_)
        return;
      removeSaved();
      // The user's refusal is reported as 2, so that it counts as a cancellation and not as a
      // failure.
      if (code == QLatin1String("access_denied"))
        finishAuthorization(2, error(-1, QStringLiteral("Canceled")));
      else
        finishAuthorization(0, error(0, description.isEmpty() ? code : description));
    });
    // Reports failures of the flow's own requests. Whichever of this and the error signal comes
    // first ends the sign-in; the other finds pending_ empty.
    QObject::connect(flow, &QAbstractOAuth::requestFailed, this, [this, id, removeSaved](QAbstractOAuth::Error e) {
      if (id != flowId_ || !pending_)
        return;
      removeSaved();
      finishAuthorization(0, error(static_cast<int>(e), QStringLiteral("The identity provider refused the sign-in")));
    });
    QObject::connect(flow, &QAbstractOAuth::granted, this, [this, id, flow, removeSaved] {
      if (id != flowId_ || !pending_)
        return;
      // The ID token is not one of the standard OAuth fields, so it is looked up among the extra
      // values of the token response.
      const QString idToken = flow->extraTokens().value(QStringLiteral("id_token")).toString();
      const QString subject = idTokenClaims(idToken).value("sub").toString();
      if (idToken.isEmpty() || subject.isEmpty()) {
        removeSaved();
        finishAuthorization(0, error(0, QStringLiteral("The identity provider gave no identity")));
        return;
      }
      // The authorization is kept in the keychain, never in a file or a log.
      const QByteArray state = QJsonDocument(QJsonObject{{"sub", subject}, {"refresh_token", flow->refreshToken()}}).toJson(QJsonDocument::Compact);
      // Saved before the service has accepted the login; the completion below deletes it again
      // unless the result is 1.
      KPKeyChain("KPUserCenter").setObject(state, QString::fromLatin1(kGoogleAuthStateKey), [](bool) {});
      // takeAuthorization in the capture stops the browser timeout, so a slow service is not taken
      // for an unfinished browser. It also schedules the flow's deletion, which is why the tokens
      // were read from it beforehand.
      loginWithURL(QString::fromLatin1(kLoginPath), subject, idToken, kGoogle,
                   [done = takeAuthorization(), removeSaved](int r, KPUser* u, const std::optional<KPError>& e) {
                     if (r != 1)
                       removeSaved();
                     done(r, u, e);
                   });
    });
    if (!redirect->isListening()) {
      finishAuthorization(0, error(0, QStringLiteral("No loopback address for the browser to return to")));
      return;
    }
    // Must come last: it produces the authorization URL and leads to authorizeWithBrowser, so the
    // parameters and signal handlers have to be in place.
    flow->grant();
  });
}

// ---- Facebook ------------------------------------------------------------------------------------

void KPUserLoginUtil::facebookSignIn(LoginCompletion completion)
{
  startAuthorization(std::move(completion));
  const quint64 id = flowId_;
  // 16 random bytes, new for each flow, as 22 characters. The provider returns them with its
  // answer, which ties the answer to this sign-in.
  const QString state = QString::fromLatin1(base64url(randomBytes(16)));
  facebookRedirect_ = std::make_unique<LoopbackRedirect>([this, id, state](const QString& path, const QUrlQuery& query) -> LoopbackRedirect::Answer {
    // The endpoint lives on briefly after its flow has ended, until its deferred deletion; a late
    // request is told so.
    if (id != flowId_ || !pending_)
      return {"410 Gone", finishedPage(QStringLiteral("This sign-in has ended. Start again from Skyhop."))};
    // The first visit after consent has no query, since the token is in the fragment. The script
    // turns "#access_token=abc&state=xyz" into a request for "/token?access_token=abc&state=xyz",
    // which passes the checks below.
    if (path == QLatin1String("/") && query.isEmpty()) {
      // The answer is in the fragment: the page sends it back. Serving it changes nothing.
      return {"200 OK", QByteArrayLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Skyhop</title></head><body>"
                                          "<p id=\"m\">Finishing the sign-in...</p><script>"
                                          "fetch('/token?' + location.hash.substring(1)).then(function (r) {"
                                          "document.getElementById('m').textContent = r.ok ? 'You can close this page and return to Skyhop.' : 'This answer does not belong to Skyhop\\'s sign-in.';"
                                          "});</script></body></html>")};
    }
    // Anything that carries an answer is the flow's only with its state, checked before anything else.
    if ((path != QLatin1String("/") && path != QLatin1String("/token")) ||
        query.queryItemValue("state", QUrl::FullyDecoded) != state)
      return refused();
    if (query.hasQueryItem("error")) {
      const bool denied = query.queryItemValue("error") == QLatin1String("access_denied");
      // Posted, so this handler returns its page before the completion runs. The object may be
      // gone or another flow begun by then, hence the pointer and id checks.
      mainQueue().post([self = QPointer<KPUserLoginUtil>(this), id, denied] {
        if (self && id == self->flowId_)
          self->finishAuthorization(denied ? 2 : 0, error(-1, denied ? QStringLiteral("Canceled") : QStringLiteral("The identity provider refused the sign-in")));
      });
      return {"200 OK", finishedPage(QStringLiteral("Sign-in canceled. You can close this page."))};
    }
    const QString token = query.queryItemValue("access_token", QUrl::FullyDecoded);
    // An answer with the right state but no token is refused, and the flow goes on waiting.
    if (token.isEmpty())
      return refused();
    mainQueue().post([self = QPointer<KPUserLoginUtil>(this), id, token] {
      if (self)
        self->readFacebookProfile(id, token);
    });
    return {"200 OK", finishedPage(QStringLiteral("Signed in. You can close this page and return to Skyhop."))};
  });
  if (!facebookRedirect_->isListening()) {
    finishAuthorization(0, error(0, QStringLiteral("No loopback address for the browser to return to")));
    return;
  }
  QUrl dialog(BuildSettings::instance().value(QStringLiteral("facebook_dialog_url")));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("client_id"), facebook_.value("app_id").toString());
  q.addQueryItem(QStringLiteral("redirect_uri"), facebookRedirect_->address());
  // Asks for the token itself instead of a code. It therefore arrives in the fragment, and no
  // exchange request follows.
  q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("token"));
  q.addQueryItem(QStringLiteral("display"), QStringLiteral("popup"));
  q.addQueryItem(QStringLiteral("auth_type"), QStringLiteral("reauthorize"));
  q.addQueryItem(QStringLiteral("scope"), QStringLiteral("public_profile"));
  q.addQueryItem(QStringLiteral("state"), state);
  // Replaces any query that the configured dialog address already has.
  dialog.setQuery(q);
  if (!openBrowser_(dialog))
    finishAuthorization(0, error(0, QStringLiteral("The browser could not be opened")));
}

// The service's login needs the user's id next to the token, so it is fetched first. The flow may
// have ended between the post and this call, hence the check at the start.
void KPUserLoginUtil::readFacebookProfile(quint64 id, const QString& token)
{
  if (id != flowId_ || !pending_)
    return;
  QUrl me(BuildSettings::instance().value(QStringLiteral("facebook_graph_me_url")));
  me.setQuery(QUrlQuery{{QStringLiteral("access_token"), token}});
  QNetworkReply* reply = network().get(QNetworkRequest(me));
  QObject::connect(reply, &QNetworkReply::finished, this, [this, id, token, reply] {
    reply->deleteLater();
    if (id != flowId_ || !pending_)
      return;
    if (reply->error() != QNetworkReply::NoError) {
      finishAuthorization(0, error(reply->error(), QStringLiteral("The profile could not be read")));
      return;
    }
    const QString uid = QJsonDocument::fromJson(reply->read(64 * 1024)).object().value("id").toString();
    if (uid.isEmpty()) {
      finishAuthorization(0, error(0, QStringLiteral("The profile has no id")));
      return;
    }
    // Taking the completion stops the browser timeout before the service request starts. Unlike
    // Google's, it needs no wrapper, as nothing was put in the keychain that a failure would have
    // to remove.
    loginWithURL(QString::fromLatin1(kLoginPath), uid, token, kFacebook, takeAuthorization());
  });
}

// ---- the service ---------------------------------------------------------------------------------

void KPUserLoginUtil::signupWithEmail(const QString& email, const QString& password, LoginCompletion completion)
{
  // The email travels as platform_uid and the password as platform_token. Email sign-ups and
  // logins bypass loginWithType, so its start and result events are not sent for them.
  loginWithURL(QStringLiteral("mms/account/v%@/oauth/signup"), email, password, kEmail, std::move(completion));
}

void KPUserLoginUtil::loginWithEmail(const QString& email, const QString& password, LoginCompletion completion)
{
  loginWithURL(QString::fromLatin1(kLoginPath), email, password, kEmail, std::move(completion));
}

// Posts an identity and stores the account from the answer. The completion must not be empty, and
// it must accept a null user: a failed request or failed polling reports none.
void KPUserLoginUtil::loginWithURL(const QString& path, const QString& socialAccountId, const QString& token, int platform,
                                   LoginCompletion completion)
{
  KPStatisticTool::trackEvent(QStringLiteral("user_login_auth_start"), {{QStringLiteral("platformType"), platform}});
  const QJsonObject body{{"platform_uid", socialAccountId}, {"platform_type", platform}, {"platform_token", token}};
  KPUserManager::sharedManager().POSTWithURL(
      path, body, true,
      [self = QPointer<KPUserLoginUtil>(this), socialAccountId, token, completion](const QJsonValue& value) {
        const QJsonObject r = value.toObject();
        const QJsonValue task = r.value("task_id");
        const QJsonValue social = r.value("social_uid");
        // The id may come as text or as a number; both "0" and 0 become "0", and 42 becomes "42".
        // A missing id gives an empty string, which does not count as "0".
        const QString taskText = task.isString() ? task.toString() : task.isDouble() ? QString::number(task.toInteger()) : QString();
        KPUser* u = user();
        // Task 0 means there is nothing to wait for: the answer itself holds the account.
        if (taskText == QLatin1String("0")) {
          u->saveUserInfo(r);
          u->saveSocialPlatformUid(socialAccountId, token);
          completion(1, u, std::nullopt);
        } else if (!task.isUndefined() && !task.isNull() && !social.isUndefined() && !social.isNull()) {
          if (!self)
            return completion(0, u, error(0, QStringLiteral("Skyhop is shutting down")));
          // The account is still being prepared, so the task is polled, starting at count 0.
          self->queryLoginStatusWithTaskID(taskText, social.toString(), 0,
                                     [socialAccountId, token, completion](int result, KPUser* who, const std::optional<KPError>& e) {
                                       // The polling saves the account itself; what it does not
                                       // know is the platform's id and token, so they are added
                                       // here on success.
                                       if (!e)
                                         user()->saveSocialPlatformUid(socialAccountId, token);
                                       completion(result, who, e);
                                     });
        } else if (r.value("social").isUndefined() || r.value("social").isNull()) {
          completion(0, u, error(0, QStringLiteral("Get social account info empty")));
        } else {
          // No task to wait for but a "social" entry is present: the answer is treated as a
          // finished login, as with task 0.
          u->saveUserInfo(r);
          u->saveSocialPlatformUid(socialAccountId, token);
          completion(1, u, std::nullopt);
        }
      },
      [completion](const KPError& e) { completion(0, nullptr, e); });
}

void KPUserLoginUtil::queryLoginStatusWithTaskID(const QString& taskId, const QString& socialId, int retryCount,
                                                 LoginCompletion completion)
{
  // Counts 0 to 5 each send a request and 6 gives up, so a task is asked for six times, with a
  // second's pause after each "still running" answer.
  if (retryCount >= 6) {
    completion(0, nullptr, error(0, QStringLiteral("oauth status retry count over")));
    return;
  }
  KPUserManager::sharedManager().POSTWithURL(
      QStringLiteral("mms/account/v%@/oauth/status"), QJsonObject{{"task_id", taskId}, {"social_uid", socialId}}, true,
      [self = QPointer<KPUserLoginUtil>(this), taskId, socialId, retryCount, completion](const QJsonValue& value) {
        const QJsonObject r = value.toObject();
        // The default of -1 matters: a missing status would otherwise read as 0 and be polled
        // again instead of ending as a failure.
        const int status = r.value("task").toObject().value("task_status").toInt(-1);
        qCInfo(lcSignIn).noquote() << QStringLiteral("oauth status result:%1").arg(status);
        if (status == 1) {
          user()->saveUserInfo(r);
          completion(1, user(), std::nullopt);
        } else if (status == 0) {
          // Status 0 means still running. The count travels as an argument, so simultaneous polls
          // do not share it.
          scheduler().after(Seconds(1.0), [self, taskId, socialId, retryCount, completion] {
            if (self)
              self->queryLoginStatusWithTaskID(taskId, socialId, retryCount + 1, completion);
          });
        } else {
          completion(0, nullptr, error(0, QStringLiteral("login error")));
        }
      },
      [completion](const KPError& e) { completion(0, nullptr, e); });
}

void KPUserLoginUtil::logoutWithCompletionHandler(LogoutCompletion completion)
{
  KPUser* u = user();
  KPUserManager::sharedManager().POSTWithURL(
      QStringLiteral("mms/account/v%@/oauth/logout"), QJsonObject{{"social_uid", u->accountInfo.socialServerUid}}, true,
      [completion](const QJsonValue& value) {
        const QJsonObject r = value.toObject();
        KPStatisticTool::trackEvent(QStringLiteral("user_logout"), {{QStringLiteral("result"), QStringLiteral("success")}});
        KPUser* who = user();
        // A logout is complete only if the answer brings a token, which belongs to the account the
        // app goes on with. That account is saved, then the social id and token are cleared.
        if (!r.value("token").toString().isEmpty()) {
          who->saveUserInfo(r);
          who->saveSocialPlatformUid(QString(), QString());
          completion(who, std::nullopt);
        } else {
          completion(who, error(0, QStringLiteral("Get social account info empty")));
        }
      },
      [completion](const KPError& e) {
        // The service's failure body names the reason: its "message" becomes the description.
        KPError rewritten = e;
        // A description that is not a JSON object, or has no "message" text, is kept as it was.
        const QJsonDocument body = QJsonDocument::fromJson(e.description.toUtf8());
        if (body.isObject())
          rewritten.description = body.object().value("message").toString(e.description);
        KPStatisticTool::trackEvent(QStringLiteral("user_logout"), {{QStringLiteral("result"), QStringLiteral("fail")}});
        // Unlike a failed login, this passes the current user, because the stored account was left
        // as it is.
        completion(user(), rewritten);
      });
}

// Sends one event for each of the results 1, 2 and 0, and nothing for other values. Just the
// failure event carries the error's code and text, with 0 and an empty text if there is no error.
void KPUserLoginUtil::statisticLoginResult(int result, const std::optional<KPError>& e, int loginType)
{
  if (result == 1)
    KPStatisticTool::trackEvent(QStringLiteral("user_login_success"), {{QStringLiteral("platformType"), loginType}});
  else if (result == 2)
    KPStatisticTool::trackEvent(QStringLiteral("user_login_cancel"), {{QStringLiteral("platformType"), loginType}});
  else if (result == 0)
    KPStatisticTool::trackEvent(QStringLiteral("user_login_fail"), {{QStringLiteral("platformType"), loginType},
                                                                    {QStringLiteral("errorCode"), e ? e->code : 0},
                                                                    {QStringLiteral("errorMsg"), e ? e->description : QString()}});
}
