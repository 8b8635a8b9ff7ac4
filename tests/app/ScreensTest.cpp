// The panel's screens offscreen: the server list, the protocol and kill switch screens, the side
// menu with start at login, the about screen and the update check, with screenshots of each.
#include "SkyhopPanel/AboutViewController.h"
#include "SkyhopPanel/KPButton.h"
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/KillSwitchViewController.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/LoginViewController.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/OptionRow.h"
#include "SkyhopPanel/PrivacyViewController.h"
#include "SkyhopPanel/ProtocolViewController.h"
#include "SkyhopPanel/RegisterViewController.h"
#include "SkyhopPanel/ServerListViewController.h"
#include "SkyhopPanel/ServerlistAlertView.h"
#include "SkyhopPanel/Translations.h"
#include "SkyhopDesktop/StartOnLaunchManager.h"
#include "SkyhopPanel/UpdateAlertView.h"
#include "SkyhopDesktop/UpdateCheck.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNUtil.h"
#include "KPVPNModule/TcpPing.h"
#include "platform/BuildSettings.h"

#include "../KPNetworkModule/TestHttpsServer.h"
#include "../KPVPNModule/CatalogueFixtures.h"
#include "EventRecorder.h"
#include "KPVPNModule/KPCaptivePortal.h"
#include "PanelFixture.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QKeyEvent>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextBrowser>

using namespace skyhop;
using fixtures::document;
using fixtures::server;
using skyhop::test::Panel;

namespace {

QJsonObject catalogue(const QStringList& countries)
{
  QJsonArray vip;
  int host = 10;
  for (const QString& c : countries)
    vip.append(server(QStringLiteral("127.0.0.%1").arg(host++), 4, 10, c));
  const QJsonArray ext{QJsonObject{{"tag", "Streaming"},
                                   {"icon", ""},
                                   {"servers", QJsonArray{server("127.0.0.40", 4, 10, "US", "Netflix"),
                                                          server("127.0.0.41", 4, 10, "GB", "BBC iPlayer")}}}};
  return document({server("127.0.0.5", 4, 10, "US")}, vip, ext);
}

// The panel over a small catalogue (five countries and two streaming locations), with every
// analytics event recorded.
class Screens : public Panel {
protected:
  // The order matters. The cached list is deleted before the server manager is made anew, so the
  // locations can come from the request function alone, and that function is in place before the
  // panel asks for servers. settle() then waits until the list is ready for use.
  void SetUp() override
  {
    Panel::SetUp();
    QFile::remove(KPVPNCache::vpnCache().serverFilePath());
    KPVPNServerManager::resetShared();
    TcpPing::setPort(9); // nothing listens: each probe is refused at once
    // The answer is given within the call, and it reads the fixture's list at that moment. A test
    // can therefore assign another catalogue and fetch again to get it.
    KPVPNServerManager::manager().setRequestFunction(
        [this](const QString&, const QJsonObject&, bool, KPVPNServerManager::Success ok, KPVPNServerManager::Failure) {
          ++listRequests;
          ok(list);
        });
    MainViewController::instance().showMainView();
    KPVPNManager::manager().updateServers(false, {});
    settle();
  }
  // The request function refers to this fixture, so the manager that holds it is dropped here. The
  // probe port is a setting of the whole process and is put back for the tests that follow.
  void TearDown() override
  {
    Updater::resetShared();
    Panel::TearDown();
    KPVPNServerManager::resetShared();
    TcpPing::setPort(80);
  }
  // The probes' window passes, then the slides end.
  void settle()
  {
    // The condition is never true, so this simply runs the event loop for 20 ms of real time, in
    // which the refused connections come back. The 3.5 s after it are on the test's own clock and
    // cost no waiting.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(20));
    pump(3.5);
    animations.advanceBy(400);
  }
  // Finds the first visible widget of type T below a given one, or null. Closed dialogs wait for
  // their deferred deletion, so those are sent first; otherwise a dialog that has been answered
  // could be found again.
  template <class T>
  T* dialog(QWidget* over)
  {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<T*> all = over->findChildren<T*>();
    for (T* d : all)
      if (d->isVisible())
        return d;
    return nullptr;
  }
  // Looks a button up by its accessible name, the one a screen reader speaks, and gives null if no
  // visible button has it. A button behind a cover counts as missing. Several tests click the
  // result directly, so they need the screen with the button to be on top.
  static QPushButton* button(QWidget* in, const QString& name)
  {
    for (QPushButton* b : in->findChildren<QPushButton*>())
      if (b->accessibleName() == name && b->isVisible())
        return b;
    return nullptr;
  }

