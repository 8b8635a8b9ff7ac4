/*
 * Holds the credentials, identifiers, ports and protocol priorities for setting up a VPN
 * connection. They come from the startup call, from a snapshot of the last saved server
 * configuration and, where that has no entry, from the remote configuration's default. loadSecrets
 * reads the snapshot's keychain entries into file-level caches, and build combines these with the
 * user defaults. saveConfig rewrites the snapshot, which the next config() call picks up after
 * reloadFromLocal. The connection secrets are also stored in the keychain under keys of their own,
 * so that callers can ask for persistent references to them.
 */
#include "KPVPNModule/KPVPNConfig.h"

#include "KPVPNModule/KPVPNNames.h"

#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)

using namespace skyhop;

namespace {

struct StartupValues {
  QString vpnName, shareSecret, eapUsername, eapPassword;
};
// Outlives g_config, so a rebuild after reloadFromLocal gets the same startup credentials.
StartupValues g_startup;
std::unique_ptr<KPVPNConfig> g_config;
std::function<std::pair<QString, QString>()> g_account;
bool g_secretsLoaded = false;
// The snapshot's keychain entries as last read or written (none: no entry).
std::optional<QString> g_snapshotPsk;
std::optional<QString> g_snapshotObscureKey;

// A missing level gives an empty object, so fields read from it come out empty instead of failing.
QJsonObject remoteDefault()
{
  const auto servers = KPConfig::shareManager().dictForKey(kConfigDefaultServers);
  return servers ? servers->value("DEFAULT").toObject().value("config").toObject() : QJsonObject();
}

// Entries that are not numbers are dropped, and a value that is no array gives an empty list: [4,
// "x", 1] becomes 4, 1.
QList<int> intList(const QJsonValue& v)
{
  QList<int> out;
  for (const QJsonValue& e : v.toArray())
    if (e.isDouble())
      out.append(e.toInt());
  return out;
}

// Reads back what variantList stored. Unlike in the JSON overload, an entry that does not convert
// stays in as 0.
QList<int> intList(const QVariant& v)
{
  QList<int> out;
  for (const QVariant& e : v.toList())
    out.append(e.toInt());
  return out;
}

QVariantList variantList(const QJsonValue& v)
{
  QVariantList out;
  for (int n : intList(v))
    out.append(n);
  return out;
}

// Has the same name as kpKeyChain_ but is an object of its own: loadSecrets sets it to return
// data, while the member is set to return persistent references.
KPKeyChain& snapshotKeychain()
{
  static KPKeyChain keychain(QStringLiteral("KPVPN"));
  return keychain;
}

// The cache changes at once and the keychain later, so a build right after saveConfig sees the new
// value. Anything but a string, a missing value included, deletes the entry.
void writeSnapshotSecret(const char* name, const QJsonValue& value, std::optional<QString>& cache)
{
  const QString key = QString::fromLatin1(name);
  if (value.isString()) {
    cache = value.toString();
    snapshotKeychain().setObject(value.toString().toUtf8(), key, [key](bool ok) {
      if (!ok)
        qCWarning(lcCatalogue) << "KPVPNConfig - could not store" << key << "in the keychain";
    });
  } else {
    cache.reset();
    snapshotKeychain().deleteObjectForKey(key, [](bool) {});
  }
}

} // namespace

KPVPNConfig::KPVPNConfig() : kpKeyChain_(std::make_shared<KPKeyChain>(QStringLiteral("KPVPN")))
{
  kpKeyChain_->setAttributeAccessible(KPKeyChain::Accessibility::AlwaysThisDeviceOnly);
}

KPVPNConfig& KPVPNConfig::config()
{
  if (!g_config) {
    g_config.reset(new KPVPNConfig());
    g_config->build();
  }
  // Done on every call, because the account may change while the instance lives, and after build,
  // which sets the remote identifiers used here.
  g_config->refreshIdentifiers();
  return *g_config;
}

// References obtained from config() dangle after this. The secret caches stay, so the rebuild
// needs no new keychain read.
void KPVPNConfig::reloadFromLocal() { g_config.reset(); }

