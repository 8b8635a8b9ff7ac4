// The account: the user record's rules, and activation, status and the request wrapper against a
// local HTTPS server that speaks the service's protocol.
#include "KPUserModule/KPUser.h"
#include "KPUserModule/KPUserManager.h"

#include "KPCommonModule/KPKeyChain.h"
#include "KPNetworkModule/APINodeService.h"
#include "platform/BuildSettings.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "../KPNetworkModule/TestHttpsServer.h"
#include "EventRecorder.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

const QString kSignature = "0123456789abcdef"; // also the AES key of the API client
const QString kAuthKey = "dev-auth-key-0000000000000000000";
// clearAccountKeychain deletes exactly these items, so a credential missing from this list would
// survive from one test into the next.
const char* const kCredentialKeys[] = {"kUserCenterPassword", "kUserCenterUserToken", "kUserCenterSocialToken"};

// Tests branch on this: with a Secret Service they expect credentials to outlast a launch, without
// one they check what the account does instead.
bool haveSecretService() { return !qEnvironmentVariableIsEmpty("SKYHOP_SECRET_SERVICE"); }

// The account's keychain items, read and written as the app does.
std::optional<QByteArray> keychainItem(const char* key)
{
  KPKeyChain keychain("KPUserCenter");
  keychain.setReturnType(KPKeyChain::ReturnType::Data);
  std::optional<QByteArray> value;
  bool done = false;
  // The answer comes through a callback. A null array means there is no such item and leaves the
  // result empty, while an item that holds zero bytes still counts as a value.
  keychain.objectForKey(key, [&](const QByteArray& v) {
    if (!v.isNull())
      value = v;
    done = true;
  });
  // The callback writes to locals of this function, so the wait has to come before the return.
  test::waitUntil([&] { return done; });
  return value;
}

void clearAccountKeychain()
{
  KPKeyChain keychain("KPUserCenter");
  for (const char* key : kCredentialKeys) {
    bool done = false;
    // The result is ignored on purpose of the check: an item that was not there, or a keychain
    // that cannot answer, is no reason to fail a clean-up.
    keychain.deleteObjectForKey(key, [&](bool) { done = true; });
    test::waitUntil([&] { return done; });
  }
}

// Everything an app launch starts from: user defaults and the account's keychain items.
void forgetEverything()
{
  UserDefaults::standard().removePersistentDomain();
  clearAccountKeychain();
}

TEST(UserRecord, GeneratedNamesCarryTheirCheckDigit)
{
  // ISO/IEC 7064 MOD 17,16 over the 18 hexadecimal digits after the "t".
  for (int i = 0; i < 50; ++i) {
    const QString name = KPUser::generateUsername();
    // One "t", 18 hexadecimal digits and the check digit make 20 characters, which puts the check
    // digit at index 19.
    ASSERT_EQ(name.size(), 20);
    ASSERT_TRUE(name.startsWith('t'));
    EXPECT_EQ(KPUser::checkDigit(name.mid(1, 18)), name.at(19)) << name.toStdString();
    // Any single changed digit is caught.
    QString changed = name.mid(1, 18);
    // Raises one digit by one and wraps at 16, so "f" becomes "0" and the digit differs in every
    // round. The position is i % 18, so 50 rounds reach all 18 places.
    changed[i % 18] = QString::number((QString(changed[i % 18]).toInt(nullptr, 16) + 1) % 16, 16).at(0);
    EXPECT_NE(KPUser::checkDigit(changed), name.at(19));
  }
}

// Each test starts with empty defaults and no credentials, because KPUser::getUser() reads what
// earlier tests may have stored.
class UserRecordStore : public ::testing::Test {
protected:
  void SetUp() override { forgetEverything(); }
};

TEST_F(UserRecordStore, FreshInstallNameIsKeptAndPasswordIsPerLaunch)
{
  auto first = KPUser::getUser();
  const QString name = first->username();
  const QString pass = first->password();
  EXPECT_EQ(pass, pass.toLower());
  EXPECT_EQ(pass.size(), 36);
  auto second = KPUser::getUser();
  EXPECT_EQ(second->username(), name) << "the generated name is stored";
  EXPECT_NE(second->password(), pass) << "the password lives in memory only";
  EXPECT_TRUE(KPUser::isFreshInstall());
  // A generated name and password alone do not make the account usable; that takes an accepted
  // activation.
  EXPECT_FALSE(first->accessible());
}

