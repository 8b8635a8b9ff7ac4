/*
 * Exercises the two keychain wrappers, KPKeyChain and KeyChain, and the device identifier that
 * DeviceInfo keeps in both the keychain and UserDefaults. The calls are asynchronous, so they go
 * through `await`, which also checks that the callback comes exactly once. Tests in the
 * SecretService fixture need a live service and are skipped without it. Others take the session
 * bus away or expect a bus with no such service, and check that failure is quick and reported
 * through the callback.
 */
#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KPKeyChain.h"
#include "KPCommonModule/KeyChain.h"

#include "platform/UserDefaults.h"

#include "TestSupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <optional>

using namespace skyhop;

namespace {

// Runs one asynchronous keychain call to its completion and returns what it gave.
template <typename T, typename Start>
T await(Start start)
{
  // The callback fills these locals while `waitUntil` waits. If no call comes within 20 seconds,
  // the expectation fails and a default-constructed T is returned, so the test carries on with a
  // value that reads as failure or absence.
  std::optional<T> result;
  int calls = 0;
  start([&](const T& v) {
    result = v;
    ++calls;
  });
  EXPECT_TRUE(test::waitUntil([&] { return calls > 0; }, std::chrono::seconds(20)));
  test::waitUntil([] { return false; }, std::chrono::milliseconds(20)); // a second call would show now
  EXPECT_EQ(calls, 1);
  return result.value_or(T{});
}

// Skipping in SetUp keeps the test body from running, so nothing touches a keychain unless
// SKYHOP_SECRET_SERVICE is set.
class SecretService : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (qEnvironmentVariableIsEmpty("SKYHOP_SECRET_SERVICE"))
      GTEST_SKIP() << "needs a Secret Service (run through tests/support/with-secret-service)";
  }
};

} // namespace

TEST_F(SecretService, KPKeyChainStoresReadsByReferenceUpdatesAndDeletes)
{
  KPKeyChain kc("KPVPN");
  const QString key = "com.Skyhop.key1";

  EXPECT_TRUE(await<bool>([&](auto done) { kc.setObject("first-secret", key, done); }));
  // By default a lookup yields a persistent reference and not the secret.
  // `dataForPersistentReference` then turns that reference into the stored bytes.
  const QByteArray ref = await<QByteArray>([&](auto done) { kc.objectForKey(key, done); });
  ASSERT_FALSE(ref.isEmpty());
  EXPECT_FALSE(ref.contains("first-secret"));
  EXPECT_EQ(await<QByteArray>([&](auto done) { KPKeyChain::dataForPersistentReference(ref, done); }),
            QByteArray("first-secret"));

  // Writing the same key again leaves one item holding the new value, under the same reference.
  EXPECT_TRUE(await<bool>([&](auto done) { kc.setObject("second-secret", key, done); }));
  // A second object with the same service name must find the same item, which shows that the
  // identity lies in service and key and not in the object.
  KPKeyChain another("KPVPN");
  EXPECT_EQ(await<QByteArray>([&](auto done) { another.objectForKey(key, done); }), ref);
  EXPECT_EQ(await<QByteArray>([&](auto done) { KPKeyChain::dataForPersistentReference(ref, done); }),
            QByteArray("second-secret"));
  // From here on the same lookup returns the stored bytes directly.
  kc.setReturnType(KPKeyChain::ReturnType::Data);
  EXPECT_EQ(await<QByteArray>([&](auto done) { kc.objectForKey(key, done); }), QByteArray("second-secret"));

  EXPECT_TRUE(await<bool>([&](auto done) { kc.deleteObjectForKey(key, done); }));
  // Capturing starts after the deletion, so the status line comes from the lookup of the missing
  // key.
  test::LogCapture log;
  EXPECT_TRUE(await<QByteArray>([&](auto done) { kc.objectForKey(key, done); }).isNull());
  EXPECT_TRUE(log.contains("status:1"));
  // Deleting a key that is already gone reports failure, and the old reference no longer leads to
  // any data.
  EXPECT_FALSE(await<bool>([&](auto done) { kc.deleteObjectForKey(key, done); }));
  EXPECT_TRUE(await<QByteArray>([&](auto done) { KPKeyChain::dataForPersistentReference(ref, done); }).isNull());
}

