// The main panel and the tray icon offscreen: the status table, click dispatch, a server change,
// the rate texts, animations that stop while the panel is hidden, and screenshots of each state
// (PNG files in the build folder, for a person to look at).
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/BaseViewController.h"
#include "SkyhopPanel/KPButton.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/NetworkSpeedView.h"
#include "SkyhopPanel/PrivacyViewController.h"

#include "KPStatisticModule/KPStatisticTool.h"

#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "vpnservice/FakeVPNService.h"
#include "vpnservice/VPNTypes.h"

#include "FakePortal.h"
#include "PanelFixture.h"

#include <QAbstractAnimation>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTextBrowser>
#include <gtest/gtest.h>

using namespace skyhop;

using skyhop::test::area;
using skyhop::test::Panel;

namespace {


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
  animations.advanceBy(1000);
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
  animations.advanceBy(500);
  screenshot(p, "panel-waiting-for-servers");
  EXPECT_FALSE(p.connectButton()->isEnabled()) << "nothing to connect to while the servers load";
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  pump();
  EXPECT_FALSE(p.loadingView()->isRuning());
  EXPECT_TRUE(p.connectButton()->isEnabled());
  animations.advanceBy(500);
  screenshot(p, "panel-disconnected");
  post(KPVPNStatusConnecting);
  pump();
  animations.advanceBy(8000);
  screenshot(p, "panel-connecting");
  auto server = std::make_shared<KPVPNServer>();
  server->countryAlias = "DE";
  post(KPVPNStatusConnected, server);
  pump();
  animations.advanceBy(3000);
  screenshot(p, "panel-connected");
}

TEST_F(Panel, ThePrivacyGateComesFirstAndOnlyOnce)
{
  UserDefaults::standard().setObject(false, "is_agree_privacy_key");
  QStringList sent;
  KPStatisticTool::setSink([&](const QString& name, const QVariantMap&) { sent << name; });
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  // Usage events of a user who has not agreed yet wait; they leave only once the user agrees.
  KPStatisticTool::trackEvent(QStringLiteral("app_start_before_consent"));
  EXPECT_TRUE(sent.isEmpty()) << sent.join(", ").toStdString();
  PrivacyViewController& gate = BaseViewController::instance<PrivacyViewController>();
  ASSERT_TRUE(gate.isVisible());
  EXPECT_EQ(gate.parentWidget(), &p);
  animations.advanceBy(300);
  EXPECT_EQ(gate.pos(), QPoint(0, 0));
  screenshot(p, "privacy-gate");
  press(&p, Qt::Key_Escape);
  pump();
  EXPECT_TRUE(gate.isVisible()) << "only its own buttons close the gate";
  gate.agreeButton()->click();
  animations.advanceBy(400);
  pump();
  EXPECT_FALSE(gate.isVisible());
  EXPECT_TRUE(PrivacyViewController::isAgree());
  EXPECT_TRUE(sent.contains("app_start_before_consent"));
  KPStatisticTool::setSink({});
  EXPECT_TRUE(p.loadingView() && p.loadingView()->isRuning()) << "then it waits for the servers";
}

TEST_F(Panel, AfterAFailureTheKillSwitchThatStillHoldsIsSaidPlainlyAndADisconnectReleasesIt)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  // A start with the user's kill switch on makes the service hold it; then the connection fails for good.
  vpn::TunnelProviderConfiguration held;
  held.identifier = "held";
  held.killSwitch = true;
  fake.tunnels.append(held);
  fake.startTunnel("held", {}, [](const auto&) {});
  post(KPVPNStatusConnecting);
  pump();
  EXPECT_FALSE(p.blockedNotice()->isVisible()) << "connecting is not blocked";
  post(KPVPNStatusDisconnected);
  pump();
  animations.advanceBy(1000);
  ASSERT_TRUE(p.blockedNotice()->isVisible());
  EXPECT_EQ(p.statusIconName(), "icon_disable");
  screenshot(p, "panel-blocked");
  emit p.blockedNotice()->linkActivated("disconnect");
  pump();
  EXPECT_TRUE(fake.calls.contains("killswitch.release"));
  EXPECT_FALSE(p.blockedNotice()->isVisible());
  EXPECT_NE(p.statusIconName(), "icon_disable");
}

