#include "Daemon.h"

#include "vpnservice/VPNService.h"
#include "vpnservice/VPNServiceClient.h"

#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using namespace skyhop;
using vpn::Status;

namespace {

// Numbers the directories, "/daemon-1", then "/daemon-2", so that no test in this process finds
// the stored state or provider log of an earlier one.
int g_daemonCount = 0;

// The firewall and policy routing the daemon hands its decisions to, kept in memory: the tests
// never touch the machine's own.
struct RecordingFirewall : Firewall {
  bool apply(const KillSwitchPolicy& policy, QString*) override
  {
    applied = policy;
    return true;
  }
  bool release(QString*) override
  {
    applied.reset();
    return true;
  }
  bool isInPlace() override { return applied.has_value(); }
  std::optional<KillSwitchPolicy> applied;
};
struct RecordingRouting : SplitRouting {
  bool apply(SplitTunnelSetting::Mode m, QString*) override
  {
    mode = m;
    return true;
  }
  int clear() override
  {
    mode.reset();
    return 0;
  }
  std::optional<SplitTunnelSetting::Mode> mode;
};
// The machine's resolved and resolv.conf stay as they are.
struct QuietDns : TunnelDns {
  bool apply(const QString&, const QStringList&, const QStringList&, QString*) override { return true; }
  void restore() override {}
  QString networkResolver() const override { return {}; }
};

class SkyhopdTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = test::testHome() + QStringLiteral("/daemon-%1").arg(++g_daemonCount);
    QDir().mkpath(dir);
    options.socketPath = dir + "/skyhopd.sock";
    options.stateDir = dir + "/state";
    options.providerPath = QStringLiteral(SKYHOP_TEST_PROVIDER);
    options.group = QString::fromLocal8Bit(getgrgid(getgid())->gr_name);
    qputenv("SKYHOP_TEST_PROVIDER_LOG", (dir + "/provider.log").toLocal8Bit());
    startDaemon();
    NotificationCenter::defaultCenter().addObserver(vpn::kStatusDidChangeNotification, this, [this](const Notification& n) {
      const QVariantMap m = n.object.toMap();
      if (m.value("kind") == "tunnel")
        statuses[m.value("identifier").toString()].append(m.value("status").toInt());
    });
  }
  void TearDown() override
  {
    NotificationCenter::defaultCenter().removeObserver(this);
    client.reset();
    daemon.reset();
    test::drainMainQueue();
  }

  void startDaemon()
  {
    daemon = std::make_unique<Daemon>(options, firewall, routing, dns);
    QString why;
    ASSERT_TRUE(daemon->listen(&why)) << why.toStdString();
    client = std::make_unique<vpn::VPNServiceClient>(options.socketPath);
  }

  // Saves a configuration without an identifier and returns the one found in the reply, which the
  // other helpers take as their key. Each call therefore adds another tunnel.
  QString saveTunnel(bool onDemand = false)
  {
    vpn::TunnelProviderConfiguration c;
    c.providerBundleIdentifier = "org.skyhop.Skyhop.tunnel";
    c.serverAddress = "Skyhop";
    c.providerConfiguration = QJsonObject{{"description", "Skyhop"}};
    c.enabled = true;
    c.onDemandEnabled = onDemand;
    if (onDemand)
      c.onDemandRules = {vpn::OnDemandRule{}};
    std::optional<vpn::TunnelProviderConfiguration> saved;
    client->saveTunnel(c, [&](const auto& s, const auto& e) {
      EXPECT_FALSE(e.has_value());
      // A reply without a configuration is kept as an empty one, so the wait ends at once instead
      // of running into its time limit.
      saved = s ? s : vpn::TunnelProviderConfiguration{};
    });
    EXPECT_TRUE(test::waitUntil([&] { return saved.has_value(); }));
    return saved ? saved->identifier : QString();
  }

  // An empty result means that the daemon accepted the start, not that the tunnel is up:
  // "fail.test" is accepted here and fails afterwards. Callers wait for the status as well.
  std::optional<KPError> start(const QString& id, const QJsonObject& options)
  {
    // The outer optional says whether a reply has arrived, the inner one whether it carries an
    // error. A single optional could not tell success from no reply yet.
    std::optional<std::optional<KPError>> result;
    client->startTunnel(id, options, [&](const auto& e) { result = e; });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    return result.value_or(std::nullopt);
  }

  // Options that pass validation for any valid host. The password is an unusual text on purpose,
  // since one test searches the log for it.
  static QJsonObject startOptions(const QString& host)
  {
    return QJsonObject{{"isNewServer", true}, {"host", host}, {"udpPorts", QJsonArray{1194}}, {"tcpPorts", QJsonArray{}},
                       {"username", "lab-user"}, {"password", "s3cret-pass-XYZ"}, {"plugins", QJsonArray{}},
                       {"obscureKey", ""}, {"ovType", 0}, {"tunPersist", false}};
  }

  // Looks at the client's present status only, so a state that passes quickly can be missed. Tests
  // that care about each step compare the recorded list in statuses instead.
  bool waitForStatus(const QString& id, Status s, int seconds = 10)
  {
    return test::waitUntil([&] { return client->tunnelStatus(id) == s; }, std::chrono::seconds(seconds));
  }

  // A missing file reads as an empty list, which is how a test can tell that no provider was
  // launched.
  QStringList providerLog() const
  {
    QFile f(dir + "/provider.log");
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  QString dir;
  Daemon::Options options;
  RecordingFirewall firewall;
  RecordingRouting routing;
  QuietDns dns;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<vpn::VPNServiceClient> client;
  // Raw status numbers per tunnel in order of arrival. In the sequences below 3 is Connected, 4
  // reasserting, 5 Disconnecting and 1 Disconnected; each start begins with 2.
  QHash<QString, QList<int>> statuses;
};

} // namespace

