// The provider's logic against a recording system and a scripted engine: engine choice, the three
// completion slots, app messages, events, errors, network settings and the exit after every stop.
#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "KPTunnelModule/KPTKPacketTunnelProvider.h"
#include "KPTunnelModule/KPTunnelObscureManager.h"

#include "TestSupport.h"
#include "platform/ManualScheduler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

// Takes the place of the operating system's side of the tunnel and writes down what the provider
// asks for. Nothing happens on its own, so a test can read the lists at any time.
struct RecordingSystem : PacketTunnelSystem {
  void cancelTunnelWithError(const std::optional<KPError>&) override { ++cancels; }
  // Keeps the history besides the current value; a switch on and off between two checks would
  // otherwise go unseen.
  void setReasserting(bool v) override { reasserting_ = v; reassertingChanges.push_back(v); }
  bool reasserting() const override { return reasserting_; }
  void setTunnelNetworkSettings(const QJsonObject& s, SettingsDone done) override
  {
    // The settings are recorded even when they are refused, and done runs before this call
    // returns, so the engine's answer is known right after its request.
    settings.push_back(s);
    done(refuseSettings ? std::optional<QString>("refused") : std::nullopt);
  }
  // Only notes the status and returns. Code after an exit therefore goes on running, and a second
  // exit would show as a second entry.
  void exitProcess(int status) override { exits.push_back(status); }
  void log(const QString& line) override { lines.push_back(line); }

  int cancels = 0;
  bool reasserting_ = false;
  bool refuseSettings = false;
  std::vector<bool> reassertingChanges;
  std::vector<QJsonObject> settings;
  std::vector<int> exits;
  QStringList lines;
};

// An engine that does nothing by itself: it stores what it is given, answers with the errors set
// beforehand and counts the calls. The test plays the engine's part by calling the stored
// delegate.
struct ScriptedEngine : OVEngine {
  std::optional<EngineError> applyConfiguration(const Configuration& c) override
  {
    configuration = c;
    return configError;
  }
  void provideObscureKey(const QString& key) override { obscureKey = key; }
  std::optional<EngineError> provideCredentials(const QString& u, const QString& p) override
  {
    username = u;
    password = p;
    return credentialError;
  }
  void setDelegate(Delegate* d) override { delegate = d; }
  void connect() override { ++connects; }
  void reconnectAfter(double s) override { reconnects.push_back(s); }
  void disconnect() override { ++disconnects; }

  Configuration configuration;
  std::optional<EngineError> configError, credentialError;
  QString obscureKey, username, password;
  Delegate* delegate = nullptr;
  int connects = 0, disconnects = 0;
  std::vector<double> reconnects;
};

struct Watcher : ReachabilityWatcher {
  // Stores the function behind a shared pointer. The provider takes the watcher itself, but the
  // test keeps a copy of the pointer and can report changes through it.
  void startTracking(std::function<void(int)> cb) override { *callback = std::move(cb); }
  std::shared_ptr<std::function<void(int)>> callback = std::make_shared<std::function<void(int)>>();
};

