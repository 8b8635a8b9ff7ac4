#include "KPVPNModule/KPVPNCache.h"

#include "KPVPNModule/KPVPNNames.h"

#include "CatalogueArchive.h"

#include "KPCommonModule/KPEncryption.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)

using namespace skyhop;

namespace {

QString cacheKey() { return BuildSettings::instance().value(QStringLiteral("cache_key")); }

// The groups are kept packed (see CatalogueArchive.h); caches of earlier versions hold archived JSON,
// which is still read.
std::optional<QList<KPVPNServersCountryGroupPtr>> readPacked(const char* key)
{
  const QVariant v = UserDefaults::standard().object(QString::fromLatin1(key));
  if (v.typeId() != QMetaType::QByteArray)
    return std::nullopt;
  auto groups = catalogue::unpackGroups(v.toByteArray());
  if (!groups)
    qCWarning(lcCatalogue) << "KPVPNCache - cached groups unreadable, ignored";
  return groups ? groups : QList<KPVPNServersCountryGroupPtr>{};
}

KPVPNServersCountryGroupPtr readGroup(const char* key)
{
  if (auto packed = readPacked(key))
    return packed->isEmpty() ? nullptr : packed->first();
  const QJsonValue v = UserDefaults::standard().json(QString::fromLatin1(key));
  return v.isObject() ? KPVPNServersCountryGroup::unarchive(v.toObject()) : nullptr;
}

void writeGroups(const char* key, const QList<KPVPNServersCountryGroupPtr>& groups)
{
  UserDefaults::standard().setObject(catalogue::packGroups(groups), QString::fromLatin1(key));
}

void writeGroup(const char* key, const KPVPNServersCountryGroupPtr& group)
{
  if (group)
    writeGroups(key, {group});
  else
    UserDefaults::standard().remove(QString::fromLatin1(key));
}

// The size of `v` as compact JSON, near enough to keep far too large documents out without
// serialising them here (each text counted once, each number as its longest form); the walk stops as
// soon as it passes `limit`.
qint64 estimatedJsonSize(const QJsonValue& v, qint64 limit)
{
  qint64 size = 0;
  const auto add = [&](const QJsonValue& e) { size += estimatedJsonSize(e, limit - size) + 1; };
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end() && size <= limit; ++it) {
      size += it.key().size() + 3;
      add(it.value());
    }
    return size + 2;
  }
  if (v.isArray()) {
    const QJsonArray a = v.toArray();
    for (auto it = a.begin(); it != a.end() && size <= limit; ++it)
      add(*it);
    return size + 2;
  }
  if (v.isString())
    return v.toString().size() + 2;
  return 24;
}

} // namespace

// Which document write is still wanted: a write commits its file only while no newer document was
// handed over and the document was not read in the meantime.
struct KPVPNCache::WriteState {
  std::mutex mutex;
  quint64 generation = 0;
};

KPVPNCache& KPVPNCache::vpnCache()
{
  static KPVPNCache cache;
  return cache;
}

KPVPNCache::KPVPNCache() : writeState_(std::make_shared<WriteState>())
{
  writer_.setMaxThreadCount(1);
  // A write still running at the end is finished while the application is whole, not among the
  // destructors of statics it uses (the log, the cipher library).
  if (QCoreApplication* app = QCoreApplication::instance())
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this] { waitForWrites(); });
}

KPVPNCache::~KPVPNCache() { writer_.waitForDone(); }

QString KPVPNCache::serverFilePath() const
{
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/skyhop/servers.dat");
}

bool KPVPNCache::isCacheServerFileExist() const { return pending_.has_value() || QFile::exists(serverFilePath()); }

std::optional<QJsonObject> KPVPNCache::allServerDic()
{
  {
    std::lock_guard lock(writeState_->mutex);
    ++writeState_->generation; // whatever is being written now is read already
  }
  if (pending_) {
    std::optional<QJsonObject> document = std::move(pending_);
    pending_.reset();
    QFile::remove(serverFilePath());
    return document;
  }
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
  if (document.isEmpty() || estimatedJsonSize(document, kMaxDocumentBytes) > kMaxDocumentBytes)
    return false;
  pending_ = document;
  quint64 generation;
  {
    std::lock_guard lock(writeState_->mutex);
    generation = ++writeState_->generation;
  }
  // Serialising and encrypting a large list takes tens of milliseconds: not on the main thread.
  writer_.start([state = writeState_, generation, document, path = serverFilePath(), key = cacheKey()] {
    {
      std::lock_guard lock(state->mutex);
      if (state->generation != generation)
        return; // modelled already: nothing to keep
    }
    const QByteArray json = QJsonDocument(document).toJson(QJsonDocument::Compact);
    if (json.size() > kMaxDocumentBytes) {
      qCWarning(lcCatalogue) << "KPVPNCache - server list too large to store";
      return;
    }
    const QByteArray cipher = KPEncryption::encrypt(json, key);
    if (cipher.isNull())
      return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(cipher) != cipher.size()) {
      qCWarning(lcCatalogue) << "KPVPNCache - cannot write" << path;
      return;
    }
    std::lock_guard lock(state->mutex);
    if (state->generation != generation)
      return; // read meanwhile, or a newer document follows: the save file is discarded
    if (!out.commit())
      qCWarning(lcCatalogue) << "KPVPNCache - cannot write" << path;
  });
  return true;
}

void KPVPNCache::waitForWrites() { writer_.waitForDone(); }

KPVPNServersCountryGroupPtr KPVPNCache::freeGroup() const { return readGroup(kDefaultsFreeGroup); }
void KPVPNCache::setFreeGroup(const KPVPNServersCountryGroupPtr& g) { writeGroup(kDefaultsFreeGroup, g); }
KPVPNServersCountryGroupPtr KPVPNCache::vipGroup() const { return readGroup(kDefaultsVipGroup); }
void KPVPNCache::setVipGroup(const KPVPNServersCountryGroupPtr& g) { writeGroup(kDefaultsVipGroup, g); }

QList<KPVPNServersCountryGroupPtr> KPVPNCache::extendGroups() const
{
  QList<KPVPNServersCountryGroupPtr> groups;
  if (auto packed = readPacked(kDefaultsExtendGroups)) {
    groups = *packed;
  } else {
    for (const QJsonValue& g : UserDefaults::standard().json(QString::fromLatin1(kDefaultsExtendGroups)).toArray())
      if (g.isObject())
        groups.append(KPVPNServersCountryGroup::unarchive(g.toObject()));
  }
  for (const KPVPNServersCountryGroupPtr& group : groups) {
    group->promotingCountries.clear();
    for (const KPVPNServerAreaPtr& a : group->countries)
      if (a->isPromoting)
        group->promotingCountries.append(a);
  }
  return groups;
}

void KPVPNCache::setExtendGroups(const QList<KPVPNServersCountryGroupPtr>& groups)
{
  writeGroups(kDefaultsExtendGroups, groups);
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
