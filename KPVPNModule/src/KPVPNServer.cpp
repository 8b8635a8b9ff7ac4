/*
 * Models one VPN server: reads it from the catalogue or an archive, rates it and puts lists of
 * servers in order. Ratings combine ping and load. The plain score uses the load as delivered,
 * while sorting uses a load that drifts towards 100 as the list gets older. That age comes from an
 * update time shared by all servers, held in memory and backed by UserDefaults, so
 * saveServerListUpdateTime() has to follow a fresh list for its loads to count in full.
 */
#include "KPVPNModule/KPVPNServer.h"

#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNImageHelper.h"
#include "KPVPNModule/KPVPNNames.h"

#include "platform/Scheduler.h"
#include "platform/UserDefaults.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cstdlib>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)

using namespace skyhop;

namespace {

int g_loadValidityMinutes = 30;
std::optional<double> g_updateTime;
// Tells "not read yet" from "read, but no date stored", so the defaults are not searched again on
// each call.
bool g_updateTimeLoaded = false;

double referenceNow() { return scheduler().nowSeconds() - kReferenceDateOffset; }

// (load / 100.0 + 1.0) computed in double precision and narrowed to single precision.
float loadFactor(int load) { return static_cast<float>(load / 100.0 + 1.0); }

// A float product as an int, saturating: absurd loads or latencies from a document must order last,
// not overflow.
int saturatingInt(float v)
{
  // Written as a negation so that NaN, which fails every comparison, also ends up here. Casting a
  // float outside the int range is undefined, so both ends are caught before the cast.
  if (!(v < 2147483647.0f))
    return 2147483647;
  if (v < -2147483648.0f)
    return -2147483647 - 1;
  return static_cast<int>(v);
}

// A random extra that spreads users over servers with similar pings. A ping of 450 gives 0 to 44;
// a ping of 100 gives 0 to 19, because the range is at least 20.
int fuzzFor(int ping)
{
  const int m = std::max(ping / 10, 20); // ping / 10 cannot overflow; a negative ping gives 20
  return std::rand() % m;
}

// A document number: an integer, or a text holding one. Other values are no number at all.
std::optional<long long> integerValue(const QJsonValue& v)
{
  if (v.isDouble()) {
    // The range is checked before the cast, and a fraction is cut off: 12.7 becomes 12.
    const double d = v.toDouble();
    if (d >= -2147483648.0 && d <= 2147483647.0)
      return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.isString()) {
    bool ok = false;
    const long long n = v.toString().trimmed().toLongLong(&ok);
    if (ok && n >= -2147483648LL && n <= 2147483647LL)
      return n;
  }
  if (v.isBool())
    return v.toBool() ? 1 : 0;
  return std::nullopt;
}

// Missing, null, array and object values give the caller's default. Text is judged by its first
// character after trimming: "Yes", "true" and "1" are true, while "no", "0", "01" and an empty
// text are false.
bool boolValue(const QJsonValue& v, bool absent)
{
  if (v.isUndefined() || v.isNull())
    return absent;
  if (v.isBool())
    return v.toBool();
  if (v.isDouble())
    return v.toDouble() != 0;
  if (v.isString()) {
    const QString s = v.toString().trimmed();
    return !s.isEmpty() && (s[0] == u'Y' || s[0] == u'y' || s[0] == u'T' || s[0] == u't' || (s[0] >= u'1' && s[0] <= u'9'));
  }
  return absent;
}

} // namespace

// The random part is drawn once per measurement and kept, so comparing the same servers again does
// not shuffle them.
void KPVPNServer::setPing(int ping)
{
  ping_ = ping;
  fuzzyPing = fuzzFor(ping);
}

// Ping times the squared load factor: ping 100 at load 50 gives 100 * 1.5 * 1.5 = 225. Without a
// measured ping, 300 is assumed, giving 675 at the same load.
int KPVPNServer::score()
{
  const float c = loadFactor(load);
  const float p = ping_ > 0 ? static_cast<float>(ping_) : 300.0f;
  const float s = p * c * c;
  score_ = saturatingInt(s);
  return score_;
}

// 2 is the best rating and 0 the worst. An unmeasured server at load 100 scores 300 * 2 * 2 =
// 1200, which still rates 1.
int KPVPNServer::status()
{
  const int s = score();
  if (s > 1200)
    return 0;
  if (s <= 500)
    return 2;
  return 1;
}

