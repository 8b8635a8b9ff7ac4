/*
 * Writes, reads and deletes byte values in the secret store, and turns a key into a reference that
 * can be resolved back to its value later. The keyed operations check their input and
 * ensureQuery(), pass the request to secretstore, log a failing status and give the outcome to the
 * completion. Items are addressed by family() and key alone, so instances built with different
 * service names reach the same items. Resolving a reference needs no query attributes, because the
 * reference carries both parts of the address.
 */
#include "KPCommonModule/KPKeyChain.h"

#include "KeychainNamespaces.h"
#include "SecretStore.h"

#include "platform/MainQueue.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcKeychain)

using namespace skyhop;

namespace {

constexpr char kRefPrefix[] = "skyhop-keychain-ref:1:";

QString family() { return keychainns::itemFamily(); }

// Input errors are reported through the main queue too, so a completion does not run inside the
// call that was given it.
void later(std::function<void()> fn) { mainQueue().post(std::move(fn)); }

} // namespace

KPKeyChain::KPKeyChain(const QString& serviceName) : service_(serviceName)
{
  generateQueryAttributeWithService(serviceName);
}

void KPKeyChain::generateQueryAttributeWithService(const QString& serviceName)
{
  if (serviceName.isEmpty()) {
    qCWarning(lcKeychain) << "KPKeyChain needs a service name";
    // An empty map is the sign of "not usable": ensureQuery() tests for it and the operations then
    // fail.
    queryAttributes_.clear();
    return;
  }
  queryAttributes_ = QVariantMap{{QStringLiteral("class"), QStringLiteral("genp")},
                                 {QStringLiteral("accessible"), static_cast<int>(accessible_)}};
}

void KPKeyChain::setAttributeAccessible(Accessibility a)
{
  accessible_ = a;
  queryAttributes_.clear(); // rebuilt lazily on the next operation
}

bool KPKeyChain::ensureQuery()
{
  if (queryAttributes_.isEmpty())
    generateQueryAttributeWithService(service_);
  return !queryAttributes_.isEmpty();
}

void KPKeyChain::printStatus(long status) { qCInfo(lcKeychain, "status:%ld", status); }

QByteArray KPKeyChain::persistentReferenceForKey(const QString& key)
{
  // The Base64url alphabet has no '.', so the dot can only be the separator, whatever characters
  // the key contains.
  return QByteArray(kRefPrefix) + family().toUtf8().toBase64(QByteArray::Base64UrlEncoding) + '.' +
         key.toUtf8().toBase64(QByteArray::Base64UrlEncoding);
}

void KPKeyChain::setObject(const QByteArray& value, const QString& key, BoolCompletion done)
{
  // A null value is refused, while an empty but non-null one is a legitimate value and gets
  // written.
  if (value.isNull() || key.isEmpty() || !ensureQuery())
    return later([done = std::move(done)] { done(false); });
  secretstore::write(family(), key, value, [done = std::move(done)](const secretstore::Result& r) {
    if (!r.ok())
      printStatus(r.status);
    done(r.ok());
  });
}

void KPKeyChain::objectForKey(const QString& key, DataCompletion done)
{
  if (key.isEmpty() || !ensureQuery())
    return later([done = std::move(done)] { done({}); });
  // Copied now, so changing returnType_ while the read is pending does not alter this answer, and
  // the callback needs no access to the object.
  const ReturnType type = returnType_;
  secretstore::read(family(), key, [done = std::move(done), type, key](const secretstore::Result& r) {
    if (!r.ok()) {
      printStatus(r.status);
      return done({});
    }
    if (type == ReturnType::PersistentReference)
      return done(persistentReferenceForKey(key));
    // A null array means failure to the caller, so a stored empty value is returned as empty but
    // non-null.
    done(r.data.isNull() ? QByteArray("") : r.data);
  });
}

void KPKeyChain::deleteObjectForKey(const QString& key, BoolCompletion done)
{
  if (key.isEmpty() || !ensureQuery())
    return later([done = std::move(done)] { done(false); });
  secretstore::remove(family(), key, [done = std::move(done)](const secretstore::Result& r) {
    if (!r.ok())
      printStatus(r.status);
    done(r.ok());
  });
}

void KPKeyChain::dataForPersistentReference(const QByteArray& reference, DataCompletion done)
{
  const QByteArray prefix(kRefPrefix);
  const QList<QByteArray> parts =
      reference.startsWith(prefix) ? reference.mid(prefix.size()).split('.') : QList<QByteArray>{};
  // A wrong prefix gives an empty list, and a missing or extra dot gives one or three parts; all
  // of these end here.
  if (parts.size() != 2)
    return later([done = std::move(done)] { done({}); });
  const auto decode = [](const QByteArray& b) {
    return QString::fromUtf8(QByteArray::fromBase64(b, QByteArray::Base64UrlEncoding));
  };
  const QString service = decode(parts[0]);
  const QString key = decode(parts[1]);
  // The family inside the reference must be this application's own, otherwise the store is not
  // asked.
  if (service != family() || key.isEmpty())
    return later([done = std::move(done)] { done({}); });
  secretstore::read(service, key, [done = std::move(done)](const secretstore::Result& r) {
    if (!r.ok()) {
      printStatus(r.status);
      return done({});
    }
    done(r.data.isNull() ? QByteArray("") : r.data);
  });
}
