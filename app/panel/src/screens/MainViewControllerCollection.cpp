// The main panel's application launcher: the expanded half with the grid of applications the user
// runs through the VPN. A click connects first when needed and starts the application 1.5 s after
// the connection is up. With split tunnelling on, they are the chosen applications: each starts in
// its place (around the VPN, or alone through it), and one that already runs can be moved there.
#include "SkyhopPanel/ApplicationChooserView.h"
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopDesktop/DesktopApplication.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/PanelMetrics.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPVPNCore.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"
#include "vpnservice/SplitLaunch.h"
#include "vpnservice/VPNService.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>

// Feeds a grid from a stored list of application paths, plus one extra tile at the end that adds
// an entry. A click either launches at once or parks its index in pendingIndex_, which
// vpnConnectedForCollection() later takes and launches. Edits change the cached list in place,
// save it, then reload the grid, which pulls its tiles back through numberOfItems() and itemAt().
// splitMode_ is a cached copy that drives wording and the context menu, while a launch asks the
// service for the mode again.
Q_DECLARE_LOGGING_CATEGORY(lcPanel)

using namespace skyhop;
using namespace panel;

namespace {

// Both strings are keys in the user's stored settings, so changing one would orphan the expanded
// state or application list already saved under it.
constexpr char kExpendStatusKey[] = "kExpendStatusKey";
constexpr char kSelectApplicationKey[] = "kSelectApplicationKey";
// The hint's top, from the panel's bottom left.
constexpr double kTipsY = 554;

} // namespace

void MainViewController::initCollectionView()
{
  // Only the stored flag is read here; updateExpendUI() is what turns it into a panel width and
  // visible views.
  bExpendStatus_ = UserDefaults::standard().boolean(QString::fromLatin1(kExpendStatusKey));
  deleteMode_ = false;
  // -1 means that no launch is waiting for a connection.
  pendingIndex_ = -1;
  appCollectionView_ = new AppCollectionView(this, this);
  // The grid sits to the right of kWidth, so a collapsed panel, fixed at kWidth, leaves it outside
  // the window.
  appCollectionView_->setGeometry(kWidth, 0, kExpandedWidth - kWidth, kHeight);
  addGameTipsView_ = new AddGameTipsView(this);
  addGameTipsView_->hide();
  appCollectionView_->reloadData();
  // Both views must exist by now, because setSplitMode() writes its texts into them.
  reloadSplitMode();
}

void MainViewController::reloadSplitMode()
{
  vpn::VPNService::shared().loadSplitTunnel([this](const std::optional<vpn::SplitTunnelState>& state, const std::optional<KPError>&) {
    // A failed load and an unavailable split tunnel both count as Off, so the error itself isn't
    // needed.
    setSplitMode(state && state->available ? state->mode : vpn::SplitMode::Off);
  });
}

void MainViewController::setSplitMode(vpn::SplitMode mode)
{
  splitMode_ = mode;
  // Off shares the "through the VPN" wording with the remaining mode; only Bypass reads
  // differently.
  const bool bypass = mode == vpn::SplitMode::Bypass;
  appCollectionView_->setTitle(bypass ? tr("Apps that bypass the VPN") : tr("Apps through the VPN"));
  addGameTipsView_->setText(bypass ? tr("Add an app: a click starts it outside the VPN, connecting first.")
                                   : tr("Add an app: a click starts it through the VPN, connecting first."));
}

void MainViewController::expendBtnClicked()
{
  bExpendStatus_ = !bExpendStatus_;
  UserDefaults::standard().setObject(bExpendStatus_, QString::fromLatin1(kExpendStatusKey));
  UserDefaults::standard().synchronize();
  if (bExpendStatus_)
    KPStatisticTool::trackEvent(QStringLiteral("open_add_game_to_boost_view"));
  updateExpendUI();
}

void MainViewController::updateExpendUI()
{
  const int width = bExpendStatus_ ? kExpandedWidth : kWidth;
  expendBtn_->setIcon(QIcon(bExpendStatus_ ? QStringLiteral(":/SkyhopPanel/close_main_view.svg")
                                           : QStringLiteral(":/SkyhopPanel/expand_main_view.svg")));
  const QString name = bExpendStatus_ ? tr("Hide applications") : tr("Applications");
  expendBtn_->setAccessibleName(name);
  expendBtn_->setToolTip(name);
  // The height is kept and only the width changes. The button is then placed 12 from the new right
  // edge and raised, so that the grid can't cover it.
  setFixedSize(width, height());
  appCollectionView_->setVisible(bExpendStatus_);
  expendBtn_->move(width - expendBtn_->width() - 12, expendBtn_->y());
  expendBtn_->raise();
  // Collapsing hides the hint with the grid. Expanding shows it only for an empty list on a
  // visible panel; for a panel still hidden, viewDidAppearForCollectionView() makes the same check
  // later.
  if (!bExpendStatus_)
    addGameTipsView_->hide();
  else if (isVisible() && getselectApplicationAry().isEmpty())
    showAddGameTips();
  if (isVisible())
    placePanel(); // the wider panel stays on the screen
}

