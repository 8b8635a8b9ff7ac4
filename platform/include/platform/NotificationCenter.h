#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <map>

namespace skyhop {

struct Notification {
  QString name;
  QVariant object;
  QVariantMap userInfo;
};

// The process-wide notification centre, keyed by the exact notification names the system uses.
// Observers run on the main thread: a post from the main thread delivers at once, in the order the
// observers were added; a post from another thread is handed to the main queue first.
class NotificationCenter {
public:
  using Token = std::uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();
  NotificationCenter() = default;
  ~NotificationCenter();

  // `owner` groups observers so removeObserver(owner) drops all of them; it is never dereferenced.
  Token addObserver(const QString& name, const void* owner, Handler handler);
  // An object's observers also go when the object is destroyed (a handler never outlives it).
  Token addObserver(const QString& name, const QObject* owner, Handler handler);
  void removeObserver(Token token);
  void removeObserver(const void* owner);

  void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

private:
  struct Entry {
    QString name;
    const void* owner;
    Handler handler;
  };
  void deliver(const Notification& n);
  Token next_ = 1;
  std::map<Token, Entry> observers_;
  QHash<const QObject*, QMetaObject::Connection> watched_;
};

} // namespace skyhop
