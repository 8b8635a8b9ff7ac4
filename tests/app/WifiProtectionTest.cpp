// Wi-Fi protection in the app: the rules' reactions (connect, ask with a desktop notification and
// its Connect button, disconnect, nothing), against python3-dbusmock's notification daemon on a
// private session bus where one is needed, and the Wi-Fi screen offscreen.
#include "SkyhopDesktop/KPLocalNotificationManager.h"
#include "SkyhopPanel/WifiAutoProtectViewController.h"

#include "KPCommonModule/KPWifiManager.h"
#include "KPUserModule/KPUserManager.h"

#include "DBusMock.h"
#include "PanelFixture.h"

#include <QAccessible>
#include <QComboBox>
#include <QDBusArgument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

using namespace skyhop;
using skyhop::test::Panel;

namespace {

// Runs the rules without any window. Both shared managers start anew for each test, and the
// connect and disconnect requests they post are collected in posted instead of reaching a VPN.
class WifiRules : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    KPWifiManager::resetShared();
    KPLocalNotificationManager::resetShared();
    // The lambda keeps only the pointer to the name, which stays valid because it points to a
    // string literal.
    for (const char* name : {"kConnectVPNNotification", "kDisconnectVPNNotification"})
      NotificationCenter::defaultCenter().addObserver(name, this, [this, name](const Notification&) { posted << name; });
  }
  void TearDown() override
  {
    // The observers write to posted through this, so they have to be gone before the fixture is
    // destroyed.
    NotificationCenter::defaultCenter().removeObserver(this);
    KPLocalNotificationManager::resetShared();
    KPWifiManager::resetShared();
  }
  // Trust can only be given to the current network, so the node is first reported as joined on
  // wlan0 and then added to the user's list.
  void trust(const KPWifiNode& node)
  {
    KPWifiManager::manager().ssidDidChangeForWiFiInterfaceWithName("wlan0", node);
    KPWifiManager::manager().addCurrentWifiNodeToTrustListForUid(uid());
  }
  // Rules and trust lists are kept per user id; the tests write under the id of the current user,
  // where the managers look for them.
  static QString uid() { return KPUserManager::sharedManager().userInfo().userId; }
  QStringList posted;
};

