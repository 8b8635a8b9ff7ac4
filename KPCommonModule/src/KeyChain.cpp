/*
 * Keeps one JSON value per service name in the secret store, in an item family separate from the
 * one KPKeyChain uses. An instance comes from keyChainWithService(), which validates the
 * arguments; the static overloads build a temporary instance, forward to it and report failure
 * when none could be made. Values pass through archive() on the way in and unarchive() on the way
 * out.
 */
#include "KPCommonModule/KeyChain.h"

#include "KeychainNamespaces.h"
#include "SecretStore.h"

#include "platform/MainQueue.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace skyhop;

namespace {

// An archive holds one value; wrapping it in an array lets texts and numbers be archived too.
QByteArray archive(const QJsonValue& v) { return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact); }

std::optional<QJsonValue> unarchive(const QByteArray& bytes)
{
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);
  // Accepts exactly the form archive() writes, an array of one element; unparsable bytes give a
  // document that is no array and so end here too.
  if (!doc.isArray() || doc.array().size() != 1)
    return std::nullopt;
  return doc.array().first();
}

} // namespace

std::unique_ptr<KeyChain> KeyChain::keyChainWithService(const QString& service, int accessibility)
{
  // The accepted accessibility values are 0 to 5. Callers must check for nullptr.
  if (service.isEmpty() || accessibility < 0 || accessibility > 5)
    return nullptr;
  return std::unique_ptr<KeyChain>(new KeyChain(service, accessibility));
}

void KeyChain::saveData(const QJsonValue& object, BoolCompletion done)
{
  // Null is refused rather than stored; the refusal is posted, so `done` does not run inside this
  // call.
  if (object.isUndefined() || object.isNull())
    return mainQueue().post([done = std::move(done)] { done(false); });
  // The service name serves as the key within the family, so saving again addresses the same item.
  secretstore::write(keychainns::objectFamily(), service_, archive(object),
                     [done = std::move(done)](const secretstore::Result& r) { done(r.ok()); });
}

void KeyChain::getData(ValueCompletion done)
{
  secretstore::read(keychainns::objectFamily(), service_,
                    [done = std::move(done)](const secretstore::Result& r) {
                      // A failed read and an unreadable archive both arrive as nullopt.
                      done(r.ok() ? unarchive(r.data) : std::nullopt);
                    });
}

void KeyChain::deleteData(BoolCompletion done)
{
  secretstore::remove(keychainns::objectFamily(), service_,
                      [done = std::move(done)](const secretstore::Result& r) { done(r.ok()); });
}

void KeyChain::saveData(const QJsonValue& object, const QString& service, int accessibility, BoolCompletion done)
{
  auto kc = keyChainWithService(service, accessibility);
  if (!kc)
    return mainQueue().post([done = std::move(done)] { done(false); });
  // kc is destroyed when this method returns, before a later answer. That works because the
  // callbacks capture `done` and not the instance.
  kc->saveData(object, std::move(done));
}

void KeyChain::getData(const QString& service, int accessibility, ValueCompletion done)
{
  auto kc = keyChainWithService(service, accessibility);
  if (!kc)
    return mainQueue().post([done = std::move(done)] { done(std::nullopt); });
  kc->getData(std::move(done));
}

void KeyChain::deleteData(const QString& service, int accessibility, BoolCompletion done)
{
  auto kc = keyChainWithService(service, accessibility);
  if (!kc)
    return mainQueue().post([done = std::move(done)] { done(false); });
  kc->deleteData(std::move(done));
}