void KPVPNConfig::cofigWithVPNName(const QString& vpnName, const QString& shareSecret, const QString& eapUsername,
                                   const QString& eapPassword)
{
  // Set before the setters run, as they form their keychain keys from this VPN name. If no
  // instance exists yet, build takes the values from here.
  g_startup = {vpnName, shareSecret, eapUsername, eapPassword};
  if (g_config) {
    g_config->username_ = eapUsername;
    g_config->setPassword(eapPassword);
    g_config->setIKEv2SharedSecret(shareSecret);
  }
}

void KPVPNConfig::setAccountProvider(std::function<std::pair<QString, QString>()> provider)
{
  g_account = std::move(provider);
}

bool KPVPNConfig::hasAccountProvider() { return static_cast<bool>(g_account); }

// A snapshot entry wins as soon as its key exists, even with an empty value: a stored empty port
// list is not replaced by the default ports.
void KPVPNConfig::build()
{
  const QJsonObject def = remoteDefault();
  UserDefaults& d = UserDefaults::standard();
  userSetProtocolType_ = static_cast<int>(d.integer(kDefaultsUserSetProtocolType));
  username_ = g_startup.eapUsername;
  setPassword(g_startup.eapPassword);
  setIKEv2SharedSecret(g_startup.shareSecret);

  const QJsonObject defIkev1 = def.value("ikev1").toObject();
  const QJsonObject defPorts = def.value("openvpn").toObject().value("prior_ports").toObject();
  // Until loadSecrets has answered, the cache may be empty and the default stands in; loadSecrets
  // then corrects this instance.
  setIKEv1SharedSecret(g_snapshotPsk.value_or(defIkev1.value("psk").toString()));
  ikev1RemoteIdentifier_ = d.contains(kSnapshotIKEv1RemoteId) ? d.string(kSnapshotIKEv1RemoteId)
                                                              : defIkev1.value("remote_id").toString();
  ikev2RemoteIdentifier_ = d.contains(kSnapshotRemoteId)
                               ? d.string(kSnapshotRemoteId)
                               : def.value("ipsec").toObject().value("remote_id").toString();
  tcpPorts_ = d.contains(kSnapshotTcpPorts) ? intList(d.object(kSnapshotTcpPorts)) : intList(defPorts.value("tcp"));
  udpPorts_ = d.contains(kSnapshotUdpPorts) ? intList(d.object(kSnapshotUdpPorts)) : intList(defPorts.value("udp"));
  obscureKey_ = g_snapshotObscureKey.value_or(defPorts.value("obscure-key").toString());
  connectPriority_ = d.contains(kSnapshotConnectPriority) ? intList(d.object(kSnapshotConnectPriority))
                                                          : intList(def.value("connect_priority"));
  ovType_ = static_cast<unsigned>(d.integer(kSnapshotOpenVPNType));
  userGroup_ = d.string(kSnapshotUserGroup);
}

void KPVPNConfig::refreshIdentifiers()
{
  // Without a provider both parts are empty.
  const auto [user, pass] = g_account ? g_account() : std::pair<QString, QString>();
  // User "u", password "p" and remote identifier "r" give "u.p@r". All markers are replaced in one
  // pass, so a "%1" inside the password is left alone.
  ikev2LocalIdentifier_ = QStringLiteral("%1.%2@%3").arg(user, pass, ikev2RemoteIdentifier_);
  ikev1Username_ = QStringLiteral("%1.%2@%3").arg(user, pass, ikev1RemoteIdentifier_);
}