// Builds the whole path of a start: base asks the engine factory for a KPOV provider, which gets a
// scripted engine and watcher from its own factories. A test calls start, then speaks through
// engine->delegate or watcherCallback and reads the results from system and startResults.
class OVProviderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(templateFile.open());
    templateFile.write("client\ndev tun\n");
    templateFile.flush();
    // The shared manager may still hold a plugin from another test, which would change the remote
    // lines of the profile.
    KPTunnelObscureManager::sharedManager().reset();
    base.setEngineFactory([this](bool selfManaged, PacketTunnelSystem& s) -> std::unique_ptr<KPPacketTunnelProvider> {
      chosenSelfManaged = selfManaged;
      auto p = std::make_unique<KPOVPacketTunnelProvider>(s);
      p->setTemplatePath(templateFile.fileName());
      p->setOVEngineFactory([this] {
        auto e = std::make_unique<ScriptedEngine>();
        // The errors are copied when the engine is made, so a test has to set them before it calls
        // start.
        e->configError = nextConfigError;
        e->credentialError = nextCredentialError;
        // A plain pointer to an object handed over to the provider: null before the engine is
        // made, and usable only as long as the provider keeps it.
        engine = e.get();
        return e;
      });
      p->setWatcherFactory([this] {
        auto w = std::make_unique<Watcher>();
        watcherCallback = w->callback;
        return w;
      });
      return p;
    });
  }
  void TearDown() override { KPTunnelObscureManager::sharedManager().reset(); }

  // The cast relies on the fixture's factory making nothing but KPOV providers. It needs a start
  // first, since that creates the engine.
  KPOVPacketTunnelProvider& ov() { return *static_cast<KPOVPacketTunnelProvider*>(base.engine()); }
  void start(const QJsonObject& options)
  {
    // Every call is appended, so the size of startResults shows whether the completion ran not at
    // all, once or twice. An entry without a value means success.
    base.startTunnelWithOptions(options, [this](const std::optional<KPError>& e) { startResults.push_back(e); });
  }
  std::vector<QString> replies(const char* message)
  {
    // Shared with the callback, because the provider may keep a "serverError" reply after this
    // function has returned.
    auto out = std::make_shared<std::vector<QString>>();
    base.handleAppMessage(message, [out](const std::optional<QByteArray>& r) {
      out->push_back(r ? QString::fromUtf8(*r) : QStringLiteral("<none>"));
    });
    // Returns a copy of what has arrived so far. A test that expects a later answer keeps the
    // shared vector itself, as the server error test below does.
    return *out;
  }

  // clock and system stand before base, so they exist when it is built and are destroyed after it.
  // base holds a reference to system, so this order must stay.
  ScopedManualScheduler clock;
  RecordingSystem system;
  KPPacketTunnelProvider base{system};
  QTemporaryFile templateFile;
  ScriptedEngine* engine = nullptr;
  std::shared_ptr<std::function<void(int)>> watcherCallback;
  std::optional<EngineError> nextConfigError, nextCredentialError;
  std::optional<bool> chosenSelfManaged;
  std::vector<std::optional<KPError>> startResults;
  // Without ovType the start goes to the engine that is not self-managed. One UDP and one TCP port
  // give one remote line each.
  const QJsonObject options{{"isNewServer", true}, {"host", "10.0.0.5"}, {"udpPorts", QJsonArray{1194}},
                            {"tcpPorts", QJsonArray{443}}, {"username", "u"}, {"password", "p"}, {"obscureKey", "k"}};
};

// An engine that only records what reaches it.
struct RecordingEngine : KPPacketTunnelProvider {
  using KPPacketTunnelProvider::KPPacketTunnelProvider;
  void startTunnelWithOptions(const QJsonObject& o, StartHandler) override { starts.push_back(o); }
  void handleAppMessage(const QByteArray& m, ReplyHandler) override { messages.push_back(m); }
  std::vector<QJsonObject> starts;
  std::vector<QByteArray> messages;
};

TEST(EngineChoiceTest, OvTypeSelectsTheEngineOnceAndLaterCallsReachIt)
{
  // A missing ovType counts as 0, and both 1 and 3 choose the self-managed engine.
  struct Case {
    QJsonObject options;
    bool selfManaged;
  } cases[] = {{{}, false}, {{{"ovType", 0}}, false}, {{{"ovType", 1}}, true}, {{{"ovType", 3}}, true}};
  for (const Case& c : cases) {
    RecordingSystem system;
    KPPacketTunnelProvider base(system);
    std::vector<bool> made;
    RecordingEngine* engine = nullptr;
    base.setEngineFactory([&](bool selfManaged, PacketTunnelSystem& s) -> std::unique_ptr<KPPacketTunnelProvider> {
      // Noting each call of the factory, and not just the last value, shows that the second start
      // makes no second engine.
      made.push_back(selfManaged);
      auto e = std::make_unique<RecordingEngine>(s);
      engine = e.get();
      return e;
    });
    base.startTunnelWithOptions(c.options, nullptr);
    // Asks for the opposite kind on purpose: it must still reach the engine chosen by the first
    // start.
    base.startTunnelWithOptions({{"ovType", c.selfManaged ? 0 : 1}}, nullptr);
    base.handleAppMessage("hello", nullptr);
    EXPECT_EQ(made, std::vector<bool>{c.selfManaged}) << "chosen once, by the first start";
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->starts.size(), 2u);
    EXPECT_EQ(engine->starts[0], c.options);
    EXPECT_EQ(engine->messages, std::vector<QByteArray>{"hello"});
  }
}

