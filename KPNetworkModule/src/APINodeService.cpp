/*
 * Keeps a ranked list of API hosts, best candidate first, and stores it in the user defaults
 * between runs. The constructor loads the saved order, initWithApiNodes replaces it with the
 * configured hosts sorted by their saved pings, and a probing pass then reorders them by the
 * answers it gets. Callers take the front host and report a failed one, which moves to the back.
 * Probe results arrive asynchronously, so currentSessionID_ decides which pass may still write the
 * list.
 */
#include "KPNetworkModule/APINodeService.h"

#include "platform/UserDefaults.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <algorithm>
#include <memory>

Q_LOGGING_CATEGORY(lcApiNodes, "skyhop.apinodes")

using namespace skyhop;

namespace {
constexpr char kAPINodesKey[] = "kAPINodes";
// Ping, in seconds like the measured ones, of a host that has no measurement or whose probe
// failed. It sorts such hosts last, and comparing with it separates answered from failed probes.
constexpr double kFailedPing = 10000;

std::unique_ptr<APINodeService>& slot()
{
  static std::unique_ptr<APINodeService> s;
  return s;
}
} // namespace

APINodeService& APINodeService::defaultService()
{
  if (!slot())
    slot().reset(new APINodeService());
  return *slot();
}

// References obtained from defaultService dangle after this; its next call builds a new instance
// from the saved list.
void APINodeService::resetDefaultService() { slot().reset(); }

APINodeService::APINodeService() : network_(std::make_unique<QNetworkAccessManager>())
{
  for (const QJsonValue& v : UserDefaults::standard().json(kAPINodesKey).toArray()) {
    const QJsonObject o = v.toObject();
    if (o.value("host").isString())
      apiNodes_.append(Node{o.value("host").toString(), o.value("ping").toDouble(kFailedPing)});
  }
}

APINodeService::~APINodeService() = default;

void APINodeService::save() const
{
  QJsonArray a;
  for (const Node& n : apiNodes_)
    a.append(QJsonObject{{"host", n.host}, {"ping", n.ping}});
  UserDefaults::standard().setJson(a, kAPINodesKey);
  UserDefaults::standard().synchronize();
}

QString APINodeService::getFastestAPINode() const
{
  if (apiNodes_.isEmpty())
    return QString("");
  qCInfo(lcApiNodes).noquote() << QStringLiteral("fastest api node:%1 ping:%2").arg(apiNodes_.first().host).arg(apiNodes_.first().ping);
  return apiNodes_.first().host;
}

void APINodeService::discardedAPINode(const QString& host)
{
  const auto it = std::find_if(apiNodes_.begin(), apiNodes_.end(), [&](const Node& n) { return n.host == host; });
  if (it == apiNodes_.end())
    return;
  // Copied first because the erase invalidates the iterator. Discarding A from A, B, C gives B, C,
  // A, so the next call goes to B. The ping stays as it was and the new order is not saved here.
  const Node node = *it;
  apiNodes_.erase(it);
  apiNodes_.append(node);
  qCInfo(lcApiNodes).noquote() << QStringLiteral("discarded api node:%1 ping:%2").arg(node.host).arg(node.ping);
}

void APINodeService::initWithApiNodes(const QStringList& hosts)
{
  // A configuration without nodes for this country leaves the saved ranking as it was loaded.
  if (hosts.isEmpty())
    return;
  struct Ranked {
    Node node;
    // Drawn once per host before the sort: a random choice inside the comparator would give
    // inconsistent answers and break the ordering std::sort requires.
    quint32 tie;
  };
  std::vector<Ranked> ranked;
  for (const QString& host : hosts) {
    Node n{host, kFailedPing};
    for (const Node& saved : apiNodes_)
      if (saved.host == host)
        n.ping = saved.ping;
    ranked.push_back({n, QRandomGenerator::global()->generate()}); // equal pings: random order
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.node.ping != b.node.ping ? a.node.ping < b.node.ping : a.tie < b.tie;
  });
  apiNodes_.clear();
  for (const Ranked& r : ranked)
    apiNodes_.append(r.node);
  // Callers are served from the provisional order above until every probe of this pass has
  // reported.
  refreshFastestWithAPINodes(hosts);
}

void APINodeService::updateAPINodes(const QStringList& hosts)
{
  // Compared without regard to order, because ranking moves the hosts around: a ranking of B, A
  // against a configured A, B starts no new pass. With an empty host list the refresh returns at
  // once and the ranking stays.
  bool same = hosts.size() == apiNodes_.size();
  for (const Node& n : apiNodes_)
    same = same && hosts.contains(n.host);
  if (!same)
    refreshFastestWithAPINodes(hosts);
}

void APINodeService::refreshFastestWithAPINodes(const QStringList& hosts)
{
  if (hosts.isEmpty())
    return;
  const quint32 session = QRandomGenerator::global()->generate();
  // Makes this the current pass; callbacks of an older one then see a different number and leave
  // the list alone.
  currentSessionID_ = session;
  // Shared by the callbacks of this pass, which run after this function has returned.
  auto results = std::make_shared<QList<Node>>();
  for (const QString& host : hosts) {
    pingAPINode(host, [this, session, results, total = hosts.size()](const QString& h, double seconds) {
      if (session != currentSessionID_)
        return; // a newer pass started
      results->append(Node{h, seconds});
      // The list is replaced only once all hosts have reported, so a partial ranking is not
      // visible. This relies on pingAPINode reporting failures as well as answers.
      if (results->size() != total)
        return;
      qCInfo(lcApiNodes).noquote() << QStringLiteral("ping api node finsh sessionID:%1 currenID:%2 result:%3")
                                          .arg(session)
                                          .arg(currentSessionID_)
                                          .arg(results->size());
      // Finishing order among the nodes that answered; every node whose probe failed after them
      // (a probe that fails fast must not put a dead node first).
      QList<Node> ordered;
      // For example, A fails at once, then C answers after 0.08 s and B after 0.12 s: the new
      // order is C, B, A.
      for (const Node& n : *results)
        if (n.ping < kFailedPing)
          ordered.append(n);
      for (const Node& n : *results)
        if (n.ping >= kFailedPing)
          ordered.append(n);
      apiNodes_ = ordered;
      save();
      if (passFinished_)
        passFinished_();
    });
  }
}

void APINodeService::pingAPINode(const QString& host, ProbeResult result)
{
  QNetworkRequest request(QUrl(QStringLiteral("https://%1/%2").arg(host, testPath_)));
  // In milliseconds. A stalled host must end as a failure, or the pass would wait for it and never
  // store its ranking.
  request.setTransferTimeout(5000);
  // An answer from the cache would say nothing about the speed of the host.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  QNetworkReply* reply = network_->get(request);
  // The probe only measures time: it sends nothing and uses nothing of the answer.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>&) { reply->ignoreSslErrors(); });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, host, timer, result] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
    // Nanoseconds to seconds: 85000000 ns becomes 0.085.
    result(host, ok ? static_cast<double>(timer->nsecsElapsed()) / 1e9 : kFailedPing);
  });
}
