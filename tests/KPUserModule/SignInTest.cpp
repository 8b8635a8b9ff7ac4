// Sign-in and sign-out: e-mail accounts, the service's asynchronous confirmation, Google and Facebook
// in a scripted browser, against skyhop-service and its fake identity providers; the answer shapes
// the service may give, against a stub.
#include "KPUserModule/KPUser.h"
#include "KPUserModule/KPUserLoginUtil.h"
#include "KPUserModule/KPUserManager.h"

#include "KPCommonModule/KPKeyChain.h"
#include "KPNetworkModule/APINodeService.h"
#include "platform/BuildSettings.h"
#include "platform/ManualScheduler.h"
#include "platform/UserDefaults.h"

#include "../KPNetworkModule/TestHttpsServer.h"
#include "EventRecorder.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

// The service gets this string as --aes-key, the client gets it in configureWithAppType, and the
// stub's answers are made with it, so all of them have to use the same constant.
const QString kSignature = "0123456789abcdef";
const QString kAuthKey = "dev-auth-key-0000000000000000000";

// The result starts at -1, which none of the cases here expects: they expect 0 for a failure, 1
// for success and 2 for a cancelled sign-in. A call that never completes therefore can't pass for
// one of those.
struct Outcome {
  int result = -1;
  std::optional<KPError> error;
};

// Every log line of the test process, to look for secrets in.
QStringList& logLines()
{
  static QStringList lines;
  return lines;
}
// Kept both to forward each line, so test output stays visible, and to put the handler back when
// the suite ends.
QtMessageHandler g_previousHandler = nullptr;
void recordLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
  // Stored before it is forwarded. Only the message text is kept, so a secret in the category or
  // source context would not be found here.
  logLines() << message;
  if (g_previousHandler)
    g_previousHandler(type, context, message);
}

// A certificate for 127.0.0.1 that can also be trusted as its own authority.
[[maybe_unused]] QString makeCertificate(const QString& dir)
{
  // The certificate is made once and reused by the later SetUp calls. Its key is written beside it
  // by the same command, so the two files have to be deleted together. The address is in
  // subjectAltName because the client connects to an IP address, not a host name.
  const QString cert = dir + "/signin-cert.pem";
  if (!QFile::exists(cert))
    QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
                                  "basicConstraints=critical,CA:TRUE", "-keyout", dir + "/signin-key.pem", "-out", cert});
  return cert;
}

// Each test gets its own service process, its own state directory and a newly created client.
// Delays in the client run on the manual clock, while network answers take real time, so the
// helpers below wait for one or both.
class SignIn : public ::testing::Test {
protected:
  // Installed once for the suite, so the lines of earlier tests stay in logLines() and are
  // searched too when the browser test looks for secrets.
  static void SetUpTestSuite() { g_previousHandler = qInstallMessageHandler(recordLine); }
  static void TearDownTestSuite() { qInstallMessageHandler(g_previousHandler); }