// A response is accepted only with a non-empty name, a password, and a user id above zero, given
// as a number or as a string. The second row shows that activated_hours may be absent. What is
// refused must leave the account not accessible.
TEST_F(UserRecordStore, ActivationResponses)
{
  struct Case {
    QJsonObject response;
    bool accepted;
  } cases[] = {
      {{{"user_name", "u"}, {"user_passwd", "p"}, {"token", "t"}, {"user_id", 42}, {"activated_hours", 5}}, true},
      {{{"user_name", "u"}, {"user_passwd", "p"}, {"token", "t"}, {"user_id", "42"}}, true},
      {{{"user_name", "u"}, {"user_passwd", "p"}, {"token", "t"}, {"user_id", "0"}}, false},
      {{{"user_name", "u"}, {"user_passwd", "p"}, {"token", "t"}, {"user_id", -3}}, false},
      {{{"user_name", ""}, {"user_passwd", "p"}, {"token", "t"}, {"user_id", 42}}, false},
      {{{"user_name", "u"}, {"token", "t"}, {"user_id", 42}}, false},
  };
  for (const Case& c : cases) {
    // An accepted row leaves a stored account behind, which would make the next row's user
    // accessible before its response is even read.
    forgetEverything();
    auto u = KPUser::getUser();
    EXPECT_EQ(u->saveVPNUserInfo(c.response), c.accepted) << QJsonDocument(c.response).toJson().toStdString();
    EXPECT_EQ(u->accessible(), c.accepted);
    if (!c.accepted)
      continue;
    EXPECT_EQ(u->userId, "42");
    if (!haveSecretService())
      continue; // nothing can keep the credentials: the next launch activates again
    // The stored record counts as activated once the keychain holds the credentials.
    ASSERT_TRUE(test::waitUntil([] { return KPUser::getUser()->accessible(); }));
    auto reloaded = KPUser::getUser();
    EXPECT_EQ(reloaded->userId, "42");
    EXPECT_EQ(reloaded->username(), "u");
    bool loaded = false;
    // A reloaded record has its user id and name at once, but the password and token are only
    // there after this callback.
    reloaded->loadSecrets([&] { loaded = true; });
    ASSERT_TRUE(test::waitUntil([&] { return loaded; }));
    EXPECT_EQ(reloaded->password(), "p") << "the value, not a reference to it";
    EXPECT_EQ(reloaded->userToken, "t");
    // The password and token are keychain items, never user defaults.
    EXPECT_FALSE(UserDefaults::standard().contains("kUserCenterPassword"));
    EXPECT_FALSE(UserDefaults::standard().contains("kUserCenterUserToken"));
    EXPECT_FALSE(KPUser::isFreshInstall());
  }
}

// Status answers come in two shapes: a flat one, which must not touch the social account, and one
// with "vip" and "social" entries, which signs it in or out and posts a notification. The posted
// counter tells the two apart.
TEST_F(UserRecordStore, StatusShapesAndSocialAccount)
{
  auto u = KPUser::getUser();
  int posted = 0;
  // The observer captures a local counter, so it must be removed before the test ends. The checks
  // in between are all EXPECTs, which do not return early, so the removal is reached.
  NotificationCenter::defaultCenter().addObserver("kUserLoginedStatusChangedNotify", this, [&](const Notification&) { ++posted; });
  u->saveSocialPlatformUid("platform-uid", "");
  u->saveUserInfo({{"activated_at", "2026-01-01"}}); // flat shape: memory only, social untouched
  EXPECT_EQ(u->activatedAt, "2026-01-01");
  EXPECT_EQ(posted, 0);
  // The numeric uid 1234 is kept as the string "1234". The answer has no nickname, and the record
  // then shows "Unknown".
  u->saveUserInfo({{"vip", QJsonValue::Null}, {"social", QJsonObject{{"uid", 1234}, {"email", "a@b.test"}, {"platform_type", 2}}}});
  EXPECT_EQ(u->accountInfo.socialServerUid, "1234");
  EXPECT_TRUE(u->isLogined());
  EXPECT_EQ(u->accountInfo.nickName, "Unknown");
  EXPECT_EQ(posted, 1);
  // A null social entry signs the account out and posts again, yet the platform uid saved at the
  // start stays.
  u->saveUserInfo({{"vip", QJsonObject{}}, {"social", QJsonValue::Null}});
  EXPECT_FALSE(u->isLogined());
  EXPECT_EQ(u->accountInfo.platformType, 0);
  EXPECT_EQ(u->accountInfo.socialPlatformUid, "platform-uid") << "kept";
  EXPECT_EQ(posted, 2);
  NotificationCenter::defaultCenter().removeObserver(this);
}

