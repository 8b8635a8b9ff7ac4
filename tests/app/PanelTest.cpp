// The main panel and the tray icon offscreen: the status table, click dispatch, a server change,
// the rate texts, animations that stop while the panel is hidden, and screenshots of each state
// (PNG files in the build folder, for a person to look at).
#include "SkyhopPanel/KPButton.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/NetworkSpeedView.h"

#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "vpnservice/FakeVPNService.h"

#include "AnimationClock.h"
#include "TestSupport.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

KPVPNServerAreaPtr area(const QString& alias, const QString& name, const QString& address, int type)
{
  auto s = std::make_shared<KPVPNServer>();
  s->address = address;
  s->protocolType = type;
  s->countryAlias = alias;
  auto a = std::make_shared<KPVPNServerArea>();
  a->alias = alias;
  a->area = name;
  a->allServers = {s};
  return a;
}

class Panel : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    UserDefaults::standard().setObject(true, "authorization_key");
    KPVPNConfig::reloadFromLocal();
    KPVPNManager::resetShared();
    KPVPNManager& m = KPVPNManager::manager();
    m.configureWithVPNName("Skyhop", "secret", "eap-user", "eap-pass");
    m.kpVPNCore()->setReportRequest([](auto, auto, auto ok, auto) { ok(); });
    KPVPNProtocol::setAccountProvider([] { return VPNAccount{"user", "pass", true}; });
    MainViewController::resetShared();
    pump();
  }
  void TearDown() override
  {
    MainViewController::resetShared();
    KPVPNManager::resetShared();
    KPVPNProtocol::setAccountProvider({});
  }
  void pump(double seconds = 0)
  {
    clock.advance(Seconds(seconds));
    for (int i = 0; i < 4; ++i) {
      test::drainMainQueue();
      clock.runDue();
      QCoreApplication::processEvents();
    }
  }
  static void post(int status, const KPVPNServerPtr& server = nullptr)
  {
    QVariantMap info{{"retry", 0}};
    if (server)
      info.insert("currentServer", QVariant::fromValue(server));
    NotificationCenter::defaultCenter().post(kVPNStatusNotification, status, info);
  }
  static void screenshot(QWidget& w, const QString& name)
  {
    const QString dir = QStringLiteral(SKYHOP_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    // Twice the pixels, as on a HiDPI screen.
    QPixmap pixmap(w.size() * 2);
    pixmap.setDevicePixelRatio(2);
    w.render(&pixmap);
    EXPECT_TRUE(pixmap.save(dir + "/" + name + ".png")) << name.toStdString();
  }

  ScopedManualScheduler clock;
  vpn::FakeVPNService fake;
  AnimationClock animations;
};