  void SetUp() override
  {
#ifndef SKYHOP_SERVICE_PROGRAM
    // A skip leaves SetUp here and the test body does not run, but TearDown still does. It must
    // therefore cope with a service that was never started and with an empty savedPath.
    GTEST_SKIP() << "skyhop-service is not built";
#else
    UserDefaults::standard().removePersistentDomain();
    const QString home = test::testHome();
    cert = makeCertificate(home);
    state = QStringLiteral("%1/signin-service-%2").arg(home).arg(QRandomGenerator::global()->generate());
    QFile list(home + "/signin-servers.json");
    list.open(QIODevice::WriteOnly);
    list.write(R"({"DEFAULT":{"config":{},"servers":[],"vip_servers":[]}})");
    // Closing writes out QFile's buffer, so the service, a separate process, finds the whole list
    // when it starts.
    list.close();
    // The arguments come from a function because the port is known only when one is tried. A
    // failed start ends SetUp here, with the service's output as the message.
    ASSERT_TRUE(test::startOnFreePort(
        service, SKYHOP_SERVICE_PROGRAM,
        [&](int p) {
          return QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(p), "--cert", cert, "--key",
                             home + "/signin-key.pem", "--aes-key", kSignature, "--state-dir", state,
                             "--server-list", list.fileName()};
        },
        "listening", &port, &serviceOutput_))
        << serviceOutput_.toStdString();

    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);
    QFile settings(home + "/signin.ini");
    settings.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Each arg() fills every place with the lowest number left: the certificate goes into both %1,
    // the port into %2 and the base address into all three %3. One service thus plays the API node
    // and both identity providers.
    settings.write(QStringLiteral("pinned_certificate=%1\napi_nodes=127.0.0.1:%2\ngoogle_issuer=%3/oidc\n"
                                  "facebook_dialog_url=%3/facebook/v3.1/dialog/oauth\nfacebook_graph_me_url=%3/facebook/me\n"
                                  "identity_provider_ca=%1\n")
                       .arg(cert)
                       .arg(port)
                       .arg(base)
                       .toUtf8());
    settings.close();
    // The order matters: the file is closed, the variable names it, reload() reads it, and only
    // then are the node service and the client's shared objects created anew. An object created
    // earlier could still hold the previous test's addresses.
    qputenv("SKYHOP_SETTINGS", settings.fileName().toLocal8Bit());
    BuildSettings::reload();
    APINodeService::resetDefaultService();

    // The user's browser: the scripted one, as xdg-open.
    const QString bin = home + "/signin-bin";
    QDir().mkpath(bin);
    // QFile::link fails when the name already exists, so a link from an earlier test goes first.
    QFile::remove(bin + "/xdg-open");
    QFile::link(QStringLiteral(SKYHOP_SCRIPTED_BROWSER), bin + "/xdg-open");
    savedPath = qgetenv("PATH");
    // Put in front of the old PATH, so a lookup of xdg-open finds the scripted browser before a
    // real one, while other programs are still found.
    qputenv("PATH", (bin + ":").toLocal8Bit() + savedPath);
    browserLog = home + "/browser.log";
    // The browser test counts lines over the whole log, so lines left by an earlier run would
    // spoil its totals.
    QFile::remove(browserLog);
    qputenv("SKYHOP_TEST_BROWSER_CA", cert.toLocal8Bit());
    qputenv("SKYHOP_TEST_BROWSER_LOG", browserLog.toLocal8Bit());

    KPUserLoginUtil::resetShared();
    KPUserManager::resetShared();
    KPUserManager& m = KPUserManager::sharedManager();
    m.configureWithAppType(12, kAuthKey, kSignature);
    ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().secretsLoaded(); }));
    test::drainMainQueue();
    // The manual clock moves only when it is advanced, so start-up work that waits on a delay
    // needs this step before accessible() can be waited for.
    clock.advance(Seconds(1));
    ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible(); }, std::chrono::seconds(10))) << serviceLog().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return m.getUserStatusTag(); })) << "the status answer would land in the middle";
    // The Google app_secret is also one of the strings the browser test looks for in the logs, so
    // the two have to change together.
    m.setSocialAccountLoginConfiguration(QJsonObject{{"google", QJsonObject{{"app_id", "lab-google-client"}, {"app_secret", "lab-google-secret"}}},
                                                     {"facebook", QJsonObject{{"app_id", "123456789012345"}, {"app_secret", ""}}}});