// ---- activation, status and the wrapper against a local service ----------------------------------

class Account : public ::testing::Test {
protected:
  void SetUp() override
  {
    forgetEverything();
    useAsTheService(server, "account");
    // The shared manager is dropped after the stores are emptied and the local service is set up,
    // so the next one created starts from both.
    KPUserManager::resetShared();
    server.handler = [this](const TestHttpsServer::Request& r) { return answer(r); };
    NotificationCenter::defaultCenter().addObserver(KPUserManager::kActivedNotify, this, [this](const Notification&) { ++activated; });
    NotificationCenter::defaultCenter().addObserver(KPUserManager::kActiveFailedNotify, this, [this](const Notification&) { ++gaveUp; });
  }
  void TearDown() override
  {
    // The observers capture the fixture and would otherwise outlive it. They go first, so nothing
    // posted during the rest of the teardown reaches the counters.
    NotificationCenter::defaultCenter().removeObserver(this);
    KPUserManager::resetShared();
    APINodeService::resetDefaultService();
    qunsetenv("SKYHOP_SETTINGS");
    BuildSettings::reload();
  }

  // Plays the service. Activation either yields one fixed account or, with failActivation set, an
  // error with status 500; a status query gets an account with no vip or social entry; anything
  // else gets its own decrypted body back.
  TestHttpsServer::Response answer(const TestHttpsServer::Request& r)
  {
    if (r.target.contains("activate")) {
      if (failActivation)
        return serviceAnswer(QJsonObject{{"error", "busy"}}, kSignature, 500);
      return serviceAnswer(QJsonObject{{"user_name", "vpn-user"}, {"user_passwd", "vpn-pass"}, {"token", "tok"}, {"user_id", 77}, {"activated_hours", 1}}, kSignature);
    }
    if (r.target.contains("status"))
      return serviceAnswer(QJsonObject{{"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}, kSignature);
    return serviceAnswer(QJsonObject{{"echo", decryptedBody(r, kSignature)}}, kSignature);
  }
  // Moves the manual clock and then runs what became due on the main queue. Timers advance only
  // through this, so a retry interval of one second costs no real second.
  void tick(double seconds = 1.0)
  {
    clock.advance(Seconds(seconds));
    test::drainMainQueue();
  }
  // A launch: the start-up configures the account, which first reads its credentials.
  KPUserManager& launch()
  {
    // Dropping the shared manager stands for the end of the process: what was in memory is lost,
    // while user defaults and keychain items stay for the next launch.
    KPUserManager::resetShared();
    KPUserManager& m = KPUserManager::sharedManager();
    m.configureWithAppType(12, kAuthKey, kSignature);
    // The keychain answers later, and whether this device must activate depends on that answer, so
    // tests go on only once it is in.
    EXPECT_TRUE(test::waitUntil([&] { return m.userInfo().secretsLoaded(); }));
    test::drainMainQueue();
    return m;
  }
  // Activates a fresh device and waits until the credentials are stored.
  KPUserManager& activateFreshDevice()
  {
    KPUserManager& m = launch();
    tick();
    // Waiting for the status request as well matters to tests that clear the request list next; a
    // late one would otherwise turn up in their counts.
    EXPECT_TRUE(test::waitUntil([&] { return m.userInfo().accessible() && !server.requestsTo("status").isEmpty(); }));
    if (haveSecretService()) {
      // The user id reaches the defaults only after the credentials are stored, so its presence
      // means that a following launch will find the whole account.
      EXPECT_TRUE(test::waitUntil([] { return UserDefaults::standard().contains("kUserCenterUserId"); }));
    }
    return m;
  }

  // Declared first, so the manual clock is in place before the server and the recorder are built
  // and is taken down after them.
  ScopedManualScheduler clock;
  TestHttpsServer server;
  test::EventRecorder events;
  bool failActivation = false;
  int activated = 0;
  int gaveUp = 0;
};

// Follows a device through two launches: the first has to activate and ask for the status, the
// second must work from what was stored and only ask for the status.
TEST_F(Account, FreshInstallActivatesStoresCredentialsAndAsksStatusOnce)
{
  if (!haveSecretService())
    GTEST_SKIP() << "needs a Secret Service (run through tests/support/with-secret-service)";
  KPUserManager& m = launch();
  EXPECT_TRUE(m.activeProcessing());
  EXPECT_TRUE(server.requestsTo("activate").isEmpty()) << "the first attempt comes one second later";
  tick();
  ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible() && !server.requestsTo("status").isEmpty(); }));
  const auto activation = server.requestsTo("activate");
  ASSERT_EQ(activation.size(), 1);
  const QJsonObject body = decryptedBody(activation[0], kSignature);
  EXPECT_EQ(body.value("app_type").toInt(), 12);
  EXPECT_EQ(body.value("os_name").toString(), "MacOS");
  // The nonce travels in the encrypted body and in a header, and the two must agree. The token in
  // the other header is recomputed here from that nonce, the signature and the auth key.
  const int nonce = body.value("nonce").toInt();
  EXPECT_EQ(activation[0].headers.value("x-nonce"), QByteArray::number(nonce));
  EXPECT_EQ(activation[0].headers.value("x-auth-token"), KPUserManager::generateAuthTokenWithNonce(nonce, kSignature, kAuthKey).toLatin1());
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(m.userInfo().username(), "vpn-user");
  EXPECT_EQ(decryptedBody(server.requestsTo("status")[0], kSignature).value("token").toString(), "tok");