  QJsonObject list = catalogue({"US", "DE", "JP", "GB", "FR"});
  int listRequests = 0;
  test::EventRecorder recorder;
};

// Opens the list the way a user does, by the location button. The screen is one shared object, so
// a second opening gives the same one with its remembered rows, and the caller has to advance the
// animations before the list is in place.
ServerListViewController& openServerList()
{
  MainViewController::instance().locationButton()->click();
  return BaseViewController::instance<ServerListViewController>();
}

// The list remembers one chosen row for the global list and one for streaming, each -1 while
// nothing is chosen. The test chooses in one list, switches to and fro, and then takes the optimal
// location, which sets both back to -1.
TEST_F(Screens, ServerListChoosesALocationAndRemembersItsRowPerList)
{
  MainViewController& p = MainViewController::instance();
  ServerListViewController& list = openServerList();
  animations.advanceBy(400);
  ASSERT_TRUE(list.isVisible());
  EXPECT_EQ(list.pos(), QPoint(0, 0)) << "slid up into place";
  const QList<KPVPNServerAreaPtr> global = list.areas();
  ASSERT_EQ(global.size(), 5);
  EXPECT_EQ(list.serverTableView()->model()->rowCount(), 5);
  EXPECT_EQ(list.serverTableView()->model()->index(0, 0).data(Qt::UserRole + 1).toString(), "")
      << "no city line while grouping by city is off";
  for (int row = 0; row < 5; ++row)
    EXPECT_TRUE(list.serverTableView()->model()->index(row, 0).data(Qt::AccessibleDescriptionRole).toString().contains("connection"))
        << "a row says what its quality mark shows";
  screenshot(p, "serverlist-global");

  list.tableView_shouldSelectRow(2);
  animations.advanceBy(400);
  EXPECT_FALSE(list.isVisible()) << "the list slides away after a choice";
  EXPECT_EQ(p.currentArea(), global.at(2)) << "the panel connects to the chosen location";
  EXPECT_EQ(p.locationButton()->accessibleName(), global.at(2)->name());
  // The number is the row in the list as it is shown, counted from 0. It is kept after the screen
  // has closed and is what highlights the row at the next opening.
  EXPECT_EQ(list.vipServerSelectNum(), 2);
  EXPECT_EQ(recorder.names().count("server_list_click"), 1);

  // Streaming and back: each list keeps its own highlighted row.
  openServerList();
  animations.advanceBy(400);
  EXPECT_EQ(list.highlightedRow(), 2);
  list.segmentButtonClicked(1);
  EXPECT_TRUE(list.isVideoServerList());
  EXPECT_EQ(list.areas().size(), 2);
  // Row 2 was chosen in the global list. The streaming list has no choice of its own yet, so it
  // shows no highlight rather than the same row number.
  EXPECT_EQ(list.highlightedRow(), -1);
  EXPECT_FALSE(list.optimalLocationButton()->isVisible()) << "the streaming list has no optimal-location row";
  // Without the optimal-location row the table has 40 px more, 550 instead of 510. The height has
  // to change back with the segment, as checked below.
  EXPECT_EQ(list.serverTableView()->height(), 550);
  screenshot(p, "serverlist-streaming");
  list.segmentButtonClicked(0);
  EXPECT_EQ(list.highlightedRow(), 2);
  EXPECT_EQ(list.serverTableView()->height(), 510);

  // The same row again connects again (the panel disconnects and reconnects when connected).
  list.tableView_shouldSelectRow(2);
  animations.advanceBy(400);
  EXPECT_EQ(p.currentArea(), global.at(2));
  EXPECT_EQ(recorder.names().count("server_list_click"), 2);

  // The optimal location forgets the remembered rows.
  openServerList();
  animations.advanceBy(400);
  list.optimalLocationClicked();
  animations.advanceBy(400);
  EXPECT_TRUE(list.isOptimalLocationChecked());
  EXPECT_EQ(list.vipServerSelectNum(), -1);
  EXPECT_EQ(list.videoServerSelectNum(), -1);
  // The optimal location is the group's own area of fastest servers, not one of the rows. That is
  // why both remembered rows are cleared, and why the label is a fixed text instead of a country.
  EXPECT_EQ(p.currentArea(), KPVPNManager::manager().getVipServerGroup()->fastestServers);
  EXPECT_EQ(p.locationButton()->accessibleName(), "Optimal Locations");
}

// A streaming choice brings up a reminder, and either of its buttons lets the choice through. The
// steps build on each other: OK keeps the reminder for next time, declining it is stored, and the
// third choice must go through without one.
TEST_F(Screens, TheStreamingReminderComesOnceItIsDeclinedAndEitherButtonGoesOn)
{
  MainViewController& p = MainViewController::instance();
  ServerListViewController& list = openServerList();
  animations.advanceBy(400);
  list.segmentButtonClicked(1);
  const QList<KPVPNServerAreaPtr> streaming = list.areas();
  ASSERT_EQ(streaming.size(), 2);

  const struct {
    const char* button; // the reminder's button to press, or none: no reminder expected
    bool remindAfter;
  } steps[] = {{"OK", true}, {"Do not remind me again", false}, {nullptr, false}};
  // The list closes after each choice and is opened again here. It stays on the streaming segment,
  // so row 1 means the same location in all three passes.
  for (const auto& s : steps) {
    openServerList();
    animations.advanceBy(400);
    list.tableView_shouldSelectRow(1);
    pump();
    ServerlistAlertView* reminder = dialog<ServerlistAlertView>(&list);
    if (!s.button) {
      EXPECT_EQ(reminder, nullptr) << "no reminder once declined";
    } else {
      ASSERT_NE(reminder, nullptr) << s.button;
      EXPECT_TRUE(list.loadingView() && list.loadingView()->isRuning());
      EXPECT_FALSE(p.isPopoverAutoDismiss()) << "the panel stays open while the reminder shows";
      // The entry is a plain character pointer, so it is compared through std::string. Comparing
      // it with the literal directly would compare addresses.
      if (s.button == std::string("OK")) {
        screenshot(p, "serverlist-reminder");
        reminder->topButton()->click();
      } else {
        reminder->cancelButton()->click();
      }
      EXPECT_TRUE(list.loadingView()->isRuning()) << "the overlay stays a second";
      // The loading overlay outlives the button press by a second. Only after that, and after the
      // slide that follows, are the chosen area and the stored row checked.
      pump(1.0);
      EXPECT_FALSE(list.loadingView()->isRuning());
    }
    animations.advanceBy(400);
    EXPECT_EQ(p.currentArea(), streaming.at(1)) << "the choice went through";
    // The stored flag means that the user has declined, so it is the opposite of whether the
    // reminder comes again.
    EXPECT_EQ(UserDefaults::standard().boolean("kServerListClickkey"), !s.remindAfter);
    EXPECT_EQ(list.videoServerSelectNum(), 1);
  }
}

TEST_F(Screens, RefreshFetchesTheListAgainAndShowsTheNewAreas)
{
  ServerListViewController& list = openServerList();
  animations.advanceBy(400);
  const int before = listRequests;
  // The local variable is the screen and hides the fixture's list of the same name, hence this->.
  // The new catalogue shares no country with the old one, so the result cannot be a leftover.
  this->list = catalogue({"CA", "IT"});
  list.updateServerListButton()->click();
  EXPECT_TRUE(list.loadingView()->isRuning());
  settle();
  EXPECT_EQ(listRequests, before + 1);
  EXPECT_EQ(list.serverTableView()->model()->rowCount(), 2);
  QStringList names;
  for (const KPVPNServerAreaPtr& a : list.areas())
    names << a->alias;
  // The areas are sorted by name first, so the check does not depend on the order in which the
  // screen lists them.
  names.sort();
  EXPECT_EQ(names, QStringList({"CA", "IT"}));
  EXPECT_TRUE(list.loadingView()->isRuning());
  // The new rows are there as soon as the answer has been worked through, while the overlay stays
  // another second. The test checks the rows before that second and the overlay after it.
  pump(1.0);
  EXPECT_FALSE(list.loadingView()->isRuning()) << "the overlay goes a second after the answer";
}

// The rows stand for protocol types and the row number is the stored type, with 0 for automatic.
// Leaving automatic needs a confirmation, other changes do not, and with a connection up or being
// made no change is accepted at all.
TEST_F(Screens, ProtocolChangesAskOnlyWhenLeavingAutomaticAndNeverWhileConnected)
{
  MainViewController& p = MainViewController::instance();
  MenuViewController::show(&p);
  ProtocolViewController::show(&BaseViewController::instance<MenuViewController>());
  animations.advanceBy(400);
  ProtocolViewController& screen = BaseViewController::instance<ProtocolViewController>();
  ASSERT_EQ(KPVPNManager::manager().currentProtocolType(), 0);
  EXPECT_TRUE(screen.row(0)->isChecked());
  EXPECT_FALSE(screen.row(4)->isVisible()) << "the IKEv2 row is hidden";
  screenshot(p, "protocol");

  struct Step {
    int row;
    const char* answer; // the dialog's button, or none when no dialog may show
    int typeAfter;
  };
  // Each step starts from the type the step before left. The second step works from automatic
  // because the first was cancelled, and the third asks nothing because the second has already
  // left automatic.
  const Step steps[] = {
      {1, "Cancel", 0},        // leaving automatic asks; cancel keeps it
      {1, "Change Anyway", 1}, // ... and confirming changes it
      {2, nullptr, 2},         // between manual protocols: no question
      {2, nullptr, 2},         // the same one again is stored again
      {6, nullptr, 6},
      {0, nullptr, 0},         // back to automatic: never asks
  };
  for (const Step& s : steps) {
    // The count is taken before the click, so each step is judged by what it adds: nothing for a
    // cancelled change, one event for any other, and that includes choosing the current type
    // again.
    const int events = recorder.names().count("vpn_4_user_set_protocol");
    screen.row(s.row)->click();
    BaseAlertView* question = dialog<BaseAlertView>(&screen);
    if (s.answer) {
      ASSERT_NE(question, nullptr) << s.row;
      EXPECT_EQ(question->accessibleName(), "Reminder");
      if (s.typeAfter == 0)
        screenshot(p, "protocol-leaving-automatic");
      // button() looks for the label inside the dialog that was just found, so a button of the
      // same name on the screen below cannot be pressed by mistake.
      button(question, s.answer)->click();
    } else {
      EXPECT_EQ(question, nullptr) << s.row;
    }
    EXPECT_EQ(KPVPNManager::manager().currentProtocolType(), s.typeAfter) << s.row;
    EXPECT_TRUE(screen.row(s.typeAfter)->isChecked()) << s.row;
    EXPECT_EQ(recorder.names().count("vpn_4_user_set_protocol"), events + (s.answer && std::string_view(s.answer) == "Cancel" ? 0 : 1))
        << s.row;
  }

  // Assistive technology toggles a row (it offers no "press" for a checkable button): as a click.
  QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(screen.row(2));
  ASSERT_TRUE(a11y && a11y->actionInterface());
  a11y->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  // A checkable button would change its mark on a toggle by itself. Here the mark must follow the
  // stored type, which does not change until the question is answered.
  EXPECT_FALSE(screen.row(2)->isChecked()) << "the mark waits for the answer";
  pump();
  BaseAlertView* asked = dialog<BaseAlertView>(&screen);
  ASSERT_NE(asked, nullptr);
  button(asked, "Change Anyway")->click();
  EXPECT_EQ(KPVPNManager::manager().currentProtocolType(), 2);
  EXPECT_TRUE(screen.row(2)->isChecked());
  // Back to automatic, which asks nothing. The loop below expects type 0 and the mark on row 0 to
  // survive the refused clicks.
  screen.row(0)->click();

  // Connecting or connected: refused with the same tip, the marks stay.
  for (int status : {KPVPNStatusConnecting, KPVPNStatusConnected}) {
    post(status);
    pump();
    screen.row(2)->click();
    BaseAlertView* tip = dialog<BaseAlertView>(&screen);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->alertType(), BaseAlertView::Tip);
    // The tip has to be dismissed in each pass. It would otherwise still lie over the screen when
    // the next status is tried.
    tip->cancelAction();
    EXPECT_EQ(KPVPNManager::manager().currentProtocolType(), 0);
    EXPECT_TRUE(screen.row(0)->isChecked());
    EXPECT_FALSE(screen.row(2)->isChecked());
  }
  screen.closeBtnClicked();
  ASSERT_FALSE(recorder.events.isEmpty());
  EXPECT_EQ(recorder.events.last().first, "select_protocol_type");
}