TEST_F(WifiRules, EachRuleReactsAsTheUserChose)
{
  KPLocalNotificationManager& m = KPLocalNotificationManager::manager();
  trust({"Home", 3});
  // One row of the table: the stored rules, the network joined, the rule number expected for it
  // and the notification expected from it. An empty strategy means that no rule is stored, and a
  // null posted means silence.
  struct Case {
    const char* what;
    std::optional<KPWifiTrustStrategy> strategy;
    KPWifiNode node;
    qint64 rule;
    const char* posted; // or none
  };
  // In the strategy the first number is for encrypted networks and the second for open ones, which
  // have security 0. So {2, 3} gives 2 for Office with security 2, but 3 for Park with security 0.
  // Rule 0 connects, 2 disconnects and 3 does nothing. A trusted network yields 3 whatever is
  // stored, and trust needs both name and security to match: Home with security 0 falls back to
  // the stored 2.
  const Case cases[] = {
      {"trusted", KPWifiTrustStrategy{2, 2}, {"Home", 3}, 3, nullptr},
      {"same name, another security", KPWifiTrustStrategy{2, 2}, {"Home", 0}, 2, "kDisconnectVPNNotification"},
      {"no stored rule connects", std::nullopt, {"Cafe", 1}, 0, "kConnectVPNNotification"},
      {"open: auto-connect", KPWifiTrustStrategy{1, 0}, {"Station", 0}, 0, "kConnectVPNNotification"},
      {"encrypted: terminate", KPWifiTrustStrategy{2, 3}, {"Office", 2}, 2, "kDisconnectVPNNotification"},
      {"open: ignore", KPWifiTrustStrategy{2, 3}, {"Park", 0}, 3, nullptr},
      {"an unknown rule is ignore", KPWifiTrustStrategy{9, 9}, {"Park", 0}, 9, nullptr},
      {"Wi-Fi left", KPWifiTrustStrategy{0, 0}, {"", 0}, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The strategy saved by the case before would still be there, so a case without one has to
    // remove the key.
    if (c.strategy)
      KPWifiManager::manager().saveTrustStrategy(*c.strategy, uid());
    else
      UserDefaults::standard().remove(KPWifiManager::trustStrategyUserDefaultsKeyForUid(uid()));
    posted.clear();
    // An empty name means that Wi-Fi was left; there is no network to look up a rule for, and only
    // the reaction is checked.
    if (!c.node.ssid.isEmpty()) {
      EXPECT_EQ(m.strategyForWifiNodeChanges(c.node), c.rule) << c.what;
    }
    m.handleWifiSSIDChangeNotification(c.node);
    // The whole list is compared, so a second or a wrong notification fails the case as well as a
    // missing one.
    EXPECT_EQ(posted, c.posted ? QStringList{c.posted} : QStringList{}) << c.what;
  }
}

TEST_F(WifiRules, AskShowsANotificationWhoseConnectButtonConnects)
{
  if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUSES"))
    GTEST_SKIP() << "needs private buses (tests/support/with-private-buses)";
  // A network's name comes from the air: where the server reads markup, it is escaped.
  const struct {
    // What the server declares about itself decides the outcome: actions allows the Connect
    // button, and body-markup means that the name must be escaped. In the third row the angle
    // brackets become &lt; and &gt; while the single quotes stay as they are.
    const char* capabilities;
    bool button;
    const char* ssid;
    const char* body;
  } servers[] = {
      {"body actions", true, "Cafe", "Connected to [Cafe]. Turn on VPN to prevent from data leak."},
      {"body", false, "Cafe", "Connected to [Cafe]. Turn on VPN to prevent from data leak."},
      {"body body-markup actions", true, "<a href='x'>Cafe</a>",
       "Connected to [&lt;a href='x'&gt;Cafe&lt;/a&gt;]. Turn on VPN to prevent from data leak."},
  };
  for (const auto& s : servers) {
    // The manager learns the capabilities during its set-up, so each round takes a new one, and
    // the daemon is started before that set-up.
    KPLocalNotificationManager::resetShared();
    test::DBusMock daemon("notification_daemon", "org.freedesktop.Notifications", false,
                          QStringLiteral(R"({"capabilities": "%1"})").arg(s.capabilities));
    KPLocalNotificationManager& m = KPLocalNotificationManager::manager();
    m.setupUNUserNotificationCenter();
    // The capabilities arrive asynchronously. Without a button the condition can hold before the
    // answer is there, so a fixed 100 ms follows.
    ASSERT_TRUE(test::waitUntil([&] { return m.serverHasActions() == s.button; }));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    // Rule 1 is to ask. It is stored for both kinds of network, so the security of the joined one
    // makes no difference.
    KPWifiManager::manager().saveTrustStrategy({1, 1}, uid());
    test::LogCapture log;
    posted.clear();
    // The change comes through the notification centre here, not by a direct call, so the
    // subscription is tested along with the reaction.
    NotificationCenter::defaultCenter().post(KPWifiManager::kWifiSSIDChangedNotification, QVariant::fromValue(KPWifiNode{s.ssid, 3}));
    // Notify is an asynchronous call; this log line tells that it has been answered, and only then
    // is the daemon's record of calls complete.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("UNUserNotification add success"); })) << s.capabilities;
    EXPECT_TRUE(posted.isEmpty()) << "asking connects nothing by itself";

    // What the server was asked to show.
    const QList<QVariantList> notifies = daemon.methodCalls("/org/freedesktop/Notifications", "Notify");
    ASSERT_EQ(notifies.size(), 1) << s.capabilities;
    const QVariantList params = notifies.first();
    // Arguments follow the desktop Notify call, counted from 0: the body is 4, and the actions are
    // 5, a flat list of keys and labels in turn.
    EXPECT_EQ(params.value(4).toString(), QString::fromUtf8(s.body)) << s.capabilities;
    const QStringList actions = params.value(5).toStringList();
    EXPECT_EQ(actions.contains("kSkyhopConnect"), s.button) << s.capabilities;

    // The user presses "Connect" (the server signals it).
    if (s.button) {
      // The daemon is new in this round and has shown one notification, whose id is 1. The type
      // has to be uint, because the signal is sent with the signature "us", an unsigned number and
      // a string.
      const uint id = 1;
      daemon.call("/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "EmitSignal",
                  {QString("org.freedesktop.Notifications"), QString("ActionInvoked"), QString("us"),
                   QVariantList{QVariant::fromValue(id), QString("kSkyhopConnect")}});
      ASSERT_TRUE(test::waitUntil([&] { return posted.contains("kConnectVPNNotification"); }));
    }
  }
}

// No daemon is started, so the set-up finds no server and sending fails. The failure must end in
// the log and must not be taken as a wish to connect.
TEST_F(WifiRules, WithoutANotificationServerAskOnlyLogs)
{
  if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUSES"))
    GTEST_SKIP() << "needs private buses (tests/support/with-private-buses)";
  KPLocalNotificationManager& m = KPLocalNotificationManager::manager();
  m.setupUNUserNotificationCenter();
  // The capture begins before the send, or the error line could be missed.
  test::LogCapture log;
  m.sendUNNotificationWhenWifiSSIDChangedWithSSID("Cafe");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("UNUserNotification add error:"); }));
  EXPECT_TRUE(posted.isEmpty());
}

