// The main panel and the tray icon offscreen: the status table, click dispatch, a server change,
// the rate texts, animations that stop while the panel is hidden, and screenshots of each state
// (PNG files in the build folder, for a person to look at).
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/BaseViewController.h"
#include "SkyhopPanel/KPButton.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/NetworkSpeedView.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/GuideWindow.h"
#include "SkyhopPanel/PrivacyViewController.h"

#include "KPStatisticModule/KPStatisticTool.h"

#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "FakeVPNService.h"
#include "vpnservice/VPNTypes.h"

#include "FakeSysfs.h"
#include "PanelFixture.h"

#include "KPVPNModule/KPCaptivePortal.h"

#include <QAbstractAnimation>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTextBrowser>
#include <cmath>
#include <gtest/gtest.h>

using namespace skyhop;

using skyhop::test::area;
using skyhop::test::Panel;

namespace {


// A unit lasts up to 999.0 and the next one begins a byte later, so a number has at most three
// digits before the point up to the GB range. The divisor is 1024 all the same, which is why 1000
// bytes read as 1.0 KB: 1000 / 1024 is 0.98, rounded to one decimal.
TEST(NetworkSpeedView, RateTexts)
{
  // The pairs sit on both sides of each switch. 999 * 1024 is 1022976 and still reads in KB; one
  // byte more is 0.976 MB and reads 1.0 MB. In the same way 999 * 1048576 is 1047527424, the last
  // value shown in MB.
  const std::pair<quint64, const char*> cases[] = {
      {0, "0.0 B"},           {999, "999.0 B"},          {1000, "1.0 KB"},           {2048, "2.0 KB"},
      {1022976, "999.0 KB"},  {1022977, "1.0 MB"},       {1047527424, "999.0 MB"},   {1047527425, "1.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(NetworkSpeedView::speedStringFromInteger(bytes), text) << bytes;
  EXPECT_EQ(NetworkSpeedView::rateText(318), "318.0 B/s");
}

// The fake interface counters are running totals, and a rate is the growth of a total divided by
// the time between two samples. The test sets new totals, lets time pass with pump() and then
// reads the texts.
TEST_F(Panel, TheRatesAreInUnitsPerSecondAndTheLatestShowsAtOnceWhenThePanelOpens)
{
  test::FakeSysfs sysfs;
  sysfs.set("eth0", 0, 0);
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  post(KPVPNStatusConnected);
  pump();
  NetworkSpeedView* rates = p.networkSpeedView();
  EXPECT_EQ(rates->downloadText(), "0.0 B/s");
  // In 3 s the totals grow by 3000 and 300. That is 1000 B/s, above the 999 limit for bytes and so
  // written 1.0 KB/s, and 100 B/s.
  sysfs.set("eth0", 3000, 300);
  pump(3);
  EXPECT_EQ(rates->downloadText(), "1.0 KB/s");
  EXPECT_EQ(rates->uploadText(), "100.0 B/s");
  // Closed for 20 s: opened again, it shows the rate of those 20 s at once, not 0 for 3 s.
  p.hide();
  pump();
  // The new totals add 20 * 3072 and 20 * 50 to the earlier ones, so the 20 s spent closed give
  // 3072 B/s (3.0 KB/s) and 50 B/s. Dividing the same growth by a 3 s interval would read 20.0
  // KB/s instead, so the check also covers which time span is used.
  sysfs.set("eth0", 3000 + 20 * 3072, 300 + 20 * 50);
  pump(20);
  p.showMainView();
  pump();
  EXPECT_EQ(rates->downloadText(), "3.0 KB/s");
  EXPECT_EQ(rates->uploadText(), "50.0 B/s");
}

TEST_F(Panel, StatusTable)
{
  MainViewController& p = MainViewController::instance();
  pump();
  p.trayAppeared();
  p.hide();
  KPButton* button = p.connectButton();
  EXPECT_EQ(button->text(), "Tap to connect");
  EXPECT_EQ(button->accessibleName(), "Tap to connect");
  EXPECT_EQ(p.tray().iconName(), "skyhop-disconnected-symbolic");

  // Statuses nobody asked for in the app (a Wi-Fi rule, an automatic reconnect, a restarted
  // service): the button, the icon and the tooltip follow; the panel stays closed.
  auto server = std::make_shared<KPVPNServer>();
  server->address = "10.0.0.1";
  server->countryAlias = "DE";
  server->protocolType = 3;
  server->currentProtocolType = 2;
  const struct {
    int status;
    const char* title;
    const char* icon;
    const char* toolTip; // a line the tooltip has
  } steps[] = {
      {KPVPNStatusConnecting, "Connecting", "skyhop-connecting-symbolic", "Connecting to Germany"},
      {KPVPNStatusConnecting, "Connecting", "skyhop-connecting-symbolic", "Connecting to Germany"},
      {KPVPNStatusRetring, "Connecting", "skyhop-connecting-symbolic", "Connecting to Germany"},
      {KPVPNStatusConnected, "Connected", "skyhop-connected-symbolic", "Connected to Germany"},
      {KPVPNStatusReasserting, "Reconnecting", "skyhop-connecting-symbolic", "Reconnecting to Germany"},
      {KPVPNStatusConnected, "Connected", "skyhop-connected-symbolic", "OpenVPN (TCP) \u00b7 for less than a minute"},
      {KPVPNStatusDisconnected, "Tap to connect", "skyhop-disconnected-symbolic", "Not connected"},
  };
  for (const auto& step : steps) {
    post(step.status, server);
    pump();
    EXPECT_EQ(button->text(), step.title) << step.status;
    EXPECT_EQ(p.tray().iconName(), step.icon) << step.status;
    EXPECT_TRUE(p.tray().toolTip().split('\n').contains(QString::fromUtf8(step.toolTip))) << p.tray().toolTip().toStdString();
    EXPECT_FALSE(p.isVisible()) << "status " << step.status << " opened the panel";
    if (step.status == KPVPNStatusConnecting) {
      EXPECT_EQ(p.connectingAnimationStarts(), 1) << "two Connecting start the animation once";
      EXPECT_FALSE(p.isPopoverAutoDismiss()) << "the panel stays while connecting";
    }
    if (step.status == KPVPNStatusConnected) {
      EXPECT_TRUE(p.networkSpeedView()->isVisibleTo(&p));
    }
  }
  EXPECT_EQ(p.getVpnStatus(), KPVPNStatusDisconnected);
  EXPECT_FALSE(p.networkSpeedView()->isVisibleTo(&p));
  EXPECT_TRUE(p.isPopoverAutoDismiss());
  // The time connected goes on in the tooltip.
  post(KPVPNStatusConnected, server);
  pump();
  pump(125);
  EXPECT_TRUE(p.tray().toolTip().contains("for 2 min")) << p.tray().toolTip().toStdString();
}

TEST_F(Panel, TheUsersOwnConnectIsAnsweredInThePanelWithoutTakingTheKeyboard)
{
  MainViewController& p = MainViewController::instance();
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  pump();
  p.trayAppeared();
  p.hide();
  // Connected after the user chose a location, the panel closed meanwhile: it shows the answer as
  // a window that takes no focus (a popup would grab the keyboard), and goes again by itself.
  p.selectServer(area("DE", "Germany", "10.0.0.1", 4));
  pump();
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  ASSERT_TRUE(p.isVisible());
  EXPECT_NE(p.windowType(), Qt::Popup);
  EXPECT_TRUE(p.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(p.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(p.networkSpeedView()->isSampling());
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QCoreApplication::sendEvent(p.locationButton(), &click); // a click in it (one that does nothing)
  pump(5.1);
  EXPECT_TRUE(p.isVisible()) << "the user turned to it: it stays";
  p.hide();
  p.selectServer(area("NL", "Netherlands", "10.0.0.2", 4)); // a change of location: answered once it is made
  pump();
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_FALSE(p.isVisible()) << "the old tunnel's end is not the answer";
  pump(1.1);
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  ASSERT_TRUE(p.isVisible());
  pump(5.1);
  EXPECT_FALSE(p.isVisible()) << "the answer goes by itself";

  // Opened by the user, it is the popup again and stays.
  p.tray().activate(QSystemTrayIcon::Trigger, Qt::NoModifier);
  pump();
  ASSERT_TRUE(p.isVisible());
  EXPECT_EQ(p.windowType(), Qt::Popup);
  EXPECT_FALSE(p.testAttribute(Qt::WA_ShowWithoutActivating));
  pump(6);
  EXPECT_TRUE(p.isVisible());
  p.hide();

  // A status the user did not start: the tunnel drops and comes back, a Wi-Fi rule disconnects.
  fake.setIPSecStatus(vpn::Status::Reasserting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  EXPECT_FALSE(p.isVisible());
  NotificationCenter::defaultCenter().post("kDisconnectVPNNotification");
  pump();
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_EQ(p.getVpnStatus(), KPVPNStatusDisconnected);
  EXPECT_FALSE(p.isVisible()) << "a Wi-Fi rule's disconnect opened the panel";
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
    p.tray().menu()->hide();
    p.tray().activate(c.reason, c.modifiers);
    pump();
    EXPECT_EQ(p.tray().menu()->isVisible(), c.menu) << c.reason << " " << c.modifiers;
    EXPECT_EQ(p.isVisible(), !c.menu) << c.reason << " " << c.modifiers;
  }
  p.tray().menu()->hide();
  QStringList items;
  for (QAction* a : p.tray().menu()->actions())
    if (a->isVisible())
      items << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(items, (QStringList{"Connect", "-", "Open Skyhop", "-", " Quit Skyhop"})) << "no recent locations yet";
}

TEST_F(Panel, AServerChangeWhileConnectedConnectsOnceTheOldTunnelEnded)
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
  fake.stopIPSecIgnored = true; // the old tunnel takes its time to end
  p.selectServer(area("NL", "Netherlands", "10.0.0.2", 4));
  pump();
  EXPECT_TRUE(fake.calls.contains("ipsec.stop"));
  EXPECT_EQ(p.locationButton()->accessibleName(), "Netherlands");
  pump(2);
  EXPECT_EQ(fake.calls.count("ipsec.start"), starts) << "not while the old tunnel is up";
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_EQ(fake.calls.count("ipsec.start"), starts + 1) << "as soon as it ended";
  EXPECT_EQ(fake.ipsec->protocol ? fake.ipsec->protocol->serverAddress : QString(), "10.0.0.2");
}

// Whatever name holds "fastest", in upper or lower case and at any position, is shown as "Optimal
// Locations". Other names are shown as they are.
TEST_F(Panel, TheFastestLocationReadsOptimalLocations)
{
  MainViewController& p = MainViewController::instance();
  for (const char* name : {"Fastest server", "FASTEST", "the fastest one"}) {
    p.updateServerListBtnWithFlag(":/SkyhopPanel/placeholder.svg", name);
    EXPECT_EQ(p.locationButton()->accessibleName(), "Optimal Locations") << name;
  }
  // With no flag path the call leaves the button alone. The label still comes from the last pass
  // of the loop, and "Germany" appears once the same name arrives with a flag.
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
  // A second of animation time makes sure that the connecting animation is under way when the
  // panel hides. Without it the loop below might find nothing running for the wrong reason.
  animations.advanceBy(1000);
  p.hide();
  pump();
  // The search goes through all descendants, so it covers animations of nested views too, as long
  // as they have a parent somewhere below the panel.
  for (QAbstractAnimation* a : p.findChildren<QAbstractAnimation*>())
    EXPECT_NE(a->state(), QAbstractAnimation::Running) << a->metaObject()->className();
  p.showMainView();
  pump();
  EXPECT_TRUE(p.isConnectingAnimationRunning()) << "it goes on when the panel is back";
}

// Animations stand on a clock the test moves by hand, so each picture is taken at a set moment of
// its animation: half a second for the waiting state, eight seconds for connecting, three for
// connected.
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
  // The agreement is withdrawn before showMainView(), because that call decides whether the gate
  // comes up.
  UserDefaults::standard().setObject(false, "is_agree_privacy_key");
  QStringList sent;
  // The sink holds a reference to the local list. It has to be replaced before the test returns,
  // which the setSink({}) further down does; otherwise a later event would write to a list that is
  // gone.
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
  // Escape goes to the panel, not to the gate, and closes neither. The gate is left by its own
  // buttons, so the user cannot get past it with the keyboard.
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

// Behind a hotel's sign-in page the servers cannot answer: once the network is known to be a captive
// portal, the panel says so with the way out (signing in, while the kill switch keeps holding).
TEST_F(Panel, BehindACaptivePortalThePanelOffersToSignInWhileTheKillSwitchHolds)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  holdKillSwitch();
  post(KPVPNStatusConnecting);
  post(KPVPNStatusDisconnected);
  postFailure(KPError{"", KPVPNCoreErrorAllServersFailed, "x"});
  pump();
  EXPECT_TRUE(p.reasonNotice()->isVisible());
  EXPECT_FALSE(p.signInButton()->isVisible()) << "no portal known yet";

  fake.portalCheck = QStringLiteral("portal");
  KPCaptivePortal::shared().check();
  pump();
  ASSERT_TRUE(p.signInButton()->isVisible());
  EXPECT_TRUE(p.signInButton()->isEnabled());
  EXPECT_EQ(p.signInButton()->accessibleName(), "Sign in to this network");
  EXPECT_FALSE(p.reasonNotice()->isVisible()) << "the portal, not \"no server answered\", is the reason";
  EXPECT_TRUE(p.blockedNotice()->isVisible()) << "and the kill switch still holds";
  animations.advanceBy(1000);
  lookAt("panel-portal", &p);

  // Another failure behind it says why.
  postFailure(KPError{"", KPVPNCoreErrorAllServersFailed, "x"});
  pump();
  EXPECT_EQ(p.reasonNotice()->text(), "This network wants you to sign in before the VPN can connect.");

  p.signInButton()->click();
  pump();
  EXPECT_TRUE(fake.calls.contains("portal.begin"));
  KPCaptivePortal::resetShared();
}

TEST_F(Panel, AfterAFailureTheKillSwitchThatStillHoldsIsSaidPlainlyAndADisconnectReleasesIt)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  // A start with the user's kill switch on makes the service hold it; then the connection fails for good.
  holdKillSwitch();
  post(KPVPNStatusConnecting);
  pump();
  EXPECT_FALSE(p.blockedNotice()->isVisible()) << "connecting is not blocked";
  post(KPVPNStatusDisconnected);
  pump();
  animations.advanceBy(1000);
  ASSERT_TRUE(p.blockedNotice()->isVisible());
  EXPECT_EQ(p.tray().iconName(), "skyhop-blocked-symbolic");
  screenshot(p, "panel-blocked");
  emit p.blockedNotice()->linkActivated("disconnect");
  pump();
  EXPECT_TRUE(fake.calls.contains("killswitch.release"));
  EXPECT_FALSE(p.blockedNotice()->isVisible());
  EXPECT_EQ(p.tray().iconName(), "skyhop-disconnected-symbolic");
}

TEST_F(Panel, TheGuideComesBeforeTheFirstIPSecConnectionOnly)
{
  // The guide is marked as not yet seen. Confirming it has to change that for good, which the
  // second connection at the end of the test checks.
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
  // The first attempt is ended before the second connect(). Were it still running, the second call
  // would be a change of location, with a stop and a delay, and the count of two starts would not
  // be reached here.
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
  // The positions follow from the host's size of 375 by 640: type 0 waits one width to the left,
  // type 1 two widths to the right (750), type 2 one height below and type 3 two heights above
  // (-1280).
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
    // At 150 ms the view must have left its start, and 200 ms later, 350 ms in all, it must be in
    // place. Dismissing runs the same way back and calls its block by the end.
    animations.advanceBy(150);
    EXPECT_NE(view->pos(), c.away) << c.type;
    animations.advanceBy(200);
    EXPECT_EQ(view->pos(), QPoint(0, 0)) << c.type;
    bool dismissed = false;
    view->dismissWithAniationComplete([&] { dismissed = true; });
    animations.advanceBy(350);
    EXPECT_TRUE(dismissed) << c.type;
    EXPECT_EQ(view->pos(), c.away) << c.type;
    // Each case gets a view of its own, so a position or a running animation of one type cannot
    // carry over to the next.
    delete view;
  }
}

TEST_F(Panel, TipAndChoiceDialogs)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  int ok = 0, cancelled = 0;
  // A tip has a single button, and that is the cancel button: ensureButton() is null, so code that
  // handles both kinds of dialog has to check it. Pressing the tip's button runs
  // buttonCancelBlock.
  BaseAlertView* tip = BaseAlertView::initWithTipAlert("Title", "A message.", "Got it");
  tip->buttonCancelBlock = [&] { ++cancelled; };
  tip->showToView(&p);
  EXPECT_EQ(tip->ensureButton(), nullptr);
  EXPECT_EQ(tip->cancelButton()->geometry().width(), tip->boxGeometry().width()) << "one button fills the row";
  // A click outside the box neither closes it nor reaches the panel.
  QMouseEvent outside(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(tip, &outside);
  // An ignored mouse press travels on to the parent widget in Qt, which here would be the panel.
  // The dialog therefore has to accept a press it does nothing with.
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
  // A closed dialog is deleted with deleteLater(), which takes effect in an event loop. Sending
  // the deferred deletions by hand clears all three dialogs, so the panel must have none left.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(p.findChildren<BaseAlertView*>().isEmpty());
}

// What a cover (the privacy gate, a dialog, a slide-in screen) lies over is out of reach of Tab and
// of screen readers while it is up, and the focus comes back to where it was when it goes.
TEST_F(Panel, WhatADialogOrAScreenCoversIsOutOfReachUntilItGoes)
{
  MainViewController& p = MainViewController::instance();
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  p.showMainView();
  pump();
  p.locationButton()->setFocus();
  // Presses Tab twelve times, more than enough to go round a small cover, and gives false as soon
  // as the focus is nowhere or on a widget outside the cover. The focus is read anew each time,
  // because every key goes to the widget that has it at that moment.
  const auto tabStaysIn = [&](QWidget* cover) {
    for (int i = 0; i < 12; ++i) {
      QWidget* focus = QApplication::focusWidget();
      if (!focus || !(focus == cover || cover->isAncestorOf(focus)))
        return false;
      press(focus, Qt::Key_Tab);
    }
    return true;
  };

  BaseAlertView* choice = BaseAlertView::initWithChooseAlert("Sign out?", "You can sign in again at any time.", "Cancel", "Sign out");
  choice->showToView(&p);
  EXPECT_FALSE(p.connectButton()->isVisible()) << "covered: no screen reader finds it";
  EXPECT_TRUE(tabStaysIn(choice));
  // What changes behind a cover is what shows once it goes.
  post(KPVPNStatusConnecting);
  // The status arrives while the connect button is out of sight. The panel must update it all the
  // same, as the check on "Connecting" shows after the dialog has gone.
  pump();
  screenshot(p, "dialog-covers-the-panel");
  press(choice, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(p.connectButton()->isVisible());
  EXPECT_EQ(p.connectButton()->text(), "Connecting");
  EXPECT_EQ(QApplication::focusWidget(), p.locationButton()) << "the focus is back where it was";

  // Enter presses the focused button (here: the menu button opens the menu).
  QWidget* menuButton = nullptr;
  for (QPushButton* b : p.findChildren<QPushButton*>())
    if (b->accessibleName() == "Menu")
      menuButton = b;
  ASSERT_TRUE(menuButton);
  menuButton->setFocus();
  press(menuButton, Qt::Key_Return);
  pump();
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  ASSERT_TRUE(menu.isVisible());
  // A sliding screen differs from a dialog: the panel stays visible while the screen moves and is
  // hidden once it has arrived. When the screen closes, the panel comes back at the start of the
  // slide, and the focus is checked after its end.
  EXPECT_TRUE(p.connectButton()->isVisible()) << "seen while the screen slides in";
  animations.advanceBy(400);
  EXPECT_FALSE(p.connectButton()->isVisible());
  EXPECT_TRUE(tabStaysIn(&menu));
  post(KPVPNStatusConnected);
  pump();
  menu.close();
  EXPECT_TRUE(p.connectButton()->isVisible()) << "back as the screen slides away";
  EXPECT_TRUE(p.networkSpeedView()->isVisible()) << "shown by Connected while covered";
  animations.advanceBy(400);
  EXPECT_EQ(QApplication::focusWidget(), menuButton) << "back on the button that opened it";
}

// Enter pressed without reading runs the focused button. A destructive question puts the focus on
// Cancel, so the same key that confirms a harmless question declines this one.
TEST_F(Panel, WhatCannotBeUndoneAsksWithTheSafeButtonFirst)
{
  MainViewController& p = MainViewController::instance();
  p.showMainView();
  pump();
  const struct {
    bool destructive;
    bool confirmed; // by Enter right away
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    bool confirmed = false;
    BaseAlertView* alert = BaseAlertView::initWithChooseAlert("Reset all data?", "Everything goes.", "Cancel", "Reset");
    alert->setDestructive(c.destructive);
    alert->buttonOKBlock = [&] { confirmed = true; };
    alert->showToView(&p);
    EXPECT_EQ(QApplication::focusWidget(), c.destructive ? alert->cancelButton() : alert->ensureButton());
    press(QApplication::focusWidget(), Qt::Key_Return);
    pump();
    EXPECT_EQ(confirmed, c.confirmed) << c.destructive;
    // The dialog's block refers to this pass's local flag, so the dialog has to be gone before the
    // pass ends. It also leaves the next dialog alone on the panel.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(Panel, TheConnectButtonSaysWhatItDoesAndWhere)
{
  MainViewController& p = MainViewController::instance();
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  pump();
  p.selectServer(area("DE", "Germany", "10.0.0.1", 4));
  pump();
  const struct {
    vpn::Status status;
    const char* description;
  } cases[] = {
      {vpn::Status::Connecting, "Connecting. Press to stop."},
      {vpn::Status::Connected, "Connected to Germany. Press to disconnect."},
      {vpn::Status::Reasserting, "The connection was lost and is being made again. Press to disconnect."},
  };
  // The cases run in order on one connection, and the last one leaves the tunnel in Reasserting.
  // The button press after the loop depends on that state.
  for (const auto& c : cases) {
    fake.setIPSecStatus(c.status);
    pump();
    EXPECT_EQ(p.connectButton()->accessibleDescription().toStdString(), c.description);
  }
  // Pressed while the tunnel is being made again, it disconnects (it does not connect anew).
  const qsizetype starts = fake.calls.count("ipsec.start");
  p.connectBtnClicked();
  // Two seconds go past the one-second delay of a reconnect, so a start that was merely put off
  // would show up in the count.
  pump(2);
  EXPECT_TRUE(fake.calls.contains("ipsec.stop"));
  EXPECT_EQ(fake.calls.count("ipsec.start"), starts);
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_EQ(p.connectButton()->accessibleDescription().toStdString(), "Press to connect to Germany.");
}

TEST(PanelColours, EveryTextMeetsTheContrastOfWcagAA)
{
  const auto luminance = [](const QColor& c) {
    // Turns an sRGB channel between 0 and 1 into linear light, as WCAG defines it: a straight line
    // for the darkest values and a power curve above them. The weighted sum of the three channels
    // is the luminance, 0 for black and 1 for white.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  for (const panel::ContrastPair& pair : panel::kContrastPairs) {
    const double a = luminance(pair.text), b = luminance(pair.background);
    // The lighter colour goes on top whichever of the two it is, so the ratio is at least 1. White
    // on black gives 1.05 / 0.05 = 21, and the grey #767676 on white about 4.54, just above the
    // 4.5 asked of normal text.
    const double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    EXPECT_GE(ratio, 4.5) << pair.what << ": " << ratio;
  }
}

TEST(FailureText, EveryFailureSaysWhy)
{
  const struct {
    KPError error;
    bool serviceUnreachable;
    const char* says; // a part of the text; empty: nothing is said
  } cases[] = {
      {{vpn::kErrorDomain, vpn::ErrorServiceUnavailable, "x"}, false, "(skyhopd) is not running"},
      {{vpn::kErrorDomain, vpn::ErrorPermissionDenied, "x"}, false, "not in the \u201cskyhop\u201d group"},
      {{"", KPVPNCoreErrorAllServersFailed, "x"}, false, "No server in Germany answered"},
      {{"", KPVPNCoreErrorNoServers, "x"}, true, "Cannot reach the Skyhop service"},
      {{"", KPVPNCoreErrorNoServers, "x"}, false, "no servers for this location"},
      {{"", KPVPNCoreErrorAccountRefused, "x"}, false, "refused your account"},
      {{"", KPVPNCoreErrorBusy, "x"}, false, ""},
      {{"NEVPNErrorDomain", 5, "the profile was not installed"}, false, "the profile was not installed"},
  };
  for (const auto& c : cases) {
    const QString text = ConnectionNotices::failureText(c.error, "Germany", c.serviceUnreachable);
    if (*c.says)
      EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << text.toStdString();
    else
      EXPECT_TRUE(text.isEmpty()) << text.toStdString();
  }
}

TEST_F(Panel, AFailedConnectionSaysWhyUnderTheButtonAndTheServiceErrorsWhatToDo)
{
  MainViewController& p = MainViewController::instance();
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  p.showMainView();
  pump();
  // The user's connect: every server of the location failed.
  p.selectServer(area("DE", "Germany", "10.0.0.1", 4));
  pump();
  post(KPVPNStatusConnecting);
  pump();
  postFailure(KPError{"", KPVPNCoreErrorAllServersFailed, "retry all the servers, and fail"});
  post(KPVPNStatusDisconnected);
  pump();
  animations.advanceBy(1000);
  ASSERT_TRUE(p.reasonNotice()->isVisible());
  EXPECT_TRUE(p.reasonNotice()->text().contains("No server in Germany answered")) << p.reasonNotice()->text().toStdString();
  EXPECT_TRUE(p.isPopoverAutoDismiss()) << "nothing holds the panel open any more";
  screenshot(p, "panel-failed");
  post(KPVPNStatusConnecting);
  pump();
  EXPECT_FALSE(p.reasonNotice()->isVisible()) << "a new attempt";
  post(KPVPNStatusDisconnected);
  pump();

  // The VPN service missing or refusing the user: a dialog says what to do, for the user's own request.
  const struct {
    int code;
    const char* title;
  } cases[] = {{vpn::ErrorServiceUnavailable, "The VPN service is not running"}, {vpn::ErrorPermissionDenied, "Not allowed to connect"}};
  for (const auto& c : cases) {
    p.selectServer(area("DE", "Germany", "10.0.0.1", 4));
    postFailure(KPError{vpn::kErrorDomain, c.code, "x"});
    pump();
    const QList<BaseAlertView*> alerts = p.findChildren<BaseAlertView*>();
    ASSERT_EQ(alerts.size(), 1) << c.code;
    EXPECT_EQ(alerts[0]->accessibleName(), c.title);
    EXPECT_TRUE(p.isVisible());
    EXPECT_FALSE(p.reasonNotice()->isHidden()) << "said under the button (behind the dialog)";
    screenshot(p, QStringLiteral("dialog-service-%1").arg(c.code));
    alerts[0]->cancelButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // ... and none for a connection a Wi-Fi rule asked for: the panel stays closed.
  p.trayAppeared();
  p.hide();
  NotificationCenter::defaultCenter().post("kConnectVPNNotification");
  postFailure(KPError{vpn::kErrorDomain, vpn::ErrorServiceUnavailable, "x"});
  pump();
  EXPECT_TRUE(p.findChildren<BaseAlertView*>().isEmpty());
  EXPECT_FALSE(p.isVisible());
  EXPECT_TRUE(p.reasonNotice()->isVisibleTo(&p)) << "the panel says it when opened";
}

// The connecting ring follows a curve over 60 s. On Connected it has to run to the end from the
// point it has reached, so the curve's value just before the status is compared with the value one
// short step after it.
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
    // 6 s of 60 s is 0.1 of the curve, where more than half the ring is already drawn. 16 ms later
    // it may differ by 0.05 at most. After 61 s the curve is used up, and the ring starts again
    // near zero.
    if (connectingMs < 60000) {
      EXPECT_NEAR(p.progressStrokeEnd(), drawn, 0.05) << "no jump back";
      EXPECT_GT(drawn, 0.5) << "the curve rises fast";
    } else {
      EXPECT_LT(p.progressStrokeEnd(), 0.1) << "from the curve's start";
    }
    animations.advanceBy(600);
    EXPECT_DOUBLE_EQ(p.progressStrokeEnd(), 1.0);
    EXPECT_FALSE(p.isProgressRingShown()) << "hidden once complete";
    // Back to Disconnected, so that the second pass begins a fresh connecting animation instead of
    // continuing the first.
    post(KPVPNStatusDisconnected);
    pump();
  }
}

} // namespace