// Turning the kill switch on asks first, turning it off does not, and while connected both it and
// the local network option are refused with a tip. The test takes the switch through these states
// in turn, so each part relies on the setting the part before left.
TEST_F(Screens, TheKillSwitchAsksOnlyWhenTurningOn)
{
  MainViewController& p = MainViewController::instance();
  KillSwitchViewController::show(&p);
  animations.advanceBy(400);
  KillSwitchViewController& screen = BaseViewController::instance<KillSwitchViewController>();
  // The setting is written past the screen, which therefore has to be told to read it again with
  // refreshImage().
  KPVPNUtil::setVPNOnDemand(false);
  screen.refreshImage();
  EXPECT_EQ(screen.checkButton()->image(), "killswitch_switch_off");
  EXPECT_FALSE(screen.localNetworkButton()->isEnabled()) << "the local network is the kill switch's exception";
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(screen.localNetworkButton())->state().disabled) << "and says so";

  screen.checkButton()->click();
  BaseAlertView* ask = dialog<BaseAlertView>(&screen);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->accessibleName(), "Kill Switch will be turned on");
  EXPECT_EQ(QApplication::focusWidget(), ask->cancelButton()) << "it can cut the machine off: the safe button first";
  screenshot(p, "killswitch-asks");
  ask->cancelAction();
  // The stored value is checked, not just the picture: after a cancelled question nothing may have
  // been written.
  EXPECT_FALSE(KPVPNUtil::getVPNOnDemand()) << "cancel leaves it off";

  screen.checkButton()->click();
  dialog<BaseAlertView>(&screen)->ensureAction();
  EXPECT_TRUE(KPVPNUtil::getVPNOnDemand());
  EXPECT_EQ(screen.checkButton()->image(), "killswitch_switch_on");
  EXPECT_TRUE(screen.checkButton()->isChecked());
  ASSERT_TRUE(screen.localNetworkButton()->isEnabled());
  screen.localNetworkButton()->click();
  EXPECT_TRUE(KPVPNUtil::getKillSwitchAllowsLocalNetwork());
  EXPECT_TRUE(screen.localNetworkButton()->isChecked());
  screenshot(p, "killswitch-on");

  post(KPVPNStatusConnected);
  pump();
  // The switch is on and the status is Connected, so this click would turn it off. It must be
  // answered with a tip and leave the stored value as it is, although turning it off normally
  // needs no question.
  screen.checkButton()->click();
  BaseAlertView* refused = dialog<BaseAlertView>(&screen);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->alertType(), BaseAlertView::Tip);
  refused->cancelAction();
  EXPECT_TRUE(KPVPNUtil::getVPNOnDemand()) << "no change while connected";
  screen.localNetworkButton()->click();
  dialog<BaseAlertView>(&screen)->cancelAction();
  EXPECT_TRUE(KPVPNUtil::getKillSwitchAllowsLocalNetwork()) << "no change while connected";

  post(KPVPNStatusDisconnected);
  pump();
  // The events recorded so far are dropped, so the list below can be compared as a whole: the
  // button click comes first, then the change itself.
  recorder.events.clear();
  screen.checkButton()->click();
  EXPECT_EQ(dialog<BaseAlertView>(&screen), nullptr) << "turning it off needs no confirmation";
  EXPECT_FALSE(KPVPNUtil::getVPNOnDemand());
  EXPECT_EQ(recorder.names(), QStringList({"kill_switch_button_click", "kill_switch_click"}));
}

