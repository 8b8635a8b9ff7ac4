/*
 * Checks which source each VPN setting comes from: built-in defaults, the saved server list, user
 * defaults, the account provider or the keychain. The configuration is process-wide static state,
 * so the fixture puts it back to a known start before each test and rebuilds it last. Tests then
 * save or change something, call reloadFromLocal() where a rebuild is needed, and read config()
 * again. The keychain tests reuse that fixture, add blocking wrappers around the callback getters,
 * and run only where a Secret Service is announced through the environment.
 */
#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "platform/UserDefaults.h"

#include "CatalogueFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace skyhop;

namespace {
class VPNConfig : public ::testing::Test {
protected:
  // The order matters: stored values, secrets and account provider are cleared first, then the
  // name and EAP credentials are set, and the rebuild comes last so that it sees only this state.
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    KPVPNConfig::forgetLoadedSecrets();
    KPVPNConfig::setAccountProvider({});
    KPVPNConfig::cofigWithVPNName("Skyhop", "startsecret", "eap-user", "eap-pass");
    KPVPNConfig::reloadFromLocal();
  }
  // Runs what a test left on the main queue, so that its callbacks don't fire in the middle of the
  // next test.
  void TearDown() override { test::drainMainQueue(); }
};
} // namespace

TEST_F(VPNConfig, WithoutAFetchedListTheBuiltInDefaultsApply)
{
  const KPVPNConfig& c = KPVPNConfig::config();
  EXPECT_EQ(c.username(), "eap-user");
  EXPECT_EQ(c.password(), "eap-pass");
  EXPECT_EQ(c.IKEv2SharedSecret(), "startsecret");
  EXPECT_EQ(c.udpPorts(), QList<int>{1194});
  EXPECT_EQ(c.tcpPorts(), QList<int>{1194});
  EXPECT_EQ(c.connectPriority(), (QList<int>{4, 1, 2}));
  EXPECT_EQ(c.IKEv2RemoteIdentifier(), "lab.skyhop.test");
  EXPECT_EQ(c.IKEv1RemoteIdentifier(), "lab.skyhop.test");
  EXPECT_EQ(c.IKEv1SharedSecret(), "dev-placeholder-psk");
  EXPECT_EQ(c.obscureKey(), "");
  EXPECT_EQ(c.ovType(), 0u);
  EXPECT_EQ(c.userSetProtocolType(), 0);
}

TEST_F(VPNConfig, TheSnapshotWinsAfterARebuildAndAbsentValuesFallBack)
{
  // Makes sure a configuration exists before the snapshot is saved; otherwise the next check could
  // not tell a kept configuration from one built late.
  KPVPNConfig::config();
  KPVPNConfig::saveConfig(fixtures::config({1195, 1196}, {443}), "premium");
  // The running configuration changes only after a rebuild.
  EXPECT_EQ(KPVPNConfig::config().udpPorts(), QList<int>{1194});
  KPVPNConfig::reloadFromLocal();
  // The reference is taken again after each rebuild, so the checks don't rely on an older one
  // still showing the current values.
  const KPVPNConfig& c = KPVPNConfig::config();
  EXPECT_EQ(c.udpPorts(), (QList<int>{1195, 1196}));
  EXPECT_EQ(c.tcpPorts(), QList<int>{443});
  EXPECT_EQ(c.ovType(), 1u);
  EXPECT_EQ(c.obscureKey(), "doc-key");
  EXPECT_EQ(c.IKEv1SharedSecret(), "doc-psk");
  EXPECT_EQ(c.IKEv2RemoteIdentifier(), "ikev2.doc.test");
  EXPECT_EQ(c.userGroup(), "premium");

  // A later list without "openvpn" and without "ipsec": type 0, the defaults for the rest.
  KPVPNConfig::saveConfig(QJsonObject{{"connect_priority", QJsonArray{1}}}, "");
  KPVPNConfig::reloadFromLocal();
  const KPVPNConfig& d = KPVPNConfig::config();
  EXPECT_EQ(d.ovType(), 0u);
  EXPECT_EQ(d.udpPorts(), QList<int>{1194});
  EXPECT_EQ(d.obscureKey(), "");
  EXPECT_EQ(d.IKEv2RemoteIdentifier(), "lab.skyhop.test");
  EXPECT_EQ(d.IKEv1SharedSecret(), "dev-placeholder-psk");
  EXPECT_EQ(d.connectPriority(), QList<int>{1});
}

TEST_F(VPNConfig, IdentifiersFollowTheAccountWithoutARebuild)
{
  QString user = "u1", pass = "p1";
  // The provider captures both locals by reference. That lets the test switch accounts by
  // assigning to `user`, and it is why the provider is cleared before the function ends.
  KPVPNConfig::setAccountProvider([&] { return std::make_pair(user, pass); });
  EXPECT_EQ(KPVPNConfig::config().IKEv2LocalIdentifier(), "u1.p1@lab.skyhop.test");
  EXPECT_EQ(KPVPNConfig::config().IKEv1Username(), "u1.p1@lab.skyhop.test");
  user = "u2";
  // No reload happens in between: the identifier is put together from the provider on each read,
  // so "u1.p1@" becomes "u2.p1@" at once.
  EXPECT_EQ(KPVPNConfig::config().IKEv2LocalIdentifier(), "u2.p1@lab.skyhop.test");
  KPVPNConfig::setAccountProvider({});
}