  ASSERT_TRUE(test::waitUntil([] { return UserDefaults::standard().contains("kUserCenterUserId"); }));
  EXPECT_EQ(keychainItem("kUserCenterPassword"), QByteArray("vpn-pass"));

  // The next launch of the activated device: no activation, one status query, and the very first
  // request (sent before the keychain answered) carries the stored account.
  KPUserManager::resetShared();
  server.requests.clear();
  // Does not go through launch(), because that waits for the credentials, and here the request has
  // to be made before they are loaded.
  KPUserManager& next = KPUserManager::sharedManager();
  next.configureWithAppType(12, kAuthKey, kSignature);
  bool answered = false;
  next.POSTWithURL("mms/serverlist/v%@/servers_list", {}, true, [&](const QJsonValue&) { answered = true; }, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return answered && !server.requestsTo("status").isEmpty(); }));
  EXPECT_FALSE(next.activeProcessing());
  // The condition is never true, so this waits out the full 300 ms and gives a second status query
  // or an unwanted activation time to show up before the counts are checked.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server.requestsTo("status").size(), 1);
  EXPECT_TRUE(server.requestsTo("activate").isEmpty());
  EXPECT_EQ(decryptedBody(server.requestsTo("status")[0], kSignature).value("token").toString(), "tok");
  const QJsonObject list = decryptedBody(server.requestsTo("servers_list")[0], kSignature);
  EXPECT_EQ(list.value("user_passwd").toString(), "vpn-pass");
  EXPECT_EQ(list.value("token").toString(), "tok");
  EXPECT_EQ(list.value("user_id").toInteger(), 77);
  EXPECT_EQ(next.userInfo().password(), "vpn-pass");
}