TEST_F(Screens, SplitTunnellingIsSkyhopdsAndChangesOnlyWhileDisconnected)
{
  MainViewController& p = MainViewController::instance();
  if (!p.isExpanded())
    p.expandButton()->click();
  KPVPNUtil::setVPNOnDemand(true);
  fake.split = vpn::SplitTunnelState{vpn::SplitMode::Off, false, true, {}};
  KillSwitchViewController::show(&p);
  animations.advanceBy(400);
  pump();
  KillSwitchViewController& screen = BaseViewController::instance<KillSwitchViewController>();
  QComboBox* modes = screen.splitModeBox();
  EXPECT_EQ(modes->currentIndex(), 0);
  EXPECT_FALSE(screen.splitKillSwitchButton()->isEnabled()) << "only bypassing apps can pass the kill switch";

  // Chosen from the keyboard, as a screen reader user does: skyhopd stores it, the launcher follows.
  modes->setFocus();
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QCoreApplication::sendEvent(modes, &down);
  pump();
  EXPECT_EQ(fake.split.mode, vpn::SplitMode::Bypass);
  EXPECT_EQ(p.launcher().view()->title(), "Apps that bypass the VPN");
  EXPECT_EQ(p.launcher().view()->accessibleName(), "Apps that bypass the VPN");
  ASSERT_TRUE(screen.splitKillSwitchButton()->isEnabled());
  screen.splitKillSwitchButton()->click();
  pump();
  EXPECT_TRUE(fake.split.bypassPassesKillSwitch);
  EXPECT_TRUE(screen.splitKillSwitchButton()->isChecked());
  animations.advanceBy(400); // the launcher's hint has grown in
  screenshot(p, "killswitch-split");

  // Connected: the list goes back and the user is told why.
  post(KPVPNStatusConnected);
  pump();
  modes->setCurrentIndex(2);
  emit modes->activated(2);
  BaseAlertView* refused = dialog<BaseAlertView>(&screen);
  ASSERT_NE(refused, nullptr);
  refused->cancelAction();
  pump();
  EXPECT_EQ(fake.split.mode, vpn::SplitMode::Bypass);
  EXPECT_EQ(modes->currentIndex(), 1);

  // What skyhopd refuses (a user outside its group) is said, and the list shows what holds.
  post(KPVPNStatusDisconnected);
  pump();
  fake.denyPermission = true;
  modes->setCurrentIndex(2);
  emit modes->activated(2);
  pump();
  BaseAlertView* said = dialog<BaseAlertView>(&screen);
  ASSERT_NE(said, nullptr);
  EXPECT_TRUE(shownText(said).contains("permission denied")) << shownText(said).toStdString();
  said->cancelAction();
  pump();
  EXPECT_EQ(modes->currentIndex(), 1);
  fake.denyPermission = false;

  // What the note says: why it is not available and what the user can do, and that it needs OpenVPN.
  const struct {
    vpn::SplitTunnelState state;
    int protocol;
    const char* says;
  } notes[] = {
      {{vpn::SplitMode::Off, false, false, "the cgroup v2 hierarchy is not mounted"}, 1, "control groups (cgroup v2)"},
      {{vpn::SplitMode::Off, false, false, "something else"}, 1, "not available on this computer"},
      {{vpn::SplitMode::Bypass, false, true, {}}, 0, "Automatic may choose IKEv2"},
      {{vpn::SplitMode::VpnOnly, false, true, {}}, 4, "with IPSec every app goes through the VPN"},
      {{vpn::SplitMode::Bypass, false, true, {}}, 1, "Choose the apps in the Applications panel"},
  };
  for (const auto& n : notes) {
    fake.split = n.state;
    KPVPNManager::manager().setProtocolType(n.protocol);
    screen.reloadSplitTunnel();
    pump();
    EXPECT_EQ(modes->isEnabled(), n.state.available) << n.says;
    EXPECT_TRUE(shownText(&screen).contains(QString::fromLatin1(n.says))) << n.says << ": " << shownText(&screen).toStdString();
  }
  KPVPNManager::manager().setProtocolType(0);
  screen.closeBtnClicked();
}