TEST_F(SecretService, KPKeyChainRefusesMissingValuesEmptyKeysAndForeignReferences)
{
  KPKeyChain kc("KPVPN");
  EXPECT_FALSE(await<bool>([&](auto done) { kc.setObject(QByteArray(), "k", done); }));
  EXPECT_FALSE(await<bool>([&](auto done) { kc.setObject("v", "", done); }));
  EXPECT_TRUE(await<QByteArray>([&](auto done) { kc.objectForKey("", done); }).isNull());
  // Three shapes of bad reference: one without the prefix, one with a single part after it, and
  // one with two parts joined by a dot. Each must give null data.
  for (const QByteArray& bogus : {QByteArray("garbage"), QByteArray("skyhop-keychain-ref:1:AAAA"),
                                  QByteArray("skyhop-keychain-ref:1:b3RoZXI.a2V5")})
    EXPECT_TRUE(await<QByteArray>([&](auto done) { KPKeyChain::dataForPersistentReference(bogus, done); }).isNull());
}

TEST_F(SecretService, KeyChainArchivesOneValuePerService)
{
  const QJsonObject dict{{"nodes", QJsonArray{"a", "b"}}, {"n", 3}};
  // A plain string and a nested object both have to come back equal. The second save goes to the
  // same service with no deletion in between, so it must replace the first value.
  for (const QJsonValue& value : {QJsonValue("0123456789abcdef0123456789abcdef01234567"), QJsonValue(dict)}) {
    EXPECT_TRUE(await<bool>([&](auto done) { KeyChain::saveData(value, "org.skyhop.test", 0, done); }));
    const auto back = await<std::optional<QJsonValue>>([&](auto done) { KeyChain::getData("org.skyhop.test", 0, done); });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
  }
  EXPECT_TRUE(await<bool>([&](auto done) { KeyChain::deleteData("org.skyhop.test", 0, done); }));
  EXPECT_FALSE(await<std::optional<QJsonValue>>([&](auto done) { KeyChain::getData("org.skyhop.test", 0, done); }).has_value());
}

TEST_F(SecretService, DeviceIdSurvivesTheLossOfEitherStore)
{
  const QString key = DeviceInfo::deviceIdKey();
  // The explicit return type matters: without it the lambda would deduce a plain UserDefaults and
  // try to return a copy instead of the shared object.
  auto defaults = []() -> UserDefaults& { return UserDefaults::standard(); };
  auto deviceId = [] { return await<QString>([](auto done) { DeviceInfo::deviceId(done); }); };

  // Plant an identifier in the defaults only: the first call adopts it and saves it to the keychain.
  const QString planted = "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd";
  // The result is ignored on purpose, since it does not matter whether an earlier run left an
  // entry behind.
  await<bool>([&](auto done) { KeyChain::deleteData(key, 0, done); });
  defaults().setObject(planted, key);
  // Each stage resets the caches after changing the stores. Otherwise an identifier held in memory
  // could answer, and the stores would not be tested at all.
  DeviceInfo::resetCaches();
  EXPECT_EQ(deviceId(), planted);
  EXPECT_EQ(DeviceInfo::cachedDeviceId(), planted);

  // Defaults gone, keychain kept: same identifier.
  defaults().remove(key);
  DeviceInfo::resetCaches();
  EXPECT_EQ(deviceId(), planted);

  // Keychain gone, defaults kept: same identifier.
  defaults().setObject(planted, key);
  await<bool>([&](auto done) { KeyChain::deleteData(key, 0, done); });
  DeviceInfo::resetCaches();
  EXPECT_EQ(deviceId(), planted);

  // Both gone: a fresh identifier from the generator, stored in both again.
  defaults().remove(key);
  await<bool>([&](auto done) { KeyChain::deleteData(key, 0, done); });
  DeviceInfo::resetCaches();
  const QString fresh = deviceId();
  // The generator repeats its value within a run, so the new identifier can be compared with a
  // direct call.
  EXPECT_EQ(fresh, DeviceInfo::generatedDeviceId());
  EXPECT_EQ(defaults().string(key), fresh);
  const auto inKeychain = await<std::optional<QJsonValue>>([&](auto done) { KeyChain::getData(key, 0, done); });
  ASSERT_TRUE(inKeychain.has_value());
  EXPECT_EQ(inKeychain->toString(), fresh);
}