// A field missing from `c` removes its key, so build falls back to the remote default rather than
// to a value of an earlier configuration. The live instance is not changed.
void KPVPNConfig::saveConfig(const QJsonObject& c, const QString& userGroup)
{
  UserDefaults& d = UserDefaults::standard();
  const QJsonObject ikev1 = c.value("ikev1").toObject();
  const QJsonObject openvpn = c.value("openvpn").toObject();
  const QJsonObject ports = openvpn.value("prior_ports").toObject();
  const auto setOrRemove = [&d](const char* key, const QVariant& v, bool present) {
    if (present)
      d.setObject(v, QString::fromLatin1(key));
    else
      d.remove(QString::fromLatin1(key));
  };
  setOrRemove(kSnapshotConnectPriority, variantList(c.value("connect_priority")), c.value("connect_priority").isArray());
  writeSnapshotSecret(kSnapshotIKEv1Psk, ikev1.value("psk"), g_snapshotPsk);
  setOrRemove(kSnapshotIKEv1RemoteId, ikev1.value("remote_id").toString(), ikev1.value("remote_id").isString());
  const QJsonValue remoteId = c.value("ipsec").toObject().value("remote_id");
  setOrRemove(kSnapshotRemoteId, remoteId.toString(), remoteId.isString());
  d.setObject(openvpn.value("type").toInt(0), QString::fromLatin1(kSnapshotOpenVPNType));
  setOrRemove(kSnapshotTcpPorts, variantList(ports.value("tcp")), ports.value("tcp").isArray());
  setOrRemove(kSnapshotUdpPorts, variantList(ports.value("udp")), ports.value("udp").isArray());
  writeSnapshotSecret(kSnapshotObscureKey, ports.value("obscure-key"), g_snapshotObscureKey);
  // Null removes the group, while an empty string is stored.
  setOrRemove(kSnapshotUserGroup, userGroup, !userGroup.isNull());
  d.synchronize();
}

// `done` runs after both reads have answered, whether or not they found an entry.
void KPVPNConfig::loadSecrets(std::function<void()> done)
{
  auto finish = afterAll(2, [done = std::move(done)] {
    g_secretsLoaded = true;
    // A configuration built before the read holds the built-in values.
    if (g_config && g_snapshotPsk)
      g_config->setIKEv1SharedSecret(*g_snapshotPsk);
    // Assigned directly, while the PSK goes through its setter, which also stores it under its
    // reference key.
    if (g_config && g_snapshotObscureKey)
      g_config->obscureKey_ = *g_snapshotObscureKey;
    if (done)
      done();
  });
  KPKeyChain& kc = snapshotKeychain();
  kc.setReturnType(KPKeyChain::ReturnType::Data);
  kc.objectForKey(QString::fromLatin1(kSnapshotIKEv1Psk), [finish](const QByteArray& v) {
    // A missing entry leaves the cache alone, so a value saved during the read is kept.
    if (!v.isNull())
      g_snapshotPsk = QString::fromUtf8(v);
    finish();
  });
  kc.objectForKey(QString::fromLatin1(kSnapshotObscureKey), [finish](const QByteArray& v) {
    if (!v.isNull())
      g_snapshotObscureKey = QString::fromUtf8(v);
    finish();
  });
}

bool KPVPNConfig::secretsLoaded() { return g_secretsLoaded; }

// Clears only the caches: the keychain entries and a live instance keep their values.
void KPVPNConfig::forgetLoadedSecrets()
{
  g_secretsLoaded = false;
  g_snapshotPsk.reset();
  g_snapshotObscureKey.reset();
}

void KPVPNConfig::setUserSetProtocolType(int type)
{
  userSetProtocolType_ = type;
  UserDefaults::standard().setObject(type, kDefaultsUserSetProtocolType);
  UserDefaults::standard().synchronize();
}

QString KPVPNConfig::passwordReferenceKey() const { return QStringLiteral("com.%1.key1").arg(g_startup.vpnName); }
QString KPVPNConfig::IKEv2SharedSecretReferenceKey() const { return QStringLiteral("com.%1.key2").arg(g_startup.vpnName); }
QString KPVPNConfig::IKEv1SharedSecretReferenceKey() const { return QStringLiteral("com.%1.key3").arg(g_startup.vpnName); }