// Each entry opens a screen as a child of the menu, on top of it. Escape takes away one layer at a
// time, so the loop finds the menu open again for the next entry.
TEST_F(Screens, TheSideMenuOpensItsScreensAndQuitsAfterDisconnecting)
{
  MainViewController& p = MainViewController::instance();
  p.findChildren<QPushButton*>().first(); // the panel is built
  button(&p, "Menu")->click();
  animations.advanceBy(400);
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  ASSERT_TRUE(menu.isVisible());
  EXPECT_TRUE(recorder.names().contains("user_menu_show"));
  screenshot(p, "menu");

  const struct {
    const char* entry;
    const char* screen;
    const char* event;
  } entries[] = {{"Kill Switch", "Kill Switch", "kill_switch_vip_page_show"},
                 {"Protocol", "Protocol", "protocol_interface_show"},
                 {"About", "About", nullptr}};
  for (const auto& e : entries) {
    menu.entry(e.entry)->click();
    animations.advanceBy(400);
    BaseViewController* opened = nullptr;
    // Direct children alone are searched, because the screens opened from the menu are parented to
    // it. The visible one is the screen just opened, since the one before it was closed with
    // Escape and has slid away.
    for (BaseViewController* s : menu.findChildren<BaseViewController*>(Qt::FindDirectChildrenOnly))
      if (s->isVisible())
        opened = s;
    ASSERT_NE(opened, nullptr) << e.entry;
    EXPECT_EQ(opened->accessibleName(), e.screen);
    EXPECT_EQ(opened->pos(), QPoint(0, 0)) << "over the menu";
    if (e.event) {
      EXPECT_TRUE(recorder.names().contains(e.event)) << e.entry;
    }
    if (e.entry == std::string("About"))
      screenshot(p, "about");
    // Esc closes the top screen first, then the menu is still there.
    press(&p, Qt::Key_Escape);
    animations.advanceBy(400);
    EXPECT_FALSE(opened->isVisible()) << e.entry;
    EXPECT_TRUE(menu.isVisible()) << e.entry;
  }

  // Quit while connected: the connection goes first.
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  // The count is taken before Quit, and exactly one stop must be added. The test ends there, with
  // the tunnel's end not yet reported.
  const int stops = fake.calls.count("ipsec.stop");
  menu.entry("Quit")->click();
  pump();
  EXPECT_EQ(fake.calls.count("ipsec.stop"), stops + 1);
}

TEST_F(Screens, TheTrayMenuConnectsToTheLastThreeLocationsAndTheNextRunStartsAtTheLastOne)
{
  MainViewController& p = MainViewController::instance();
  ServerListViewController& list = openServerList();
  animations.advanceBy(400);
  const QList<KPVPNServerAreaPtr> global = list.areas();
  ASSERT_EQ(global.size(), 5);
  const auto menuItems = [&] {
    QStringList items;
    for (QAction* a : p.tray().menu()->actions())
      if (a->isVisible() && !a->isSeparator())
        items << a->text();
    return items;
  };
  // The optimal location, then four countries: the menu offers the last three, newest first.
  list.optimalLocationClicked();
  animations.advanceBy(400);
  for (int row : {0, 1, 2, 3}) {
    openServerList();
    animations.advanceBy(400);
    list.tableView_shouldSelectRow(row);
    animations.advanceBy(400);
  }
  EXPECT_EQ(menuItems(), (QStringList{"Connect", global[3]->name(), global[2]->name(), global[1]->name(), "Open Skyhop", " Quit Skyhop"}));

  // One of them from the menu: it connects there.
  const qsizetype starts = fake.calls.count("ipsec.start");
  for (QAction* a : p.tray().menu()->actions())
    if (a->text() == global[1]->name())
      a->trigger();
  pump();
  EXPECT_EQ(p.currentArea(), global[1]);
  EXPECT_EQ(fake.calls.count("ipsec.start"), starts + 1);
  EXPECT_EQ(menuItems().mid(1, 3), (QStringList{global[1]->name(), global[3]->name(), global[2]->name()}));
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  EXPECT_EQ(menuItems().first(), "Disconnect");
  p.tray().menu()->actions().first()->trigger();
  pump();
  EXPECT_TRUE(fake.calls.contains("ipsec.stop"));
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();

  // "Optimal Locations" stays the label while that is the choice, wherever the fastest server is.
  openServerList();
  animations.advanceBy(400);
  list.optimalLocationClicked();
  animations.advanceBy(400);
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  ASSERT_EQ(p.getVpnStatus(), KPVPNStatusConnected);
  EXPECT_EQ(p.locationButton()->accessibleName(), "Optimal Locations");
  p.connectMenuClicked();
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();

  // The next run starts at the location chosen last.
  openServerList();
  animations.advanceBy(400);
  list.tableView_shouldSelectRow(4);
  animations.advanceBy(400);
  BaseViewController::resetInstances();
  MainViewController::resetShared();
  MainViewController& next = MainViewController::instance();
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  pump();
  EXPECT_EQ(next.currentArea(), global[4]);
  EXPECT_EQ(next.locationButton()->accessibleName(), global[4]->name());
}

TEST_F(Screens, ARefreshOfTheListThatFailsSaysSo)
{
  ServerListViewController& list = openServerList();
  animations.advanceBy(400);
  // Takes the place of the fixture's request function and fails within the call. It is installed
  // after the list has loaded, so there are five areas that a failed refresh could lose.
  KPVPNServerManager::manager().setRequestFunction(
      [](const QString&, const QJsonObject&, bool, KPVPNServerManager::Success, KPVPNServerManager::Failure fail) {
        fail(KPError{"NSURLErrorDomain", -1004, "Could not connect to the server."});
      });
  list.updateServerListBtnClicked();
  settle();
  BaseAlertView* alert = dialog<BaseAlertView>(&list);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->accessibleName(), "The list was not refreshed");
  EXPECT_EQ(list.areas().size(), 5) << "the list loaded before stays";
  screenshot(MainViewController::instance(), "serverlist-refresh-failed");
}