#endif
  }
  void TearDown() override
  {
    // The client goes first, while the service still runs, so that it is not left sending requests
    // to a process that is ending.
    KPUserLoginUtil::resetShared();
    KPUserManager::resetShared();
    APINodeService::resetDefaultService();
    service.terminate();
    service.waitForFinished(3000);
    if (!savedPath.isEmpty())
      qputenv("PATH", savedPath);
    qunsetenv("SKYHOP_SETTINGS");
    qunsetenv("SKYHOP_TEST_BROWSER_MODE");
    // Read again after the variable is gone, so the next fixture does not start with this test's
    // certificate and port.
    BuildSettings::reload();
  }

  QString serviceLog()
  {
    // readAll() returns only what arrived since the last read, so it is added to what is kept. The
    // result is the output since the start, and callers that want one step's share have to
    // subtract an earlier count.
    serviceOutput_ += service.readAll();
    return QString::fromUtf8(serviceOutput_);
  }
  QString browserDid() const
  {
    // If no browser has run yet there is no file; the open fails and the result is an empty
    // string.
    QFile f(browserLog);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  KPUser& user() { return KPUserManager::sharedManager().userInfo(); }

  // Runs one sign-in call and waits for its completion, driving the scheduler for the status poll.
  Outcome run(const std::function<void(KPUserLoginUtil::LoginCompletion)>& call, double step = 1)
  {
    Outcome out;
    bool done = false;
    call([&](int result, KPUser*, const std::optional<KPError>& e) {
      out.result = result;
      out.error = e;
      done = true;
    });
    // Each round gives the network up to 50 ms of real time before the clock moves, so that timers
    // don't outrun the answers. 200 rounds are about ten real seconds at most, and 200 scheduler
    // seconds with a step of 1.
    for (int i = 0; i < 200 && !done; ++i) {
      test::waitUntil([&] { return done; }, std::chrono::milliseconds(50));
      if (!done)
        clock.advance(Seconds(step));
    }
    // EXPECT, because a fatal ASSERT can't be used in a function that returns a value. The caller
    // then sees the result still at -1.
    EXPECT_TRUE(done) << "the sign-in never ended";
    return out;
  }
  Outcome email(bool signUp, const QString& address, const QString& password)
  {
    return run([&](KPUserLoginUtil::LoginCompletion c) {
      if (signUp)
        KPUserManager::sharedManager().signupWithEmail(address, password, c);
      else
        KPUserManager::sharedManager().loginWithEmail(address, password, c);
    });
  }
  std::optional<KPError> signOut()
  {
    // Unlike run(), this never advances the clock: the answer alone has to complete a sign-out. An
    // empty optional means success.
    std::optional<KPError> error;
    bool done = false;
    KPUserManager::sharedManager().loginOutWithCompletion([&](KPUser*, const std::optional<KPError>& e) {
      error = e;
      done = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
    return error;
  }
  // The service's error code, from the description of a failed request.
  static int code(const Outcome& o)
  {
    // Works for the e-mail calls, where a refused request leaves the service's JSON as the
    // description: {"code":10003} gives 10003. No error, or plain text such as "Canceled", gives
    // 0. It is no use for a sign-out, whose description is the message itself.
    return o.error ? QJsonDocument::fromJson(o.error->description.toUtf8()).object().value("code").toInt() : 0;
  }

  // Declared first, so it is the last member destroyed, after the process and the event recorder.
  ScopedManualScheduler clock;
  QProcess service;
  QByteArray serviceOutput_;
  QString cert, state, browserLog;
  QByteArray savedPath;
  int port = 0;
  test::EventRecorder events;
};

// The steps build on each other: one account is registered, refused a second time, signed out and
// signed in again, so their order can't be changed freely.
TEST_F(SignIn, EmailAccountsSignUpSignInAndOutWithTheServicesErrorCodes)
{
  const QString password = "correct-horse-battery";
  Outcome o = email(true, "ada@lab.skyhop.test", password);
  ASSERT_EQ(o.result, 1) << (o.error ? o.error->description.toStdString() : "");
  EXPECT_TRUE(user().isLogined());
  EXPECT_EQ(user().accountInfo.email, "ada@lab.skyhop.test");
  // No nickname was given at sign-up; the one expected is the part of the address before the @.
  EXPECT_EQ(user().accountInfo.nickName, "ada");
  EXPECT_EQ(user().accountInfo.platformType, 4);
  EXPECT_EQ(user().accountInfo.socialPlatformUid, "ada@lab.skyhop.test");

  EXPECT_EQ(code(email(true, "ada@lab.skyhop.test", password)), 10000) << "already registered";
  // This also shows that the refused second sign-up left the first one's session in place, since a
  // device that is not signed in would get an error here.
  ASSERT_FALSE(signOut().has_value());
  EXPECT_FALSE(user().isLogined());
  EXPECT_TRUE(user().accessible()) << "the device keeps its VPN account";
  // Signing out again: the service's message becomes the description.
  const std::optional<KPError> again = signOut();
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->description, "This device is not signed in");

  EXPECT_EQ(code(email(false, "ada@lab.skyhop.test", "wrong-password")), 10003);
  EXPECT_EQ(code(email(false, "nobody@lab.skyhop.test", password)), 10002);
  // Registered in lower case and signed in with capitals: the case of the address must not matter.
  EXPECT_EQ(email(false, "ADA@lab.skyhop.test", password).result, 1);
  EXPECT_TRUE(user().isLogined());

  // Passwords rest as slow digests only.
  QFile stored(state + "/social.json");
  // Fatal, because a file that did not open would read as empty and the search for the password
  // would pass without having looked at anything.
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  EXPECT_FALSE(stored.readAll().contains(password.toUtf8()));
}

TEST_F(SignIn, TheServicesConfirmationIsPolledAtMostSixTimesASecondApart)
{
  // queries is the number of oauth/status requests that the sign-in alone may cause, not counting
  // those of the sign-up before it.
  struct Case {
    const char* address;
    int result;
    int queries;
    const char* error;
  } cases[] = {
      {"now@lab.skyhop.test", 1, 0, ""},                                        // "task_id" "0": at once
      {"later+polls6@lab.skyhop.test", 1, 6, ""},                              // 0 five times, then 1
      {"never+polls99@lab.skyhop.test", 0, 6, "oauth status retry count over"}, // stays 0
  };
  for (const Case& c : cases) {
    // Registers the address for the sign-in below. It has to succeed except for the address that
    // is never confirmed. The call stands left of the || so that it runs in that case too.
    ASSERT_EQ(email(true, c.address, "long-enough-password").result == 1 || c.result == 0, true);
    // The result is left unchecked because the unconfirmed address has nobody to sign out and gets
    // an error.
    signOut();
    // Taken after the sign-up, whose own polling is already in the log. For later+polls6 the
    // difference is then the sign-in's six queries alone.
    const int before = serviceLog().count("oauth/status");
    const Outcome o = email(false, c.address, "long-enough-password");
    EXPECT_EQ(o.result, c.result) << c.address;
    EXPECT_EQ(serviceLog().count("oauth/status") - before, c.queries) << c.address;
    EXPECT_EQ(o.error ? o.error->description : QString(), QString(c.error)) << c.address;
    EXPECT_EQ(user().isLogined(), c.result == 1) << c.address;
    if (c.result == 1) {
      EXPECT_EQ(user().accountInfo.socialPlatformUid, c.address);
    }
  }
}

TEST_F(SignIn, GoogleAndFacebookRunInTheBrowserAndComeBackToALoopbackAddress)
{
  struct Case {
    int platform;
    const char* mode;
    int result;
    const char* error;
    const char* nickname;
  } cases[] = {
      {KPUserLoginUtil::kGoogle, "allow", 1, "", "Lab Google User"},
      {KPUserLoginUtil::kGoogle, "deny", 2, "Canceled", ""},
      {KPUserLoginUtil::kGoogle, "never", 0, "The sign-in was not finished in the browser", ""},
      // Forged answers on the loopback address during the flow (no state, a wrong one) change nothing.
      {KPUserLoginUtil::kGoogle, "forge", 1, "", "Lab Google User"},
      {KPUserLoginUtil::kFacebook, "allow", 1, "", "Lab Facebook User"},
      {KPUserLoginUtil::kFacebook, "deny", 2, "Canceled", ""},
      {KPUserLoginUtil::kFacebook, "never", 0, "The sign-in was not finished in the browser", ""},
      {KPUserLoginUtil::kFacebook, "forge", 1, "", "Lab Facebook User"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("platform %1, browser %2").arg(c.platform).arg(c.mode).toStdString());
    // Signing out without an account is an error, as after the deny and never cases, so it is done
    // only when needed.
    if (user().isLogined()) {
      ASSERT_FALSE(signOut().has_value());
    }
    // The browser is a child process and inherits the environment, so the mode has to be set
    // before the sign-in starts it.
    qputenv("SKYHOP_TEST_BROWSER_MODE", c.mode);
    // Also drops the events of the sign-out above, so the first name left belongs to this case's
    // sign-in.
    events.events.clear();
    // A browser that never comes back: the wait ends after five minutes (the scheduler's).
    const double step = QByteArray(c.mode) == "never" ? 30 : 1;
    const Outcome o = run([&](KPUserLoginUtil::LoginCompletion done) { KPUserManager::sharedManager().loginWithType(c.platform, done); }, step);
    EXPECT_EQ(o.result, c.result) << (o.error ? o.error->description.toStdString() : "") << "\n" << browserDid().toStdString();
    EXPECT_EQ(o.error ? o.error->description : QString(), QString(c.error));
    EXPECT_EQ(user().isLogined(), c.result == 1);
    if (c.result == 1) {
      EXPECT_EQ(user().accountInfo.platformType, c.platform);
      EXPECT_EQ(user().accountInfo.nickName, c.nickname);
      EXPECT_TRUE(user().accountInfo.avatar.startsWith(QStringLiteral("https://127.0.0.1:%1/").arg(port)));
    }
    // Checked after cancelled and timed-out sign-ins too, because the next case uses the same
    // shared object.
    EXPECT_FALSE(KPUserLoginUtil::shared().isAuthorizing());
    // value(0) gives an empty string for an empty list, so a missing event fails the comparison
    // instead of stopping the process.
    const QStringList names = events.names();
    EXPECT_EQ(names.value(0), "user_login_start");
    const char* outcome = c.result == 1 ? "user_login_success" : c.result == 2 ? "user_login_cancel" : "user_login_fail";
    EXPECT_EQ(names.count(outcome), 1) << names.join(", ").toStdString();
  }
  EXPECT_TRUE(browserDid().contains("opened /oidc/authorize 200"));
  EXPECT_TRUE(browserDid().contains("opened /facebook/v3.1/dialog/oauth 200"));
  // A browser does not send the part of an address after the # to the server, so a further request
  // has to bring it to the loopback address. This line shows that it was made and accepted.
  EXPECT_TRUE(browserDid().contains("handed back the fragment 200")) << browserDid().toStdString();
  // Every forged request was refused, by both providers' redirects.
  EXPECT_EQ(browserDid().count(QRegularExpression("forged \\S+ 400")), 12) << browserDid().toStdString();

  // Nothing secret in any log line or event of all these runs.
  const QString everything = logLines().join('\n') + serviceLog();
  QString eventText;
  for (const auto& e : events.events)
    eventText += e.first + QJsonDocument(QJsonObject::fromVariantMap(e.second)).toJson();
  // The strings are looked for anywhere in the text, so a fragment such as access_token= catches
  // whatever value follows it.
  for (const QString& secret : {QStringLiteral("eyJ"), QStringLiteral("EAAB"), QStringLiteral("lab-google-secret"),
                                QStringLiteral("code_verifier"), QStringLiteral("access_token=")}) {
    EXPECT_FALSE(everything.contains(secret)) << secret.toStdString();
    EXPECT_FALSE(eventText.contains(secret)) << secret.toStdString();
  }
}

} // namespace