// Updates the field at once and the keychain later. The entry is written if the value changed or
// no entry exists, so an unchanged secret is not stored again.
void KPVPNConfig::storeSecret(QString& field, const QString& value, const QString& referenceKey)
{
  if (value.isNull())
    return; // a missing value never clears anything
  // Compared before the assignment, which would make both equal.
  const bool changed = field != value;
  field = value;
  kpKeyChain_->setReturnType(KPKeyChain::ReturnType::PersistentReference);
  // Captures the shared keychain and copies instead of `this`, since reloadFromLocal may destroy
  // the instance before the answer comes.
  kpKeyChain_->objectForKey(referenceKey, [kc = kpKeyChain_, changed, value, referenceKey](const QByteArray& ref) {
    if (!ref.isNull() && !changed)
      return;
    kc->setObject(value.toUtf8(), referenceKey, [referenceKey](bool ok) {
      if (!ok)
        qCWarning(lcCatalogue) << "KPVPNConfig - could not store" << referenceKey << "in the keychain";
    });
  });
}

void KPVPNConfig::setPassword(const QString& v) { storeSecret(password_, v, passwordReferenceKey()); }
void KPVPNConfig::setIKEv1SharedSecret(const QString& v) { storeSecret(ikev1SharedSecret_, v, IKEv1SharedSecretReferenceKey()); }
void KPVPNConfig::setIKEv2SharedSecret(const QString& v) { storeSecret(ikev2SharedSecret_, v, IKEv2SharedSecretReferenceKey()); }

// Looks up the entry's persistent reference; if there is none but the field has a value, stores
// the field and looks again. With an empty field `done` gets the null reference. A failed store
// shows only in what the second lookup returns.
void KPVPNConfig::reference(const QString& field, const QString& referenceKey, KPKeyChain::DataCompletion done)
{
  kpKeyChain_->setReturnType(KPKeyChain::ReturnType::PersistentReference);
  kpKeyChain_->objectForKey(referenceKey, [kc = kpKeyChain_, field, referenceKey, done = std::move(done)](const QByteArray& ref) mutable {
    if (!ref.isNull() || field.isEmpty())
      return done(ref);
    kc->setObject(field.toUtf8(), referenceKey, [kc, referenceKey, done = std::move(done)](bool) mutable {
      // The return type belongs to the keychain object, not to one lookup, so it is set again in
      // case it changed during the store.
      kc->setReturnType(KPKeyChain::ReturnType::PersistentReference);
      kc->objectForKey(referenceKey, std::move(done));
    });
  });
}

void KPVPNConfig::passwordRefrence(KPKeyChain::DataCompletion done) { reference(password_, passwordReferenceKey(), std::move(done)); }
void KPVPNConfig::IKEv1SharedSecretRefrence(KPKeyChain::DataCompletion done)
{
  reference(ikev1SharedSecret_, IKEv1SharedSecretReferenceKey(), std::move(done));
}
void KPVPNConfig::IKEv2SharedSecretRefrence(KPKeyChain::DataCompletion done)
{
  reference(ikev2SharedSecret_, IKEv2SharedSecretReferenceKey(), std::move(done));
}

// `done` waits for all five deletions, three credentials and two snapshot secrets, whether or not
// they succeed. The fields in memory keep their values, so a later reference call stores them
// again.
void KPVPNConfig::resetKeychain(std::function<void()> done)
{
  const QStringList credentialKeys{passwordReferenceKey(), IKEv2SharedSecretReferenceKey(), IKEv1SharedSecretReferenceKey()};
  const QStringList snapshotKeys{QString::fromLatin1(kSnapshotIKEv1Psk), QString::fromLatin1(kSnapshotObscureKey)};
  auto deleted = afterAll(static_cast<int>(credentialKeys.size() + snapshotKeys.size()), std::move(done));
  auto finish = [deleted](bool) { deleted(); };
  for (const QString& k : credentialKeys)
    kpKeyChain_->deleteObjectForKey(k, finish);
  for (const QString& k : snapshotKeys)
    snapshotKeychain().deleteObjectForKey(k, finish);
  g_snapshotPsk.reset();
  g_snapshotObscureKey.reset();
}
