#include "KPVPNModule/KPVPNCache.h"

#include "KPVPNModule/KPVPNNames.h"

#include "KPCommonModule/KPEncryption.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)

using namespace skyhop;

namespace {

QString cacheKey() { return BuildSettings::instance().value(QStringLiteral("cache_key")); }

KPVPNServersCountryGroupPtr readGroup(const char* key)
{
  const QJsonValue v = UserDefaults::standard().json(QString::fromLatin1(key));
  return v.isObject() ? KPVPNServersCountryGroup::unarchive(v.toObject()) : nullptr;
}

void writeGroup(const char* key, const KPVPNServersCountryGroupPtr& group)
{
  if (group)
    UserDefaults::standard().setJson(group->archive(), QString::fromLatin1(key));
  else
    UserDefaults::standard().remove(QString::fromLatin1(key));
}

} // namespace

KPVPNCache& KPVPNCache::vpnCache()
{
  static KPVPNCache cache;
  return cache;
}

QString KPVPNCache::serverFilePath() const
{
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/skyhop/servers.dat");
}

bool KPVPNCache::isCacheServerFileExist() const { return QFile::exists(serverFilePath()); }

std::optional<QJsonObject> KPVPNCache::allServerDic()
{
  QFile file(serverFilePath());
  if (!file.exists())
    return std::nullopt;
  std::optional<QJsonObject> result;
  if (file.size() > kMaxDocumentBytes) {
    qCWarning(lcCatalogue) << "KPVPNCache - server list file too large, ignored";
  } else if (file.open(QIODevice::ReadOnly)) {
    const QByteArray plain = KPEncryption::decrypt(file.readAll(), cacheKey());
    file.close();
    const QJsonDocument doc = QJsonDocument::fromJson(plain);
    if (doc.isObject())
      result = doc.object();
    else
      qCWarning(lcCatalogue) << "KPVPNCache - server list file unreadable, ignored";
  }
  QFile::remove(serverFilePath());
  return result;
}

bool KPVPNCache::setAllServerDic(const QJsonObject& document)
{
  const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
  if (json.size() > kMaxDocumentBytes)
    return false;
  const QByteArray cipher = KPEncryption::encrypt(json, cacheKey());
  if (cipher.isNull())
    return false;
  QDir().mkpath(QFileInfo(serverFilePath()).absolutePath());
  QSaveFile out(serverFilePath());
  if (!out.open(QIODevice::WriteOnly) || out.write(cipher) != cipher.size() || !out.commit()) {
    qCWarning(lcCatalogue) << "KPVPNCache - cannot write" << serverFilePath();
    return false;
  }
  return true;
}

KPVPNServersCountryGroupPtr KPVPNCache::freeGroup() const { return readGroup(kDefaultsFreeGroup); }
void KPVPNCache::setFreeGroup(const KPVPNServersCountryGroupPtr& g) { writeGroup(kDefaultsFreeGroup, g); }
KPVPNServersCountryGroupPtr KPVPNCache::vipGroup() const { return readGroup(kDefaultsVipGroup); }
void KPVPNCache::setVipGroup(const KPVPNServersCountryGroupPtr& g) { writeGroup(kDefaultsVipGroup, g); }

QList<KPVPNServersCountryGroupPtr> KPVPNCache::extendGroups() const
{
  QList<KPVPNServersCountryGroupPtr> groups;
  const QJsonValue v = UserDefaults::standard().json(QString::fromLatin1(kDefaultsExtendGroups));
  for (const QJsonValue& g : v.toArray()) {
    if (!g.isObject())
      continue;
    KPVPNServersCountryGroupPtr group = KPVPNServersCountryGroup::unarchive(g.toObject());
    group->promotingCountries.clear();
    for (const KPVPNServerAreaPtr& a : group->countries)
      if (a->isPromoting)
        group->promotingCountries.append(a);
    groups.append(group);
  }
  return groups;
}

void KPVPNCache::setExtendGroups(const QList<KPVPNServersCountryGroupPtr>& groups)
{
  QJsonArray a;
  for (const KPVPNServersCountryGroupPtr& g : groups)
    a.append(g->archive());
  UserDefaults::standard().setJson(a, QString::fromLatin1(kDefaultsExtendGroups));
}

void KPVPNCache::synchronize() { UserDefaults::standard().synchronize(); }

const QHash<QString, QString>& KPVPNCache::countryFullNames()
{
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> names;
    QFile file(QStringLiteral("/usr/share/iso-codes/json/iso_3166-1.json"));
    if (!file.open(QIODevice::ReadOnly)) {
      qCWarning(lcCatalogue) << "KPVPNCache - no country table (iso-codes missing)";
      return names;
    }
    for (const QJsonValue& v : QJsonDocument::fromJson(file.readAll()).object().value("3166-1").toArray()) {
      const QJsonObject c = v.toObject();
      const QString common = c.value("common_name").toString();
      names.insert(c.value("alpha_2").toString(), common.isEmpty() ? c.value("name").toString() : common);
    }
    // Codes the service uses that are not ISO 3166-1 entries.
    names.insert(QStringLiteral("UK"), names.value(QStringLiteral("GB")));
    return names;
  }();
  return table;
}
