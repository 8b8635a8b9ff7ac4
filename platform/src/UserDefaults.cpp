#include "platform/UserDefaults.h"

#include "platform/BuildSettings.h"
#include "platform/Log.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

namespace skyhop {

namespace {

// QSettings' INI format loses value types (everything reads back as text); this JSON format keeps
// them. Bytes are stored as {"@data": base64} so they round-trip too.
QJsonValue toJson(const QVariant& v)
{
  if (v.typeId() == QMetaType::QByteArray)
    return QJsonObject{{QStringLiteral("@data"), QString::fromLatin1(v.toByteArray().toBase64())}};
  // toList() also converts a QStringList, so both kinds come back from the file as a QVariantList.
  if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList) {
    QJsonArray a;
    for (const QVariant& e : v.toList())
      a.append(toJson(e));
    return a;
  }
  if (v.typeId() == QMetaType::QVariantMap) {
    QJsonObject o;
    const QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it)
      o.insert(it.key(), toJson(it.value()));
    return o;
  }
  // Scalars land here, and so do the QJsonObject and QJsonArray values that setJson() stores,
  // which pass through unchanged.
  return QJsonValue::fromVariant(v);
}

QVariant fromJson(const QJsonValue& v)
{
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    // Only an object with "@data" as its sole key is bytes: {"@data": "aGk="} becomes the two
    // bytes "hi", but with a second key it stays a map.
    if (o.size() == 1 && o.contains(QStringLiteral("@data")))
      return QByteArray::fromBase64(o.value(QStringLiteral("@data")).toString().toLatin1());
    QVariantMap m;
    for (auto it = o.begin(); it != o.end(); ++it)
      m.insert(it.key(), fromJson(it.value()));
    return m;
  }
  if (v.isArray()) {
    QVariantList l;
    for (const QJsonValue& e : v.toArray())
      l.append(fromJson(e));
    return l;
  }
  return v.toVariant();
}

bool readJsonFile(QIODevice& device, QSettings::SettingsMap& map)
{
  const QByteArray bytes = device.readAll();
  // An empty file counts as no settings yet, not as damage.
  if (bytes.trimmed().isEmpty())
    return true;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  if (!doc.isObject()) {
    qCWarning(lcPlatform) << "user defaults file is damaged, starting empty:" << err.errorString();
    return false;
  }
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it)
    map.insert(it.key(), fromJson(it.value()));
  return true;
}

// Keys are written flat: "a/b" becomes one member of that name, not an object nested in "a".
bool writeJsonFile(QIODevice& device, const QSettings::SettingsMap& map)
{
  QJsonObject o;
  for (auto it = map.begin(); it != map.end(); ++it)
    o.insert(it.key(), toJson(it.value()));
  return device.write(QJsonDocument(o).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format jsonFormat()
{
  // Registered once, since every registerFormat() call takes another of QSettings' limited custom
  // format slots.
  static const QSettings::Format format =
      QSettings::registerFormat(QStringLiteral("json"), readJsonFile, writeJsonFile);
  return format;
}

std::unique_ptr<UserDefaults>& standardSlot()
{
  static std::unique_ptr<UserDefaults> slot;
  return slot;
}

} // namespace

UserDefaults& UserDefaults::standard()
{
  auto& slot = standardSlot();
  if (!slot) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    slot = std::make_unique<UserDefaults>(dir + QStringLiteral("/skyhop/") +
                                          BuildSettings::instance().bundleIdentifier() +
                                          QStringLiteral(".json"));
  }
  return *slot;
}

// Destroys the shared instance, so references obtained from standard() must not be used
// afterwards; the next standard() call opens the file anew.
void UserDefaults::resetStandard() { standardSlot().reset(); }

UserDefaults::UserDefaults(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, jsonFormat()))
{
  settings_->setFallbacksEnabled(false);
}

UserDefaults::~UserDefaults() = default;

QString UserDefaults::filePath() const { return settings_->fileName(); }

bool UserDefaults::contains(const QString& key) const { return settings_->contains(key); }

QVariant UserDefaults::object(const QString& key) const { return settings_->value(key); }

// Does not convert: a stored number 5 gives an empty string, as does a missing key.
QString UserDefaults::string(const QString& key) const
{
  const QVariant v = object(key);
  return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

qint64 UserDefaults::integer(const QString& key) const
{
  const QVariant v = object(key);
  bool ok = false;
  const qint64 n = v.toLongLong(&ok);
  if (ok)
    return n;
  // A stored number outside qint64's range (or not a number) reads as 0: the cast would be undefined.
  const double d = v.toDouble();
  if (!(d > -9.2e18 && d < 9.2e18))
    return 0;
  return static_cast<qint64>(d);
}

double UserDefaults::doubleValue(const QString& key) const { return object(key).toDouble(); }

bool UserDefaults::boolean(const QString& key) const
{
  const QVariant v = object(key);
  // Text is judged more strictly than by QVariant::toBool(), which takes "yes" as true: here only
  // "true" in lower case or a non-zero integer such as "1" counts.
  if (v.typeId() == QMetaType::QString)
    return v.toString() == QLatin1String("true") || v.toString().toInt() != 0;
  return v.toBool();
}

// Undefined marks a missing key.
QJsonValue UserDefaults::json(const QString& key) const
{
  return contains(key) ? toJson(object(key)) : QJsonValue(QJsonValue::Undefined);
}

void UserDefaults::setObject(const QVariant& value, const QString& key)
{
  // A null value is never stored; setting one deletes the key, so contains() is false afterwards.
  if (!value.isValid() || value.isNull()) {
    remove(key);
    return;
  }
  settings_->setValue(key, value);
}

// After an object is set here, object() returns a QJsonObject until the file is loaded again, and
// a QVariantMap from then on; json() gives the same JSON either way.
void UserDefaults::setJson(const QJsonValue& value, const QString& key)
{
  if (value.isUndefined() || value.isNull()) {
    remove(key);
    return;
  }
  // Objects and arrays stay JSON in memory: a tree of QVariantMaps takes several times the room,
  // and QSettings keeps more than one copy of what it holds (a cached catalogue is megabytes).
  if (value.isObject())
    settings_->setValue(key, QVariant::fromValue(value.toObject()));
  else if (value.isArray())
    settings_->setValue(key, QVariant::fromValue(value.toArray()));
  else
    settings_->setValue(key, fromJson(value));
}

// QSettings also removes the keys below this one: removing "a" takes "a/b" with it.
void UserDefaults::remove(const QString& key) { settings_->remove(key); }

bool UserDefaults::synchronize()
{
  // sync() also picks up changes that others made to the file in the meantime.
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    qCWarning(lcPlatform) << "could not write user defaults to" << settings_->fileName();
    return false;
  }
  return true;
}

void UserDefaults::removePersistentDomain()
{
  settings_->clear();
  // Carries the clearing to disk now instead of at QSettings' next write.
  synchronize();
}

} // namespace skyhop
