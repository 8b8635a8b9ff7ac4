/*
 * Loads a JSON resource into a map and answers typed lookups from it. shareManager() builds the
 * shared instance from the default resource on first use, and createManager() replaces it. Lookups
 * convert at each call and keep no parsed copy: dictForKey() and arrayForKey() go through
 * dataForKey(), and the KPConfigPublic settings read the shared instance.
 */
#include "KPConfigModule/KPConfig.h"

#include "KPConfigModule/KPConfigNames.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <memory>

Q_LOGGING_CATEGORY(lcConfig, "skyhop.config")

namespace {

std::unique_ptr<KPConfig>& sharedSlot()
{
  static std::unique_ptr<KPConfig> slot;
  return slot;
}

QVariantMap loadResource(const QString& name)
{
  QFile file(QStringLiteral(":/KPConfigModule/%1.json").arg(name));
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lcConfig) << "configuration resource" << name << "is missing";
    return {};
  }
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  if (!doc.isObject()) {
    qCWarning(lcConfig) << "configuration resource" << name << "is not a JSON object";
    return {};
  }
  return doc.object().toVariantMap();
}

// The platform's text-to-boolean rule: skip leading blanks, an optional sign and leading zeros; true
// when the next character is one of Y, y, T, t or a digit 1 to 9.
bool textBoolValue(const QString& text)
{
  // For example, " -07" is true because the 7 remains, "00" is false because nothing remains, and
  // "0.5" is false because the scan stops at the point.
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace())
    ++i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
    ++i;
  while (i < text.size() && text[i] == u'0')
    ++i;
  if (i >= text.size())
    return false;
  const QChar c = text[i];
  return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

} // namespace

KPConfig& KPConfig::shareManager()
{
  auto& slot = sharedSlot();
  if (!slot)
    return createManager(QString::fromLatin1(kKPConfigDefaultsResource));
  return *slot;
}

KPConfig& KPConfig::createManager(const QString& resourceName)
{
  // The resource is loaded before the old instance is destroyed. References obtained earlier from
  // shareManager() or createManager() dangle from here on, so callers must not keep them across a
  // replacement.
  sharedSlot().reset(new KPConfig(loadResource(resourceName)));
  return *sharedSlot();
}

void KPConfig::fetchImmediatly(const std::function<void(bool)>& completion) const
{
  if (completion)
    completion(true);
}

bool KPConfig::boolForKey(const QString& key) const
{
  const QVariant v = remoteConfig_.value(key);
  if (!v.isValid())
    return false;
  // QVariant::toBool() would treat "NO" as true, since for texts it takes only empty, "0" and
  // "false" as false.
  if (v.typeId() == QMetaType::QString)
    return textBoolValue(v.toString());
  return v.toBool();
}

QString KPConfig::stringForKey(const QString& key) const
{
  const QVariant v = remoteConfig_.value(key);
  return v.isValid() ? v.toString() : QString();
}

QVariant KPConfig::numberForKey(const QString& key) const { return remoteConfig_.value(key); }

QByteArray KPConfig::dataForKey(const QString& key) const
{
  const QVariant v = remoteConfig_.value(key);
  // Null marks an absent entry for dictForKey() and arrayForKey(). A nested JSON object has no
  // text form and also ends up null, so structured settings must be stored as text.
  return v.isValid() ? v.toString().toUtf8() : QByteArray();
}

std::optional<QJsonObject> KPConfig::dictForKey(const QString& key) const
{
  const QByteArray data = dataForKey(key);
  if (data.isNull())
    return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(data);
  if (!doc.isObject())
    return std::nullopt;
  return doc.object();
}

std::optional<QJsonArray> KPConfig::arrayForKey(const QString& key) const
{
  const QByteArray data = dataForKey(key);
  if (data.isNull())
    return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(data);
  if (!doc.isArray())
    return std::nullopt;
  return doc.array();
}

QString KPConfigPublic::apiVersion()
{
  const QString v = KPConfig::shareManager().stringForKey(QString::fromLatin1(kConfigApiVersion));
  // An empty text counts as absent here.
  return v.isEmpty() ? QStringLiteral("1") : v;
}

bool KPConfigPublic::isMicroService()
{
  return KPConfig::shareManager().boolForKey(QString::fromLatin1(kConfigIsMicroService));
}
