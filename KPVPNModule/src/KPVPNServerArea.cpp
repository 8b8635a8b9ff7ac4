/*
 * Groups servers into areas by country, and by city if the settings ask for it, and ranks the
 * areas for display. parseWithServers() builds them, and sortAreas() then orders the servers
 * inside each area and gives the area the score of its first server, which quality() turns into a
 * level. Areas hold shared pointers to servers, so a server's changes show in every area that
 * lists it.
 */
#include "KPVPNModule/KPVPNServerArea.h"

#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNImageHelper.h"
#include "KPVPNModule/KPVPNUtil.h"

#include <QHash>
#include <QLocale>
#include <QLoggingCategory>
#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)

QString KPVPNServerArea::name() const
{
  if (alias.isEmpty())
    return alias;
  const QString full = KPVPNCache::countryFullNames().value(alias);
  return full.isEmpty() ? alias : full;
}

// A two-letter alias that Qt knows as a territory is shown in the user's language. Anything else
// falls back to name(), which uses the cached full names or the alias itself.
QString KPVPNServerArea::displayName() const
{
  if (alias.size() == 2) {
    const QLocale::Territory t = QLocale::codeToTerritory(alias);
    if (t != QLocale::AnyTerritory) {
      const QString localized = QLocale().territoryToString(t);
      if (!localized.isEmpty())
        return localized;
    }
  }
  return name();
}

// Reads the stored score, so it is current only after sortAreas(). The limit for 0 is 1000 here,
// lower than the 1200 used for a single server.
int KPVPNServerArea::quality() const
{
  const int s = score();
  if (s > 1000)
    return 0;
  if (s <= 500)
    return 2;
  return 1;
}

// Joins flags and names into one key: a VIP area that is not ext, with alias "US", area "Miami"
// and extName "x", gives "1:0:US:Miami:x".
QString KPVPNServerArea::identify() const
{
  return QStringLiteral("%1:%2:%3:%4:%5").arg(isVIP ? 1 : 0).arg(isExt ? 1 : 0).arg(alias, area, extName);
}

QString KPVPNServerArea::groupName() const
{
  return KPVPNUtil::isServerGroupByCity() ? QStringLiteral("%1:%2").arg(alias, area) : alias;
}

QString KPVPNServerArea::description() const
{
  return QStringLiteral("%1:%2 isVIP:%3, score:%4, id:%5").arg(alias, area).arg(isVIP ? 1 : 0).arg(score()).arg(identify());
}

QString KPVPNServerArea::flagImage() const
{
  const QString media = KPVPNImageHelper::mediaImageWithName(area);
  return media.isEmpty() ? KPVPNImageHelper::countryImageWithName(alias) : media;
}

QString KPVPNServerArea::roundFlagImage() const
{
  const QString media = KPVPNImageHelper::mediaRoundImageWithName(area);
  return media.isEmpty() ? KPVPNImageHelper::countryRoundImageWithName(alias) : media;
}

// Moves the server to the end so that the others are tried first; the list keeps its size. A
// server that is not in the list changes nothing.
void KPVPNServerArea::discardServer(const KPVPNServerPtr& server)
{
  const KPVPNServerPtr keep = server; // `server` may be an element of the list being changed
  if (allServers.removeOne(keep))
    allServers.append(keep);
}

// The copy has its own list, so reordering it leaves this area alone, but the servers in it are
// the same objects.
KPVPNServerAreaPtr KPVPNServerArea::mutableCopy() const
{
  auto copy = std::make_shared<KPVPNServerArea>();
  copy->alias = alias;
  copy->area = area;
  copy->score_ = score_;
  copy->isPromoting = isPromoting;
  copy->isVIP = isVIP;
  copy->isExt = isExt;
  copy->extName = extName;
  copy->allServers = allServers;
  return copy;
}

QJsonObject KPVPNServerArea::archive() const
{
  QJsonArray servers;
  for (const KPVPNServerPtr& s : allServers)
    servers.append(s->archive());
  return QJsonObject{{"alias", alias},   {"area", area},         {"allServers", servers},
                     {"score", score_},  {"isVIP", isVIP},       {"isExt", isExt},
                     {"extName", extName}, {"isPromoting", isPromoting}};
}

