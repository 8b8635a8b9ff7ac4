/*
 * Builds, copies, sorts and converts to and from JSON the groups that hold countries, an
 * artificial area of fastest servers and, for extended groups, promoted areas. Areas are held by
 * pointer, so a group built from parsed areas shares them with the caller's list, while a copied
 * group gets its own from each area's mutableCopy(). The limit on the fastest area is one setting
 * for the whole program and is read while a group is being built.
 */
#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include <QCoreApplication>

namespace {
// Below 1 means no limit. Despite its name the value works as an upper bound in makeFastestArea().
int g_minFastestServer = 0;
}

QString KPVPNServersCountryGroup::description() const
{
  const char* kind = serverType == 0 ? "Free" : serverType == 1 ? "VIP" : "Unknown";
  return QStringLiteral("%1 group %2 areas").arg(QLatin1String(kind)).arg(countries.size());
}

KPVPNServersCountryGroupPtr KPVPNServersCountryGroup::mutableCopy() const
{
  auto copy = std::make_shared<KPVPNServersCountryGroup>();
  copy->serverType = serverType;
  copy->name = name;
  copy->iconURL = iconURL;
  copy->fastestServers = fastestServers ? fastestServers->mutableCopy() : nullptr;
  for (const KPVPNServerAreaPtr& a : countries)
    copy->countries.append(a->mutableCopy());
  return copy;
}

QJsonObject KPVPNServersCountryGroup::archive() const
{
  QJsonArray areas, promoting;
  for (const KPVPNServerAreaPtr& a : countries)
    areas.append(a->archive());
  for (const KPVPNServerAreaPtr& a : promotingCountries)
    promoting.append(a->archive());
  QJsonObject o{{"serverType", serverType}, {"name", name}, {"iconURL", iconURL},
                {"countries", areas},       {"promotingCountries", promoting}};
  if (fastestServers)
    o.insert("fastestServers", fastestServers->archive());
  return o;
}

// Missing keys become 0 or empty strings, and entries that are not objects are skipped. Promoted
// areas come back as separate objects, no longer shared with countries.
KPVPNServersCountryGroupPtr KPVPNServersCountryGroup::unarchive(const QJsonObject& a)
{
  auto g = std::make_shared<KPVPNServersCountryGroup>();
  g->serverType = a.value("serverType").toInt();
  g->name = a.value("name").toString();
  g->iconURL = a.value("iconURL").toString();
  for (const QJsonValue& v : a.value("countries").toArray())
    if (v.isObject())
      g->countries.append(KPVPNServerArea::unarchive(v.toObject()));
  for (const QJsonValue& v : a.value("promotingCountries").toArray())
    if (v.isObject())
      g->promotingCountries.append(KPVPNServerArea::unarchive(v.toObject()));
  // Without a stored fastest area the first country takes that place, and takeFirst() removes it
  // from countries so that it is not held twice.
  if (a.value("fastestServers").isObject())
    g->fastestServers = KPVPNServerArea::unarchive(a.value("fastestServers").toObject());
  else if (!g->countries.isEmpty())
    g->fastestServers = g->countries.takeFirst();
  return g;
}

KPVPNServersCountryGroupPtr KPVPNServersCountryGroup::parseGroup(const QList<KPVPNServerAreaPtr>& areas, bool isVIP)
{
  auto g = std::make_shared<KPVPNServersCountryGroup>();
  g->fastestServers = makeFastestArea(areas);
  g->serverType = isVIP ? 1 : 0;
  g->countries = areas;
  return g;
}

QList<KPVPNServersCountryGroupPtr> KPVPNServersCountryGroup::parseExtendGroup(
    const std::vector<std::pair<QString, QList<KPVPNServerAreaPtr>>>& areasByTag, const QMap<QString, QString>& icons)
{
  QList<KPVPNServersCountryGroupPtr> result;
  for (const auto& [tag, areas] : areasByTag) {
    QList<KPVPNServerAreaPtr> promoted;
    for (const KPVPNServerAreaPtr& a : areas) {
      // Written through the shared pointers, so the caller's areas are marked as well.
      a->isExt = true;
      a->extName = tag;
      if (a->isPromoting)
        promoted.append(a);
    }
    // parseGroup() sets type 1, which is replaced by 2 below. It leaves the fastest area null when
    // the tag has nothing but promoted servers, hence the check.
    KPVPNServersCountryGroupPtr g = parseGroup(areas, true);
    if (g->fastestServers) {
      g->fastestServers->isExt = true;
      g->fastestServers->extName = tag;
    }
    g->serverType = 2;
    g->name = tag;
    g->iconURL = icons.value(tag);
    g->promotingCountries = promoted;
    result.append(g);
  }
  return result;
}

KPVPNServerAreaPtr KPVPNServersCountryGroup::makeFastestArea(const QList<KPVPNServerAreaPtr>& areas)
{
  if (areas.isEmpty())
    return nullptr;
  QList<KPVPNServerPtr> collected;
  // The second pass counts only if the first found nothing: with 3 recommended and 40 other
  // servers the pool is the 3. Promoted servers are left out of both passes.
  for (bool recommended : {true, false}) {
    for (const KPVPNServerAreaPtr& a : areas)
      for (const KPVPNServerPtr& s : a->allServers)
        if (!s->isPromoting && s->isRecommended == recommended)
          collected.append(s);
    if (!collected.isEmpty())
      break;
  }
  if (collected.isEmpty())
    return nullptr;
  // With 12 servers collected, a limit of 5 keeps 5 and a limit of 0 keeps 12; with 3 collected, a
  // limit of 5 keeps 3.
  qsizetype n = collected.size();
  if (g_minFastestServer >= 1)
    n = std::min<qsizetype>(n, g_minFastestServer);
  auto fastest = std::make_shared<KPVPNServerArea>();
  const QString translated = QCoreApplication::translate("KPVPNServersCountryGroup", "Fastest server");
  fastest->alias = translated.isEmpty() ? QStringLiteral("Fastest server") : translated;
  fastest->isVIP = areas.first()->isVIP;
  // sortServer() reorders collected in place, so it has to run before mid() takes the first n.
  fastest->setScore(KPVPNServer::sortServer(collected));
  fastest->allServers = collected.mid(0, n);
  return fastest;
}

void KPVPNServersCountryGroup::setMinFastestServer(int count) { g_minFastestServer = count; }

// The fastest area is reordered but not chosen again, so servers that makeFastestArea() left out
// do not enter it here.
void KPVPNServersCountryGroup::sortGroupServers(KPVPNServersCountryGroup& group)
{
  if (group.fastestServers)
    KPVPNServer::sortServer(group.fastestServers->allServers);
  KPVPNServerArea::sortAreas(group.countries);
}