TEST_F(Panel, TheGuideComesBeforeTheFirstIPSecConnectionOnly)
{
  UserDefaults::standard().setObject(false, "kHasGuidShowKey");
  MainViewController& p = MainViewController::instance();
  pump();
  p.connect(area("DE", "Germany", "10.0.0.1", 4));
  pump();
  EXPECT_TRUE(GuideWindow::intance().isVisible());
  EXPECT_FALSE(fake.calls.contains("ipsec.start")) << "nothing starts before the guide is confirmed";
  screenshot(GuideWindow::intance(), "ipsec-guide");
  GuideWindow::intance().confirmButton()->click();
  pump();
  EXPECT_FALSE(GuideWindow::intance().isVisible());
  EXPECT_EQ(fake.calls.count("ipsec.start"), 1);
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  p.connect(area("NL", "Netherlands", "10.0.0.2", 4));
  pump();
  EXPECT_FALSE(GuideWindow::intance().isVisible()) << "confirmed once, never again";
  EXPECT_EQ(fake.calls.count("ipsec.start"), 2);
}

TEST_F(Panel, SlideInScreensEndInPlaceAndLeaveTheWayTheyCame)
{
  QWidget host;
  host.resize(375, 640);
  host.show();
  const struct {
    int type;
    QPoint away;
  } cases[] = {{0, {-375, 0}}, {1, {750, 0}}, {2, {0, 640}}, {3, {0, -1280}}};
  for (const auto& c : cases) {
    auto* view = new BaseView(&host);
    view->resize(host.size());
    view->show();
    view->showWithAnimationType(c.type);
    EXPECT_EQ(view->pos(), c.away) << c.type;
    animations.advanceBy(150);
    EXPECT_NE(view->pos(), c.away) << c.type;
    animations.advanceBy(200);
    EXPECT_EQ(view->pos(), QPoint(0, 0)) << c.type;
    bool dismissed = false;
    view->dismissWithAniationComplete([&] { dismissed = true; });
    animations.advanceBy(350);
    EXPECT_TRUE(dismissed) << c.type;
    EXPECT_EQ(view->pos(), c.away) << c.type;
    delete view;
  }
}