// The check box shows what will happen at login, which depends on the autostart entry and not just
// on a stored setting. The test goes through the cases without a launcher, with one, and with the
// entry removed from outside.
TEST_F(Screens, StartAtLoginWritesAValidAutostartEntryWhenTheLauncherIsInstalled)
{
  MainViewController& p = MainViewController::instance();
  MenuViewController::show(&p);
  animations.advanceBy(400);
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  const QString entry = StartOnLaunchManager::autostartEntryPath();
  EXPECT_TRUE(entry.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart/"));

  // No launcher beside the program: the switch is stored, nothing registered.
  ASSERT_FALSE(QFileInfo::exists(StartOnLaunchManager::launcherPath()));
  // With no launcher there is nothing an entry could start, so none is written. The choice is
  // still stored and shown, and the second click takes it back before the launcher is created.
  menu.startOnLaunch()->click();
  EXPECT_TRUE(StartOnLaunchManager::isStartOnLaunch());
  EXPECT_TRUE(menu.startOnLaunch()->isChecked());
  EXPECT_FALSE(QFile::exists(entry));
  menu.startOnLaunch()->click();
  EXPECT_FALSE(menu.startOnLaunch()->isChecked());

  // A launcher where the installation puts it (at a path with a space, which the entry quotes).
  const QString launcher = StartOnLaunchManager::launcherPath();
  QDir().mkpath(QFileInfo(launcher).absolutePath());
  {
    // The file lives in a block of its own so that it is written out and closed before the app
    // looks for the launcher. It also gets the owner's execute permission, as an installed program
    // has.
    QFile f(launcher);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  }
  menu.startOnLaunch()->click();
  ASSERT_TRUE(QFile::exists(entry));
  QFile written(entry);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(written.readAll());
  EXPECT_TRUE(text.contains("Exec=" + launcher + "\n")) << text.toStdString();
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  // The check with desktop-file-validate runs where that tool is installed. Elsewhere the test
  // relies on the Exec line alone.
  if (!validator.isEmpty()) {
    QProcess v;
    v.start(validator, {entry});
    v.waitForFinished();
    EXPECT_EQ(v.exitCode(), 0) << v.readAllStandardOutput().toStdString();
  }
  screenshot(p, "menu-start-at-login");
  menu.startOnLaunch()->click();
  EXPECT_FALSE(QFile::exists(entry)) << "switching off removes the entry";

  // What the box shows is what happens at the next login: an entry removed (or written) behind
  // the app's back counts, whatever was stored; resetting all data removes it.
  menu.startOnLaunch()->click();
  ASSERT_TRUE(QFile::exists(entry));
  QFile::remove(entry);
  EXPECT_FALSE(StartOnLaunchManager::isStartOnLaunch()) << "stored on, but nothing starts";
  // The box counted as off once the entry had gone, so one click switches it on and writes the
  // entry again. Had the stored value been followed, the same click would have switched it off.
  menu.startOnLaunch()->click();
  EXPECT_TRUE(QFile::exists(entry));
  EXPECT_TRUE(menu.startOnLaunch()->isChecked());
  StartOnLaunchManager::forget();
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_FALSE(StartOnLaunchManager::isStartOnLaunch());
  // The test begins by asserting that there is no launcher, so the file it made has to go, or the
  // next run in the same place would fail at that point.
  QFile::remove(launcher);

  // Paths the Exec line must quote.
  const struct {
    const char* path;
    const char* exec;
  } quoting[] = {{"/opt/sky hop/L", "Exec=\"/opt/sky hop/L\""},
                 {"/opt/a$b/L", "Exec=\"/opt/a\\\\$b/L\""},
                 {"/opt/100%/L", "Exec=\"/opt/100%%/L\""}};
  for (const auto& q : quoting)
    EXPECT_TRUE(StartOnLaunchManager::autostartEntry(q.path).contains(QString::fromUtf8(q.exec) + "\n")) << q.path;
}

TEST_F(Screens, AboutFeedbackMailAndDataReset)
{
  const QString mail = AboutViewController::feedbackMailto();
  EXPECT_TRUE(mail.startsWith("mailto:" + BuildSettings::instance().value("feedback_mail") + "?body="));
  EXPECT_FALSE(mail.contains('\n'));
  EXPECT_FALSE(mail.contains("%0A")) << "line breaks are written as %0a";
  // The 5 is the length of "body=". Splitting at each line break gives 21 parts: 0 to 10 are empty
  // and leave room for the user's words, and 11 to 20 are the block with the app's details.
  const QStringList lines = mail.mid(mail.indexOf("body=") + 5).split("%0a");
  ASSERT_EQ(lines.size(), 21) << "eleven empty lines and the ten-line block";
  for (int i = 0; i < 11; ++i)
    EXPECT_TRUE(lines.at(i).isEmpty()) << i;
  EXPECT_EQ(lines.at(11), "-----------Do-not-edit------------");
  EXPECT_EQ(lines.at(12), "app_name:Skyhop");
  // The version is compared in its percent-encoded form, with the characters ":-_." left as they
  // are, because that is how the text stands in the mail address line.
  EXPECT_TRUE(lines.at(14).startsWith("app_version:" + QUrl::toPercentEncoding(UpdateCheck::versionstring(), ":-_.")));
  EXPECT_TRUE(lines.at(17).startsWith("sys_version:"));
  EXPECT_GT(lines.at(18).size(), int(strlen("model:"))) << "a model, or Linux";
  EXPECT_EQ(lines.at(20), "-----------Do-not-edit------------");

  MainViewController& p = MainViewController::instance();
  AboutViewController::show(&p);
  animations.advanceBy(400);
  AboutViewController& about = BaseViewController::instance<AboutViewController>();
  EXPECT_EQ(about.versionLabel()->text(), "version " + UpdateCheck::versionstring());

  // The analytics switch acts at once.
  about.analyticsCheckBox()->setChecked(false);
  EXPECT_FALSE(KPStatisticTool::isUploadEnabled());
  about.analyticsCheckBox()->setChecked(true);
  EXPECT_TRUE(KPStatisticTool::isUploadEnabled());

  // A data reset asks, then removes the settings and restarts: the privacy gate comes back.
  ASSERT_TRUE(PrivacyViewController::isAgree());
  button(&about, "Reset All Data")->click();
  BaseAlertView* ask = dialog<BaseAlertView>(&about);
  ASSERT_NE(ask, nullptr);
  screenshot(p, "about-reset");
  ask->ensureAction();
  // The reset goes on after the button press, so the test waits for the restart request in real
  // time before it checks what has been removed.
  EXPECT_TRUE(test::waitUntil([] { return SkyhopForMacUtil::isRestart(); }));
  EXPECT_FALSE(PrivacyViewController::isAgree()) << "the next start shows the privacy gate again";
  EXPECT_TRUE(recorder.names().contains("app_reset_data_btn_clicked"));
}

TEST_F(Screens, APackagedReleaseOffersNoDebugToolsOnlyPagesItHasAndLeavesUpdatesToThePackageManager)
{
  // The settings a package installs (packaging/etc/settings.ini), with the policy at a place of the test's.
  const QString policy = test::testHome() + "/privacy.html";
  // An empty file is enough: the settings name it as the privacy policy, so it has to exist for
  // the page to be offered.
  QFile(policy).open(QIODevice::WriteOnly);
  const QString file = test::testHome() + "/release-settings.ini";
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[General]\nchannel=release\nprivacy_url=file://%1\nterms_url=\nupdate_feed_url=\ndownload_url=\n")
                .arg(policy)
                .toUtf8());
  }
  // The path is passed in an environment variable and read on reload(), so both steps are needed,
  // in this order, and before the about screen is built from the settings.
  qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
  BuildSettings::reload();
  QList<Updater::Outcome> outcomes;
  // Collects the result of each finished check. The updater is also the context of the connection,
  // so the connection ends when the updater is destroyed.
  QObject::connect(&Updater::sharedUpdater(), &Updater::checkFinished, &Updater::sharedUpdater(),
                   [&](Updater::Outcome o, const QString&, const QString&, bool, const QString&) { outcomes << o; });

  MainViewController& p = MainViewController::instance();
  AboutViewController::show(&p);
  animations.advanceBy(400);
  AboutViewController& about = BaseViewController::instance<AboutViewController>();
  EXPECT_TRUE(button(&about, "Privacy Policy"));
  EXPECT_FALSE(button(&about, "Terms of Use")) << "no terms are named";
  EXPECT_FALSE(button(&about, "Debug"));
  screenshot(p, "about-release");

  Updater::sharedUpdater().checkForUpdates(nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return !outcomes.isEmpty(); }));
  EXPECT_EQ(outcomes.last(), Updater::Outcome::ByPackageManager);
  BaseAlertView* told = dialog<BaseAlertView>(&p);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->accessibleName(), "Updates come through your package manager");
  told->cancelAction();
  // The variable and the loaded settings belong to the whole process. Without these two lines the
  // tests after this one would run with the release settings.
  qunsetenv("SKYHOP_SETTINGS");
  BuildSettings::reload();
}