// With the user id in the defaults but no credentials in the keychain, the device must not pass
// for an activated one. It activates again and ends with a working password.
TEST_F(Account, AStoredAccountWithoutCredentialsActivatesAgain)
{
  if (!haveSecretService())
    GTEST_SKIP() << "needs a Secret Service (run through tests/support/with-secret-service)";
  activateFreshDevice();
  // The keychain lost the items (a new keyring, a user who cleared it): the record has a user id only.
  clearAccountKeychain();
  server.requests.clear();
  // Starts before the launch, since the message is logged while the account is being configured.
  test::LogCapture log;
  KPUserManager& m = launch();
  EXPECT_TRUE(m.activeProcessing());
  EXPECT_FALSE(m.userInfo().accessible()) << "no credentials: not an activated device";
  EXPECT_TRUE(log.contains("activating this device again"));
  tick();
  ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible() && !server.requestsTo("status").isEmpty(); }));
  EXPECT_EQ(server.requestsTo("activate").size(), 1);
  EXPECT_EQ(m.userInfo().password(), "vpn-pass");
}

// Puts an account in the state where all its values sit in user defaults. The launch must use them
// without activating, and move the password and token to the keychain if there is one.
TEST_F(Account, CredentialsLeftInTheDefaultsMoveToTheKeychain)
{
  UserDefaults& d = UserDefaults::standard();
  d.setObject(QString("77"), "kUserCenterUserId");
  d.setObject(QString("old-pass"), "kUserCenterPassword");
  d.setObject(QString("old-token"), "kUserCenterUserToken");
  d.synchronize();
  KPUserManager& m = launch();
  EXPECT_FALSE(m.activeProcessing()) << "the credentials were there";
  EXPECT_EQ(m.userInfo().password(), "old-pass");
  EXPECT_EQ(m.userInfo().userToken, "old-token");
  if (haveSecretService()) {
    // The move runs after the launch, so the test waits for both values to leave the defaults and
    // then looks for the token in the keychain.
    ASSERT_TRUE(test::waitUntil([&] { return !d.contains("kUserCenterPassword") && !d.contains("kUserCenterUserToken"); }));
    EXPECT_EQ(keychainItem("kUserCenterUserToken"), QByteArray("old-token"));
  } else {
    // There is no event to wait for when nothing should change, so a fixed wait gives a wrong
    // deletion time to happen.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(d.string("kUserCenterPassword"), "old-pass") << "kept where it was: the keychain did not take it";
  }
}

// Without any Secret Service the app still works: each launch activates again (the service answers
// the same device with its account) and says so once.
TEST_F(Account, WithoutASecretServiceEveryLaunchActivates)
{
  if (haveSecretService())
    GTEST_SKIP() << "runs without a Secret Service";
  test::LogCapture log;
  KPUserManager& m = activateFreshDevice();
  EXPECT_EQ(m.userInfo().password(), "vpn-pass") << "in memory for this launch";
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("activates again at its next launch"); }));
  // With no user id stored, the next launch has no half-complete account to find and starts as a
  // new device.
  EXPECT_FALSE(UserDefaults::standard().contains("kUserCenterUserId"));
  server.requests.clear();
  KPUserManager& next = launch();
  EXPECT_TRUE(next.activeProcessing());
  tick();
  ASSERT_TRUE(test::waitUntil([&] { return next.userInfo().accessible(); }));
  EXPECT_EQ(server.requestsTo("activate").size(), 1);
}

