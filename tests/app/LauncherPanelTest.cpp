// The expanded panel's application launcher offscreen, over desktop entries in a private
// XDG_DATA_HOME: adding (once), the pending launch after Connected, long press and delete mode, the
// hint, empty tiles, a real launch of an entry whose command writes a marker file, and with split
// tunnelling, the started process placing itself before it runs (against a stand-in for skyhopd's
// socket, or, in the split tunnelling lab, skyhopd itself and the real control groups).
#include "SkyhopPanel/AppCollectionView.h"
#include "SkyhopPanel/ApplicationChooserView.h"
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopDesktop/DesktopApplication.h"

#include "EventRecorder.h"
#include "PanelFixture.h"

#include "platform/BuildSettings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace skyhop;
using skyhop::test::Panel;

namespace {

// Returns the full path, which is what the tests hand to addApplication() and compare with the
// stored list. The file is flushed and closed when `f` goes out of scope, so the entry is complete
// once this returns.
QString writeEntry(const QString& file, const QString& body)
{
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/applications";
  QDir().mkpath(dir);
  const QString path = dir + "/" + file;
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(body.toUtf8());
  return path;
}

// Holds three entries that differ in what a test can observe: `game` has an icon and adds a line
// to the marker file at each run, `plain` has no icon, and `other` has an icon but leaves no trace
// when it runs.
class Launcher : public Panel {
protected:
  void SetUp() override
  {
    // Comes first, since it clears the stored defaults and makes a new panel for the test to fill.
    Panel::SetUp();
    marker = test::testHome() + "/launched";
    // The marker's path is the same for each test, so lines left by an earlier one would be
    // counted by launches().
    QFile::remove(marker);
    const QString icon = test::testHome() + "/game.svg";
    QFile svg(icon);
    svg.open(QIODevice::WriteOnly | QIODevice::Truncate);
    svg.write(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#f80"/></svg>)");
    svg.close();
    // The command appends with >>, so that two runs leave two lines and a double launch can be
    // told from a single one.
    game = writeEntry("skyhop-test-game.desktop", QStringLiteral("[Desktop Entry]\nType=Application\nName=Marker Game\n"
                                                                 "Exec=/bin/sh -c \"echo run >> %1\"\nIcon=%2\n")
                                                      .arg(marker, icon));
    plain = writeEntry("skyhop-test-plain.desktop", "[Desktop Entry]\nType=Application\nName=Plain Tool\nExec=/bin/true\n");
    other = writeEntry("skyhop-test-other.desktop", QStringLiteral("[Desktop Entry]\nType=Application\nName=Other Game\n"
                                                                  "Exec=/bin/true\nIcon=%1\n")
                                                       .arg(icon));
  }
  // The button toggles, so it is clicked only when the panel is not expanded yet; a second click
  // would fold it again.
  MainViewController& expanded()
  {
    MainViewController& p = MainViewController::instance();
    p.showMainView();
    pump();
    if (!p.isExpanded())
      p.expandButton()->click();
    return p;
  }
  // Sends the press and the release straight to the tile's icon and moves the manual clock 1.2 s
  // between them, so no real time passes. The ASSERT leaves only this helper, not the test that
  // called it.
  static void longPress(AppCollectionViewItem* item, ScopedManualScheduler& clock)
  {
    QMouseEvent down(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(item->appIcon(), &down);
    EXPECT_TRUE(item->appIcon()->isShadowed());
    // Entering delete mode could rebuild the tiles. The QPointer turns null if the pressed one is
    // deleted, where a plain pointer would dangle at the release.
    const QPointer<AppCollectionViewItemImage> icon = item->appIcon();
    clock.advance(Seconds(1.2));
    clock.runDue();
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    ASSERT_TRUE(icon) << "the pressed tile stays";
    QCoreApplication::sendEvent(icon, &up);
  }
  // Counts line ends, one for each run of the marker command; a marker file that does not exist
  // yet counts as 0.
  int launches() const
  {
    QFile f(marker);
    return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
  }

  QString marker, game, plain, other;
  test::EventRecorder recorder;
};

TEST_F(Launcher, ExpandingWidensThePanelAndIsRemembered)
{
  MainViewController& p = MainViewController::instance();
  ASSERT_FALSE(p.isExpanded());
  EXPECT_EQ(p.width(), 375);
  p.expandButton()->click();
  EXPECT_EQ(p.width(), 750);
  EXPECT_EQ(p.expandButton()->geometry().right(), 750 - 12 - 1);
  EXPECT_TRUE(p.launcher().view()->isVisibleTo(&p));
  EXPECT_TRUE(UserDefaults::standard().boolean("kExpendStatusKey"));
  EXPECT_EQ(recorder.names().count("open_add_game_to_boost_view"), 1);
  p.expandButton()->click();
  EXPECT_EQ(p.width(), 375);
  EXPECT_EQ(recorder.names().count("open_add_game_to_boost_view"), 1) << "tracked when opening only";
}

TEST_F(Launcher, AnApplicationIsAddedOnceAndTheHintGoes)
{
  MainViewController& p = expanded();
  pump(0.5);
  EXPECT_TRUE(p.launcher().tips()->isVisible()) << "the hint shows while nothing is chosen";
  animations.advanceBy(450);
  EXPECT_DOUBLE_EQ(p.launcher().tips()->scale(), 1.0) << "grown in";
  screenshot(p, "launcher-empty");

  // The add tile opens the chooser of installed applications.
  AppCollectionViewItem* add = p.launcher().view()->item(0);
  ASSERT_NE(add, nullptr);
  add->appIcon()->onImageClicked();
  auto* chooser = p.findChild<ApplicationChooserView*>();
  ASSERT_NE(chooser, nullptr);
  QStringList names;
  for (int i = 0; i < chooser->list()->count(); ++i)
    names << chooser->list()->item(i)->text();
  EXPECT_TRUE(names.contains("Marker Game")) << names.join(", ").toStdString();
  screenshot(p, "launcher-chooser");
  chooser->list()->setCurrentItem(chooser->list()->findItems("Marker Game", Qt::MatchExactly).value(0));
  chooser->addButton()->click();

  p.launcher().addApplication(game); // the same one again
  EXPECT_EQ(p.launcher().applications(), QStringList{game});
  EXPECT_EQ(recorder.names().count("add_game_to_boost"), 1);
  EXPECT_FALSE(p.launcher().tips()->isVisible());
  EXPECT_EQ(p.launcher().view()->items().size(), 2);
  EXPECT_EQ(p.launcher().view()->item(0)->accessibleName(), "Marker Game");
  EXPECT_EQ(UserDefaults::standard().json("kSelectApplicationKey").toArray().size(), 1) << "saved";
}

TEST_F(Launcher, AClickConnectsFirstAndLaunchesOnceConnected)
{
  MainViewController& p = expanded();
  p.launcher().addApplication(other);
  p.launcher().addApplication(game);
  p.launcher().onItemClicked(0);
  EXPECT_EQ(p.launcher().pendingIndex(), 0) << "disconnected: connect, then launch";
  post(KPVPNStatusConnecting);
  pump();
  p.launcher().onItemClicked(1);
  EXPECT_EQ(p.launcher().pendingIndex(), 1) << "a newer click while connecting replaces the pending one";
  post(KPVPNStatusConnected);
  pump(1.4);
  EXPECT_EQ(launches(), 0) << "1.5 s after Connected, not before";
  pump(0.2);
  EXPECT_EQ(p.launcher().pendingIndex(), -1);
  ASSERT_TRUE(test::waitUntil([&] { return launches() >= 1; })) << "the entry's command ran";
  test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(launches(), 1) << "once";
  EXPECT_EQ(recorder.names().count("launch_game"), 1);

  // Connected: at once. Disconnecting: nothing.
  p.launcher().onItemClicked(1);
  ASSERT_TRUE(test::waitUntil([&] { return launches() >= 2; }));
  post(KPVPNStatusDisconnecting);
  pump();
  p.launcher().onItemClicked(1);
  EXPECT_EQ(p.launcher().pendingIndex(), -1);
  EXPECT_EQ(recorder.names().count("launch_game"), 2);
}

TEST_F(Launcher, LongPressEntersDeleteModeAndAnyClickLeavesIt)
{
  MainViewController& p = expanded();
  p.launcher().addApplication(game);
  p.launcher().addApplication(plain);
  p.launcher().addApplication(other);
  longPress(p.launcher().view()->item(3), clock); // the add tile
  EXPECT_FALSE(p.launcher().isDeleteMode()) << "not on the add tile";
  longPress(p.launcher().view()->item(1), clock);
  ASSERT_TRUE(p.launcher().isDeleteMode());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(p.launcher().view()->item(i)->deleteBtn()->isVisibleTo(p.launcher().view()->item(i))) << i;
    EXPECT_TRUE(p.launcher().view()->item(i)->isWobbling()) << i;
  }
  EXPECT_FALSE(p.launcher().view()->item(3)->deleteBtn()->isVisibleTo(p.launcher().view()->item(3)));
  animations.advanceBy(350);
  screenshot(p, "launcher-delete-mode");
  p.launcher().view()->item(0)->appIcon()->onImageClicked();
  EXPECT_FALSE(p.launcher().isDeleteMode()) << "a click only leaves edit mode";
  EXPECT_EQ(launches(), 0);
  EXPECT_EQ(p.launcher().pendingIndex(), -1);

  // Deleting down to none leaves delete mode and brings the hint back.
  longPress(p.launcher().view()->item(0), clock);
  for (int left = 3; left > 0; --left)
    p.launcher().view()->item(0)->deleteBtn()->click();
  EXPECT_TRUE(p.launcher().applications().isEmpty());
  EXPECT_FALSE(p.launcher().isDeleteMode());
  EXPECT_TRUE(p.launcher().tips()->isVisible());
}

TEST_F(Launcher, EntriesWithoutIconOrGoneShowEmptyTilesAndLaunchNothing)
{
  MainViewController& p = expanded();
  const QString gone = writeEntry("skyhop-test-gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=/bin/true\n");
  p.launcher().addApplication(game);
  p.launcher().addApplication(plain);
  p.launcher().addApplication(gone);
  QFile::remove(gone);
  p.launcher().view()->reloadData();
  EXPECT_FALSE(p.launcher().view()->item(0)->appIcon()->icon().isNull());
  EXPECT_TRUE(p.launcher().view()->item(1)->appIcon()->icon().isNull()) << "no Icon key: an empty tile";
  EXPECT_TRUE(p.launcher().view()->item(2)->appIcon()->icon().isNull());
  test::LogCapture log;
  EXPECT_FALSE(DesktopApplication::launch(gone));
  EXPECT_TRUE(log.contains("cannot launch " + gone)) << log.lines().join("\n").toStdString();
}

// skyhopd's socket as the launched process sees it between fork and exec: answers each split.join
// (accepting or refusing) and records who asked, by the kernel's word. On a thread of its own: the
// panel's thread waits in the spawn until the process runs.
class SplitDaemonStandIn {
public:
  // The socket is bound and listening before the thread starts and the constructor returns, so a
  // process launched right afterwards can connect even if serve() has not reached accept4() yet. A
  // socket file left at the path is unlinked first, because bind() fails on an existing one.
  explicit SplitDaemonStandIn(const QString& path) : path_(path.toLocal8Bit())
  {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.constData(), static_cast<size_t>(path_.size()));
    ::unlink(path_.constData());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown() wakes the thread out of its blocking accept4(), join() waits
  // until serve() has returned, and only then is the descriptor closed, so its number cannot be
  // reused while the thread still works with it.
  ~SplitDaemonStandIn()
  {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.constData());
  }
  // Atomic because the test changes it between cases while the serving thread reads it for each
  // reply.
  std::atomic<bool> accept{true};
  struct Join {
    pid_t pid;
    QString mode;
  };
  // Returns a copy made under the lock, so the caller can go through it while serve() appends.
  QList<Join> joins()
  {
    std::lock_guard lock(mutex_);
    return joins_;
  }

private:
  // Handles one connection at a time, with one request and one reply each, and ends when accept4()
  // fails, which is how the destructor stops it.
  void serve()
  {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      // The kernel fills in the credentials of the process that connected. An exec keeps the pid,
      // so it can later be compared with the one the started script writes.
      ucred peer{};
      socklen_t size = sizeof peer;
      ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size);
      // A message is a length of four bytes, highest byte first, followed by that much JSON: 0, 0,
      // 1, 4 announces 256 + 4 = 260 bytes. If the header is cut short the body stays empty,
      // parses to an empty object and records no join.
      unsigned char header[4];
      QByteArray body;
      if (::recv(c, header, 4, MSG_WAITALL) == 4) {
        body.resize(header[0] << 24 | header[1] << 16 | header[2] << 8 | header[3]);
        ::recv(c, body.data(), static_cast<size_t>(body.size()), MSG_WAITALL);
      }
      const QJsonObject request = QJsonDocument::fromJson(body).object();
      {
        // The join is recorded before the reply goes out, so once the launched program has had its
        // answer and runs, joins() already contains it.
        std::lock_guard lock(mutex_);
        if (request.value("op") == QLatin1String("split.join"))
          joins_.append({peer.pid, request.value("mode").toString()});
      }
      const QByteArray reply = QJsonDocument(accept ? QJsonObject{{"id", 1}, {"ok", true}}
                                                    : QJsonObject{{"id", 1}, {"ok", false}, {"error", QJsonObject{{"code", 7}}}})
                                   .toJson(QJsonDocument::Compact);
      // The two upper bytes are fixed at 0, which is enough for replies below 65536 bytes; the
      // accepting one, {"id":1,"ok":true}, has 18 and so gets 0, 0, 0, 18. MSG_NOSIGNAL keeps a
      // peer that has already gone from ending the test program with SIGPIPE.
      const unsigned char length[4] = {0, 0, static_cast<unsigned char>(reply.size() >> 8), static_cast<unsigned char>(reply.size())};
      ::send(c, length, 4, MSG_NOSIGNAL);
      ::send(c, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  QByteArray path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  QList<Join> joins_;
};

TEST_F(Launcher, WithSplitTunnellingAnAppPlacesItselfBeforeItRunsAndNeverRunsOutsideAVpnItWasMeantFor)
{
  // In the split tunnelling lab: skyhopd's own socket, in the mode the lab set, and the group the
  // started process is in is read from the kernel.
  const QString lab = qEnvironmentVariable("SKYHOP_LAB_SPLIT_SOCKET");
  const QString socket = lab.isEmpty() ? test::testHome() + "/skyhopd.sock" : lab;
  std::optional<SplitDaemonStandIn> standIn;
  if (lab.isEmpty())
    standIn.emplace(socket);
  const QString settings = test::testHome() + "/split-settings.ini";
  QFile ini(settings);
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ini.write(QStringLiteral("[General]\ndaemon_socket=%1\n").arg(socket).toUtf8());
  ini.close();
  qputenv("SKYHOP_SETTINGS", settings.toLocal8Bit());
  BuildSettings::reload();
  // The started program writes its pid and its control group.
  const QString script = test::testHome() + "/split-game.sh";
  QFile sh(script);
  ASSERT_TRUE(sh.open(QIODevice::WriteOnly | QIODevice::Truncate));
  sh.write(QStringLiteral("echo \"pid $$\" >> %1\ncat /proc/self/cgroup >> %1\n").arg(marker).toUtf8());
  sh.close();
  const QString entry = writeEntry("skyhop-test-split.desktop", QStringLiteral("[Desktop Entry]\nType=Application\nName=Split Game\n"
                                                                             "Exec=/bin/sh %1\nDBusActivatable=true\n")
                                                                    .arg(script));
  MainViewController& p = expanded();
  p.launcher().addApplication(entry);
  post(KPVPNStatusConnected);
  pump();

  struct Case {
    vpn::SplitMode mode;
    bool accepted;
    bool runs;
  };
  std::initializer_list<Case> cases{{vpn::SplitMode::Bypass, true, true},
                                    {vpn::SplitMode::VpnOnly, true, true},
                                    {vpn::SplitMode::Bypass, false, true}, // it goes through the VPN as every app does
                                    {vpn::SplitMode::VpnOnly, false, false},
                                    {vpn::SplitMode::Off, true, true}};
  const std::optional<vpn::SplitMode> labMode = vpn::splitModeFromName(qEnvironmentVariable("SKYHOP_LAB_SPLIT_MODE"));
  std::vector<Case> run;
  for (const Case& c : cases)
    if (!lab.isEmpty() ? (labMode == c.mode && c.accepted) : true)
      run.push_back(c);
  ASSERT_FALSE(run.empty());
  for (const Case& c : run) {
    const std::string name = vpn::splitModeName(c.mode).toStdString() + (c.accepted ? ", accepted" : ", refused");
    QFile::remove(marker);
    if (standIn)
      standIn->accept = c.accepted;
    fake.split.mode = c.mode;
    const qsizetype joinsBefore = standIn ? standIn->joins().size() : 0;
    p.launcher().onItemClicked(0);
    pump();
    QString written;
    const bool ran = test::waitUntil([&] {
      QFile f(marker);
      written = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
      return written.contains("0::");
    }, std::chrono::seconds(c.runs ? 10 : 2));
    EXPECT_EQ(ran, c.runs) << name << written.toStdString();
    if (standIn) {
      const QList<SplitDaemonStandIn::Join> joins = standIn->joins().mid(joinsBefore);
      ASSERT_EQ(joins.size(), c.mode == vpn::SplitMode::Off ? 0 : 1) << name;
      if (!joins.isEmpty()) {
        EXPECT_EQ(joins[0].mode, vpn::splitModeName(c.mode)) << name;
        if (c.runs) { // the process that asked is the one that ran
          EXPECT_TRUE(written.contains(QStringLiteral("pid %1\n").arg(joins[0].pid))) << name << written.toStdString();
        }
      }
    } else {
      EXPECT_TRUE(written.contains(QStringLiteral("0::/%1/%2\n").arg(qEnvironmentVariable("SKYHOP_LAB_SPLIT_GROUP"), vpn::splitModeName(c.mode))))
          << name << written.toStdString();
    }
  }
  qunsetenv("SKYHOP_SETTINGS");
  BuildSettings::reload();
}

TEST_F(Launcher, ARunningAppIsMovedFromItsTilesMenuAndTheUserIsToldWhatStays)
{
  // A program of the test's own, so that no other process on the machine is taken for it.
  const QString program = test::testHome() + "/skyhop-test-sleeper";
  QFile::remove(program);
  ASSERT_TRUE(QFile::copy("/bin/sleep", program));
  QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString sleeper =
      writeEntry("skyhop-test-sleeper.desktop", QStringLiteral("[Desktop Entry]\nType=Application\nName=Sleeper\nExec=%1 300\n").arg(program));
  const QString shell = writeEntry("skyhop-test-shell.desktop", "[Desktop Entry]\nType=Application\nName=Shell Tool\nExec=sh -c true\n");
  MainViewController& p = expanded();
  p.launcher().addApplication(sleeper);
  p.launcher().addApplication(shell);
  const auto told = [&]() -> QString {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (BaseAlertView* a : p.findChildren<BaseAlertView*>())
      if (a->isVisible()) {
        const QString text = shownText(a);
        a->cancelAction();
        return text;
      }
    return {};
  };

  const auto shownMenu = [&]() -> QMenu* {
    for (QMenu* m : p.findChildren<QMenu*>())
      if (m->isVisible())
        return m;
    return nullptr;
  };
  // Off: no menu at all.
  PanelState::shared().setSplitMode(vpn::SplitMode::Off);
  p.launcher().onItemMenu(0, QPoint(10, 10));
  EXPECT_EQ(shownMenu(), nullptr);

  fake.split.mode = vpn::SplitMode::Bypass;
  PanelState::shared().setSplitMode(vpn::SplitMode::Bypass);
  p.launcher().onItemMenu(0, QPoint(10, 10));
  QMenu* menu = shownMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Move the running Sleeper around the VPN");
  menu->close();

  // Not running: said so, nothing moved.
  p.launcher().moveRunningApplication(0);
  pump();
  EXPECT_TRUE(told().contains("Sleeper is not running")) << "nothing to move";
  EXPECT_TRUE(fake.moved.isEmpty());

  QProcess running;
  running.start(program, {"300"});
  ASSERT_TRUE(running.waitForStarted());
  p.launcher().moveRunningApplication(0);
  pump();
  ASSERT_EQ(fake.moved.size(), 1);
  EXPECT_EQ(fake.moved[0], qMakePair(vpn::SplitMode::Bypass, running.processId()));
  EXPECT_TRUE(told().contains("The connections it already has stay in the VPN until it is restarted"));

  // A shell names no one program: the user's shells are never taken for the app.
  fake.moved.clear();
  p.launcher().moveRunningApplication(1);
  pump();
  EXPECT_TRUE(fake.moved.isEmpty());
  EXPECT_TRUE(told().contains("Shell Tool is not running"));
  running.kill();
  running.waitForFinished();
}

} // namespace
