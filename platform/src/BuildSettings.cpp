#include "platform/BuildSettings.h"

#include "BuildSettingsTable.h"
#include "platform/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <memory>
#include <mutex>

namespace skyhop {

namespace {
std::mutex g_mutex;
std::unique_ptr<BuildSettings>& slot()
{
  static std::unique_ptr<BuildSettings> s;
  return s;
}
} // namespace

BuildSettings::BuildSettings()
{
  for (const auto& [key, value] : detail::compiledBuildSettings()) {
    values_.insert(key, value);
    origins_.insert(key, QStringLiteral("compiled"));
  }
  // Lowest precedence first, so later files win.
  QStringList files{QStringLiteral(SKYHOP_SYSCONFDIR "/skyhop/settings.ini"),
                    QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                        QStringLiteral("/skyhop/settings.ini")};
  const QString envFile = qEnvironmentVariable("SKYHOP_SETTINGS");
  if (!envFile.isEmpty())
    files.append(envFile);
  for (const QString& path : files) {
    if (!QFileInfo::exists(path))
      continue;
    QSettings file(path, QSettings::IniFormat);
    for (const QString& key : file.allKeys()) {
      if (!values_.contains(key)) {
        qCWarning(lcPlatform) << "settings file" << path << "has unknown key" << key;
        continue;
      }
      values_.insert(key, file.value(key).toString());
      origins_.insert(key, path);
    }
  }
}

const BuildSettings& BuildSettings::instance()
{
  std::lock_guard lock(g_mutex);
  auto& s = slot();
  if (!s)
    s.reset(new BuildSettings());
  return *s;
}

void BuildSettings::reload()
{
  std::lock_guard lock(g_mutex);
  // The new object is built before the old one is destroyed; references from earlier instance()
  // calls end here and must not be used any more.
  slot().reset(new BuildSettings());
}

QString BuildSettings::value(const QString& key) const { return values_.value(key); }

QString BuildSettings::origin(const QString& key) const { return origins_.value(key); }

} // namespace skyhop