// Every screen in German (which runs long): every text in the user's language and none cut off.
class GermanScreens : public Screens {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(panel::installTranslations(QLocale(QLocale::German, QLocale::Germany)));
    Screens::SetUp();
  }
  void TearDown() override
  {
    Screens::TearDown();
    panel::installTranslations(QLocale::c()); // back to English
  }
};

TEST_F(GermanScreens, EveryScreenSpeaksGermanNothingIsCutOffAndTabReachesEveryControl)
{
  MainViewController& p = MainViewController::instance();
  pump();
  EXPECT_EQ(p.connectButton()->text(), "Jetzt verbinden");
  EXPECT_FALSE(p.connectButton()->accessibleDescription().isEmpty()) << "described before any status";
  // `screen`: the one on top, whose controls Tab alone must reach.
  const auto look = [&](const QString& name, QWidget* screen) { lookAt("de-" + name, screen); };
  look("panel", &p);
  // Behind a captive portal: the sign-in button.
  fake.portalCheck = QStringLiteral("portal");
  KPCaptivePortal::shared().check();
  pump();
  ASSERT_TRUE(p.signInButton()->isVisible());
  EXPECT_EQ(p.signInButton()->text(), QString::fromUtf8("Bei diesem Netzwerk anmelden"));
  look("panel-portal", &p);
  fake.portalCheck = QStringLiteral("open");
  KPCaptivePortal::shared().check();
  pump();
  EXPECT_FALSE(p.signInButton()->isVisible());
  KPCaptivePortal::resetShared();
  openServerList();
  ServerListViewController& list = BaseViewController::instance<ServerListViewController>();
  look("serverlist", &list);
  // The two lists are tabs of a tab list, and the arrow keys move between them.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(list.segmentBar())->role(), QAccessible::PageTabList);
  list.segmentBar()->setFocus();
  press(list.segmentBar(), Qt::Key_Right);
  EXPECT_TRUE(list.isVideoServerList());
  screenshot(p, "de-serverlist-streaming-focused");
  press(list.segmentBar(), Qt::Key_Left);
  EXPECT_FALSE(list.isVideoServerList());
  list.close();
  animations.advanceBy(400);
  button(&p, "Menü")->click();
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  look("menu", &menu);
  for (const char* entry : {"Kill Switch", "Protokoll", "Über Skyhop", "WLAN-Schutz"}) {
    menu.entry(QString::fromUtf8(entry))->click();
    animations.advanceBy(400);
    BaseViewController* shown = nullptr;
    for (BaseViewController* s : p.findChildren<BaseViewController*>())
      if (s != &menu && s->isVisible())
        shown = s;
    ASSERT_TRUE(shown) << entry;
    look(QStringLiteral("menu-%1").arg(QString::fromUtf8(entry)), shown);
    press(&p, Qt::Key_Escape);
    animations.advanceBy(400);
  }
  menu.loginButton()->click();
  look("signin", &BaseViewController::instance<LoginViewController>());
  button(&BaseViewController::instance<LoginViewController>(), "Konto erstellen")->click();
  look("register", &BaseViewController::instance<RegisterViewController>());
  press(&p, Qt::Key_Escape);
  animations.advanceBy(400);
  press(&p, Qt::Key_Escape);
  animations.advanceBy(400);
  AboutViewController::show(&menu);
  animations.advanceBy(400);
  button(&BaseViewController::instance<AboutViewController>(), "Alle Daten zurücksetzen")->click();
  look("dialog-reset", p.findChildren<BaseAlertView*>().value(0));
  press(p.findChildren<BaseAlertView*>().value(0), Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  press(&p, Qt::Key_Escape);
  animations.advanceBy(400);
  press(&p, Qt::Key_Escape);
  animations.advanceBy(400);
  // The applications half of the expanded panel.
  button(&p, "Anwendungen")->click();
  animations.advanceBy(400); // the half opens, then its hint grows in
  pump();
  animations.advanceBy(400);
  look("applications", &p);
}

TEST_F(GermanScreens, ThePrivacyPolicyIsInGermanAndTabReachesItsButtons)
{
  MainViewController& p = MainViewController::instance();
  PrivacyViewController::show(&p, [] {});
  PrivacyViewController& gate = BaseViewController::instance<PrivacyViewController>();
  lookAt("de-privacy-gate", &gate);
  ASSERT_TRUE(gate.isVisible());
  const QString policy = gate.findChild<QTextBrowser*>()->toPlainText();
  EXPECT_TRUE(policy.startsWith("Datenschutzerklärung")) << policy.left(80).toStdString();
  EXPECT_TRUE(policy.contains("Zustimmen und weiter")) << "names the button as it reads";
  EXPECT_FALSE(policy.contains("Privacy policy"));
}

// The service's switch and the update feed, served over HTTPS on loopback.
class Updates : public Screens {
protected:
  // The fixture's own setup runs first, so the first server list is loaded before the update
  // settings are switched. The settings file then points the updater at a local HTTPS server and
  // names that server's certificate, without which the connection could not be verified.
  void SetUp() override
  {
    Screens::SetUp();
    const QString file = test::testHome() + "/update-settings.ini";
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(QStringLiteral("[General]\nupdate_feed_url=https://%1/updates/latest.json\nupdate_feed_ca=%2\n")
                .arg(feed.host())
                .arg(feed.certificatePath())
                .toUtf8());
    // Closed by hand, because reload() below reads the file while this function is still running
    // and the text might otherwise not be on disk yet.
    f.close();
    qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
    BuildSettings::reload();
    // The handler hands out whatever answer holds when a request arrives, so a test changes the
    // feed by assigning to it before it starts a check.
    feed.handler = [this](const TestHttpsServer::Request&) { return answer; };
    QObject::connect(&Updater::sharedUpdater(), &Updater::checkFinished, &Updater::sharedUpdater(),
                     [this](Updater::Outcome o, const QString&, const QString&, bool, const QString&) { outcomes << o; });
  }
  void TearDown() override
  {
    qunsetenv("SKYHOP_SETTINGS");
    BuildSettings::reload();
    Screens::TearDown();
  }
  // Waits in real time until at least n checks have finished since the test began. The results
  // pile up over the test, so a caller that waits for its own check passes the present size plus
  // one.
  bool finished(int n) { return test::waitUntil([&] { return outcomes.size() >= n; }); }

  TestHttpsServer feed{"update-feed"};
  // Version 99.0 is far above the running one, so a test that leaves the answer alone gets a newer
  // version offered.
  TestHttpsServer::Response answer{200, {}, R"({"version":"99.0","notes":"Faster connections."})"};
  QList<Updater::Outcome> outcomes;
};

// The switch has to be the number 1. Another number, the text "1", a missing key and even an array
// in place of the object must not start a check. The requests that reach the feed are the measure.
TEST_F(Updates, OnlyUpdateSwitchOneStartsACheck)
{
  const struct {
    const char* response;
    bool checks;
  } cases[] = {{R"({"update_switch":1})", true},  {R"({"update_switch":0})", false}, {R"({"update_switch":2})", false},
               {R"({"update_switch":"1"})", false}, {R"({})", false},                {R"([])", false}};
  for (const auto& c : cases) {
    const int before = feed.requests.size();
    // The status function takes a JSON value, so the parsed text is wrapped as an array or as an
    // object, whichever it is. The array case shows that a response of the wrong shape is handled
    // as well.
    UpdateCheck::updateStatusReceived(QJsonDocument::fromJson(c.response).isArray()
                                          ? QJsonValue(QJsonDocument::fromJson(c.response).array())
                                          : QJsonValue(QJsonDocument::fromJson(c.response).object()));
    if (c.checks) {
      ASSERT_TRUE(finished(int(outcomes.size()) + 1));
    }
    EXPECT_EQ(feed.requests.size(), before + (c.checks ? 1 : 0)) << c.response;
  }
}

// A check in the background speaks up for a newer version alone. One the user asked for also
// reports that the app is up to date or that the check failed. The table runs the same answers
// both ways.
TEST_F(Updates, ANewerVersionIsToldAnUpToDateOneOnlyWhenAsked)
{
  MainViewController& p = MainViewController::instance();
  Updater::sharedUpdater().checkForUpdatesInBackground();
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(outcomes.last(), Updater::Outcome::NewerVersion);
  UpdateAlertView* notice = dialog<UpdateAlertView>(&p);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->updateButton()->accessibleName(), "Update now");
  screenshot(p, "update-notice");
  // The notice is closed before the table starts, as every row expects that no update notice is on
  // the panel.
  notice->cancelButton()->click();

  // An equal version and an older one both count as up to date. A 404 and a version that cannot be
  // read both count as a failed check, even though the second came with status 200.
  const struct {
    const char* version;
    int status;
    bool userInitiated;
    const char* dialogTitle; // none: nothing shown
  } cases[] = {
      {"0.1.0", 200, false, nullptr},
      {"0.1.0", 200, true, "You\u2019re up to date"},
      {"0.0.9", 200, true, "You\u2019re up to date"},
      {"0.1.0", 404, false, nullptr},
      {"0.1.0", 404, true, "Cannot check for updates"},
      {"not a version", 200, true, "Cannot check for updates"},
  };
  for (const auto& c : cases) {
    answer = {c.status, {}, QStringLiteral(R"({"version":"%1"})").arg(c.version).toUtf8()};
    // Taken before the check starts, so that finished(n + 1) waits for this check and is not
    // satisfied by an earlier one.
    const int n = outcomes.size();
    if (c.userInitiated)
      Updater::sharedUpdater().checkForUpdates(nullptr);
    else
      Updater::sharedUpdater().checkForUpdatesInBackground();
    ASSERT_TRUE(finished(n + 1)) << c.version;
    BaseAlertView* shown = dialog<BaseAlertView>(&p);
    EXPECT_EQ(dialog<UpdateAlertView>(&p), nullptr) << c.version;
    if (!c.dialogTitle) {
      EXPECT_EQ(shown, nullptr) << c.version << " " << c.status;
      continue;
    }
    ASSERT_NE(shown, nullptr) << c.version << " " << c.status;
    EXPECT_EQ(shown->accessibleName(), QString::fromUtf8(c.dialogTitle));
    // Closes the dialog so that the next row starts with a clear panel; a row that expects silence
    // would otherwise find this one.
    shown->cancelAction();
  }
}

// Versions are compared part by part as numbers, so 0.1.10 is newer than 0.1.9 although it sorts
// before it as text. A part that is left out counts as zero, which makes 0.1 equal to 0.1.0. Text
// that is not a version is not newer than anything, so a broken feed offers no update.
TEST(UpdaterVersions, Newer)
{
  const struct {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {{"0.2.0", "0.1.0", true}, {"0.1.10", "0.1.9", true}, {"1.0", "0.9.9", true},   {"0.1.0", "0.1.0", false},
               {"0.1", "0.1.0", false},   {"0.0.9", "0.1.0", false}, {"", "0.1.0", false},     {"banana", "0.1.0", false}};
  for (const auto& c : cases)
    EXPECT_EQ(Updater::isNewer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

} // namespace