// Each tick allows one attempt. The loop runs 12 ticks, two more than the limit, so an eleventh
// request would be counted, and the failure notification must have come exactly once.
TEST_F(Account, ActivationGivesUpAfterTenAttemptsOneSecondApart)
{
  failActivation = true;
  KPUserManager& m = launch();
  for (int attempt = 1; attempt <= 12; ++attempt) {
    tick();
    // Waits for one request more per round, capped at the limit: 3 in the third round, 10 in the
    // twelfth, where an uncapped count would never be reached.
    test::waitUntil([&] { return server.requestsTo("activate").size() >= std::min(attempt, 10) && !m.userInfo().accessible(); });
    // The request is counted when it arrives at the server; this pause lets the failed answer get
    // back to the manager before the clock moves on.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.requestsTo("activate").size(), 10);
  EXPECT_EQ(gaveUp, 1);
  EXPECT_FALSE(m.activeProcessing());
}

// Both calls pass true as the third argument with the same address and parameters. One request
// must go out and its answer must reach both callbacks, in the order of the calls.
TEST_F(Account, MergedRequestsSendOnceAndAnswerEveryCallerInOrder)
{
  KPUserManager& m = activateFreshDevice();
  server.requests.clear();
  QStringList order;
  m.POSTWithURL("mms/serverlist/v%@/servers_list", {{"a", 1}}, true, [&](const QJsonValue&) { order << "first"; }, nullptr);
  m.POSTWithURL("mms/serverlist/v%@/servers_list", {{"a", 1}}, true, [&](const QJsonValue&) { order << "second"; }, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (QStringList{"first", "second"}));
  EXPECT_EQ(server.requestsTo("servers_list").size(), 1);
  const QJsonObject body = decryptedBody(server.requestsTo("servers_list")[0], kSignature);
  // The account fields come from the wrapper, since the caller passed only "a"; its own field must
  // survive beside them.
  EXPECT_EQ(body.value("user_id").toInteger(), 77);
  EXPECT_EQ(body.value("user_name").toString(), "vpn-user");
  EXPECT_EQ(body.value("token").toString(), "tok");
  EXPECT_EQ(body.value("a").toInt(), 1);
}

// A request made during activation is held and looked at again once a second. One tick completes
// the activation and the next one releases the request, which is why it is still absent between
// the two.
TEST_F(Account, RequestsDuringActivationWaitThenGoOutWithTheAccount)
{
  KPUserManager& m = launch();
  bool answered = false;
  m.POSTWithURL("mms/report/v%@/connection", {{"host", "10.0.0.1"}}, false, [&](const QJsonValue&) { answered = true; }, nullptr);
  EXPECT_TRUE(server.requestsTo("connection").isEmpty()) << "held while activation runs";
  tick(); // the activation attempt
  ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible(); }));
  EXPECT_TRUE(server.requestsTo("connection").isEmpty());
  tick(); // the wrapper's next look
  ASSERT_TRUE(test::waitUntil([&] { return answered; }));
  EXPECT_EQ(decryptedBody(server.requestsTo("connection")[0], kSignature).value("user_id").toInteger(), 77);
  EXPECT_TRUE(events.names().contains("user_request_waite"));

  // A request held while activation fails ends with -99.
  forgetEverything();
  failActivation = true;
  KPUserManager& again = launch();
  std::optional<KPError> error;
  again.POSTWithURL("mms/report/v%@/connection", {}, false, nullptr, [&](const KPError& e) { error = e; });
  // Ten failed attempts one second apart end the activation, so 31 ticks leave ample room; the
  // loop ends as soon as the error is there.
  for (int i = 0; i < 31 && !error; ++i) {
    tick();
    // Gives the answer to each attempt real time to arrive, as the network does not follow the
    // manual clock.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -99);
  EXPECT_EQ(error->description, "active failed");
}