// ---- the answer shapes the service may give, against a stub ----------------------------------------

namespace {

// The server runs inside the test, so no service program is needed and these tests are not skipped
// without one. A test sets next and nextStatus, then makes one call.
class SignInAnswers : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    useAsTheService(server, "answers");
    KPUserManager::resetShared();
    KPUserLoginUtil::resetShared();
    // The order of the checks decides the answer: activation first, then status queries, and
    // everything else, sign-in and sign-out included, gets next. While next is still empty, as
    // during SetUp, a status query reports a null social account.
    server.handler = [this](const TestHttpsServer::Request& r) {
      if (r.target.contains("activate"))
        return serviceAnswer(QJsonObject{{"user_name", "u"}, {"user_passwd", "p"}, {"token", "tok"}, {"user_id", 7}}, kSignature);
      // A status query the client makes meanwhile sees the account the last answer gave, as the
      // service's would: answering "no account" raced with the sign-in under load.
      if (r.target.contains("/status"))
        return serviceAnswer(QJsonObject{{"vip", QJsonValue::Null}, {"social", next.value("social").isObject() ? next.value("social") : QJsonValue()}},
                             kSignature);
      return serviceAnswer(next, kSignature, nextStatus);
    };
    // The handler is in place before this, because configuring the client leads to the activation
    // request that it has to answer.
    KPUserManager& m = KPUserManager::sharedManager();
    m.configureWithAppType(12, kAuthKey, kSignature);
    ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().secretsLoaded(); }));
    clock.advance(Seconds(1));
    ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible() && m.getUserStatusTag(); }));
  }
  void TearDown() override
  {
    KPUserLoginUtil::resetShared();
    KPUserManager::resetShared();
    APINodeService::resetDefaultService();
    qunsetenv("SKYHOP_SETTINGS");
    BuildSettings::reload();
  }
  ScopedManualScheduler clock;
  TestHttpsServer server;
  QJsonObject next;
  // Stays as set until changed. The sign-in cases rely on the initial 200, while the sign-out
  // cases set it each time.
  int nextStatus = 200;
};