void MainViewController::viewDidAppearForCollectionView()
{
  // The mode may have changed while the panel was hidden, so titles and menu are refreshed on
  // every appearance.
  reloadSplitMode();
  if (bExpendStatus_ && getselectApplicationAry().isEmpty())
    showAddGameTips();
}

void MainViewController::viewDidDisappearForCollectionView()
{
  collectionAppear_.cancel();
  addGameTipsView_->hide();
}

void MainViewController::showAddGameTips()
{
  if (!bExpendStatus_)
    return;
  // Beside the add tile (the first tile while the list is empty), pointing at it.
  const AppCollectionViewItem* add = appCollectionView_->item(numberOfItems() - 1);
  const QPoint tile = add ? add->mapTo(this, QPoint(add->width(), 0)) : QPoint(kWidth + 100, 0);
  const int y = toTopLeft({0, kTipsY}).toPoint().y();
  // Centres the hint on the tile, then lifts it by 12. With a tile at y 200 and height 100 and a
  // hint of height 60, that gives 200 + 20 - 12 = 208. Without a tile, the fixed position from
  // kTipsY is used.
  addGameTipsView_->move(tile.x() - 4, add ? tile.y() + (add->height() - addGameTipsView_->height()) / 2 - 12 : y);
  addGameTipsView_->show();
  addGameTipsView_->raise();
  addGameTipsView_->play();
}

void MainViewController::vpnConnectedForCollection()
{
  if (pendingIndex_ < 0)
    return;
  // The index is cleared before launching, so a further call for the same connection starts
  // nothing twice.
  const int index = std::exchange(pendingIndex_, -1);
  launchApplicationWithIndex(index);
}

void MainViewController::launchApplicationWithIndex(int index)
{
  // The path is copied out now and captured by value, so the callback doesn't depend on the list
  // or the index staying as they are. An index outside the list yields an empty path.
  const QString path = getselectApplicationAry().value(index);
  if (hasTray_)
    hide();
  // Where it starts is skyhopd's word at this moment (the mode may have changed from elsewhere).
  vpn::VPNService::shared().loadSplitTunnel([path](const std::optional<vpn::SplitTunnelState>& state, const std::optional<KPError>&) {
    const vpn::SplitMode mode = state && state->available ? state->mode : vpn::SplitMode::Off;
    if (mode == vpn::SplitMode::Off) {
      DesktopApplication::launch(path);
      return;
    }
    // split lives on this callback's stack and is handed over by address, so launch() may use it
    // only until it returns.
    vpn::SplitLaunch split(BuildSettings::instance().value(QStringLiteral("daemon_socket")), mode);
    DesktopApplication::launch(path, {&vpn::SplitLaunch::childSetup, &split});
  });
  KPStatisticTool::trackEvent(QStringLiteral("launch_game"),
                              {{QStringLiteral("game"), path.isEmpty() ? QStringLiteral("game is empty") : path}});
}

// Loads the list on first use and then returns the same cached object by reference, even from
// const callers. Changing it alters what the grid shows but not what is stored, so each change
// needs saveSelectApplicationAry(). Stored values that aren't strings are dropped.
QStringList& MainViewController::getselectApplicationAry() const
{
  if (!selectApplications_) {
    selectApplications_.emplace();
    for (const QJsonValue& v : UserDefaults::standard().json(QString::fromLatin1(kSelectApplicationKey)).toArray())
      if (v.isString())
        selectApplications_->append(v.toString());
  }
  return *selectApplications_;
}

void MainViewController::saveSelectApplicationAry()
{
  UserDefaults::standard().setJson(QJsonArray::fromStringList(getselectApplicationAry()), QString::fromLatin1(kSelectApplicationKey));
  UserDefaults::standard().synchronize();
}

// ---- the grid's content and clicks --------------------------------------------------------------

int MainViewController::numberOfItems() const { return static_cast<int>(getselectApplicationAry().size()) + 1; }

AppCollectionItem MainViewController::itemAt(int index) const
{
  // The add tile comes after the last entry: with 3 applications numberOfItems() is 4 and index 3
  // is the add tile. Its last field stays false, so edit mode never marks it as deletable.
  if (index == numberOfItems() - 1)
    return {QIcon(QStringLiteral(":/SkyhopPanel/ic_add_game.svg")), tr("Add an application"), false};
  // An entry's icon and name (an entry that is gone: no icon, its file's name).
  const QString path = getselectApplicationAry().value(index);
  const std::optional<DesktopApplication> app = DesktopApplication::load(path);
  return {app ? app->icon : QIcon(), app ? app->name : QFileInfo(path).completeBaseName(), deleteMode_};
}

// itemAt() hands deleteMode_ to each tile, so the grid has to be reloaded for the change to show.
void MainViewController::setDeleteMode(bool deleteMode)
{
  deleteMode_ = deleteMode;
  appCollectionView_->reloadData();
}

