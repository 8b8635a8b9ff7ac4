#include "SkyhopPanel/AppLauncher.h"

#include "SkyhopPanel/ApplicationChooserView.h"
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/Navigator.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/PanelState.h"
#include "SkyhopDesktop/DesktopApplication.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPVPNCore.h"
#include "platform/BuildSettings.h"
#include "vpnservice/SplitLaunch.h"
#include "vpnservice/VPNService.h"

#include <QMenu>

using namespace skyhop;
using namespace panel;

namespace {

// The hint's top, from the panel's bottom left.
constexpr double kTipsY = 554;

} // namespace

AppLauncher::AppLauncher(Panel panel)
    : QObject(panel.widget), panel_(std::move(panel)), view_(new AppCollectionView(&model_, this, panel_.widget)),
      tips_(new AddGameTipsView(panel_.widget))
{
  view_->setGeometry(kWidth, 0, kExpandedWidth - kWidth, kHeight);
  tips_->hide();
  view_->reloadData();
  QObject::connect(&PanelState::shared(), &PanelState::splitModeChanged, this, [this] { showSplitMode(); });
  showSplitMode();
  reloadSplitMode();
}

void AppLauncher::reloadSplitMode()
{
  vpn::VPNService::shared().loadSplitTunnel([self = QPointer<AppLauncher>(this)](const std::optional<vpn::SplitTunnelState>& state,
                                                                                  const std::optional<KPError>&) {
    if (self)
      PanelState::shared().setSplitMode(state ? state->modeInForce() : vpn::SplitMode::Off);
  });
}

void AppLauncher::showSplitMode()
{
  const bool bypass = PanelState::shared().splitMode() == vpn::SplitMode::Bypass;
  view_->setTitle(bypass ? tr("Apps that bypass the VPN") : tr("Apps through the VPN"));
  tips_->setText(bypass ? tr("Add an app: a click starts it outside the VPN, connecting first.")
                        : tr("Add an app: a click starts it through the VPN, connecting first."));
}

void AppLauncher::setShown(bool shown, bool panelShown)
{
  shown_ = shown;
  view_->setVisible(shown);
  if (!shown)
    tips_->hide();
  else if (panelShown && applications().isEmpty())
    showAddGameTips();
}

void AppLauncher::panelAppeared()
{
  appear_.after(Seconds(0.4), [this] {
    reloadSplitMode();
    if (shown_ && applications().isEmpty())
      showAddGameTips();
  });
}

void AppLauncher::panelDisappeared()
{
  appear_.cancel();
  tips_->hide();
}

void AppLauncher::showAddGameTips()
{
  if (!shown_)
    return;
  // Beside the add tile (the first tile while the list is empty), pointing at it.
  const AppCollectionViewItem* add = view_->item(view_->count() - 1);
  const QPoint tile = add ? add->mapTo(panel_.widget, QPoint(add->width(), 0)) : QPoint(kWidth + 100, 0);
  const int y = toTopLeft({0, kTipsY}).toPoint().y();
  tips_->move(tile.x() - 4, add ? tile.y() + (add->height() - tips_->height()) / 2 - 12 : y);
  tips_->show();
  tips_->raise();
  tips_->play();
}

void AppLauncher::connected()
{
  if (pendingIndex_ >= 0)
    launch(std::exchange(pendingIndex_, -1));
}

void AppLauncher::launch(int index)
{
  const QString path = model_.path(index);
  panel_.hideForLaunch();
  // Where it starts is skyhopd's word at this moment (the mode may have changed from elsewhere).
  vpn::VPNService::shared().loadSplitTunnel([path](const std::optional<vpn::SplitTunnelState>& state, const std::optional<KPError>&) {
    const vpn::SplitMode mode = state ? state->modeInForce() : vpn::SplitMode::Off;
    if (mode == vpn::SplitMode::Off) {
      DesktopApplication::launch(path);
      return;
    }
    vpn::SplitLaunch split(BuildSettings::instance().value(QStringLiteral("daemon_socket")), mode);
    DesktopApplication::launch(path, {&vpn::SplitLaunch::childSetup, &split});
  });
  KPStatisticTool::trackEvent(QStringLiteral("launch_game"),
                              {{QStringLiteral("game"), path.isEmpty() ? QStringLiteral("game is empty") : path}});
}

