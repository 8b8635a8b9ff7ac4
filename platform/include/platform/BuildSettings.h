#pragma once

#include <QHash>
#include <QString>

namespace skyhop {

// Values fixed when Skyhop is built: identity, versions, channel, endpoint addresses and the
// build-time secrets (development placeholders unless a release build sets them).
//
// Precedence, highest first:
//   1. the INI file named by the environment variable SKYHOP_SETTINGS;
//   2. $XDG_CONFIG_HOME/skyhop/settings.ini (the local lab writes one there);
//   3. /etc/skyhop/settings.ini;
//   4. the values compiled in (cmake -DSKYHOP_SETTING_<key>=...).
// Only keys that exist in the compiled table can be overridden; unknown keys in a file are ignored.
class BuildSettings {
public:
  static const BuildSettings& instance();
  // Re-reads the files (tests change the environment and call this).
  static void reload();

  // The value of `key`, or the empty text for an unknown key.
  QString value(const QString& key) const;
  // Where `key`'s value came from: "compiled" or the file path.
  QString origin(const QString& key) const;

  QString displayName() const { return value("display_name"); }
  QString bundleIdentifier() const { return value("bundle_identifier"); }
  QString shortVersion() const { return value("short_version"); }
  QString buildVersion() const { return value("build_version"); }
  QString channel() const { return value("channel"); }

private:
  BuildSettings();
  QHash<QString, QString> values_;
  QHash<QString, QString> origins_;
};

} // namespace skyhop