TEST_F(Panel, TipAndChoiceDialogs)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  int ok = 0, cancelled = 0;
  BaseAlertView* tip = BaseAlertView::initWithTipAlert("Title", "A message.", "Got it");
  tip->buttonCancelBlock = [&] { ++cancelled; };
  tip->showToView(&p);
  EXPECT_EQ(tip->ensureButton(), nullptr);
  EXPECT_EQ(tip->cancelButton()->geometry().width(), tip->boxGeometry().width()) << "one button fills the row";
  // A click outside the box neither closes it nor reaches the panel.
  QMouseEvent outside(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(tip, &outside);
  EXPECT_TRUE(outside.isAccepted());
  EXPECT_TRUE(tip->isVisible());
  screenshot(p, "dialog-tip");
  tip->cancelButton()->click();
  EXPECT_EQ(cancelled, 1);

  BaseAlertView* choice = BaseAlertView::initWithChooseAlert("Sign out?", "You can sign in again at any time.", "Cancel", "Sign out");
  choice->buttonOKBlock = [&] { ++ok; };
  choice->showToView(&p);
  ASSERT_NE(choice->ensureButton(), nullptr);
  EXPECT_LT(choice->cancelButton()->geometry().left(), choice->ensureButton()->geometry().left()) << "cancel left, confirm right";
  screenshot(p, "dialog-choice");
  press(choice, Qt::Key_Return);
  EXPECT_EQ(ok, 1);

  // Without blocks a dialog just closes.
  BaseAlertView* plain = BaseAlertView::initWithChooseAlert("T", "M", "No", "Yes");
  plain->showToView(&p);
  press(plain, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(p.findChildren<BaseAlertView*>().isEmpty());
}

TEST_F(Panel, AMissingOrRefusingVPNServiceIsExplained)
{
  MainViewController& p = MainViewController::instance();
  pump();
  const struct {
    int code;
    const char* title;
  } cases[] = {{vpn::ErrorServiceUnavailable, "The VPN service is not running"}, {vpn::ErrorPermissionDenied, "Not allowed to connect"}};
  for (const auto& c : cases) {
    NotificationCenter::defaultCenter().post(kVPNConnectFailNotification,
                                             QVariant::fromValue(KPError{vpn::kErrorDomain, c.code, "x"}));
    pump();
    const QList<BaseAlertView*> alerts = p.findChildren<BaseAlertView*>();
    ASSERT_EQ(alerts.size(), 1) << c.code;
    EXPECT_EQ(alerts[0]->accessibleName(), c.title);
    EXPECT_TRUE(p.isVisible()) << "the panel opens to say it";
    screenshot(p, QStringLiteral("dialog-service-%1").arg(c.code));
    alerts[0]->cancelButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The controller's own failures are shown by statuses, not by a dialog.
  NotificationCenter::defaultCenter().post(kVPNConnectFailNotification, QVariant::fromValue(KPError{"", 101, "params is invalid"}));
  pump();
  EXPECT_TRUE(p.findChildren<BaseAlertView*>().isEmpty());
}

TEST_F(Panel, TheProgressRingCompletesFromWhereTheCurveIs)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  // Connected after 6 s: the ring goes on from the curve's value at 0.1; after more than 60 s it
  // starts again from the curve's start.
  for (const qint64 connectingMs : {qint64{6000}, qint64{61000}}) {
    post(KPVPNStatusConnecting);
    pump();
    animations.advanceBy(connectingMs);
    const double drawn = p.progressStrokeEnd();
    post(KPVPNStatusConnected);
    pump();
    animations.advanceBy(16);
    if (connectingMs < 60000) {
      EXPECT_NEAR(p.progressStrokeEnd(), drawn, 0.05) << "no jump back";
      EXPECT_GT(drawn, 0.5) << "the curve rises fast";
    } else {
      EXPECT_LT(p.progressStrokeEnd(), 0.1) << "from the curve's start";
    }
    animations.advanceBy(600);
    EXPECT_DOUBLE_EQ(p.progressStrokeEnd(), 1.0);
    EXPECT_FALSE(p.isProgressRingShown()) << "hidden once complete";
    post(KPVPNStatusDisconnected);
    pump();
  }
}

// Runs on a private session bus only (tests/app/CMakeLists.txt starts one for it).
TEST_F(Panel, TheTrayIconFollowsTheDesktopsColourScheme)
{
  if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUS"))
    GTEST_SKIP() << "needs a private session bus";
  QDBusConnection bus = QDBusConnection::sessionBus();
  FakePortal portal;
  ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  MainViewController& p = MainViewController::instance();
  ASSERT_TRUE(test::waitUntil([&] { return p.statusIconName() == "ic_white_disconnect"; })) << "dark at start";
  QDBusMessage changed = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
  changed << QString("org.freedesktop.appearance") << QString("color-scheme") << QVariant::fromValue(QDBusVariant(0u));
  bus.send(changed);
  EXPECT_TRUE(test::waitUntil([&] { return p.statusIconName() == "ic_black_disconnect"; })) << "light after the change";
  bus.unregisterObject("/org/freedesktop/portal/desktop");
  bus.unregisterService("org.freedesktop.portal.Desktop");
}

} // namespace
