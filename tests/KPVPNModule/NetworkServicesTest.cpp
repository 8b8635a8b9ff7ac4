#include "KPVPNModule/KPNetworkDiag.h"
#include "KPVPNModule/KPNetworkInfo.h"
#include "KPVPNModule/KPNetworkSpeed.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNSpeedCheckStat.h"

#include "KPCommonModule/NetworkStatistic.h"
#include "KPConfigModule/KPConfig.h"
#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/BuildSettings.h"
#include "platform/ManualScheduler.h"
#include "platform/UserDefaults.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include "EventRecorder.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

using Recorder = skyhop::test::EventRecorder;

// One interface whose received counter the test moves.
struct Counters {
  QString root = test::testHome() + "/sysfs-speed";
  Counters()
  {
    // A tree left by an earlier run could hold other interfaces or old counter values.
    QDir(root).removeRecursively();
    QDir().mkpath(root + "/eth0/statistics");
    // In sysfs a `device` entry marks an interface backed by hardware, so the fake one looks like
    // a physical card.
    QDir().mkpath(root + "/eth0/device");
    set(0, 0);
    NetworkStatistic::setSysfsRoot(root);
  }
  // The root is static, so without this later tests would go on reading the fake counters.
  ~Counters() { NetworkStatistic::setSysfsRoot("/sys/class/net"); }
  // Rewrites both files in full, so a test may also move a counter backwards.
  void set(quint64 rx, quint64 tx)
  {
    for (auto [name, v] : {std::pair{"rx_bytes", rx}, std::pair{"tx_bytes", tx}}) {
      QFile f(root + "/eth0/statistics/" + name);
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.write(QByteArray::number(v));
    }
  }
};

// A loopback HTTP server answering every request with `body` (status 200).
class TinyHttp : public QObject {
public:
  QByteArray body;
  int requests = 0;
  TinyHttp()
  {
    // Port 0 lets the system pick a free port; address() reports the one it chose.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      // One signal can stand for several waiting connections, so the queue is emptied.
      while (QTcpSocket* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          if (!s->readAll().contains("\r\n\r\n"))
            return;
          ++requests;
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          // Qt sends the pending bytes before it closes, so the body is not cut off. The socket
          // deletes itself once it is disconnected.
          s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }
  QTcpServer server;
};

// Makes the given key the only entry of the settings file, since each call truncates it. The file
// is closed before the reload so that the written text is on disk when it is read.
void useSetting(const QString& key, const QString& value)
{
  const QString file = test::testHome() + "/net-settings.ini";
  QFile f(file);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write((key + "=" + value + "\n").toUtf8());
  f.close();
  qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
  BuildSettings::reload();
}

void clearSettings()
{
  qunsetenv("SKYHOP_SETTINGS");
  BuildSettings::reload();
}

} // namespace

TEST(KPNetworkSpeed, RatesFromTheCountersAndTheirAge)
{
  ScopedManualScheduler clock;
  Counters counters;
  KPNetworkSpeed& speed = KPNetworkSpeed::manager();
  // The object is shared by the whole process, so a baseline or peak from another test could still
  // be in it.
  speed.reset();
  speed.update(); // the first measurement only sets the baseline
  EXPECT_EQ(speed.downloadSpeed(), 0u);
  clock.advance(0.5s);
  counters.set(50000, 0);
  speed.update(); // within a second: nothing changes
  EXPECT_EQ(speed.downloadSpeed(), 0u);
  clock.advance(1.5s);
  counters.set(200000, 0);
  speed.update(); // 2 s after the baseline, 200 000 bytes more
  // 200000 bytes in 2 s are 100000 bytes per second; times 8 and divided by 1024 that is 781.25,
  // cut to 781.
  EXPECT_EQ(speed.downloadSpeed(), 781u);
  EXPECT_EQ(speed.highestDownloadSpeed(), 781u);
  // Only the current rate ages. The highest one stays, because it describes the whole session.
  clock.advance(11s);
  EXPECT_EQ(speed.downloadSpeed(), 0u); // stale
  EXPECT_EQ(speed.highestDownloadSpeed(), 781u);
  // The counter falls from 200000 to 100; an unsigned difference would wrap round to a huge
  // number.
  counters.set(100, 0); // the counter was reset: no absurd rate
  speed.update();
  EXPECT_EQ(speed.downloadSpeed(), 0u);
}