// Without a session bus there is no Secret Service: every call must fail at once, never hang, and
// nothing may be written anywhere else instead.
TEST(KeychainWithoutSecretService, EveryCallFailsFastWithAClearReason)
{
  // Both variables are cleared because a D-Bus client may also find the session bus through a
  // socket in the runtime directory.
  const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("XDG_RUNTIME_DIR");

  test::LogCapture log;
  QElapsedTimer t;
  t.start();
  KPKeyChain kc("KPVPN");
  EXPECT_FALSE(await<bool>([&](auto done) { kc.setObject("secret-value", "com.Skyhop.key1", done); }));
  EXPECT_TRUE(await<QByteArray>([&](auto done) { kc.objectForKey("com.Skyhop.key1", done); }).isNull());
  EXPECT_FALSE(await<bool>([&](auto done) { KeyChain::saveData(QJsonValue("x"), "svc", 0, done); }));
  // The limit covers three calls, including the 20 ms that `await` spends after each one looking
  // for a second callback.
  EXPECT_LT(t.elapsed(), 3000);
  EXPECT_TRUE(log.contains("no D-Bus session bus"));
  for (const QString& line : log.lines())
    EXPECT_FALSE(line.contains("secret-value"));

  // The device identifier still works from the defaults alone.
  DeviceInfo::resetCaches();
  const QString id = await<QString>([](auto done) { DeviceInfo::deviceId(done); });
  EXPECT_EQ(id.size(), 40);
  // The failed save is logged with the identifier masked, and the real one must not show up in any
  // captured text.
  EXPECT_TRUE(log.contains("failed to save deviceID '******'"));
  EXPECT_FALSE(log.contains(id));

  // qgetenv returns null for an unset variable, so one that was unset before stays unset and does
  // not come back as empty.
  if (!savedBus.isNull())
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
  if (!savedRuntime.isNull())
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

TEST(KeyChain, AccessibilityCodesOutsideZeroToFiveMakeNoObject)
{
  // Codes 0 to 5 are accepted. 6, -1 and an empty service name yield a null pointer.
  EXPECT_EQ(KeyChain::keyChainWithService("svc", 6), nullptr);
  EXPECT_EQ(KeyChain::keyChainWithService("svc", -1), nullptr);
  EXPECT_EQ(KeyChain::keyChainWithService("", 0), nullptr);
  EXPECT_NE(KeyChain::keyChainWithService("svc", 5), nullptr);
  // The static calls must still invoke their callback for a bad code, with false or no value;
  // otherwise `await` would run into its timeout.
  EXPECT_FALSE(await<bool>([](auto done) { KeyChain::saveData(QJsonValue("x"), "svc", 6, done); }));
  EXPECT_FALSE(await<std::optional<QJsonValue>>([](auto done) { KeyChain::getData("svc", 6, done); }).has_value());
  EXPECT_FALSE(await<bool>([](auto done) { KeyChain::deleteData("svc", 6, done); }));
}

// A session bus without a Secret Service on it (a desktop without a keyring): calls fail within the
// keychain timeout instead of waiting for an answer that never comes.
TEST(NoSecretServiceOnTheBus, CallsFailWithinTheTimeout)
{
  // This needs an explicit opt-in, because on a desktop with a keyring the calls would succeed and
  // the expectations would fail.
  if (qEnvironmentVariableIsEmpty("SKYHOP_EXPECT_NO_SECRET_SERVICE"))
    GTEST_SKIP() << "run under a bare dbus-run-session";
  QElapsedTimer t;
  t.start();
  KPKeyChain kc("KPVPN");
  EXPECT_FALSE(await<bool>([&](auto done) { kc.setObject("secret-value", "com.Skyhop.key2", done); }));
  EXPECT_TRUE(await<QByteArray>([&](auto done) { kc.objectForKey("com.Skyhop.key2", done); }).isNull());
  // Both calls together must finish within 12 seconds, which is tighter than the 20 seconds
  // `await` would grant a single one.
  EXPECT_LT(t.elapsed(), 12000);
}
