#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <memory>

class QSettings;

namespace skyhop {

// The application's preferences ("user defaults"): one domain per application, named by the bundle
// identifier, kept by QSettings in a JSON file under $XDG_CONFIG_HOME/skyhop/. Values keep their
// types (bool, integer, double, text, arrays, dictionaries). Archived records are stored as JSON
// values (setJson/json). Main thread only.
class UserDefaults {
public:
  static UserDefaults& standard();
  // Drops the shared instance so the next standard() opens the file anew (tests move
  // XDG_CONFIG_HOME, then call this).
  static void resetStandard();

  explicit UserDefaults(const QString& filePath);
  ~UserDefaults();

  QString filePath() const;

  bool contains(const QString& key) const;
  QVariant object(const QString& key) const;
  // Typed reads; an absent key (or a value of another kind) gives the empty answer.
  QString string(const QString& key) const;
  qint64 integer(const QString& key) const;
  double doubleValue(const QString& key) const;
  bool boolean(const QString& key) const;
  QJsonValue json(const QString& key) const;

  void setObject(const QVariant& value, const QString& key);
  void setJson(const QJsonValue& value, const QString& key);
  void remove(const QString& key);

  // Writes pending changes to disk now; false when the file could not be written.
  bool synchronize();
  // Removes every key of the domain and the file's content.
  void removePersistentDomain();

private:
  std::unique_ptr<QSettings> settings_;
};

} // namespace skyhop