TEST(KPNetworkInfo, KeepsTheAnswerUnlessTheVPNWasConnected)
{
  UserDefaults::standard().remove("kUserNetinfoDicKey");
  // The order matters: with status 3 the answer must be dropped and leave the fields unknown, then
  // with status 1 the same answer must be taken and stored for the check after the loop.
  for (int vpnStatus : {3, 1}) {
    TinyHttp http;
    http.body = R"({"query":"198.51.100.7","city":"Berlin","org":"Example ISP","countryCode":"DE","country":"Germany"})";
    useSetting("ip_info_endpoint", "http://" + http.address() + "/ipinfo");
    // A run is one instance's life, so a fresh instance may fetch again.
    KPNetworkInfo::resetShared();
    KPNetworkInfo& info = KPNetworkInfo::shareInstance();
    info.setVPNStatusProvider([vpnStatus] { return vpnStatus; });
    info.fetchUserNetInfo();
    info.fetchUserNetInfo(); // once per run
    ASSERT_TRUE(test::waitUntil([&] { return http.requests >= 1; }));
    // Leaves time for a wrong second request to arrive and for the answer to be handled before
    // both are checked.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(http.requests, 1);
    if (vpnStatus == 3) {
      EXPECT_EQ(info.city(), "(unknown)");
    } else {
      EXPECT_EQ(info.city(), "Berlin");
      EXPECT_EQ(info.ispOrg(), "Example ISP");
      // The body has no timezone, and a missing field reads as "(unknown)".
      EXPECT_EQ(info.timezone(), "(unknown)");
    }
  }
  clearSettings();
  // The new instance has fetched nothing, so the address it returns can only come from the stored
  // answer.
  KPNetworkInfo::resetShared();
  EXPECT_EQ(KPNetworkInfo::shareInstance().ip(), "198.51.100.7"); // kept across runs
  KPNetworkInfo::resetShared();
}

TEST(KPNetworkDiag, ACheckReportsEverySiteAndTheApiNode)
{
  ScopedManualScheduler clock;
  Recorder r;
  TinyHttp http;
  http.body = "ok";
  const QString web = "http://" + http.address() + "/status";
  KPNetworkDiag::setApiNodeProvider([] { return QStringLiteral("localhost"); });
  EXPECT_EQ(KPNetworkDiag::shuffledArray({"a", "b", "c", "d"}, 3).size(), 3);
  // (as many addresses as the system's hosts file gives localhost: one or more)
  EXPECT_TRUE(QRegularExpression("^localhost:[1-9]$").match(KPNetworkDiag::checkDNS("http://localhost/path")).hasMatch())
      << KPNetworkDiag::checkDNS("http://localhost/path").toStdString();
  EXPECT_EQ(KPNetworkDiag::checkDNS("http:"), "http::0");
  EXPECT_EQ(KPNetworkDiag::checkDNS("no-such-host.invalid"), "no-such-host.invalid:0");

  bool done = false;
  QVariantMap result;
  KPNetworkDiag::manager().diag({web, "127.0.0.1:1", "no-such-host.invalid"}, [&](const QVariantMap& m) {
    result = m;
    done = true;
  });
  EXPECT_TRUE(KPNetworkDiag::manager().isRunning());
  KPNetworkDiag::manager().diag({web}, [&](const QVariantMap&) { ADD_FAILURE() << "a second check while one runs"; });
  ASSERT_TRUE(test::waitUntil([&] { return done; }, std::chrono::seconds(20)));
  EXPECT_EQ(result.value("dns").toString().split(',').size(), 4); // three sites and the API node
  const QStringList webResults = result.value("website_reachable").toString().split(',');
  EXPECT_EQ(webResults.size(), 4);
  EXPECT_TRUE(webResults.contains(web + ":200"));
  EXPECT_TRUE(webResults.contains("no-such-host.invalid:0"));
  EXPECT_TRUE(result.contains("download_speed_highest"));
  KPNetworkDiag::setApiNodeProvider({});
}

