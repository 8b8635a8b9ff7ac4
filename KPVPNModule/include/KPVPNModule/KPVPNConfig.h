#pragma once

#include "KPCommonModule/KPKeyChain.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

// Everything a protocol driver needs besides the server: credentials, identifiers, OpenVPN ports and
// obscure key, protocol priorities, the OpenVPN engine and the user's protocol choice. Values come
// from (highest first) the snapshot of the last fetched server list, the built-in default list, and
// the credentials the start-up sequence supplies. Secrets live in the keychain.
//
// The keychain answers asynchronously here, so the two snapshot secrets (IKEv1 PSK, obscure key) are
// read once by loadSecrets() at start-up and kept in memory; config() then builds synchronously.
class KPVPNConfig {
public:
  static KPVPNConfig& config();
  static void reloadFromLocal();
  static void cofigWithVPNName(const QString& vpnName, const QString& shareSecret, const QString& eapUsername,
                               const QString& eapPassword);
  // Stores the snapshot of a fetched list's "config" object and "user_group" text.
  static void saveConfig(const QJsonObject& config, const QString& userGroup);
  // Reads the snapshot's keychain entries into memory; `done` runs once, on the main thread.
  static void loadSecrets(std::function<void()> done);
  // True once loadSecrets() has finished in this process.
  static bool secretsLoaded();
  // Forgets the secrets loadSecrets() read, as a new process starts without them.
  static void forgetLoadedSecrets();
  // The account's user name and password, used for the IKE identities (the app's start-up installs
  // the account's; until then there is no account).
  static void setAccountProvider(std::function<std::pair<QString, QString>()> provider);
  static bool hasAccountProvider();

  QString username() const { return username_; }
  QString password() const { return password_; }
  QString IKEv1SharedSecret() const { return ikev1SharedSecret_; }
  QString IKEv1Username() const { return ikev1Username_; }
  QString IKEv1RemoteIdentifier() const { return ikev1RemoteIdentifier_; }
  QString IKEv2SharedSecret() const { return ikev2SharedSecret_; }
  QString IKEv2LocalIdentifier() const { return ikev2LocalIdentifier_; }
  QString IKEv2RemoteIdentifier() const { return ikev2RemoteIdentifier_; }
  QList<int> tcpPorts() const { return tcpPorts_; }
  QList<int> udpPorts() const { return udpPorts_; }
  unsigned ovType() const { return ovType_; }
  QString obscureKey() const { return obscureKey_; }
  QString userGroup() const { return userGroup_; }
  QList<int> connectPriority() const { return connectPriority_; }
  int userSetProtocolType() const { return userSetProtocolType_; }
  KPKeyChain& kpKeyChain() { return *kpKeyChain_; }

  void setUserSetProtocolType(int type);
  void setPassword(const QString& value);
  void setIKEv1SharedSecret(const QString& value);
  void setIKEv2SharedSecret(const QString& value);

  // Persistent references of the three credential items (null when there is no value at all).
  void passwordRefrence(KPKeyChain::DataCompletion done);
  void IKEv1SharedSecretRefrence(KPKeyChain::DataCompletion done);
  void IKEv2SharedSecretRefrence(KPKeyChain::DataCompletion done);
  QString passwordReferenceKey() const;
  QString IKEv2SharedSecretReferenceKey() const;
  QString IKEv1SharedSecretReferenceKey() const;

  // Deletes the three credential items and the two snapshot secrets; `done` after all of them.
  void resetKeychain(std::function<void()> done);

private:
  KPVPNConfig();
  void build();
  void storeSecret(QString& field, const QString& value, const QString& referenceKey);
  void reference(const QString& field, const QString& referenceKey, KPKeyChain::DataCompletion done);
  void refreshIdentifiers();

  QString username_, password_, ikev1SharedSecret_, ikev1Username_, ikev1RemoteIdentifier_;
  QString ikev2SharedSecret_, ikev2LocalIdentifier_, ikev2RemoteIdentifier_;
  QList<int> tcpPorts_, udpPorts_;
  unsigned ovType_ = 0;
  QString obscureKey_, userGroup_;
  QList<int> connectPriority_;
  int userSetProtocolType_ = 0;
  // Shared with pending keychain callbacks, which may outlive this object (reloadFromLocal).
  std::shared_ptr<KPKeyChain> kpKeyChain_;
};