void MainViewController::onItemClicked(int index)
{
  if (deleteMode_) {
    setDeleteMode(false); // a click only leaves edit mode
    return;
  }
  if (index == numberOfItems() - 1) {
    auto* chooser = new ApplicationChooserView;
    // The panel stays open while the user chooses.
    setPopoverAutoDismiss(false);
    chooser->chosen = [this](const QString& path) {
      setPopoverAutoDismiss(true);
      addApplication(path);
    };
    chooser->buttonCancelBlock = [this] { setPopoverAutoDismiss(true); };
    chooser->showToView(this);
    return;
  }
  switch (vpnStatus_) {
  case KPVPNStatusInvalid:
  case KPVPNStatusDisconnected:
    request_ = Request::Connect;
    connect(nullptr);
    pendingIndex_ = index;
    break;
  case KPVPNStatusConnecting:
    // A connection is already on its way, so only the index is noted. A later click replaces an
    // earlier one: clicking tile 0 and then tile 2 launches only tile 2.
    pendingIndex_ = index;
    break;
  case KPVPNStatusConnected:
    launchApplicationWithIndex(index);
    break;
  default:
    break; // reasserting or disconnecting: nothing
  }
}

void MainViewController::onItemMenu(int index, const QPoint& globalPosition)
{
  // No menu without a split mode to move into, in edit mode, or on the add tile, which has no
  // application behind it.
  if (splitMode_ == vpn::SplitMode::Off || deleteMode_ || index < 0 || index >= numberOfItems() - 1)
    return;
  const QString name = itemAt(index).name;
  auto* menu = new QMenu(this);
  // popup() returns at once, so the menu has to delete itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(splitMode_ == vpn::SplitMode::Bypass ? tr("Move the running %1 around the VPN").arg(name)
                                                       : tr("Move the running %1 into the VPN").arg(name),
                  this, [this, index] { moveRunningApplication(index); });
  menu->popup(globalPosition);
}

void MainViewController::moveRunningApplication(int index)
{
  const QString name = itemAt(index).name;
  const QList<qint64> pids = DesktopApplication::runningProcesses(getselectApplicationAry().value(index));
  // Has to be handled before the loop: with no processes no callback would run, and the user would
  // get no answer.
  if (pids.isEmpty()) {
    BaseAlertView::initWithTipAlert(name, tr("%1 is not running. Start it from here instead.").arg(name), tr("OK"))->showToView(this);
    return;
  }
  // The mode is fixed for the whole batch, so the final message describes the move that was
  // requested even if splitMode_ changes before the replies arrive.
  const vpn::SplitMode mode = splitMode_;
  // An application may have several processes, and their replies share this counter and the first
  // error. With 3 processes it goes 3, 2, 1, 0 and only the last reply shows an alert. One failure
  // among them makes the whole move report as failed.
  auto left = std::make_shared<qsizetype>(pids.size());
  auto failure = std::make_shared<std::optional<KPError>>();
  for (qint64 pid : pids) {
    vpn::VPNService::shared().moveToSplitTunnel(mode, pid, [this, name, mode, left, failure](const std::optional<KPError>& error) {
      if (error && !*failure)
        *failure = error;
      if (--*left > 0)
        return;
      // Sockets keep the place of the process that opened them.
      const QString text = *failure ? tr("%1 could not be moved: %2").arg(name, (*failure)->description)
                           : mode == vpn::SplitMode::Bypass
                               ? tr("New connections of %1 now go around the VPN. The connections it already has stay in the VPN until it is restarted.").arg(name)
                               : tr("New connections of %1 now go through the VPN. The connections it already has stay outside it until it is restarted.").arg(name);
      BaseAlertView::initWithTipAlert(name, text, tr("OK"))->showToView(this);
    });
  }
}

void MainViewController::addApplication(const QString& path)
{
  QStringList& apps = getselectApplicationAry();
  // Paths are compared as exact strings. An empty or already listed one changes nothing, but the
  // main view is still brought back.
  if (path.isEmpty() || apps.contains(path)) {
    showMainView();
    return;
  }
  apps.append(path);
  saveSelectApplicationAry();
  appCollectionView_->reloadData();
  // A size of 1 means the list was empty before, the only state in which the hint is shown.
  if (apps.size() == 1)
    addGameTipsView_->hide();
  KPStatisticTool::trackEvent(QStringLiteral("add_game_to_boost"), {{QStringLiteral("name"), path}});
  showMainView();
}

void MainViewController::onItemLongPress(int index)
{
  if (!deleteMode_ && index != numberOfItems() - 1)
    setDeleteMode(true);
}

void MainViewController::onDeleteBtnClicked(int index)
{
  QStringList& apps = getselectApplicationAry();
  if (index < 0 || index >= apps.size())
    return;
  apps.removeAt(index);
  saveSelectApplicationAry();
  // Removing the last entry also ends edit mode, since nothing is left to delete. setDeleteMode()
  // reloads the grid, so the hint is placed after the add tile has become the first one.
  if (apps.isEmpty()) {
    setDeleteMode(false);
    showAddGameTips();
  } else {
    appCollectionView_->reloadData();
  }
}

void MainViewController::appCollectionViewMouseDown()
{
  if (deleteMode_)
    setDeleteMode(false);
}