// ---- the screen ---------------------------------------------------------------------------------

class WifiScreen : public Panel {
protected:
  // The override hides the panel's own set-up, so that is called first; the Wi-Fi manager is then
  // replaced, leaving no network from an earlier test.
  void SetUp() override
  {
    Panel::SetUp();
    KPWifiManager::resetShared();
  }
  void TearDown() override
  {
    Panel::TearDown();
    KPWifiManager::resetShared();
  }
  // Tells the manager about a network. Tests that need an open screen to follow the change post
  // kWifiSSIDChangedNotification themselves afterwards.
  static void joined(const KPWifiNode& node) { KPWifiManager::manager().ssidDidChangeForWiFiInterfaceWithName("wlan0", node); }
  static QString uid() { return KPUserManager::sharedManager().userInfo().userId; }
  // Shows the main panel first, because the Wi-Fi screen opens on top of it, then moves the
  // animation clock on so that the checks meet a screen at rest.
  WifiAutoProtectViewController& open()
  {
    MainViewController& p = MainViewController::instance();
    p.showMainView();
    pump();
    WifiAutoProtectViewController::show(&p);
    animations.advanceBy(400);
    return BaseViewController::instance<WifiAutoProtectViewController>();
  }
};

TEST_F(WifiScreen, AFreshInstallShowsTheRuleThatRunsAndAnEmptyListOffWifi)
{
  WifiAutoProtectViewController& s = open();
  // What a fresh install does on a new network is to connect: the screen says that.
  EXPECT_EQ(s.encryptedWifiPopupBtn()->currentText(), "Auto-connect");
  EXPECT_EQ(s.openWifiPopupBtn()->currentText(), "Auto-connect");
  KPLocalNotificationManager::resetShared();
  // The boxes list the choices in the order of the rule numbers, so an index can be compared
  // directly with the rule that would run. This ties what the screen says to what the app does
  // when nothing is stored.
  EXPECT_EQ(KPLocalNotificationManager::manager().strategyForWifiNodeChanges({"Cafe", 3}), s.encryptedWifiPopupBtn()->currentIndex());
  EXPECT_EQ(KPLocalNotificationManager::manager().strategyForWifiNodeChanges({"Station", 0}), s.openWifiPopupBtn()->currentIndex());
  EXPECT_EQ(s.trustedWifiTableView()->count(), 0) << "not on Wi-Fi";
  // Each rule box is labelled by its name (a combo box itself is announced by its value).
  for (auto [box, name] : {std::pair{s.encryptedWifiPopupBtn(), "Encrypted network"}, std::pair{s.openWifiPopupBtn(), "Open network"}}) {
    QStringList labels;
    // The label relation leads from the box to the element that labels it, which is where a screen
    // reader finds the name.
    for (const auto& [other, relation] : QAccessible::queryAccessibleInterface(box)->relations(QAccessible::Label))
      labels << other->text(QAccessible::Name);
    EXPECT_TRUE(labels.contains(name)) << labels.join(", ").toStdString();
  }
  // Both rules are stored together, so choosing one for open networks also writes the encrypted
  // one; it must be written as 0, the rule in force until now.
  s.handleOpenWifiPopupButtonClick(2);
  ASSERT_TRUE(KPWifiManager::manager().trustStrategyForUid(uid()).has_value());
  EXPECT_EQ(KPWifiManager::manager().trustStrategyForUid(uid())->openWifiStrategy, 2);
  EXPECT_EQ(KPWifiManager::manager().trustStrategyForUid(uid())->encryptedWifiStrategy, 0) << "the other keeps what ran";
}