TEST_F(SkyhopdTest, ConfigurationsSurviveARestartInRootOnlyFiles)
{
  vpn::IPSecConfiguration ipsec;
  ipsec.localizedDescription = "Skyhop";
  ipsec.enabled = true;
  vpn::IPSecProtocol p;
  p.username = "eap-user";
  p.password = "eap-pass-123";
  p.serverAddress = "10.213.1.2";
  p.sharedSecret = "psk-abc";
  p.localIdentifier = "sid_user.pass@lab.skyhop.test";
  p.remoteIdentifier = "lab.skyhop.test";
  ipsec.protocol = p;
  bool saved = false;
  client->saveIPSec(ipsec, [&](const auto& e) {
    EXPECT_FALSE(e.has_value());
    saved = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return saved; }));
  const QString id = saveTunnel();

  // The old daemon is gone before the new one starts, so whatever is loaded afterwards has come
  // from the state directory.
  client.reset();
  daemon.reset();
  startDaemon();

  std::optional<vpn::IPSecConfiguration> loaded;
  bool done = false;
  client->loadIPSec([&](const auto& c, const auto&) {
    loaded = c;
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, ipsec);
  QList<vpn::TunnelProviderConfiguration> tunnels;
  done = false;
  client->loadAllTunnels([&](const auto& list, const auto&) {
    tunnels = list;
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_EQ(tunnels.size(), 1);
  EXPECT_EQ(tunnels[0].identifier, id);

  // The file is named after the uid of the user who connected, which is this process's own: uid
  // 1000 gives users/1000.json.
  const QFileInfo file(options.stateDir + QStringLiteral("/users/%1.json").arg(getuid()));
  ASSERT_TRUE(file.exists());
  // The file holds the password and shared secret saved above, so group and others must not be
  // able to read it; others may not list or enter the directory either.
  EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
  EXPECT_EQ(QFileInfo(options.stateDir).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther), 0);
}

TEST_F(SkyhopdTest, AStartGoesConnectedAndAStopDisconnectedWithEveryStatusInOrder)
{
  // Capturing begins before the first request, so the search for the password at the end covers
  // the whole session.
  test::LogCapture log;
  const QString id = saveTunnel();
  EXPECT_FALSE(start(id, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  client->stopTunnel(id);
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  EXPECT_EQ(statuses[id], (QList<int>{2, 3, 5, 1}));
  const QStringList plog = providerLog();
  ASSERT_FALSE(plog.isEmpty());
  EXPECT_TRUE(plog.first().startsWith("start ")) << plog.join('|').toStdString();
  EXPECT_TRUE(plog.contains("stop 1"));
  for (const QString& line : log.lines())
    EXPECT_FALSE(line.contains("s3cret-pass-XYZ")) << line.toStdString();
}

TEST_F(SkyhopdTest, OneTunnelAtATimeAnotherStartEndsTheActiveOneFirst)
{
  // Statuses in the order they arrive, across both configurations.
  QList<QPair<QString, int>> order;
  // The fixture sorts statuses by tunnel and so loses the order between two tunnels; this second
  // observer keeps one common list.
  NotificationCenter::defaultCenter().addObserver(vpn::kStatusDidChangeNotification, &order, [&](const Notification& n) {
    const QVariantMap m = n.object.toMap();
    order.append({m.value("identifier").toString(), m.value("status").toInt()});
  });
  const QString first = saveTunnel(true); // with on-demand: it must not come back by itself
  const QString second = saveTunnel();
  EXPECT_FALSE(start(first, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(first, Status::Connected));
  EXPECT_FALSE(start(second, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(second, Status::Connected));
  EXPECT_EQ(client->tunnelStatus(first), Status::Disconnected);
  const auto at = [&](const QString& id, int status) { return order.indexOf(QPair<QString, int>{id, status}); };
  // indexOf() gives -1 for a status that never came, and -1 would pass the comparison below, so
  // its presence is checked first.
  ASSERT_GE(at(first, 1), 0);
  EXPECT_LT(at(first, 1), at(second, 3)) << "the second came up before the first had ended";
  // The second tunnel shows no 5 or 1: ending the first one must not disturb the start that caused
  // it.
  EXPECT_EQ(statuses[second], (QList<int>{2, 3}));

  // The one it replaced stays down (no on-demand start fights the new one).
  test::waitUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(client->tunnelStatus(first), Status::Disconnected);
  EXPECT_EQ(client->tunnelStatus(second), Status::Connected);

  // A waiting start that is stopped before it runs never starts.
  EXPECT_FALSE(start(first, startOptions("connect.test")).has_value());
  // The start was accepted but has to wait until the second tunnel has ended, and the stop arrives
  // during that wait. The second still goes down, because the accepted start had already set that
  // going.
  client->stopTunnel(first);
  ASSERT_TRUE(waitForStatus(second, Status::Disconnected));
  // The condition never holds, which turns the wait into a fixed delay: time for an unwanted start
  // to show itself before the status is checked.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(client->tunnelStatus(first), Status::Disconnected);
  // The observer writes to a local list, so it must be gone before the test returns.
  NotificationCenter::defaultCenter().removeObserver(&order);
}

TEST_F(SkyhopdTest, OversizedConfigurationsAreRefusedClearlyAndNothingStoredIsLost)
{
  // Saved first and looked for at the end, to show that neither the refused save nor the many that
  // follow displace it.
  const QString kept = saveTunnel();
  vpn::TunnelProviderConfiguration c;
  c.providerBundleIdentifier = "org.skyhop.Skyhop.tunnel";
  c.enabled = true;
  c.providerConfiguration = QJsonObject{{"blob", QString(20 * 1024, 'x')}};
  std::optional<KPError> error;
  bool done = false;
  client->saveTunnel(c, [&](const auto&, const auto& e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, vpn::ErrorConfigurationInvalid);
  EXPECT_TRUE(error->description.contains("larger than 16 KiB")) << error->description.toStdString();

  // Just under the limit, as many as a user may have: stored, listed, and there after a restart.
  c.providerConfiguration = QJsonObject{{"blob", QString(15 * 1024, 'x')}};
  // Counts from 1 because one tunnel is already stored: 15 more make 16. The configuration has no
  // identifier, so each save adds an entry and does not replace the last.
  for (int i = 1; i < 16; ++i) {
    done = false;
    client->saveTunnel(c, [&](const auto&, const auto& e) {
      EXPECT_FALSE(e.has_value());
      done = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
  }
  client.reset();
  daemon.reset();
  startDaemon();
  std::optional<QList<vpn::TunnelProviderConfiguration>> all;
  client->loadAllTunnels([&](const auto& list, const auto&) { all = list; });
  ASSERT_TRUE(test::waitUntil([&] { return all.has_value(); }));
  EXPECT_EQ(all->size(), 16);
  EXPECT_EQ(all->first().identifier, kept);
}

TEST_F(SkyhopdTest, EveryWayAProviderEndsLeadsToDisconnected)
{
  // Each case is a host that the test provider acts on, with the full list of statuses expected
  // before the stop below.
  const struct {
    const char* host;
    QList<int> sequence;
  } cases[] = {
      {"fail.test", {2, 5, 1}},           // the engine reports a start error
      {"crash.test", {2, 3, 1}},          // the process dies after coming up
      {"reconnect.test", {2, 3, 4, 3}},   // reasserting and back (then stopped below)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A new tunnel for each case, so its list of statuses starts out empty.
    const QString id = saveTunnel();
    EXPECT_FALSE(start(id, startOptions(c.host)).has_value());
    // The result is not checked here: if the wait times out, the comparison that follows prints
    // the sequence that did arrive.
    test::waitUntil([&] { return statuses[id] == c.sequence; }, std::chrono::seconds(10));
    EXPECT_EQ(statuses[id], c.sequence);
    // Only the reconnecting tunnel is still up at this point; for the other two the stop finds a
    // tunnel that has already ended.
    client->stopTunnel(id);
    EXPECT_TRUE(waitForStatus(id, Status::Disconnected));
  }
}

TEST_F(SkyhopdTest, AProviderThatIgnoresStopIsKilledAfterTheGracePeriod)
{
  // Created before the start, so that the grace period is measured by this clock and passes only
  // when the test advances it.
  ScopedManualScheduler clock;
  const QString id = saveTunnel();
  EXPECT_FALSE(start(id, startOptions("stubborn.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  client->stopTunnel(id);
  ASSERT_TRUE(waitForStatus(id, Status::Disconnecting));
  // Real time passes here but the manual clock stands still, so the grace period cannot run out
  // during this wait.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(client->tunnelStatus(id), Status::Disconnecting); // still waiting for it
  clock.advance(5s);
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  EXPECT_EQ(statuses[id], (QList<int>{2, 3, 5, 1}));
}

TEST_F(SkyhopdTest, AppMessagesAreRelayedAndUnansweredOnesGetNoReply)
{
  const QString id = saveTunnel();
  // As in start(), the outer optional tells that the callback ran and the inner one holds the
  // provider's answer, if there was one.
  const auto send = [&](const QByteArray& data) {
    std::optional<std::optional<QByteArray>> reply;
    client->sendProviderMessage(id, data, [&](const auto& r) { reply = r; });
    EXPECT_TRUE(test::waitUntil([&] { return reply.has_value(); }));
    return reply.value_or(std::nullopt);
  };
  EXPECT_FALSE(send("getPlugin").has_value()); // no provider running
  ASSERT_FALSE(start(id, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  EXPECT_EQ(send("serverError"), QByteArray("pong:serverError"));

  std::optional<std::optional<QByteArray>> late;
  client->sendProviderMessage(id, "noreply", [&](const auto& r) { late = r; });
  test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(late.has_value()); // still waiting for the provider

  // A provider that never answers cannot make the daemon keep every message: past the limit the
  // reply is at once "none".
  int unanswered = 0;
  // The message above already waits for a reply, so counting from 1 fills the limit exactly. The
  // next message is the first one too many.
  for (std::size_t i = 1; i < TunnelSession::kMaxPendingReplies; ++i)
    client->sendProviderMessage(id, "noreply", [&](const auto&) { ++unanswered; });
  EXPECT_FALSE(send("getPlugin").has_value()) << "a message past the limit";
  // The messages already waiting keep their places: the new one is turned away, and no older one
  // is ended to make room for it.
  EXPECT_EQ(unanswered, 0);
  client->stopTunnel(id);
  ASSERT_TRUE(test::waitUntil([&] { return late.has_value(); }));
  EXPECT_FALSE(late->has_value()); // the provider ended without answering
}

TEST_F(SkyhopdTest, UnsafeStartOptionsAreRefusedBeforeAnyProviderStarts)
{
  const QString id = saveTunnel();
  const struct {
    const char* name;
    QString key;
    QJsonValue value;
  } cases[] = {
      {"a host with a line break", "host", "1.2.3.4\nup /bin/sh"},
      {"a host with spaces", "host", "1.2.3.4 8.8.8.8"},
      {"a port out of range", "udpPorts", QJsonArray{70000}},
      {"a port that is text", "tcpPorts", QJsonArray{"443"}},
      {"a password with a line break", "password", "x\nauth-user-pass /etc/shadow"},
      {"an unknown option", "up", "/bin/sh"},
      {"a plugin that is not text", "plugins", QJsonArray{QJsonObject{}}},
  };
  for (const auto& c : cases) {
    QJsonObject o = startOptions("connect.test");
    // insert() replaces a key that is already there, so the options stay valid but for this value.
    // Only "up" is added as a new key.
    o.insert(c.key, c.value);
    const auto error = start(id, o);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->code, vpn::ErrorConnectionFailed) << c.name;
  }
  // The error alone would not prove that nothing ran. The empty log shows that no provider was
  // launched, and the empty list that the tunnel never even began to connect.
  EXPECT_TRUE(providerLog().isEmpty());
  EXPECT_TRUE(statuses[id].isEmpty());
}

TEST_F(SkyhopdTest, MisbehavingClientsAreDroppedAndEveryoneElseIsServed)
{
  // Writes bytes straight to the socket, past the client and its framing. Where the daemon is
  // expected to hang up, it waits for the close; otherwise it allows a short pause for the bytes
  // to be read and then drops the connection itself.
  const auto raw = [&](const QByteArray& bytes, bool expectClosed) {
    QLocalSocket s;
    s.connectToServer(options.socketPath);
    EXPECT_TRUE(s.waitForConnected(2000));
    s.write(bytes);
    s.flush();
    if (expectClosed)
      EXPECT_TRUE(test::waitUntil([&] { return s.state() == QLocalSocket::UnconnectedState; }, std::chrono::seconds(3)));
    else
      test::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    s.abort();
  };
  // The prefix announces 4,294,967,295 bytes. The daemon must refuse it on sight, since waiting
  // for the rest would keep the connection open for good.
  raw(QByteArray::fromHex("ffffffff") + QByteArray(64, 'x'), true); // oversized frame
  raw(QByteArray::fromHex("00000005") + "hello", true);              // not JSON
  // The prefix announces 255 bytes but only 7 follow, which is no error yet, just an unfinished
  // frame. That is why no close is expected and this side leaves first.
  raw(QByteArray::fromHex("000000ff") + "{\"id\":1", false);         // disconnects mid-frame
  raw(QByteArray(4096, '\0'), true);                                  // empty frames are not objects

  // A flood of requests from one client is answered in order, and the daemon still serves.
  int answered = 0;
  // All requests are sent without waiting for a reply in between, so they pile up on one
  // connection.
  for (int i = 0; i < 2000; ++i)
    client->request("status", {}, [&](const QJsonObject&, const std::optional<KPError>& e) {
      EXPECT_FALSE(e.has_value());
      ++answered;
    });
  ASSERT_TRUE(test::waitUntil([&] { return answered == 2000; }, std::chrono::seconds(20)));
  std::optional<KPError> error;
  bool done = false;
  client->request("no.such.op", {}, [&](const QJsonObject&, const std::optional<KPError>& e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "unknown request");
  // The same client is still served after its unknown request, so that error does not cost it the
  // service.
  EXPECT_FALSE(saveTunnel().isEmpty());
}

TEST_F(SkyhopdTest, OnDemandBringsADroppedTunnelBackUntilSwitchedOff)
{
  // Holds back the automatic restart: after a crash the tunnel stays down until the clock is
  // advanced, which makes the list of statuses predictable.
  ScopedManualScheduler clock;
  const QString id = saveTunnel(true);
  ASSERT_FALSE(start(id, startOptions("crash.test")).has_value());
  ASSERT_TRUE(test::waitUntil([&] { return statuses[id] == QList<int>{2, 3, 1}; }));
  clock.advance(1s); // first back-off step
  ASSERT_TRUE(test::waitUntil([&] { return statuses[id].size() >= 6; }));
  EXPECT_EQ(statuses[id].mid(3, 3), (QList<int>{2, 3, 1}));
  const QStringList starts = providerLog().filter("start ");
  // Two launches in all: the one asked for and the one on demand. The second crash leads to no
  // third, because the clock has not moved since.
  ASSERT_EQ(starts.size(), 2);
  EXPECT_EQ(starts[0], starts[1]); // the saved options reached the same server

  // Switched off: no more automatic starts.
  vpn::TunnelProviderConfiguration off;
  bool saved = false;
  client->loadAllTunnels([&](const auto& list, const auto&) {
    // The loaded configuration keeps its identifier, so saving it changes the stored tunnel and
    // does not add a second one.
    off = list.first();
    off.onDemandEnabled = false;
    client->saveTunnel(off, [&](const auto&, const auto&) { saved = true; });
  });
  ASSERT_TRUE(test::waitUntil([&] { return saved; }));
  // Two minutes are far beyond the first step of one second, so a retry left over from the second
  // crash would fire now.
  clock.advance(120s);
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  // Still the two runs of three statuses each.
  EXPECT_EQ(statuses[id].size(), 6);
}

TEST_F(SkyhopdTest, AStartTheProviderGaveUpOnIsTriedAgainOnDemand)
{
  // The server did not answer: the provider ends the start with an error, which nobody asked for.
  ScopedManualScheduler clock;
  const QString id = saveTunnel(true);
  ASSERT_FALSE(start(id, startOptions("fail.test")).has_value());
  ASSERT_TRUE(test::waitUntil([&] { return statuses[id] == QList<int>{2, 5, 1}; }));
  clock.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return providerLog().filter("start ").size() == 2; }));
}

TEST_F(SkyhopdTest, AStartToAnotherServerReplacesARunStillOnItsWayButNotAnEstablishedOne)
{
  // The run still connecting (an on-demand start that beat the app's own, or a server that does not
  // answer) gives way to the user's choice; the app hears only that the tunnel connects and is up.
  const QString id = saveTunnel(true);
  ASSERT_FALSE(start(id, startOptions("silent.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connecting));
  ASSERT_FALSE(start(id, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  EXPECT_EQ(statuses[id], (QList<int>{2, 3}));
  const QStringList starts = providerLog().filter("start ");
  ASSERT_EQ(starts.size(), 2);
  EXPECT_TRUE(starts[1].contains("connect.test")) << starts[1].toStdString();

  const auto again = start(id, startOptions("silent.test"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->description, "the tunnel is already active");
  EXPECT_EQ(client->tunnelStatus(id), Status::Connected);
}

TEST_F(SkyhopdTest, AUserStopIsNotUndoneByOnDemand)
{
  ScopedManualScheduler clock;
  const QString id = saveTunnel(true);
  ASSERT_FALSE(start(id, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  client->stopTunnel(id);
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  // On demand is on here, and after a crash one second was enough to bring the tunnel back. After
  // a stop by the user even two minutes must not.
  clock.advance(120s);
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(statuses[id], (QList<int>{2, 3, 5, 1}));
}

TEST_F(SkyhopdTest, ADaemonGoneAwayIsReportedAndPendingRequestsFail)
{
  const QString id = saveTunnel();
  ASSERT_FALSE(start(id, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  // The client outlives the daemon here, the reverse of the usual order, since its view of the
  // loss is what is being tested.
  daemon.reset(); // stops the provider and closes every connection
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  // The request must fail with an error and not stay unanswered; the helper would otherwise wait
  // until its time limit.
  const auto error = start(id, startOptions("connect.test"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, vpn::ErrorServiceUnavailable);
}

TEST_F(SkyhopdTest, AClientSeesTheTunnelARestartedDaemonBringsBackWithoutAskingForIt)
{
  const QString id = saveTunnel(true);
  ASSERT_FALSE(start(id, startOptions("connect.test")).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  daemon.reset();
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  // The same client, which makes no request: it finds the new daemon and learns its status.
  daemon = std::make_unique<Daemon>(options, firewall, routing, dns);
  QString why;
  ASSERT_TRUE(daemon->listen(&why)) << why.toStdString();
  EXPECT_TRUE(waitForStatus(id, Status::Connected));
}

TEST_F(SkyhopdTest, TheKillSwitchHoldsFromTheUsersStartUntilTheUserReleasesIt)
{
  using Endpoint = KillSwitchPolicy::Endpoint;
  ScopedManualScheduler clock;
  EXPECT_FALSE(daemon->killSwitchPolicy());

  vpn::TunnelProviderConfiguration c;
  c.providerBundleIdentifier = "org.skyhop.Skyhop.tunnel";
  c.enabled = true;
  c.killSwitch = true;
  c.killSwitchExceptions = {"10.213.9.1:443", "10.213.9.2"};
  std::optional<vpn::TunnelProviderConfiguration> saved;
  client->saveTunnel(c, [&](const auto& s, const auto&) { saved = s.value_or(vpn::TunnelProviderConfiguration{}); });
  ASSERT_TRUE(test::waitUntil([&] { return saved.has_value(); }));
  ASSERT_EQ(saved->killSwitchExceptions, c.killSwitchExceptions);
  ASSERT_TRUE(saved->killSwitch);
  const QString id = saved->identifier;
  EXPECT_FALSE(daemon->killSwitchPolicy()) << "a configuration that never started holds nothing";

  QJsonObject options = startOptions("10.213.1.2");
  options.insert("plugins", QJsonArray{"kp://10.213.1.3:5353?plugin=kp-udp-dns", "kp://relay.example:53?plugin=kp-udp-dns"});
  ASSERT_FALSE(start(id, options).has_value());
  ASSERT_TRUE(waitForStatus(id, Status::Connected));
  ASSERT_TRUE(test::waitUntil([&] { return client->killSwitchHeld(); }));
  auto policy = daemon->killSwitchPolicy();
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->blockAll);
  // The server on its port, the plugin's real server (a name cannot be let through), the exceptions
  // (TCP only, to their port or any).
  const QList<Endpoint> expected{{"10.213.1.2", "udp", 1194}, {"10.213.1.3", "udp", 5353}, {"10.213.9.1", "tcp", 443},
                                 {"10.213.9.2", "tcp", 0}};
  EXPECT_EQ(policy->endpoints, expected);
  EXPECT_EQ(firewall.applied, policy) << "what the firewall was given";

  // The app's own flows stop the tunnel (a change of server, a retry, a give-up) and switch on demand
  // off: the switch still holds, with the server the user started let through.
  vpn::TunnelProviderConfiguration noOnDemand = *saved;
  noOnDemand.onDemandEnabled = false;
  bool done = false;
  client->saveTunnel(noOnDemand, [&](const auto&, const auto&) { done = true; });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  client->stopTunnel(id);
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  policy = daemon->killSwitchPolicy();
  ASSERT_TRUE(policy) << "a stop released the kill switch";
  EXPECT_EQ(policy->endpoints, expected);
  EXPECT_TRUE(client->killSwitchHeld());

  // It survives a restart of the daemon (and the app's next connection learns it).
  client.reset();
  daemon.reset();
  startDaemon();
  ASSERT_TRUE(daemon->killSwitchPolicy());
  client->loadAllTunnels([](const auto&, const auto&) {}); // connects; the first status report says it
  ASSERT_TRUE(test::waitUntil([&] { return client->killSwitchHeld(); }));

  // The user's release (disconnect, quit) ends it.
  done = false;
  client->releaseKillSwitch([&](const auto& e) { done = !e; });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_FALSE(daemon->killSwitchPolicy());
  EXPECT_TRUE(test::waitUntil([&] { return !client->killSwitchHeld(); }));

  // Switching it off releases it too: a start with it off holds nothing, and a save of the held
  // configuration with it off lets go.
  ASSERT_FALSE(start(id, startOptions("10.213.1.2")).has_value());
  ASSERT_TRUE(daemon->killSwitchPolicy());
  vpn::TunnelProviderConfiguration off = *saved;
  off.killSwitch = false;
  done = false;
  client->saveTunnel(off, [&](const auto&, const auto&) { done = true; });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_TRUE(test::waitUntil([&] { return !daemon->killSwitchPolicy() || !daemon->killSwitchPolicy()->blockAll; }));
  client->stopTunnel(id);
  ASSERT_TRUE(waitForStatus(id, Status::Disconnected));
  EXPECT_FALSE(daemon->killSwitchPolicy());
  EXPECT_FALSE(firewall.applied) << "nothing left in the firewall";
}

TEST_F(SkyhopdTest, StoredStateFromBeforeHoldsKeepsOnlyTheSwitchOfAStartedConfiguration)
{
  // A file written by an earlier version: on demand stood for the kill switch and nothing recorded a
  // hold. The started, not stopped configuration holds; the one never started does not.
  client.reset();
  // The daemon has to be gone before the file is written by hand: the next one reads it when it
  // starts, and the old one can no longer write over it.
  daemon.reset();
  // Builds one stored tunnel in the old form, which has no key for the kill switch.
  const auto tunnel = [](const char* id, const QJsonObject& savedOptions, bool stopped) {
    return QJsonObject{{"config", QJsonObject{{"identifier", id}, {"providerBundleIdentifier", "org.skyhop.Skyhop.tunnel"},
                                              {"enabled", true}, {"onDemandEnabled", true},
                                              {"killSwitchExceptions", QJsonArray{"10.213.9.7"}}}},
                       {"savedOptions", savedOptions}, {"userStopped", stopped}};
  };
  QDir().mkpath(options.stateDir + "/users");
  QFile f(options.stateDir + QStringLiteral("/users/%1.json").arg(getuid()));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Both tunnels are alike in on demand, exceptions and "userStopped"; only the saved options
  // differ. Empty ones mark the tunnel that was never started.
  f.write(QJsonDocument(QJsonObject{{"tunnels", QJsonArray{tunnel("never", {}, false), tunnel("started", startOptions("10.213.1.2"), false)}}})
              .toJson());
  f.close();
  startDaemon();
  auto policy = daemon->killSwitchPolicy();
  ASSERT_TRUE(policy);
  // The exception is stored with both tunnels but appears once, next to the server of the started
  // one.
  EXPECT_EQ(policy->endpoints, (QList<KillSwitchPolicy::Endpoint>{{"10.213.1.2", "udp", 1194}, {"10.213.9.7", "tcp", 0}}));
}

// A captive portal's sign-in while the user's kill switch holds: its group's programs pass, for at
// most the sign-in's time (the scheduler's ten minutes, not a wait here); then the permission ends,
// its programs end with it, and the user hears why. Nobody but the launcher itself joins it.
TEST_F(SkyhopdTest, ASignInPassesTheKillSwitchForItsTimeAtMost)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a control group";
  ScopedManualScheduler clock;
  client.reset();
  daemon.reset();
  options.cgroupName = QStringLiteral("skyhop-test-%1").arg(getpid());
  startDaemon();
  vpn::TunnelProviderConfiguration c;
  c.providerBundleIdentifier = "org.skyhop.Skyhop.tunnel";
  c.enabled = true;
  c.killSwitch = true;
  std::optional<vpn::TunnelProviderConfiguration> saved;
  client->saveTunnel(c, [&](const auto& s, const auto&) { saved = s.value_or(vpn::TunnelProviderConfiguration{}); });
  ASSERT_TRUE(test::waitUntil([&] { return saved.has_value(); }));
  ASSERT_FALSE(start(saved->identifier, startOptions("10.213.1.2")).has_value());
  ASSERT_TRUE(waitForStatus(saved->identifier, Status::Connected));
  client->stopTunnel(saved->identifier);
  ASSERT_TRUE(waitForStatus(saved->identifier, Status::Disconnected));
  ASSERT_TRUE(daemon->killSwitchPolicy()) << "the kill switch holds";

  std::optional<std::optional<KPError>> begun;
  client->beginPortalSignIn([&](const QStringList&, double seconds, const std::optional<KPError>& e) {
    EXPECT_TRUE(e || seconds == 600);
    begun = e;
  });
  ASSERT_TRUE(test::waitUntil([&] { return begun.has_value(); }));
  if (*begun)
    GTEST_SKIP() << "no control groups here: " << (*begun)->description.toStdString();
  auto policy = daemon->killSwitchPolicy();
  ASSERT_TRUE(policy && policy->portal);
  EXPECT_EQ(policy->portal->group, QStringLiteral("%1/%2/portal").arg(options.cgroupName).arg(getuid()).prepend(
                                       QFileInfo(QStringLiteral("/sys/fs/cgroup/unified/cgroup.procs")).exists() ? "unified/" : ""));

  // Another process of the user's cannot be moved in: only a launcher joins, itself.
  std::optional<std::optional<KPError>> moved;
  QProcess other;
  other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(other.waitForStarted());
  client->moveToSplitTunnel(vpn::SplitMode::Bypass, other.processId(), [&](const auto& e) { moved = e; });
  ASSERT_TRUE(test::waitUntil([&] { return moved.has_value(); }));
  EXPECT_TRUE(moved->has_value()) << "split tunnelling is off: nothing moves";
  other.kill();
  other.waitForFinished();

  // The sign-in window, placed by its launcher before it runs the window's program (a process of
  // its own: this one serves the daemon meanwhile).
  QProcess window;
  window.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"), QStringLiteral("import json, os, socket, struct, sys\n"
                                                     "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                                                     "body = json.dumps({'id': 1, 'op': 'split.join', 'mode': 'portal'}).encode()\n"
                                                     "s.sendall(struct.pack('>I', len(body)) + body)\n"
                                                     "if b'\"ok\": true' not in s.recv(512).replace(b'\"ok\":true', b'\"ok\": true'): sys.exit(126)\n"
                                                     "os.execv('/bin/sleep', ['sleep', '600'])\n"),
                options.socketPath});
  ASSERT_TRUE(test::waitUntil([&] {
    QFile procs(QStringLiteral("/proc/%1/cgroup").arg(window.processId()));
    return procs.open(QIODevice::ReadOnly) && procs.readAll().contains("/portal\n");
  })) << "the window is in the sign-in's group";

  QString reason;
  NotificationCenter::defaultCenter().addObserver(vpn::kPortalDidChangeNotification, this, [&](const Notification& n) {
    if (!n.object.toMap().value("active").toBool())
      reason = n.object.toMap().value("reason").toString();
  });
  clock.advance(Seconds(599));
  test::drainMainQueue();
  EXPECT_TRUE(daemon->killSwitchPolicy()->portal) << "still within its time";
  clock.advance(Seconds(1));
  ASSERT_TRUE(test::waitUntil([&] { return !reason.isEmpty(); }));
  EXPECT_EQ(reason, QStringLiteral("its time is up"));
  EXPECT_FALSE(daemon->killSwitchPolicy()->portal) << "its permission ended";
  EXPECT_TRUE(daemon->killSwitchPolicy()->blockAll) << "and the kill switch holds as before";
  EXPECT_TRUE(window.state() == QProcess::NotRunning || window.waitForFinished(5000)) << "its window ended with it";
  EXPECT_TRUE(test::waitUntil([&] {
    clock.advance(Seconds(0.1));
    return !QFileInfo::exists(QStringLiteral("/sys/fs/cgroup/unified/%1").arg(options.cgroupName)) &&
           !QFileInfo::exists(QStringLiteral("/sys/fs/cgroup/%1").arg(options.cgroupName));
  })) << "and its group";
}
