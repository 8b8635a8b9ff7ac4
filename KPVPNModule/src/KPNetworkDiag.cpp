/*
 * Probes a few sites for DNS and HTTP reachability when a configured statistics event fires, and
 * reports the outcome as one event. initDiag registers the triggers; a trigger runs diag, which
 * gathers hosts and speed figures on the calling thread, probes on a detached thread and posts the
 * result back to the main queue. running_ admits one run at a time, from the start of diag until
 * its block has returned.
 */
#include "KPVPNModule/KPNetworkDiag.h"

#include "KPVPNModule/KPNetworkSpeed.h"
#include "KPVPNModule/KPVPNManager.h"

#include "KPNetworkModule/KPNetworkManager.h"
#include "KPCommonModule/DeviceInfo.h"
#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"
#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/MainQueue.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTimer>

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>

using namespace skyhop;

namespace {
std::function<QString()> g_apiNode;
} // namespace

KPNetworkDiag& KPNetworkDiag::manager()
{
  static KPNetworkDiag diag;
  return diag;
}

void KPNetworkDiag::setApiNodeProvider(std::function<QString()> p) { g_apiNode = std::move(p); }

void KPNetworkDiag::initDiag()
{
  const auto config = KPConfig::shareManager().dictForKey(kConfigNetworkDiag);
  // Without an events object and a sites array no trigger is registered, so no event starts a
  // diagnosis.
  if (!config || !config->value("events").isObject() || !config->value("sites").isArray())
    return;
  QStringList sites;
  for (const QJsonValue& s : config->value("sites").toArray())
    sites << s.toString();
  const QJsonObject events = config->value("events").toObject();
  for (auto it = events.begin(); it != events.end(); ++it) {
    KPStatisticTool::addTrigger(it.key(), it.value().toInt(), [sites](const QString& eventName) {
      manager().diag(sites, [eventName](const QVariantMap& result) {
        QVariantMap r = result;
        r.insert("source", eventName);
        r.insert("sim_country", DeviceInfo::getCountryCode());
        r.insert("net_type", DeviceInfo::getNetType());
        r.insert("vpn_status", QString::number(KPVPNManager::manager().detectVPNStatus()));
        KPStatisticTool::trackEvent(QStringLiteral("vpn_connect_status"), r);
      });
    });
  }
}

// A size of 0 or less, or one not below the list's length, gives the whole list shuffled: five
// sites with size 3 give three random ones, two sites give both.
QStringList KPNetworkDiag::shuffledArray(const QStringList& array, int size)
{
  QStringList out = array;
  std::shuffle(out.begin(), out.end(), *QRandomGenerator::global());
  if (size > 0 && size < out.size())
    out = out.mid(0, size);
  return out;
}

// Gives "name:count", the count being the IPv4 addresses found, or 0 if the lookup fails. For a
// URL the name is the third piece between slashes, after the scheme and an empty piece.
QString KPNetworkDiag::checkDNS(const QString& host)
{
  const QStringList parts = host.split(QLatin1Char('/'));
  QString name;
  if (host.startsWith(QLatin1String("http"))) {
    if (parts.size() <= 2)
      return QStringLiteral("%1:0").arg(host);
    name = parts[2];
  } else {
    name = parts.first();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With a single socket type getaddrinfo does not list an address again for each type, which
  // would inflate the count.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.toLatin1().constData(), nullptr, &hints, &result) != 0 || !result)
    return QStringLiteral("%1:0").arg(name);
  int count = 0;
  for (addrinfo* a = result; a; a = a->ai_next)
    ++count;
  freeaddrinfo(result);
  return QStringLiteral("%1:%2").arg(name).arg(count);
}

// Blocks its thread in a local event loop until the reply ends. The code is 0 on an error, a
// timeout or an empty body, else the HTTP status.
QString KPNetworkDiag::checkWeb(const QString& host)
{
  const QUrl url(host.startsWith(QLatin1String("http")) ? host : QStringLiteral("http://%1").arg(host));
  QNetworkAccessManager network;
  QNetworkRequest request(url);
  request.setTransferTimeout(5000);
  QNetworkReply* reply = network.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A second limit, one second past the transfer timeout, ends the loop even if finished never
  // comes.
  QTimer::singleShot(6000, &loop, &QEventLoop::quit);
  loop.exec();
  int code = 0;
  if (reply->isFinished() && reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0)
    code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->abort();
  delete reply;
  return QStringLiteral("%1:%2").arg(host).arg(code);
}

void KPNetworkDiag::diag(const QStringList& sites, Block block)
{
  bool expected = false;
  // A call during a run is dropped, and its block is never called.
  if (!running_.compare_exchange_strong(expected, true))
    return;
  QStringList hosts = shuffledArray(sites, 3);
  const QString node = g_apiNode ? g_apiNode() : KPNetworkManager::getFastestAPINode();
  if (!node.isEmpty())
    hosts << node;
  const KPNetworkSpeed& speed = KPNetworkSpeed::manager();
  QVariantMap result{{"download_speed", QString::number(speed.downloadSpeed())},
                     {"upload_speed", QString::number(speed.uploadSpeed())},
                     {"download_speed_highest", QString::number(speed.highestDownloadSpeed())},
                     {"upload_speed_highest", QString::number(speed.highestUploadSpeed())}};
  std::thread([this, hosts, result, block = std::move(block)]() mutable {
    pthread_setname_np(pthread_self(), "diagThread");
    QStringList dns, web;
    for (const QString& h : hosts) {
      dns << checkDNS(h);
      web << checkWeb(h);
    }
    result.insert("dns", dns.join(QLatin1Char(',')));
    result.insert("website_reachable", web.join(QLatin1Char(',')));
    // The flag is cleared after block, so a diag call made from inside block is refused.
    mainQueue().post([this, result, block = std::move(block)] {
      block(result);
      running_.store(false);
    });
  }).detach();
}