TEST_F(VPNConfig, ProtocolChoiceIsPersistedAndTheReferenceKeysFollowTheVPNName)
{
  KPVPNConfig::config().setUserSetProtocolType(2);
  // The rebuild shows that the choice was stored and not just held in the object; the key in the
  // user defaults is then checked directly.
  KPVPNConfig::reloadFromLocal();
  EXPECT_EQ(KPVPNConfig::config().userSetProtocolType(), 2);
  EXPECT_EQ(UserDefaults::standard().integer(kDefaultsUserSetProtocolType), 2);
  // The middle part is the VPN name given in SetUp, "Skyhop". Another name would lead to other
  // keychain keys.
  EXPECT_EQ(KPVPNConfig::config().passwordReferenceKey(), "com.Skyhop.key1");
  EXPECT_EQ(KPVPNConfig::config().IKEv2SharedSecretReferenceKey(), "com.Skyhop.key2");
  EXPECT_EQ(KPVPNConfig::config().IKEv1SharedSecretReferenceKey(), "com.Skyhop.key3");
}

TEST(KPVPNUtil, ProtocolNamesAndTheKillSwitchFlag)
{
  // Types 1 to 3 share one name, as do 6 and 8. The gaps 5 and 7 are listed to show that they are
  // not taken for a neighbouring type.
  const std::pair<int, const char*> names[] = {{0, "unknown"}, {1, "ov"}, {2, "ov"}, {3, "ov"}, {4, "ikev2"},
                                               {5, "unknown"}, {6, "ikev1"}, {7, "unknown"}, {8, "ikev1"}};
  for (const auto& [type, name] : names)
    EXPECT_EQ(KPVPNUtil::protocolName(type), name) << type;
  KPVPNUtil::setVPNOnDemand(true);
  EXPECT_TRUE(KPVPNUtil::getVPNOnDemand());
  KPVPNUtil::setVPNOnDemand(false);
  EXPECT_FALSE(KPVPNUtil::getVPNOnDemand());
  EXPECT_FALSE(KPVPNUtil::isServerGroupByCity());
}

// Against a real Secret Service (tests/support/with-secret-service).
class VPNConfigKeychain : public VPNConfig {
protected:
  void SetUp() override
  {
    // GTEST_SKIP returns from SetUp, so neither the base set-up nor the test body runs without the
    // service.
    if (qEnvironmentVariableIsEmpty("SKYHOP_SECRET_SERVICE"))
      GTEST_SKIP() << "needs a Secret Service";
    VPNConfig::SetUp();
  }
  // Turns a callback getter into a blocking call. The optional separates "not called yet" from
  // "called with an empty reference"; a timeout fails the test and gives an empty array.
  QByteArray reference(void (KPVPNConfig::*getter)(KPKeyChain::DataCompletion))
  {
    std::optional<QByteArray> got;
    (KPVPNConfig::config().*getter)([&](const QByteArray& r) { got = r; });
    EXPECT_TRUE(test::waitUntil([&] { return got.has_value(); }));
    return got.value_or(QByteArray());
  }
  // Reads the secret behind a reference, blocking in the same way. A null result without a failed
  // wait means that the keychain has no such item.
  QByteArray resolve(const QByteArray& ref)
  {
    std::optional<QByteArray> got;
    KPKeyChain::dataForPersistentReference(ref, [&](const QByteArray& v) { got = v; });
    EXPECT_TRUE(test::waitUntil([&] { return got.has_value(); }));
    return got.value_or(QByteArray());
  }
};

TEST_F(VPNConfigKeychain, CredentialsAreKeychainItemsBehindStableReferences)
{
  const QByteArray passwordRef = reference(&KPVPNConfig::passwordRefrence);
  ASSERT_FALSE(passwordRef.isEmpty());
  EXPECT_EQ(resolve(passwordRef), "eap-pass");
  EXPECT_EQ(resolve(reference(&KPVPNConfig::IKEv2SharedSecretRefrence)), "startsecret");
  EXPECT_EQ(resolve(reference(&KPVPNConfig::IKEv1SharedSecretRefrence)), "dev-placeholder-psk");

  // A new password rewrites the item under the same reference.
  KPVPNConfig::config().setPassword("new-pass");
  // The keychain is written asynchronously, so this polls until the new value can be read. The
  // result is ignored because the checks below state it again.
  test::waitUntil([&] { return resolve(passwordRef) == "new-pass"; });
  EXPECT_EQ(reference(&KPVPNConfig::passwordRefrence), passwordRef);
  EXPECT_EQ(resolve(passwordRef), "new-pass");

  // The snapshot's secrets survive a restart through the keychain, also into a configuration that
  // was built (with the built-in values) before the read finished.
  KPVPNConfig::saveConfig(fixtures::config(), "");
  // The condition never holds, so this is a plain 300 ms pause that still serves events and gives
  // the keychain writes time to finish.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  KPVPNConfig::forgetLoadedSecrets(); // a new process
  KPVPNConfig::reloadFromLocal();
  EXPECT_NE(KPVPNConfig::config().obscureKey(), "doc-key");
  bool loaded = false;
  // No rebuild follows the load before the checks: the secrets must reach the configuration that
  // already exists. The later reload shows that a rebuild keeps them too.
  KPVPNConfig::loadSecrets([&] { loaded = true; });
  ASSERT_TRUE(test::waitUntil([&] { return loaded; }));
  EXPECT_TRUE(KPVPNConfig::secretsLoaded());
  EXPECT_EQ(KPVPNConfig::config().obscureKey(), "doc-key");
  EXPECT_EQ(KPVPNConfig::config().IKEv1SharedSecret(), "doc-psk");
  KPVPNConfig::reloadFromLocal();
  EXPECT_EQ(KPVPNConfig::config().obscureKey(), "doc-key");

  bool reset = false;
  KPVPNConfig::config().resetKeychain([&] { reset = true; });
  ASSERT_TRUE(test::waitUntil([&] { return reset; }));
  // After the reset even the reference handed out earlier must lead nowhere.
  EXPECT_TRUE(resolve(passwordRef).isNull());
}