QString KPVPNServer::countryFullName() const
{
  if (countryAlias.isEmpty())
    return countryAlias;
  const QString full = KPVPNCache::countryFullNames().value(countryAlias);
  return full.isEmpty() ? countryAlias : full;
}

QString KPVPNServer::description() const
{
  return QStringLiteral("%1(%2 %3) protocol:%4 ping:%5 load:%6")
      .arg(address, countryAlias, city)
      .arg(protocolType)
      .arg(ping_)
      .arg(load);
}

// A picture for the city wins; the country's is the fallback.
QString KPVPNServer::countryImage() const
{
  const QString media = KPVPNImageHelper::mediaImageWithName(city);
  return media.isEmpty() ? KPVPNImageHelper::countryImageWithName(countryAlias) : media;
}

QString KPVPNServer::countryRoundImage() const
{
  const QString media = KPVPNImageHelper::mediaRoundImageWithName(city);
  return media.isEmpty() ? KPVPNImageHelper::countryRoundImageWithName(countryAlias) : media;
}

// The keys, including the uneven spelling of "tcpport" and "udpPort", must match those in
// unarchive(), or saved servers lose the value. The random ping part is not stored.
QJsonObject KPVPNServer::archive() const
{
  QJsonObject o{{"address", address},         {"load", load},
                {"ping", ping_},              {"countryAlias", countryAlias},
                {"city", city},               {"protocolType", protocolType},
                {"plugins", QJsonArray::fromStringList(plugins)},
                {"isrecommended", isRecommended}, {"ispromoting", isPromoting},
                {"tcpport", tcpPort},         {"udpPort", udpPort}};
  return o;
}

// Restores a server without rejecting it: missing values fall back to defaults, and a protocol
// type of 0 becomes IKEv2. Setting the ping draws a new random part.
KPVPNServerPtr KPVPNServer::unarchive(const QJsonObject& a)
{
  auto s = std::make_shared<KPVPNServer>();
  s->address = a.value("address").toString();
  s->load = a.value("load").toInt();
  s->setPing(a.value("ping").toInt());
  s->countryAlias = a.value("countryAlias").toString();
  s->city = a.value("city").toString();
  s->protocolType = a.value("protocolType").toInt();
  if (s->protocolType == 0)
    s->protocolType = kProtocolIKEv2;
  for (const QJsonValue& p : a.value("plugins").toArray())
    if (p.isString())
      s->plugins.append(p.toString());
  s->isRecommended = boolValue(a.value("isrecommended"), true);
  s->isPromoting = boolValue(a.value("ispromoting"), false);
  s->tcpPort = a.value("tcpport").toInt();
  s->udpPort = a.value("udpPort").toInt();
  return s;
}

bool KPVPNServer::isProtocolTypeValid(long long type)
{
  return type == 1 || type == 2 || type == 3 || type == 4 || type == 6 || type == 8;
}

// Skips an entry without a usable load, address or known protocol type and carries on with the
// rest. The choice between two key names goes by presence: a "server_load" of null does not fall
// back to "load", and the entry is dropped.
QList<KPVPNServerPtr> KPVPNServer::parseFromArray(const QJsonArray& array)
{
  QList<KPVPNServerPtr> result;
  for (const QJsonValue& element : array) {
    if (!element.isObject())
      continue;
    const QJsonObject o = element.toObject();
    const QJsonValue loadValue = o.contains("server_load") ? o.value("server_load") : o.value("load");
    const std::optional<long long> serverLoad = integerValue(loadValue);
    if (!serverLoad)
      continue;
    const QJsonValue addressValue = o.contains("host_ip") ? o.value("host_ip") : o.value("domain_name");
    if (!addressValue.isString() || addressValue.toString().isEmpty())
      continue;
    auto s = std::make_shared<KPVPNServer>();
    s->countryAlias = o.value("country").toString();
    s->city = o.value("city").toString();
    s->address = addressValue.toString();
    s->load = static_cast<int>(*serverLoad);
    s->fuzzyPing = fuzzFor(0);
    const std::optional<long long> type = integerValue(o.value("service_type"));
    if (!type || !isProtocolTypeValid(*type))
      continue;
    s->protocolType = static_cast<int>(*type);
    s->isRecommended = boolValue(o.value("is_recommend"), true);
    s->isPromoting = boolValue(o.value("is_promoting"), false);
    for (const QJsonValue& p : o.value("plugins").toArray())
      if (p.isString())
        s->plugins.append(p.toString());
    result.append(s);
  }
  return result;
}