TEST_F(OVProviderTest, StartHandsProfileCredentialsAndKeyToTheEngine)
{
  start(options);
  ASSERT_EQ(chosenSelfManaged, false);
  ASSERT_NE(engine, nullptr);
  // The remote lines are appended to the template as it stands, UDP ports before TCP ports.
  EXPECT_EQ(engine->configuration.profile, QByteArray("client\ndev tun\nremote 10.0.0.5 1194 udp \nremote 10.0.0.5 443 tcp \n"));
  EXPECT_EQ(engine->configuration.settings, (QJsonObject{{"auth-user-pass", ""}}));
  EXPECT_FALSE(engine->configuration.tunPersist);
  EXPECT_EQ(engine->username, "u");
  EXPECT_EQ(engine->password, "p");
  EXPECT_EQ(engine->obscureKey, "k");
  EXPECT_EQ(engine->connects, 1);
  // The start stays unanswered until the engine reports that it is connected or sends an error.
  EXPECT_TRUE(startResults.empty());
  EXPECT_TRUE(system.lines.contains("Base class startTunnelWithOptions"));
  // The password and the key must stay out of the log. The quotes are part of the search because
  // the single letters p and k occur in ordinary log lines.
  for (const QString& line : system.lines)
    EXPECT_FALSE(line.contains("\"p\"") || line.contains("\"k\"")) << line.toStdString();
}

TEST_F(OVProviderTest, ConfigurationOrCredentialErrorsFailTheStartOnce)
{
  // Round 0 refuses the configuration, round 1 the credentials. Each round has its own system and
  // provider, so the counts start from nothing.
  for (int which = 0; which < 2; ++which) {
    RecordingSystem s;
    KPPacketTunnelProvider p(s);
    ScriptedEngine* e = nullptr;
    p.setEngineFactory([&](bool, PacketTunnelSystem& sys) -> std::unique_ptr<KPPacketTunnelProvider> {
      auto ov = std::make_unique<KPOVPacketTunnelProvider>(sys);
      ov->setTemplatePath(templateFile.fileName());
      ov->setWatcherFactory([] { return nullptr; });
      // which is captured by value; everything else is by reference, so that e can be filled in
      // from inside.
      ov->setOVEngineFactory([&, which] {
        auto x = std::make_unique<ScriptedEngine>();
        (which == 0 ? x->configError : x->credentialError) = makeEngineError(2002, "nope");
        e = x.get();
        return x;
      });
      return ov;
    });
    std::vector<std::optional<KPError>> results;
    p.startTunnelWithOptions(options, [&](const std::optional<KPError>& err) { results.push_back(err); });
    // Checked for exactly one result: a refused setup must answer the start, but not a second
    // time.
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].has_value());
    EXPECT_EQ(results[0]->code, 2002);
    // Both errors come before the connection is made, so connect must not be reached.
    EXPECT_EQ(e->connects, 0);
    EXPECT_TRUE(s.lines.contains("error nope"));
  }
}