TEST_F(SignInAnswers, EachShapeOfASignInAndSignOutAnswer)
{
  KPUser& u = KPUserManager::sharedManager().userInfo();
  const QJsonObject social{{"uid", "s9"}, {"nickname", "Nine"}, {"email", "n@x.test"}, {"platform_type", 4}};
  struct Case {
    QJsonObject answer;
    int result;
    const char* error;
    bool signedIn;
  } cases[] = {
      {{{"task_id", "0"}, {"social_uid", "s9"}, {"vip", QJsonValue::Null}, {"social", social}}, 1, "", true},
      {{{"vip", QJsonValue::Null}, {"social", social}}, 1, "", true},          // no task: the social object counts
      {{{"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}, 0, "Get social account info empty", false},
  };
  for (const Case& c : cases) {
    // Starts each case signed out. Without it the last case would still hold the account of the
    // one before, and isLogined() would be true although its answer has no social object.
    u.saveUserInfo({{"vip", QJsonValue::Null}, {"social", QJsonValue::Null}});
    next = c.answer;
    // Empty until the completion runs, so it doubles as the done flag; a plain 0 could not be told
    // from a failed sign-in.
    std::optional<int> result;
    std::optional<KPError> error;
    KPUserManager::sharedManager().loginWithEmail("n@x.test", "password-9", [&](int r, KPUser*, const std::optional<KPError>& e) {
      result = r;
      error = e;
    });
    // No clock advance is needed: the task is "0" or absent in these answers, so there is no
    // confirmation to poll for.
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(error ? error->description : QString(), QString(c.error));
    EXPECT_EQ(u.isLogined(), c.signedIn);
  }

  // A sign-out answer without "token" keeps the account; a refusal's "message" is the description.
  u.saveUserInfo({{"vip", QJsonValue::Null}, {"social", social}});
  // The account is stored once, before the loop, so the order of the rows matters: the first two
  // keep it, and the one that signs out has to come last.
  struct Out {
    QJsonObject answer;
    int status;
    const char* error;
    bool signedIn;
  } outs[] = {
      {{{"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}, 200, "Get social account info empty", true},
      {{{"code", 10205}, {"message", "Not signed in here"}}, 400, "Not signed in here", true},
      {{{"token", "tok"}, {"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}, 200, "", false},
  };
  for (const Out& o : outs) {
    next = o.answer;
    // Set together with the answer, or the 400 of the second row would carry over to the third and
    // turn its sign-out into a refusal.
    nextStatus = o.status;
    std::optional<KPError> error;
    bool done = false;
    KPUserManager::sharedManager().loginOutWithCompletion([&](KPUser*, const std::optional<KPError>& e) {
      error = e;
      done = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(error ? error->description : QString(), QString(o.error));
    EXPECT_EQ(u.isLogined(), o.signedIn);
  }
  EXPECT_TRUE(u.accountInfo.socialPlatformUid.isEmpty()) << "a sign-out forgets the platform identity";
}

} // namespace