// A SHA-1 digest is 20 bytes, hence 40 hexadecimal digits. The digest of "abc" is a published test
// vector, so the helper is checked against the standard and not just against itself.
TEST(AuthToken, IsLowercaseSha1AndFollowsTheNonce)
{
  const QString a = KPUserManager::generateAuthTokenWithNonce(1, kSignature, kAuthKey);
  const QString b = KPUserManager::generateAuthTokenWithNonce(2, kSignature, kAuthKey);
  EXPECT_EQ(a.size(), 40);
  EXPECT_EQ(a, a.toLower());
  EXPECT_NE(a, b);
  EXPECT_EQ(KPUserManager::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace

#ifdef SKYHOP_SERVICE_PROGRAM
namespace {

// The same account flow against skyhop-service, the reference service the lab runs.
TEST_F(Account, AgainstTheReferenceService)
{
  int port = 0;
  const QString state = test::testHome() + "/service-state";
  const QString list = test::testHome() + "/servers.json";
  QFile l(list);
  ASSERT_TRUE(l.open(QIODevice::WriteOnly));
  // A minimal server list; its "DEFAULT" entry is what the test looks for in the answer to
  // servers_list.
  l.write(R"({"DEFAULT":{"config":{"connect_priority":[4]},"servers":[{"host_ip":"10.0.0.1","service_type":4}],"vip_servers":[]}})");
  l.close();
  const QString key = server.certificatePath();
  QString keyFile = key;
  // The key file lies beside the certificate and differs only in the end of its name.
  keyFile.replace("-cert.pem", "-key.pem");
  QProcess service;
  // Ends the service also when an ASSERT leaves the test early. It is declared after the process
  // and so runs while that object still exists.
  struct Stop {
    QProcess& p;
    ~Stop()
    {
      p.terminate();
      p.waitForFinished(3000);
    }
  } stop{service};
  QByteArray out;
  // The helper settles the port, so the arguments are built by a function that receives it. The
  // same key encrypts on both sides, which is why kSignature is passed on.
  ASSERT_TRUE(test::startOnFreePort(
      service, SKYHOP_SERVICE_PROGRAM,
      [&](int p) {
        return QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(p), "--cert", key, "--key", keyFile,
                           "--aes-key", kSignature, "--state-dir", state, "--server-list", list};
      },
      "listening", &port, &out))
      << out.toStdString();

  // Point the app at it (the certificate is the pinned one).
  const QString file = test::testHome() + "/account.ini";
  QFile f(file);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write("pinned_certificate=" + key.toUtf8() + QStringLiteral("\napi_nodes=127.0.0.1:%1\n").arg(port).toUtf8());
  f.close();
  // The new settings file takes effect only on a reload. The remembered node list and the default
  // service go too, so that no request still heads for the fixture's own server.
  BuildSettings::reload();
  UserDefaults::standard().remove("kAPINodes");
  APINodeService::resetDefaultService();

  KPUserManager& m = launch();
  tick();
  ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible(); }));
  // Becomes true once the status answer has been handled, so the whole exchange with the service
  // is over before its files are read.
  ASSERT_TRUE(test::waitUntil([&] { return m.getUserStatusTag(); }));
  QFile accounts(state + "/vpn-accounts");
  ASSERT_TRUE(accounts.open(QIODevice::ReadOnly));
  EXPECT_TRUE(accounts.readAll().startsWith(m.userInfo().username().toUtf8() + ' ')) << "the VPN servers' account list";

  std::optional<QJsonValue> document;
  m.POSTWithURL("mms/serverlist/v%@/servers_list", {}, true, [&](const QJsonValue& v) { document = v; }, nullptr);
  bool reported = false;
  m.POSTWithURL("mms/report/v%@/connection", {{"host", "10.0.0.1"}, {"conn_time", 2400}}, false, [&](const QJsonValue&) { reported = true; },
                nullptr);
  // The two requests are independent and may be answered in either order, so the wait covers both.
  ASSERT_TRUE(test::waitUntil([&] { return document && reported; }));
  EXPECT_TRUE(document->toObject().contains("DEFAULT"));
  QFile reports(state + "/reports.jsonl");
  ASSERT_TRUE(reports.open(QIODevice::ReadOnly));
  // The file holds one JSON object per line, and the single report made so far is the first.
  const QJsonObject r = QJsonDocument::fromJson(reports.readLine()).object();
  EXPECT_EQ(r.value("conn_time").toInt(), 2400);
  EXPECT_EQ(r.value("user_id").toInteger(), m.userInfo().userId.toLongLong());
  EXPECT_FALSE(r.contains("user_passwd")) << "the service keeps no password in its reports";

  // A request with a wrong token is refused.
  m.userInfo().userToken = "forged";
  std::optional<KPError> refused;
  m.POSTWithURL("mms/report/v%@/connection", {}, false, nullptr, [&](const KPError& e) { refused = e; });
  ASSERT_TRUE(test::waitUntil([&] { return refused.has_value(); }));
}

} // namespace
#endif
