#include "KPNetworkModule/KPBaseRequest.h"

#include "KPNetworkModule/APINodeService.h"
#include "KPNetworkModule/NetworkStatisticTool.h"

#include "PinnedTrust.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KPEncryption.h"
#include "platform/BuildSettings.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QBuffer>
#include <utility>

#include <openssl/provider.h>

Q_LOGGING_CATEGORY(lcRequest, "skyhop.request")

using namespace skyhop;

namespace {

// A call whose server failed the pinned trust ends as a cancelled one.
constexpr int kCancelledCode = -999;

// Transport errors as the platform's URL-loading codes, so callers see the numbers they expect.
int errorCode(QNetworkReply::NetworkError e)
{
  switch (e) {
  case QNetworkReply::TimeoutError:
  case QNetworkReply::OperationCanceledError:
    return -1001;
  case QNetworkReply::HostNotFoundError:
    return -1003;
  case QNetworkReply::ConnectionRefusedError:
    return -1004;
  case QNetworkReply::RemoteHostClosedError:
    return -1005;
  case QNetworkReply::SslHandshakeFailedError:
    return -1200;
  case QNetworkReply::ProtocolInvalidOperationError:
  case QNetworkReply::InternalServerError:
  case QNetworkReply::ServiceUnavailableError:
  case QNetworkReply::UnknownServerError:
  case QNetworkReply::ContentNotFoundError:
  case QNetworkReply::ContentAccessDenied:
  case QNetworkReply::ContentOperationNotPermittedError:
  case QNetworkReply::AuthenticationRequiredError:
  case QNetworkReply::UnknownContentError:
    return -1011;
  default:
    return -1;
  }
}

QByteArray readSetting(const char* key)
{
  const QString path = BuildSettings::instance().value(QString::fromLatin1(key));
  QFile f(path);
  return !path.isEmpty() && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The pinned certificate: PEM or DER, from the "pinned_certificate" setting.
std::optional<QSslCertificate> pinnedCertificate()
{
  const QByteArray data = readSetting("pinned_certificate");
  if (data.isEmpty())
    return std::nullopt;
  QSslCertificate cert(data, data.startsWith("-----") ? QSsl::Pem : QSsl::Der);
  if (cert.isNull())
    return std::nullopt;
  return cert;
}

// The client identity for servers that ask for one ("client_p12" with "client_p12_passphrase").
bool importIdentity(const QByteArray& p12, const QByteArray& passphrase, QSslKey& key, QSslCertificate& cert)
{
  QBuffer buffer;
  buffer.setData(p12);
  buffer.open(QIODevice::ReadOnly);
  return QSslCertificate::importPkcs12(&buffer, &key, &cert, nullptr, passphrase);
}

void addClientIdentity(QSslConfiguration& config)
{
  const QByteArray p12 = readSetting("client_p12");
  if (p12.isEmpty())
    return;
  const QByteArray passphrase = BuildSettings::instance().value(QStringLiteral("client_p12_passphrase")).toUtf8();
  // The import (key derivation and decryption) runs once per file and passphrase, not per request.
  struct Identity {
    QByteArray p12, passphrase;
    QSslKey key;
    QSslCertificate cert;
    bool imported = false;
  };
  // Kept until exit and never destroyed: a key must not outlive Qt's TLS backend in a static destructor.
  static Identity& last = *new Identity;
  if (last.p12 != p12 || last.passphrase != passphrase) {
    last = Identity();
    last.p12 = p12;
    last.passphrase = passphrase;
    last.imported = importIdentity(p12, passphrase, last.key, last.cert);
    // Files made by older tools encrypt with RC2 or 3DES, which OpenSSL keeps in its legacy provider;
    // it is loaded (next to the default one) the first time such a file comes, and kept until exit.
    struct Unload {
      void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
    };
    static bool legacyTried = false;
    static std::unique_ptr<OSSL_PROVIDER, Unload> legacy;
    if (!last.imported && !std::exchange(legacyTried, true)) {
      legacy.reset(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
      if (legacy)
        last.imported = importIdentity(p12, passphrase, last.key, last.cert);
    }
    if (!last.imported)
      qCWarning(lcRequest) << "Failedwith error code" << -1
                           << "(the client identity in client_p12 cannot be read: a wrong passphrase or an encryption this "
                              "system does not support)";
  }
  if (!last.imported)
    return;
  config.setLocalCertificate(last.cert);
  config.setPrivateKey(last.key);
}

// A text about a call with the query of every address in it cut (a GET's query is the encrypted
// body, with the account's credentials), so it can leave the call in events and logs.
QString withoutQueries(const QString& text)
{
  static const QRegularExpression query(QStringLiteral("(https?://[^\\s?]*)\\?\\S*"));
  return QString(text).replace(query, QStringLiteral("\\1?..."));
}

// An answer as events may carry it: an answer to an account call holds the account's credentials,
// so an encrypted one is described, not copied, and a plain one has its secrets masked.
QString responseForEvents(const QByteArray& body, const QString& aesKey)
{
  if (!aesKey.isEmpty())
    return QStringLiteral("(%1 encrypted bytes)").arg(body.size());
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (doc.isObject())
    return QString::fromUtf8(QJsonDocument(maskedJson(doc.object(), defaultSecretKeys())).toJson(QJsonDocument::Compact).left(2000));
  return QString::fromUtf8(body.left(2000));
}

// Shared by a call and its resend.
struct VpnState {
  int answered = -1; // -1: not known yet
};

void withVpnState(const std::shared_ptr<VpnState>& state, std::function<void(bool)> report)
{
  if (state->answered >= 0)
    return report(state->answered == 1);
  DeviceInfo::isVPNConnected([state, report = std::move(report)](bool connected) {
    state->answered = connected ? 1 : 0;
    report(connected);
  });
}

} // namespace

void KPBaseRequest::setAESKey(const QString& key)
{
  if (key.isNull()) {
    aesKey_.clear();
    return;
  }
  aesKey_ = key.size() > 15 ? key.left(16) : key.leftJustified(16, QLatin1Char('0'));
}

void KPBaseRequest::setHeader(const QVariant& value, const QString& key)
{
  QString text;
  if (value.typeId() == QMetaType::QString)
    text = value.toString();
  else if (value.canConvert<qlonglong>() && value.typeId() != QMetaType::Bool && value.typeId() != QMetaType::QByteArray &&
           value.isValid())
    text = QString::number(value.toLongLong());
  if (text.isEmpty() || key.isEmpty())
    return;
  headers_.insert(key, text);
}

void KPBaseRequest::POSTWithAPIName(const QString& apiName, const QJsonObject& parameters, bool needResend, Success success,
                                    Failure failure)
{
  send(apiName, parameters, true, needResend, false, std::move(success), std::move(failure));
}

void KPBaseRequest::GETWithAPIName(const QString& apiName, const QJsonObject& parameters, bool needResend, Success success,
                                   Failure failure)
{
  send(apiName, parameters, false, needResend, false, std::move(success), std::move(failure));
}

std::variant<QJsonValue, KPError> KPBaseRequest::verifyResponse(const QByteArray& digestHeader, bool hasDigest,
                                                                const QByteArray& body, const QString& aesKey)
{
  const auto error = [](const char* message) { return KPError{QString(""), 0, QString::fromLatin1(message)}; };
  if (!hasDigest)
    return error("response is not from our server");
  QByteArray plain = body;
  if (!aesKey.isEmpty()) {
    plain = KPEncryption::decryptDataFromBase64(body, aesKey);
    if (plain.isNull())
      return error("decrypt error");
  }
  if (KPEncryption::md5(plain).toLatin1() != digestHeader)
    return error("md5 is different");
  // Any top-level JSON value is an answer; wrapping it in an array lets Qt parse scalars too.
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + plain + "]", &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
    return error("repsonse data trans to json fail");
  return doc.array().first();
}

void KPBaseRequest::send(const QString& apiName, const QJsonObject& parameters, bool isPost, bool needResend,
                         bool isResend, Success success, Failure failure)
{
  auto self = shared_from_this();
  auto vpn = std::make_shared<VpnState>();
  const QString node = APINodeService::defaultService().getFastestAPINode();
  const QByteArray json = QJsonDocument(parameters).toJson(QJsonDocument::Compact);
  md5_ = KPEncryption::md5(json);
  const QByteArray bodyText = aesKey_.isEmpty() ? json : KPEncryption::encryptToBase64(json, aesKey_).toLatin1();

  QString url = QStringLiteral("https://") + node + QLatin1Char('/') + apiName;
  if (!isPost)
    url += (apiName.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + QString::fromLatin1(bodyText);
  QNetworkRequest request{QUrl(url)};
  const BuildSettings& settings = BuildSettings::instance();
  request.setRawHeader("X-App-Ver-Name", settings.shortVersion().toUtf8());
  request.setRawHeader("X-App-Ver-Code", settings.buildVersion().toUtf8());
  request.setRawHeader("X-App-Package-Name", settings.bundleIdentifier().toUtf8());
  request.setRawHeader("User-Agent", QStringLiteral("%1/%2(iOS)").arg(settings.displayName(), settings.shortVersion()).toUtf8());
  request.setRawHeader("Content-Type", "text/plain");
  request.setRawHeader("X-Request-Digest", md5_.toLatin1());
  int timeoutSeconds = 15;
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (it.key() == kHeaderTimeoutKey)
      timeoutSeconds = it.value().toInt() > 0 ? it.value().toInt() : timeoutSeconds;
    else
      request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  }
  request.setTransferTimeout(timeoutSeconds * 1000);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

  // Server trust: sandbox nodes by the system's trust store and the host name; production nodes by
  // the pinned certificate alone, checked once the handshake is done and before anything is sent.
  const bool sandbox = node.startsWith(QLatin1String("sandbox"));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  const std::optional<QSslCertificate> pinned = sandbox ? std::nullopt : pinnedCertificate();
  if (!sandbox) {
    tls.setCaCertificates({});
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  }
  addClientIdentity(tls);
  request.setSslConfiguration(tls);

  withVpnState(vpn, [node, apiName](bool connected) {
    NetworkStatisticTool::trackAPIAccessStartWithAPINode(node, apiName, connected);
  });

  // Each call has a session of its own; it goes (with its reply) once the answer was handled.
  auto* network = new QNetworkAccessManager();
  QNetworkReply* reply = isPost ? network->post(request, bodyText) : network->get(request);
  auto untrusted = std::make_shared<bool>(false);
  if (!sandbox) {
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, pinned, untrusted] {
      QString why = QStringLiteral("no pinned certificate is configured");
      if (pinned && pinning::chainIsPinned(reply->sslConfiguration().peerCertificateChain(), *pinned, &why))
        return;
      qCWarning(lcRequest).noquote() << "the server's chain does not hold the pinned certificate:" << why;
      *untrusted = true;
      reply->abort();
    });
  }
  QObject::connect(reply, &QNetworkReply::finished, reply, [=, this] {
    network->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299) {
      const bool hasDigest = reply->hasRawHeader("X-Response-Digest");
      const auto verified = verifyResponse(reply->rawHeader("X-Response-Digest"), hasDigest, body, aesKey_);
      if (const QJsonValue* value = std::get_if<QJsonValue>(&verified)) {
        if (success)
          success(*value);
        withVpnState(vpn, [node, apiName, isResend](bool connected) {
          NetworkStatisticTool::trackAPIAccessSuccessWithAPINode(node, apiName, connected);
          if (isResend)
            NetworkStatisticTool::trackMessageResendSuccessWithAPIName(apiName, node);
        });
        return;
      }
      const KPError error = std::get<KPError>(verified);
      NetworkStatisticTool::trackEvent(QStringLiteral("api_success_but_respone_data_invalid"),
                                       {{"response", QStringLiteral("%1--%2").arg(apiName, responseForEvents(body, aesKey_))}});
      withVpnState(vpn, [node, apiName, error](bool connected) {
        NetworkStatisticTool::trackAPIAccessFailWithAPINode(node, apiName, error.description, error.description,
                                                            QStringLiteral("200"), connected);
      });
      if (failure)
        failure(error);
      return;
    }
    // Failure: a status outside 200-299 is the "bad server response" with the body attached.
    const int code = *untrusted ? kCancelledCode
                     : reply->error() == QNetworkReply::NoError || status >= 300 ? -1011
                                                                                 : errorCode(reply->error());
    QString message;
    if (!body.isEmpty()) {
      const QString decrypted = aesKey_.isEmpty() ? QString::fromUtf8(body) : KPEncryption::decryptStrFromBase64(body, aesKey_);
      message = decrypted.isNull() ? QString("") : decrypted;
    }
    const QString description = withoutQueries(reply->errorString());
    APINodeService::defaultService().discardedAPINode(node);
    withVpnState(vpn, [node, apiName, description, message, code](bool connected) {
      NetworkStatisticTool::trackAPIAccessFailWithAPINode(node, apiName, description, message, QString::number(code), connected);
    });
    if (needResend && code != -1011) {
      NetworkStatisticTool::trackMessageResendWithAPIName(apiName, node, description);
      self->send(apiName, parameters, isPost, false, true, success, failure);
      return;
    }
    if (failure)
      failure(KPError{QString(""), code, message});
  });
}
