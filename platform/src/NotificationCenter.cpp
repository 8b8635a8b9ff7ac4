/*
 * Passes named notifications to registered handlers on the application's main thread. Observers
 * are kept under tokens, and a QObject owner is also watched, so its handlers go when it is
 * destroyed. A notification posted on another thread is copied into the main queue and delivered
 * later; on the main thread the handlers have run by the time the post returns.
 */
#include "platform/NotificationCenter.h"

#include "platform/MainQueue.h"

#include <vector>

namespace skyhop {

NotificationCenter& NotificationCenter::defaultCenter()
{
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, const void* owner,
                                                          Handler handler)
{
  const Token t = next_++;
  observers_.emplace(t, Entry{name, owner, std::move(handler)});
  return t;
}

NotificationCenter::~NotificationCenter()
{
  // Objects that outlive the centre (statics destroyed after it) must not reach it.
  for (const QMetaObject::Connection& c : std::as_const(watched_))
    QObject::disconnect(c);
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, const QObject* owner, Handler handler)
{
  const Token t = addObserver(name, static_cast<const void*>(owner), std::move(handler));
  // One connection serves however many handlers an owner registers.
  if (owner && !watched_.contains(owner))
    watched_.insert(owner, QObject::connect(owner, &QObject::destroyed, [this, owner] {
                      // Taking the entry out first keeps removeObserver() from disconnecting the
                      // very connection whose slot is running.
                      watched_.remove(owner);
                      removeObserver(static_cast<const void*>(owner));
                    }));
  return t;
}

void NotificationCenter::removeObserver(Token token) { observers_.erase(token); }

void NotificationCenter::removeObserver(const void* owner)
{
  std::erase_if(observers_, [owner](const auto& kv) { return kv.second.owner == owner; });
  const auto watched = watched_.find(static_cast<const QObject*>(owner));
  if (watched != watched_.end()) {
    QObject::disconnect(*watched);
    watched_.erase(watched);
  }
}

// Without an application object isMainThread() is false and the main queue drops the work, so
// nothing is delivered.
void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
  Notification n{name, object, userInfo};
  if (MainQueue::isMainThread())
    deliver(n);
  else
    mainQueue().post([this, n] { deliver(n); });
}

void NotificationCenter::deliver(const Notification& n)
{
  // Observers may add or remove observers while handling; deliver to those registered at post time
  // that are still registered when their turn comes.
  std::vector<Token> tokens;
  for (const auto& [token, entry] : observers_)
    if (entry.name == n.name)
      tokens.push_back(token);
  for (Token t : tokens) {
    auto it = observers_.find(t);
    if (it == observers_.end())
      continue;
    // A copy, because the handler may remove its own observer and so destroy the stored function
    // while it runs.
    Handler h = it->second.handler;
    h(n);
  }
}

} // namespace skyhop