TEST_F(OVProviderTest, ConnectedAnswersTheStartAndDropsAPendingServerError)
{
  start(options);
  // With no error to report yet, the reply is kept until one arrives.
  auto first = replies("serverError");
  // Answers the start with success and empties both slots, the start's and the server error's. The
  // error sent afterwards finds neither.
  engine->delegate->engineEvent(OVEngine::Connected, "");
  ASSERT_EQ(startResults.size(), 1u);
  EXPECT_FALSE(startResults[0].has_value());
  // The dropped reply callback is never called, and a later error has nobody to answer.
  engine->delegate->engineError(makeEngineError(2003, "late"));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(startResults.size(), 1u);
}

TEST_F(OVProviderTest, ErrorAnswersOnlyTheLastServerErrorThenTheStart)
{
  start(options);
  // Shared vectors, since the replies come only with the engineError call further down.
  auto out1 = std::make_shared<std::vector<QByteArray>>();
  auto out2 = std::make_shared<std::vector<QByteArray>>();
  base.handleAppMessage("serverError", [out1](const std::optional<QByteArray>& r) { out1->push_back(r.value_or("<none>")); });
  // There is room for one pending reply: the second request replaces the first, whose callback is
  // then not called.
  base.handleAppMessage("serverError", [out2](const std::optional<QByteArray>& r) { out2->push_back(r.value_or("<none>")); });
  // One error answers two waiting callbacks, because the start is still open without a Connected
  // event: first the reply, as JSON with the code, then the start's completion.
  engine->delegate->engineError(makeEngineError(2003, "authentication failed"));
  EXPECT_TRUE(out1->empty());
  ASSERT_EQ(out2->size(), 1u);
  const QJsonObject doc = QJsonDocument::fromJson(out2->at(0)).object();
  EXPECT_EQ(doc.value("EngineErrorMessageKey").toInt(), 2003);
  EXPECT_TRUE(out2->at(0).contains('\n')) << "pretty-printed";
  ASSERT_EQ(startResults.size(), 1u);
  EXPECT_EQ(startResults[0]->code, 2003);
  // A serverError after the error was reported waits for nothing.
  auto after = replies("serverError");
  engine->delegate->engineEvent(OVEngine::Connected, "");
  EXPECT_TRUE(after.empty());
}

TEST_F(OVProviderTest, ReassertingFollowsReconnectionAndAReconnectCallsNoCompletion)
{
  start(options);
  engine->delegate->engineEvent(OVEngine::Connected, "");
  engine->delegate->engineEvent(OVEngine::Reconnecting, "");
  EXPECT_TRUE(system.reasserting());
  engine->delegate->engineEvent(OVEngine::Connected, "");
  EXPECT_FALSE(system.reasserting());
  // The second Connected finds the start already answered, so the completion does not run again.
  EXPECT_EQ(startResults.size(), 1u);
  engine->delegate->engineEvent(7, "ignored");
  // The first Connected leaves no entry: reasserting is changed only by Reconnecting and by the
  // Connected that follows it. Event 7 leaves none either.
  EXPECT_EQ(system.reassertingChanges, (std::vector<bool>{true, false}));
}

