#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <functional>

// Generic-password items in the user's keychain (the Secret Service), one per key text, addressed by
// persistent references: opaque, stable ids that stay valid across restarts and can be resolved
// back to the value (the app resolves them before handing credentials to the VPN service).
//
// The platform's keychain answers synchronously; the Secret Service is a D-Bus peer, so here every
// operation completes through a callback, once, on the main thread, within the keychain timeout.
// Failures are logged as "status:%ld" and reported as false or a null value.
class KPKeyChain {
public:
  enum class ReturnType { PersistentReference, Data };
  // Kept for the owner and recorded with each query; the Secret Service has no per-item
  // accessibility, so on Linux it does not change what can be read.
  enum class Accessibility {
    Always,
    WhenUnlocked,
    AfterFirstUnlock,
    WhenUnlockedThisDeviceOnly,
    AfterFirstUnlockThisDeviceOnly,
    AlwaysThisDeviceOnly
  };
  using BoolCompletion = std::function<void(bool)>;
  // A null QByteArray means "none".
  using DataCompletion = std::function<void(const QByteArray&)>;

  // `serviceName` must not be empty (a programming error: the object is then unusable and every
  // operation fails).
  explicit KPKeyChain(const QString& serviceName);

  void generateQueryAttributeWithService(const QString& serviceName);

  // Stores `value` as the item for `key` (replacing an existing one). False when the value is
  // missing, the key is empty or the keychain refuses.
  void setObject(const QByteArray& value, const QString& key, BoolCompletion done);
  // The item's persistent reference or its value, depending on returnType(); null when none.
  void objectForKey(const QString& key, DataCompletion done);
  // True when an item was deleted.
  void deleteObjectForKey(const QString& key, BoolCompletion done);

  static void printStatus(long status);

  // The value behind a persistent reference made by objectForKey(); null when the reference is not
  // one of ours or the item is gone.
  static void dataForPersistentReference(const QByteArray& reference, DataCompletion done);
  // The persistent reference of the item for `key` (whether or not it exists).
  static QByteArray persistentReferenceForKey(const QString& key);

  QString service() const { return service_; }
  void setService(const QString& s) { service_ = s; }
  ReturnType returnType() const { return returnType_; }
  void setReturnType(ReturnType t) { returnType_ = t; }
  Accessibility attributeAccessible() const { return accessible_; }
  void setAttributeAccessible(Accessibility a);
  const QVariantMap& queryAttributes() const { return queryAttributes_; }
  void setQueryAttributes(const QVariantMap& q) { queryAttributes_ = q; }

private:
  bool ensureQuery();
  QString service_;
  ReturnType returnType_ = ReturnType::PersistentReference;
  Accessibility accessible_ = Accessibility::Always;
  QVariantMap queryAttributes_;
};