TEST_F(WifiScreen, SaysWhenNetworkManagerOrAWifiAdapterIsMissing)
{
  if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUSES"))
    GTEST_SKIP() << "needs private buses (tests/support/with-private-buses)";
  KPWifiManager::resetShared();
  KPWifiManager::manager().startMonitorWifiChanges(); // no NetworkManager on this bus
  ASSERT_TRUE(test::waitUntil([] { return KPWifiManager::manager().availability() == KPWifiManager::Availability::NoNetworkManager; }));
  WifiAutoProtectViewController& s = open();
  pump();
  ASSERT_TRUE(s.availabilityNote()->isVisible());
  EXPECT_TRUE(s.availabilityNote()->text().startsWith("NetworkManager is not running"));
  screenshot(MainViewController::instance(), "wifi-protection-no-networkmanager");
  // NetworkManager comes, without a Wi-Fi adapter.
  test::DBusMock nm("networkmanager", "org.freedesktop.NetworkManager", true);
  // The panel is pumped inside the condition, since the note changes only when the queued update
  // is processed.
  ASSERT_TRUE(test::waitUntil([&] {
    pump();
    return s.availabilityNote()->text().startsWith("This computer has no Wi-Fi adapter");
  }));
  // The manager goes while the mock is still on the bus; the mock itself ends with the scope.
  KPWifiManager::resetShared();
}

TEST_F(WifiScreen, TheCurrentNetworkComesFirstAndIsTrustedWithItsButton)
{
  // Office and Home are trusted while each is the current network, then Cafe is joined without
  // trust. That makes three rows: the current network first and the two trusted ones below it.
  joined({"Office", 2});
  KPWifiManager::manager().addCurrentWifiNodeToTrustListForUid(uid());
  joined({"Home", 3});
  KPWifiManager::manager().addCurrentWifiNodeToTrustListForUid(uid());
  joined({"Cafe", 3});
  WifiAutoProtectViewController& s = open();
  NotificationCenter::defaultCenter().post(KPWifiManager::kWifiSSIDChangedNotification, QVariant::fromValue(KPWifiNode{"Cafe", 3}));
  ASSERT_EQ(s.trustedWifiList().size(), 3);
  EXPECT_EQ(s.trustedWifiList().first().cellIdentifier, "KPCurrentWifiCell");
  EXPECT_FALSE(s.trustedWifiList().first().trusted);
  screenshot(MainViewController::instance(), "wifi-protection");

  // Trusting the current network: its row says so, and it is not listed twice.
  QPushButton* trust = nullptr;
  // The row's button is found by its accessible name, which contains the network's name, so this
  // also checks what a screen reader would announce.
  for (QPushButton* b : s.findChildren<QPushButton*>())
    if (b->accessibleName() == "Trust Cafe")
      trust = b;
  ASSERT_NE(trust, nullptr);
  trust->click();
  // Still three rows: Cafe has moved into the trust list, but it is shown only in the current
  // network's row.
  ASSERT_EQ(s.trustedWifiList().size(), 3);
  EXPECT_TRUE(s.trustedWifiList().first().trusted);
  for (int i = 1; i < s.trustedWifiList().size(); ++i)
    EXPECT_NE(s.trustedWifiList().at(i).wifiInfo.ssid, "Cafe");

  // Delete: nothing without a selection; the selected row otherwise (the current one comes back untrusted).
  s.handleDeleteButtonClick();
  EXPECT_EQ(KPWifiManager::manager().trustListForUid(uid()).size(), 3);
  s.trustedWifiTableView()->setCurrentRow(0);
  EXPECT_TRUE(s.selectionTipLabel()->isVisible());
  // The trust list falls from 3 to 2, yet the rows stay at 3, because Cafe is still the current
  // network and returns untrusted.
  s.deleteButton()->click();
  EXPECT_EQ(KPWifiManager::manager().trustListForUid(uid()).size(), 2);
  ASSERT_EQ(s.trustedWifiList().size(), 3);
  EXPECT_FALSE(s.trustedWifiList().first().trusted);

  // A name with markup in it is shown as it is.
  joined({"<b>Evil</b>", 0});
  NotificationCenter::defaultCenter().post(KPWifiManager::kWifiSSIDChangedNotification, QVariant::fromValue(KPWifiNode{"<b>Evil</b>", 0}));
  bool shownAsText = false;
  // Text and format are both checked: a QLabel left to detect the format itself would take this
  // name for rich text and show it in bold.
  for (QLabel* l : s.trustedWifiTableView()->findChildren<QLabel*>())
    shownAsText = shownAsText || (l->text() == "<b>Evil</b>" && l->textFormat() == Qt::PlainText);
  EXPECT_TRUE(shownAsText);

  // Off Wi-Fi the rows stay as they were.
  joined({"", 0});
  NotificationCenter::defaultCenter().post(KPWifiManager::kWifiSSIDChangedNotification, QVariant::fromValue(KPWifiNode{}));
  EXPECT_EQ(s.trustedWifiList().size(), 3);
}

} // namespace