void AppLauncher::onItemClicked(int index)
{
  if (view_->isDeleteMode()) {
    view_->setDeleteMode(false); // a click only leaves edit mode
    return;
  }
  if (isAddTile(index)) {
    auto* chooser = new ApplicationChooserView;
    // The panel stays open while the user chooses.
    navigator().holdPanel(true);
    chooser->chosen = [this](const QString& path) {
      navigator().holdPanel(false);
      addApplication(path);
    };
    chooser->buttonCancelBlock = [] { navigator().holdPanel(false); };
    chooser->showToView(panel_.widget);
    return;
  }
  switch (PanelState::shared().status()) {
  case KPVPNStatusInvalid:
  case KPVPNStatusDisconnected:
    panel_.connect();
    pendingIndex_ = index;
    break;
  case KPVPNStatusConnecting:
    pendingIndex_ = index;
    break;
  case KPVPNStatusConnected:
    launch(index);
    break;
  default:
    break; // reasserting or disconnecting: nothing
  }
}

void AppLauncher::onItemMenu(int index, const QPoint& globalPosition)
{
  const vpn::SplitMode mode = PanelState::shared().splitMode();
  if (mode == vpn::SplitMode::Off || view_->isDeleteMode() || index < 0 || index >= model_.rowCount())
    return;
  const QString name = model_.name(index);
  auto* menu = new QMenu(panel_.widget);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(mode == vpn::SplitMode::Bypass ? tr("Move the running %1 around the VPN").arg(name)
                                                 : tr("Move the running %1 into the VPN").arg(name),
                  this, [this, index] { moveRunningApplication(index); });
  menu->popup(globalPosition);
}

void AppLauncher::moveRunningApplication(int index)
{
  const QString name = model_.name(index);
  const QList<qint64> pids = DesktopApplication::runningProcesses(model_.path(index));
  if (pids.isEmpty()) {
    BaseAlertView::initWithTipAlert(name, tr("%1 is not running. Start it from here instead.").arg(name), tr("OK"))->showToView(panel_.widget);
    return;
  }
  const vpn::SplitMode mode = PanelState::shared().splitMode();
  auto left = std::make_shared<qsizetype>(pids.size());
  auto failure = std::make_shared<std::optional<KPError>>();
  QPointer<QWidget> panel = panel_.widget;
  for (qint64 pid : pids) {
    vpn::VPNService::shared().moveToSplitTunnel(mode, pid, [panel, name, mode, left, failure](const std::optional<KPError>& error) {
      if (error && !*failure)
        *failure = error;
      if (--*left > 0 || !panel)
        return;
      // Sockets keep the place of the process that opened them.
      const QString text = *failure ? tr("%1 could not be moved: %2").arg(name, (*failure)->description)
                           : mode == vpn::SplitMode::Bypass
                               ? tr("New connections of %1 now go around the VPN. The connections it already has stay in the VPN until it is restarted.").arg(name)
                               : tr("New connections of %1 now go through the VPN. The connections it already has stay outside it until it is restarted.").arg(name);
      BaseAlertView::initWithTipAlert(name, text, tr("OK"))->showToView(panel);
    });
  }
}

void AppLauncher::addApplication(const QString& path)
{
  if (!model_.add(path)) {
    panel_.show();
    return;
  }
  if (applications().size() == 1)
    tips_->hide();
  KPStatisticTool::trackEvent(QStringLiteral("add_game_to_boost"), {{QStringLiteral("name"), path}});
  panel_.show();
}

void AppLauncher::onItemLongPress(int index)
{
  if (!view_->isDeleteMode() && !isAddTile(index))
    view_->setDeleteMode(true);
}

void AppLauncher::onDeleteBtnClicked(int index)
{
  if (index < 0 || index >= model_.rowCount())
    return;
  model_.remove(index);
  if (applications().isEmpty()) {
    view_->setDeleteMode(false);
    showAddGameTips();
  }
}

void AppLauncher::appCollectionViewMouseDown()
{
  if (view_->isDeleteMode())
    view_->setDeleteMode(false);
}