TEST(KPVPNSpeedCheckStat, WindowPeaksTheBestFiveAndWhenTheyAreSent)
{
  ScopedManualScheduler clock;
  Recorder r;
  KPVPNSpeedCheckStat stat;
  // The statistics file has a fixed path, so one left by another test would be read as this test's
  // result.
  QFile::remove(stat.filePath());
  unsigned current = 0;
  stat.setSpeedSource([&] { return current; });
  stat.startMonitor();
  // Two full windows in 20 seconds (peaks 70 and 130); the third is incomplete.
  for (int second = 1; second <= 20; ++second) {
    // Seconds 1 to 7 climb to 70. Seconds 8 to 14 fall from 160 to 130, so that window's highest
    // value is 160. The 999 fills just six seconds of a third window and must not count.
    current = second <= 7 ? second * 10 : (second <= 14 ? 200 - second * 5 : 999);
    clock.advance(1s);
  }
  EXPECT_EQ(stat.getDownloadSpeed(), (70u + 160u) / 2);
  QFile f(stat.filePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QJsonObject pending = QJsonDocument::fromJson(f.readAll()).object();
  f.close();
  EXPECT_EQ(pending.value("download_speed").toInt(), 115);
  EXPECT_EQ(pending.value("download_speed_highest").toInt(), 115);
  // Two complete windows of 7 seconds; the six seconds after them are left out.
  EXPECT_EQ(pending.value("duration").toInt(), 14);

  // After 30 minutes: sent once as "session_end"; then the file comes back without a connection id.
  clock.advance(1800s - 20s);
  ASSERT_EQ(r.events.size(), 1);
  EXPECT_EQ(r.events[0].first, "vpn_speed_check");
  EXPECT_EQ(r.events[0].second.value("upload_time"), "session_end");
  // Windows end at multiples of 7 s, the next one at 1806 s. Advancing from 1800 to 1807 s passes
  // it, and the file is written again.
  clock.advance(7s);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(f.readAll()).object().value("conn_id").toString(), "");
  f.close();
  clock.advance(1800s);
  EXPECT_EQ(r.events.size(), 1); // a connection sends at most one "session_end"
  stat.stopMonitor();

  // Six windows: the highest figure averages the best five.
  KPVPNSpeedCheckStat many;
  many.setSpeedSource([&] { return current; });
  const unsigned peaks[] = {10, 20, 30, 40, 50, 60};
  for (unsigned p : peaks) {
    // Seven ticks at a steady value make one window with that peak. The mean of all six is 210 / 6
    // = 35, and of the best five, 20 to 60, it is 200 / 5 = 40.
    current = p;
    for (int i = 0; i < 7; ++i)
      many.onSpeedComputeTimer();
  }
  EXPECT_EQ(many.getDownloadSpeed(), 35u);
  EXPECT_EQ(many.getDownloadSpeedHighest(), 40u);
}

TEST(KPVPNSpeedCheckStat, ALeftoverFileIsSentAtTheNextLaunchAndDeleted)
{
  Recorder r;
  KPVPNSpeedCheckStat stat;
  // No monitor has run here, so the directory may not exist yet and the file could not be opened.
  QDir().mkpath(QFileInfo(stat.filePath()).absolutePath());
  QFile f(stat.filePath());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(R"({"download_speed":120,"download_speed_highest":300,"conn_id":"ABC","duration":42})");
  f.close();
  KPVPNSpeedCheckStat::checkUnFinishStatData();
  ASSERT_EQ(r.events.size(), 1);
  const QVariantMap p = r.events[0].second;
  EXPECT_EQ(p.value("upload_time"), "next_launch");
  // The file holds numbers, but the event carries them as text.
  EXPECT_EQ(p.value("download_speed"), "120");
  EXPECT_EQ(p.value("conn_id"), "ABC");
  EXPECT_EQ(p.value("duration"), "42");
  EXPECT_FALSE(QFile::exists(stat.filePath()));
  KPVPNSpeedCheckStat::checkUnFinishStatData(); // nothing left: nothing sent
  EXPECT_EQ(r.events.size(), 1);
}

TEST(KPNetworkDiag, TheConfiguredEventStartsACheckAfterItsDelayAndItsResultIsTracked)
{
  ScopedManualScheduler clock;
  Recorder r;
  // Switches to the configuration whose event and site list this test relies on. The manager is
  // global, so the last line puts the usual one back.
  KPConfig::createManager("DiagConfig");
  KPNetworkDiag::setApiNodeProvider([] { return QStringLiteral("localhost"); });
  KPNetworkDiag::initDiag();
  KPStatisticTool::trackEvent("vpn_4_connect_fail", {{"error_code", 101}});
  // The event has to be handled and its delay started before the clock moves; otherwise the 10
  // seconds would be counted from too late a point.
  test::drainMainQueue();
  clock.advance(9.9s);
  EXPECT_FALSE(KPNetworkDiag::manager().isRunning());
  clock.advance(0.1s);
  // Returns a pointer into the recorded list, which new events may move. It is used for the wait,
  // and the parameters are copied right after.
  const auto report = [&]() -> const QVariantMap* {
    for (const auto& e : r.events)
      if (e.first == "vpn_connect_status")
        return &e.second;
    return nullptr;
  };
  ASSERT_TRUE(test::waitUntil([&] { return report() != nullptr; }, std::chrono::seconds(30)));
  const QVariantMap p = *report();
  EXPECT_EQ(p.value("source"), "vpn_4_connect_fail");
  EXPECT_EQ(p.value("dns").toString().split(',').size(), 4);
  EXPECT_EQ(p.value("website_reachable").toString().split(',').size(), 4);
  EXPECT_TRUE(p.value("website_reachable").toString().contains("127.0.0.1:1:0"));
  EXPECT_TRUE(p.contains("net_type"));
  EXPECT_EQ(p.value("vpn_status").toString(), QString::number(KPVPNManager::manager().detectVPNStatus()));
  KPNetworkDiag::setApiNodeProvider({});
  KPConfig::createManager("RemoteConfigDefaults");
}