TEST_F(OVProviderTest, StopAndDisconnectEndTheProcessAfterTheStopCompletion)
{
  start(options);
  engine->delegate->engineEvent(OVEngine::Connected, "");
  int stopped = 0;
  base.stopTunnelWithReason(1, [&] { ++stopped; });
  // The engine is told to disconnect within the stop call itself, while the cancel and the stop
  // completion come through the main queue. They can be checked only after it has been drained.
  EXPECT_EQ(engine->disconnects, 1);
  test::drainMainQueue();
  EXPECT_EQ(system.cancels, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(system.exits.empty()) << "not before 0.2 s";
  clock.advance(Seconds(0.19));
  EXPECT_TRUE(system.exits.empty());
  // 0.19 and 0.02 pass the 0.2 s limit clearly, so the test does not hang on the rounding of an
  // exact sum.
  clock.advance(Seconds(0.02));
  EXPECT_EQ(system.exits, std::vector<int>{0});
  // The engine's "disconnected" after the stop changes nothing.
  engine->delegate->engineEvent(OVEngine::Disconnected, "");
  test::drainMainQueue();
  // A full second gives a second exit timer, if the late event had started one, enough time to
  // show.
  clock.advance(Seconds(1));
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(system.exits.size(), 1u);
}

TEST_F(OVProviderTest, EngineDisconnectWithoutStopExitsWithinAFifthOfASecond)
{
  start(options);
  // No stop was asked for, so no completion waits, but the process must end all the same, with
  // status 0.
  engine->delegate->engineEvent(OVEngine::Disconnected, "");
  test::drainMainQueue();
  clock.advance(Seconds(0.2));
  EXPECT_EQ(system.exits, std::vector<int>{0});
}

TEST_F(OVProviderTest, AppMessages)
{
  EXPECT_EQ(replies("getPlugin"), std::vector<QString>{"<none>"}) << "before any start";
  start(options);
  EXPECT_EQ(replies("getPlugin"), std::vector<QString>{"<none>"}) << "no plugin offered";
  EXPECT_TRUE(replies("hello").empty()) << "unknown messages get no reply";
  EXPECT_TRUE(replies("\xff\xfe").empty()) << "nor do invalid texts";
  // The reply is sent although the process is about to end, and the exit needs no step of the
  // clock, unlike the one after a stop.
  EXPECT_EQ(replies("exit"), std::vector<QString>{"exit ok"});
  EXPECT_EQ(system.exits, std::vector<int>{0}) << "at once";
  EXPECT_TRUE(system.lines.contains("exit by app message"));
}

TEST_F(OVProviderTest, NetworkSettingsGetTheBypassAndThePluginServerExcluded)
{
  QJsonObject withBypass = options;
  withBypass.insert("bypass", "203.0.113.7");
  // With the TCP ports taken out only UDP is left, the transport that kp-udp-dns fits.
  withBypass.insert("tcpPorts", QJsonArray{});
  withBypass.insert("plugins", QJsonArray{"kp://127.0.0.1:40999?plugin=kp-udp-dns"});
  start(withBypass);
  EXPECT_EQ(ov().bypassList(), QStringList{"203.0.113.7"});
  bool applied = false;
  const QJsonObject requested{{"interfaceName", "tun0"},
                              {"ipv4", QJsonObject{{"excludedRoutes", QJsonArray{QJsonObject{{"destination", "10.9.9.9"}, {"prefixLength", 32}}}}}}};
  engine->delegate->engineRequestsNetworkSettings(requested, [&](bool ok) { applied = ok; });
  EXPECT_TRUE(applied);
  ASSERT_EQ(system.settings.size(), 1u);
  const QJsonArray excluded = system.settings[0].value("ipv4").toObject().value("excludedRoutes").toArray();
  // The engine's own route stays first, then come the bypass address and the plugin's server, each
  // as a single host (/32). Traffic to the server that carries the tunnel must stay outside it, or
  // it would be routed back into the tunnel.
  EXPECT_EQ(excluded, (QJsonArray{QJsonObject{{"destination", "10.9.9.9"}, {"prefixLength", 32}},
                                  QJsonObject{{"destination", "203.0.113.7"}, {"prefixLength", 32}},
                                  QJsonObject{{"destination", "127.0.0.1"}, {"prefixLength", 32}}}));
  // applied is true from the first request, so the false below can only come from the refusal
  // being passed on to the engine.
  system.refuseSettings = true;
  engine->delegate->engineRequestsNetworkSettings(requested, [&](bool ok) { applied = ok; });
  EXPECT_FALSE(applied);
}

TEST_F(OVProviderTest, ReachabilityBackAsksTheEngineToReconnectAtOnce)
{
  start(options);
  ASSERT_TRUE(watcherCallback && *watcherCallback);
  (*watcherCallback)(0);
  (*watcherCallback)(2);
  EXPECT_TRUE(engine->reconnects.empty());
  (*watcherCallback)(1);
  EXPECT_EQ(engine->reconnects, std::vector<double>{0.0});
}

TEST(ProfileTest, RemoteLinesFollowTheOptions)
{
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write("T\n");
  file.flush();
  RecordingSystem system;
  KPOVPacketTunnelProvider ov(system);
  ov.setTemplatePath(file.fileName());
  KPTunnelObscureManager::sharedManager().reset();
  struct Case {
    QJsonObject options;
    QByteArray profile;
  } cases[] = {
      {{{"host", "10.0.0.5"}, {"udpPorts", QJsonArray{1194, 1195}}, {"tcpPorts", QJsonArray{}}},
       "T\nremote 10.0.0.5 1194 udp \nremote 10.0.0.5 1195 udp \n"},
      {{{"host", "vpn.example.test"}, {"tcpPorts", QJsonArray{443}}}, "T\nremote vpn.example.test 443 tcp \n"},
      {{}, "T\n"},
      // Nothing unchecked reaches the profile: a host with a directive after a line break, bad ports.
      {{{"host", "1.2.3.4\nup /bin/sh"}, {"udpPorts", QJsonArray{1194}}}, "T\n"},
      {{{"host", QStringLiteral("10.0.0.5") + QChar(0) + "\nscript-security 2\nup /tmp/x\n#"}, {"udpPorts", QJsonArray{1194}}}, "T\n"},
      {{{"host", "10.0.0.5\n"}, {"udpPorts", QJsonArray{1194}}}, "T\n"},
      {{{"host", "\rvpn.example.test"}, {"udpPorts", QJsonArray{1194}}}, "T\n"},
      {{{"host", "10.0.0.5"}, {"udpPorts", QJsonArray{0, 70000, 1.5, 1e94, -1e94, "1194\nup x"}}}, "T\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ov.ovpnDataByOptions(c.options), c.profile) << QJsonDocument(c.options).toJson().toStdString();

  ov.setTemplatePath("/nonexistent/client.ovpn");
  EXPECT_TRUE(ov.ovpnDataByOptions(cases[0].options).isEmpty()) << "no template: no profile at all";
}

TEST(ProfileTest, BuiltInTemplateEndsWithALineBreakAndAsksForCredentials)
{
  RecordingSystem system;
  KPOVPacketTunnelProvider ov(system);
  const QByteArray profile = ov.ovpnDataByOptions({});
  ASSERT_FALSE(profile.isEmpty());
  // Remote lines are appended directly behind the template; without the line break the first of
  // them would become part of its last line.
  EXPECT_TRUE(profile.endsWith('\n'));
  EXPECT_TRUE(profile.contains("\nauth-user-pass\n"));
  // No host was given, and the template must not bring a server of its own.
  EXPECT_FALSE(profile.contains("\nremote "));
}

// The self-managed engine's provider: stop delays, the 2003 reply, forwarding.
struct ScriptedTKEngine : TKEngineProvider {
  void setAppGroup(const QString& g) override { calls << "group:" + g; }
  void setAppVersion(const QString& v) override { calls << "version:" + v; }
  void setObscureKey(const QString& k) override { calls << "key:" + k; }
  void setErrorHandler(KPTKPacketTunnelProvider*) override { calls << "errorHandler"; }
  void setProvider(KPTKPacketTunnelProvider*, const QByteArray& profile) override { calls << "provider:" + QString::fromUtf8(profile); }
  // Keeps the completion without calling it, so a start stays open here.
  void startTunnel(const QJsonObject&, KPPacketTunnelProvider::StartHandler c) override { calls << "start"; start = std::move(c); }
  // Runs the completion at once, so the delays measured below come from the provider and not from
  // the engine.
  void stopTunnel(int, KPPacketTunnelProvider::StopHandler c) override { calls << "stop"; if (c) c(); }
  // The prefix shows that the engine gave the answer and not the provider in front of it.
  void handleAppMessage(const QByteArray& m, KPPacketTunnelProvider::ReplyHandler r) override { r("engine:" + m); }
  void sleep(std::function<void()> c) override { calls << "sleep"; c(); }
  void wake() override { calls << "wake"; }
  void setReasserting(bool v) override { calls << QString("reasserting:%1").arg(v); }
  // One list for all calls, so that their order can be checked and not just that they happened.
  QStringList calls;
  KPPacketTunnelProvider::StartHandler start;
};

TEST(TKProviderTest, ConfiguresForwardsAndEndsSevenTenthsAfterAStop)
{
  ScopedManualScheduler clock;
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write("T\n");
  file.flush();
  RecordingSystem system;
  KPPacketTunnelProvider base(system);
  ScriptedTKEngine* engine = nullptr;
  base.setEngineFactory([&](bool selfManaged, PacketTunnelSystem& s) -> std::unique_ptr<KPPacketTunnelProvider> {
    EXPECT_TRUE(selfManaged);
    auto tk = std::make_unique<KPTKPacketTunnelProvider>(s);
    tk->setTemplatePath(file.fileName());
    tk->setTKEngineFactory([&] {
      auto e = std::make_unique<ScriptedTKEngine>();
      engine = e.get();
      return e;
    });
    return tk;
  });
  base.startTunnelWithOptions({{"ovType", 1}, {"host", "10.0.0.5"}, {"udpPorts", QJsonArray{1194}}, {"obscureKey", "k"},
                               {"plugins", QJsonArray{"kp://10.0.0.5:53?plugin=kp-udp-dns"}}},
                              [](const std::optional<KPError>&) {});
  ASSERT_NE(engine, nullptr);
  // The first two calls are skipped and their values left open. The rest must come in this order:
  // key, error handler and profile have to be in place before the start.
  EXPECT_EQ(engine->calls.mid(2), (QStringList{"key:k", "errorHandler", "provider:T\nremote 10.0.0.5 1194 udp \n", "start"}))
      << "plugins are ignored; the profile carries the server's own remote lines";

  auto collect = [&](const char* m) {
    // Returned as a shared pointer and not as a copy, so the "serverError" reply that arrives
    // later is still seen through pending.
    auto out = std::make_shared<QStringList>();
    base.handleAppMessage(m, [out](const std::optional<QByteArray>& r) { *out << (r ? QString::fromUtf8(*r) : "<none>"); });
    return out;
  };
  EXPECT_EQ(*collect("getPlugin"), QStringList{"<none>"});
  EXPECT_EQ(*collect("status"), QStringList{"engine:status"}) << "unknown messages go to the engine";
  auto pending = collect("serverError");
  // Answers the waiting reply with the fixed code 2003. The cast is valid because the factory
  // above makes only this kind of provider.
  static_cast<KPTKPacketTunnelProvider*>(base.engine())->handlerServeraAuthenticationError();
  ASSERT_EQ(pending->size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(pending->at(0).toUtf8()).object(), (QJsonObject{{"EngineErrorMessageKey", 2003}}));

  // Set on the base, the value must arrive at both places, the engine and the system.
  base.setReasserting(true);
  EXPECT_TRUE(system.reasserting());
  EXPECT_TRUE(engine->calls.contains("reasserting:1"));

  int stopped = 0;
  base.stopTunnelWithReason(0, [&] { ++stopped; });
  EXPECT_EQ(stopped, 1);
  // The cancel comes 0.5 s after the stop (0.49 + 0.01) and the exit 0.2 s after the cancel (0.19
  // + 0.01), together 0.7 s. The other provider cancels without waiting for the clock.
  clock.advance(Seconds(0.49));
  EXPECT_EQ(system.cancels, 0);
  clock.advance(Seconds(0.01));
  EXPECT_EQ(system.cancels, 1);
  clock.advance(Seconds(0.19));
  EXPECT_TRUE(system.exits.empty());
  clock.advance(Seconds(0.01));
  EXPECT_EQ(system.exits, std::vector<int>{0});
}

} // namespace