TEST(NetworkSpeedView, RateTexts)
{
  const std::pair<quint64, const char*> cases[] = {
      {0, "0.0 B"},           {999, "999.0 B"},          {1000, "1.0 KB"},           {2048, "2.0 KB"},
      {1022976, "999.0 KB"},  {1022977, "1.0 MB"},       {1047527424, "999.0 MB"},   {1047527425, "1.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(NetworkSpeedView::speedStringFromInteger(bytes), text) << bytes;
}

TEST_F(Panel, StatusTable)
{
  MainViewController& p = MainViewController::instance();
  pump();
  KPButton* button = p.connectButton();
  EXPECT_EQ(button->text(), "Tap to connect");
  EXPECT_EQ(button->accessibleName(), "Tap to connect");
  EXPECT_EQ(p.statusIconName(), "ic_black_disconnect");
  p.hide();

  post(KPVPNStatusConnecting);
  post(KPVPNStatusConnecting);
  pump();
  EXPECT_EQ(button->text(), "Connecting");
  EXPECT_EQ(p.connectingAnimationStarts(), 1) << "two Connecting start the animation once";
  EXPECT_TRUE(p.isConnectingAnimationRunning());
  EXPECT_FALSE(p.isPopoverAutoDismiss()) << "the panel stays while connecting";
  EXPECT_FALSE(p.isVisible()) << "Connecting does not open the panel";

  post(KPVPNStatusRetring);
  pump();
  EXPECT_EQ(p.getVpnStatus(), KPVPNStatusConnecting) << "Retrying is not recorded";
  EXPECT_EQ(button->text(), "Connecting");

  auto server = std::make_shared<KPVPNServer>();
  server->address = "10.0.0.1";
  server->countryAlias = "DE";
  post(KPVPNStatusConnected, server);
  pump();
  EXPECT_TRUE(p.isVisible()) << "Connected opens the panel";
  EXPECT_EQ(button->text(), "Connected");
  EXPECT_EQ(p.statusIconName(), "ic_black");
  EXPECT_TRUE(p.networkSpeedView()->isVisible());
  EXPECT_TRUE(p.networkSpeedView()->isSampling());
  EXPECT_TRUE(p.isPopoverAutoDismiss());
  // The desktop turns dark: the icon follows without a status change.
  p.setDarkAppearance(true);
  EXPECT_EQ(p.statusIconName(), "ic_white");
  p.setDarkAppearance(false);

  p.hide();
  post(KPVPNStatusDisconnected);
  pump();
  EXPECT_TRUE(p.isVisible()) << "Disconnected opens the panel";
  EXPECT_EQ(button->text(), "Tap to connect");
  EXPECT_EQ(p.statusIconName(), "ic_black_disconnect");
  EXPECT_FALSE(p.networkSpeedView()->isVisible());
  EXPECT_FALSE(p.networkSpeedView()->isSampling()) << "no sampling while hidden";
}

TEST_F(Panel, ClickDispatch)
{
  MainViewController& p = MainViewController::instance();
  pump();
  p.hide();
  const struct {
    QSystemTrayIcon::ActivationReason reason;
    Qt::KeyboardModifiers modifiers;
    bool menu;
  } cases[] = {
      {QSystemTrayIcon::Trigger, Qt::NoModifier, false},
      {QSystemTrayIcon::Context, Qt::NoModifier, true},
      {QSystemTrayIcon::Trigger, Qt::ControlModifier, true},
      {QSystemTrayIcon::Trigger, Qt::MetaModifier, true},
  };
  for (const auto& c : cases) {
    p.hide();
    p.statusMenu()->hide();
    p.statusItemClicked(c.reason, c.modifiers);
    pump();
    EXPECT_EQ(p.statusMenu()->isVisible(), c.menu) << c.reason << " " << c.modifiers;
    EXPECT_EQ(p.isVisible(), !c.menu) << c.reason << " " << c.modifiers;
  }
  p.statusMenu()->hide();
  QStringList items;
  for (QAction* a : p.statusMenu()->actions())
    items << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(items, (QStringList{"Open Skyhop", "-", " Quit Skyhop"}));
}

TEST_F(Panel, AServerChangeWhileConnectedDisconnectsThenConnectsASecondLater)
{
  MainViewController& p = MainViewController::instance();
  pump();
  p.connect(area("DE", "Germany", "10.0.0.1", 4));
  pump();
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  ASSERT_EQ(p.getVpnStatus(), KPVPNStatusConnected);
  const qsizetype starts = fake.calls.count("ipsec.start");
  p.selectServer(area("NL", "Netherlands", "10.0.0.2", 4));
  pump();
  EXPECT_TRUE(fake.calls.contains("ipsec.stop"));
  EXPECT_EQ(p.locationButton()->accessibleName(), "Netherlands");
  pump(0.99);
  EXPECT_EQ(fake.calls.count("ipsec.start"), starts);
  pump(0.02);
  EXPECT_EQ(fake.calls.count("ipsec.start"), starts + 1);
  EXPECT_EQ(fake.ipsec->protocol ? fake.ipsec->protocol->serverAddress : QString(), "10.0.0.2");
}

TEST_F(Panel, TheFastestLocationReadsOptimalLocations)
{
  MainViewController& p = MainViewController::instance();
  for (const char* name : {"Fastest server", "FASTEST", "the fastest one"}) {
    p.updateServerListBtnWithFlag(":/SkyhopPanel/placeholder.svg", name);
    EXPECT_EQ(p.locationButton()->accessibleName(), "Optimal Locations") << name;
  }
  p.updateServerListBtnWithFlag("", "Germany");
  EXPECT_EQ(p.locationButton()->accessibleName(), "Optimal Locations") << "nothing changes without a flag";
  p.updateServerListBtnWithFlag("/usr/share/iso-flags-svg/country-4x3/de.svg", "Germany");
  EXPECT_EQ(p.locationButton()->accessibleName(), "Germany");
}

TEST_F(Panel, NothingMovesWhileThePanelIsHidden)
{
  MainViewController& p = MainViewController::instance();
  pump();
  post(KPVPNStatusConnecting);
  pump();
  animations.advance(1000);
  p.hide();
  pump();
  for (QAbstractAnimation* a : p.findChildren<QAbstractAnimation*>())
    EXPECT_NE(a->state(), QAbstractAnimation::Running) << a->metaObject()->className();
  p.showMainView();
  pump();
  EXPECT_TRUE(p.isConnectingAnimationRunning()) << "it goes on when the panel is back";
}

TEST_F(Panel, Screenshots)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  animations.advance(500);
  screenshot(p, "panel-waiting-for-servers");
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  pump();
  EXPECT_FALSE(p.loadingView()->isRuning());
  animations.advance(500);
  screenshot(p, "panel-disconnected");
  post(KPVPNStatusConnecting);
  pump();
  animations.advance(8000);
  screenshot(p, "panel-connecting");
  auto server = std::make_shared<KPVPNServer>();
  server->countryAlias = "DE";
  post(KPVPNStatusConnected, server);
  pump();
  animations.advance(3000);
  screenshot(p, "panel-connected");
}

} // namespace