// Tells how far the delivered loads have aged, from 0 right after an update to 1 at the end of the
// validity: 15 of 30 minutes gives 0.5. No update time, a clock set back or an expired list counts
// as fully aged.
double KPVPNServer::loadCorrectionFactor()
{
  const std::optional<double> updated = serverListUpdateTime();
  if (!updated)
    return 1.0;
  const double minutes = (referenceNow() - *updated) / 60.0;
  if (minutes < 0 || minutes >= g_loadValidityMinutes || g_loadValidityMinutes <= 0)
    return 1.0;
  return minutes / g_loadValidityMinutes;
}

// Moves the load towards 100 with age: load 40 at factor 0.5 gives 60 * 0.5 + 40 = 70. The
// unsigned cast turns negative loads into huge values, so they become 100 as well.
int KPVPNServer::serverCorrectedLoad(int load)
{
  if (static_cast<unsigned>(load) > 99)
    return 100;
  return static_cast<int>((100 - load) * loadCorrectionFactor() + load);
}

std::int32_t KPVPNServer::serverCorrectedDelay(const KPVPNServer& s)
{
  const int cl = serverCorrectedLoad(s.load);
  // An unmeasured server gets 5000 to 5100, which places it behind servers with ordinary pings and
  // orders such servers by load. For a measured one, ping 100 plus 10 at corrected load 50 gives
  // 110 * 2.25, cut to 247.
  if (s.ping_ < 1)
    return cl + 5000;
  const float c = loadFactor(cl);
  const float delay = (static_cast<float>(s.ping_) + static_cast<float>(s.fuzzyPing)) * c * c;
  return saturatingInt(delay);
}

int KPVPNServer::compareServer(const KPVPNServer& a, const KPVPNServer& b)
{
  if (a.isPromoting != b.isPromoting)
    return a.isPromoting ? -1 : 1;
  const std::int32_t da = serverCorrectedDelay(a), db = serverCorrectedDelay(b);
  if (da == db)
    return 0;
  return da < db ? -1 : 1;
}

// Promoted servers come first, then the lowest corrected delay; equal ones keep their order.
// Returns the plain score of the new first server, or 99999999 for an empty list so that it ranks
// last.
int KPVPNServer::sortServer(QList<KPVPNServerPtr>& servers)
{
  // The corrected delay reads the clock; take each server's value once so the order is consistent.
  std::vector<std::pair<std::int32_t, KPVPNServerPtr>> keyed;
  keyed.reserve(servers.size());
  for (const KPVPNServerPtr& s : servers)
    keyed.emplace_back(serverCorrectedDelay(*s), s);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second->isPromoting != b.second->isPromoting)
      return a.second->isPromoting;
    return a.first < b.first;
  });
  for (qsizetype i = 0; i < servers.size(); ++i)
    servers[i] = keyed[static_cast<std::size_t>(i)].second;
  return servers.isEmpty() ? 99999999 : servers.first()->score();
}

// Zero or less makes the correction factor 1, so every load then counts as 100.
void KPVPNServer::setServerLoadValidity(int minutes) { g_loadValidityMinutes = minutes; }

void KPVPNServer::saveServerListUpdateTime()
{
  g_updateTime = referenceNow();
  g_updateTimeLoaded = true;
  UserDefaults::standard().setObject(*g_updateTime, kDefaultsServerListLastDate);
  UserDefaults::standard().synchronize();
}

std::optional<double> KPVPNServer::serverListUpdateTime()
{
  if (!g_updateTimeLoaded) {
    g_updateTimeLoaded = true;
    if (UserDefaults::standard().contains(kDefaultsServerListLastDate))
      g_updateTime = UserDefaults::standard().doubleValue(kDefaultsServerListLastDate);
  }
  return g_updateTime;
}

// Clears only the copy in memory; the next read fetches the stored date again.
void KPVPNServer::resetServerListUpdateTime()
{
  g_updateTime.reset();
  g_updateTimeLoaded = false;
}
