/*
 * Sets up API access for the rest of the program: it holds the shared AES key, supplies the node
 * service with hosts and hands out requests that carry the key. initWithAESKey belongs before the
 * first request, since a request made earlier gets no key; it also starts the ranking and
 * subscribes to configuration updates, which send the host list, read anew, to the node service. A
 * separate check tells whether an address answers over HTTP.
 */
#include "KPNetworkModule/KPNetworkManager.h"

#include "KPNetworkModule/APINodeService.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"
#include "platform/BuildSettings.h"
#include "platform/NotificationCenter.h"

#include <QFile>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

Q_DECLARE_LOGGING_CATEGORY(lcApiNodes)

using namespace skyhop;

namespace {
// Null means that no key has been set; newBaseRequest tests for that.
QString g_aesKey;
} // namespace

void KPNetworkManager::initWithAESKey(const QString& key)
{
  g_aesKey = key;
  APINodeService::defaultService().initWithApiNodes(getNodesFromConfig());
  // The initialiser of a local static runs once per process, so repeated calls with a new key do
  // not register a second observer.
  static const bool observing = [] {
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kKPConfigFetchedNotify), &g_aesKey,
                                                    [](const Notification&) { configFetchedNotify(); });
    return true;
  }();
  (void)observing;
}

QString KPNetworkManager::aesKey() { return g_aesKey; }

QSslConfiguration KPNetworkManager::tlsTrustingCaSetting(const QString& settingKey)
{
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  const QString path = skyhop::BuildSettings::instance().value(settingKey);
  QFile f(path);
  // The certificates are added to the default ones instead of replacing them; with an unset or
  // unreadable path the defaults are returned unchanged.
  if (!path.isEmpty() && f.open(QIODevice::ReadOnly))
    tls.addCaCertificates(QSslCertificate::fromData(f.readAll()));
  return tls;
}

std::shared_ptr<KPBaseRequest> KPNetworkManager::newBaseRequest()
{
  auto request = std::make_shared<KPBaseRequest>();
  // KPBaseRequest encrypts only when it has a key, so a request left without one sends plain JSON.
  if (!g_aesKey.isNull())
    request->setAESKey(g_aesKey);
  return request;
}

QString KPNetworkManager::getFastestAPINode() { return APINodeService::defaultService().getFastestAPINode(); }

QStringList KPNetworkManager::getNodesFromConfig()
{
  // The "api_nodes" setting (comma-separated HOST:PORT) replaces the configured nodes: the local lab
  // and the tests point the app at their own service this way.
  if (const QString nodes = BuildSettings::instance().value("api_nodes"); !nodes.isEmpty())
    return nodes.split(QLatin1Char(','), Qt::SkipEmptyParts);
  // Without a configuration the list is empty, and the node service then keeps the ranking it has,
  // both at start and on an update.
  const auto config = KPConfig::shareManager().dictForKey(kConfigNetworkModule);
  if (!config)
    return {};
  const QJsonObject nodes = config->value("api_nodes").toObject();
  QJsonValue list = nodes.value(DeviceInfo::getCountryCode());
  // DEFAULT applies only if the country has no array. With DE: [a] and DEFAULT: [b], DE gets a and
  // an unlisted country gets b, but an empty array for a country counts as found and yields no
  // hosts.
  if (!list.isArray())
    list = nodes.value("DEFAULT");
  QStringList hosts;
  for (const QJsonValue& v : list.toArray())
    if (v.isString() && !v.toString().isEmpty())
      hosts << v.toString();
  return hosts;
}

void KPNetworkManager::configFetchedNotify() { APINodeService::defaultService().updateAPINodes(getNodesFromConfig()); }

void CheckNetWorkService::checkNetWorkService(const QString& address, std::function<void()> success,
                                              std::function<void(const QString&)> failure)
{
  // Created on first use and kept until exit, so a running check does not depend on the lifetime
  // of any object of the caller.
  static QNetworkAccessManager* network = new QNetworkAccessManager();
  const QString target = address.isEmpty() ? BuildSettings::instance().value(QStringLiteral("reachability_probe_url")) : address;
  QNetworkRequest request{QUrl(target)};
  request.setTransferTimeout(15000);
  QNetworkReply* reply = network->get(request);
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>&) { reply->ignoreSslErrors(); });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, success, failure] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An answer that arrives without a transport error still fails outside 200-299, with a text
    // such as "HTTP 304". One of the two callbacks runs per check, if it was given.
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299) {
      qCInfo(lcApiNodes) << "checkNetWorkService ";
      if (success)
        success();
      return;
    }
    const QString error = reply->error() != QNetworkReply::NoError ? reply->errorString() : QStringLiteral("HTTP %1").arg(status);
    qCInfo(lcApiNodes).noquote() << QStringLiteral("checkNetWorkService fail\uFF1A%1").arg(error);
    if (failure)
      failure(error);
  });
}