// Accepts three layouts: one "allServers" list, separate IPSec and OpenVPN lists that are joined
// in that order, or a plain "servers" list. The first one present wins.
KPVPNServerAreaPtr KPVPNServerArea::unarchive(const QJsonObject& a)
{
  auto area = std::make_shared<KPVPNServerArea>();
  area->alias = a.value("alias").toString();
  area->area = a.value("area").toString();
  QJsonArray servers;
  if (a.contains("allServers")) {
    servers = a.value("allServers").toArray();
  } else if (a.contains("IPSecServers")) {
    servers = a.value("IPSecServers").toArray();
    for (const QJsonValue& v : a.value("OpenVPNServers").toArray())
      servers.append(v);
  } else {
    servers = a.value("servers").toArray();
  }
  for (const QJsonValue& v : servers)
    if (v.isObject())
      area->allServers.append(KPVPNServer::unarchive(v.toObject()));
  area->score_ = a.value("score").toInt();
  area->isVIP = a.value("isVIP").toBool();
  area->isExt = a.value("isExt").toBool();
  area->extName = a.value("extName").toString();
  area->isPromoting = a.value("isPromoting").toBool();
  return area;
}

// Areas appear in the order in which their first server does. With city grouping and promotion on,
// a promoted server in Miami gets the key "US:Miami:1" and an ordinary one "US:Miami:0", so they
// land in different areas.
QList<KPVPNServerAreaPtr> KPVPNServerArea::parseWithServers(const QList<KPVPNServerPtr>& servers, bool groupByPromotion,
                                                            bool isVIP)
{
  QList<KPVPNServerAreaPtr> result;
  if (servers.isEmpty())
    return result;
  const bool byCity = KPVPNUtil::isServerGroupByCity();
  QHash<QString, KPVPNServerAreaPtr> byKey;
  for (const KPVPNServerPtr& s : servers) {
    const bool promoting = groupByPromotion && s->isPromoting;
    const QString key =
        QStringLiteral("%1:%2:%3").arg(s->countryAlias, byCity ? s->city : QString()).arg(promoting ? 1 : 0);
    // Looking up a new key inserts an empty pointer; filling it through the reference stores the
    // new area in the map as well as in the result.
    KPVPNServerAreaPtr& area = byKey[key];
    if (!area) {
      area = std::make_shared<KPVPNServerArea>();
      area->alias = s->countryAlias;
      area->area = byCity ? s->city : QString();
      area->isVIP = isVIP;
      area->isPromoting = promoting;
      result.append(area);
    }
    if (KPVPNServer::isProtocolTypeValid(s->protocolType))
      area->allServers.append(s);
    else
      qCInfo(lcCatalogue, "Unknown server protocol type:%d", s->protocolType);
  }
  return result;
}

// The servers must be sorted first, because that sets the scores and brings a promoted server to
// the front, where the comparison looks for it. This works even if the areas were not split by
// promotion. An empty area counts as not promoted and scores 99999999.
void KPVPNServerArea::sortAreas(QList<KPVPNServerAreaPtr>& areas)
{
  for (const KPVPNServerAreaPtr& a : areas)
    a->setScore(KPVPNServer::sortServer(a->allServers));
  std::stable_sort(areas.begin(), areas.end(), [](const KPVPNServerAreaPtr& a, const KPVPNServerAreaPtr& b) {
    const bool pa = !a->allServers.isEmpty() && a->allServers.first()->isPromoting;
    const bool pb = !b->allServers.isEmpty() && b->allServers.first()->isPromoting;
    if (pa != pb)
      return pa;
    return a->score() < b->score();
  });
}

// Takes the levels from quality(), 0 for slow to 2 for fast. The range check protects the array
// index; other values give an empty text.
QString KPVPNServerArea::imageOfQuality(int quality)
{
  static const char* names[] = {"ic_slow", "ic_normal", "ic_fast"};
  if (quality < 0 || quality > 2)
    return {};
  return KPVPNImageHelper::imageWithName(QString::fromLatin1(names[quality]), QString(), QString());
}
