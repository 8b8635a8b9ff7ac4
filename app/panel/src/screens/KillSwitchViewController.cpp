#include "SkyhopPanel/KillSwitchViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/PanelState.h"
#include "SkyhopPanel/OptionRow.h"
#include "SkyhopPanel/PanelMetrics.h"

#include "screens/SettingsScreen.h"
#include "widgets/PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNUtil.h"
#include "vpnservice/VPNService.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

using panel::OptionRow;

KillSwitchViewController::KillSwitchViewController()
{
  setAccessibleName(tr("Kill Switch"));
  resize(panel::kWidth, panel::kHeight);
  closeBtn_ = panel::style::screenHeader(tr("Kill Switch"), this);
  QObject::connect(closeBtn_, &QPushButton::clicked, this, [this] { closeBtnClicked(); });
  auto* box = new QWidget(this);
  box->setGeometry(0, 68, panel::kWidth, panel::kHeight - 68);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  checkBtn_ = new OptionRow(tr("Kill Switch"), tr("Keep the VPN up on every network"), box);
  layout->addWidget(checkBtn_);
  localNetworkBtn_ = new OptionRow(tr("Allow Local Network"), tr("Printers and shares nearby stay reachable"), box);
  layout->addWidget(localNetworkBtn_);
  auto* note = panel::settings::explanation(tr("While the kill switch is on, nothing leaves this computer outside the VPN, and Skyhop's "
                              "service brings the VPN back up whenever it drops, on any network. Changes apply from "
                              "the next connection."),
                           box);
  note->setContentsMargins(24, 0, 24, 0);
  layout->addWidget(note);

  layout->addSpacing(8);
  auto* line = new QVBoxLayout;
  line->setContentsMargins(24, 0, 24, 0);
  line->setSpacing(8);
  auto* heading = new QLabel(tr("Split tunnelling"), box);
  heading->setStyleSheet(QStringLiteral("color: #E2E2F0; font-size: 14px; font-weight: 600; background: transparent;"));
  splitBox_ = new QComboBox(box);
  splitBox_->addItems({tr("Every app uses the VPN"), tr("Chosen apps bypass the VPN"), tr("Only chosen apps use the VPN")});
  splitBox_->setStyleSheet(panel::style::comboBox());
  splitBox_->setCursor(Qt::PointingHandCursor);
  // A combo box is announced by its value: the heading names it.
  heading->setBuddy(splitBox_);
  splitBox_->setAccessibleDescription(tr("Which apps go through the VPN"));
  line->addWidget(heading);
  line->addWidget(splitBox_);
  layout->addLayout(line);
  splitKillSwitchBtn_ = new OptionRow(tr("Let Bypassing Apps Through"), tr("Even while the kill switch holds"), box);
  layout->addWidget(splitKillSwitchBtn_);
  splitNote_ = panel::settings::explanation(QString(), box);
  splitNote_->setContentsMargins(24, 0, 24, 0);
  layout->addWidget(splitNote_);
  layout->addStretch(1);
  setTabOrder(closeBtn_, checkBtn_);
  setTabOrder(checkBtn_, localNetworkBtn_);
  setTabOrder(localNetworkBtn_, splitBox_);
  setTabOrder(splitBox_, splitKillSwitchBtn_);
  QObject::connect(checkBtn_, &QPushButton::clicked, this, [this] { checkBtnClicked(); });
  QObject::connect(localNetworkBtn_, &QPushButton::clicked, this, [this] { localNetworkBtnClicked(); });
  QObject::connect(splitBox_, &QComboBox::activated, this, [this](int index) { splitModeChosen(index); });
  QObject::connect(splitKillSwitchBtn_, &QPushButton::clicked, this, [this] { splitKillSwitchBtnClicked(); });
  refreshImage();
  showSplitTunnel(split_);
}

void KillSwitchViewController::reloadSplitTunnel()
{
  QPointer<KillSwitchViewController> self(this);
  vpn::VPNService::shared().loadSplitTunnel([self](const std::optional<vpn::SplitTunnelState>& state, const std::optional<KPError>& error) {
    if (!self)
      return;
    vpn::SplitTunnelState shown = state.value_or(vpn::SplitTunnelState{});
    if (error && error->code == vpn::ErrorServiceUnavailable)
      shown.unavailableReason = QStringLiteral("no service"); // said in the user's words below
    self->showSplitTunnel(shown);
  });
}

void KillSwitchViewController::showSplitTunnel(const vpn::SplitTunnelState& state)
{
  split_ = state;
  splitBox_->setCurrentIndex(static_cast<int>(state.mode));
  splitBox_->setEnabled(state.available);
  const bool bypass = state.mode == vpn::SplitMode::Bypass;
  const bool passes = bypass && state.bypassPassesKillSwitch;
  panel::settings::showSwitch(splitKillSwitchBtn_, passes);
  splitKillSwitchBtn_->setEnabled(bypass && KPVPNUtil::getVPNOnDemand());
  // Why it cannot be had, and what the user can do: the service's reasons are the system's words.
  const int protocol = KPVPNManager::manager().currentProtocolType();
  if (!state.available && state.unavailableReason == QLatin1String("no service"))
    splitNote_->setText(tr("Split tunnelling is not available: Skyhop's system service (skyhopd) is not running."));
  else if (!state.available && state.unavailableReason.contains(QLatin1String("cgroup")))
    splitNote_->setText(tr("Split tunnelling is not available: it needs the system's control groups (cgroup v2) under "
                           "/sys/fs/cgroup, which this computer does not have. An administrator can set them up."));
  else if (!state.available)
    splitNote_->setText(tr("Split tunnelling is not available on this computer."));
  else if (state.mode == vpn::SplitMode::Off)
    splitNote_->setText(tr("Every app's traffic goes through the VPN."));
  else if (protocol == 0)
    splitNote_->setText(tr("Split tunnelling works with OpenVPN only, and Automatic may choose IKEv2, which carries every "
                           "app: choose OpenVPN under Protocol. Choose the apps in the Applications panel."));
  else if (protocol != 1 && protocol != 2)
    splitNote_->setText(tr("Split tunnelling works with OpenVPN only: with IPSec every app goes through the VPN. "
                           "Choose OpenVPN under Protocol."));
  else
    splitNote_->setText(tr("Choose the apps in the Applications panel; they start from there. An app that already runs "
                           "can be moved with a right click on it; the connections it already has stay as they are."));
  PanelState::shared().setSplitMode(state.modeInForce());
}

void KillSwitchViewController::splitModeChosen(int index)
{
  const auto mode = static_cast<vpn::SplitMode>(std::clamp(index, 0, 2));
  if (mode == split_.mode)
    return;
  if (panel::settings::isBusy()) {
    showSplitTunnel(split_); // the list goes back to what holds
    panel::settings::refuseWhileConnected(this);
    return;
  }
  KPStatisticTool::trackEvent(QStringLiteral("split_tunnel_click"), {{QStringLiteral("mode"), vpn::splitModeName(mode)}});
  saveSplitTunnel(mode, split_.bypassPassesKillSwitch);
}

void KillSwitchViewController::splitKillSwitchBtnClicked()
{
  if (panel::settings::isBusy()) {
    panel::settings::refuseWhileConnected(this);
    return;
  }
  saveSplitTunnel(split_.mode, !split_.bypassPassesKillSwitch);
}

void KillSwitchViewController::saveSplitTunnel(vpn::SplitMode mode, bool bypassPassesKillSwitch)
{
  QPointer<KillSwitchViewController> self(this);
  vpn::VPNService::shared().saveSplitTunnel(mode, bypassPassesKillSwitch, [self](const std::optional<KPError>& error) {
    if (!self)
      return;
    if (error)
      BaseAlertView::initWithTipAlert(tr("Split tunnelling"), tr("The change could not be made: %1").arg(error->description), tr("OK"))
          ->showToView(self);
    self->reloadSplitTunnel();
  });
}

void KillSwitchViewController::localNetworkBtnClicked()
{
  if (panel::settings::isBusy()) {
    panel::settings::refuseWhileConnected(this);
    return;
  }
  KPVPNUtil::setKillSwitchAllowsLocalNetwork(!KPVPNUtil::getKillSwitchAllowsLocalNetwork());
  refreshImage();
}

void KillSwitchViewController::show(QWidget* parent)
{
  KillSwitchViewController& screen = instance<KillSwitchViewController>();
  screen.refreshImage();
  screen.reloadSplitTunnel();
  screen.BaseViewController::show(parent);
  screen.checkBtn_->setFocus();
}

void KillSwitchViewController::refreshImage()
{
  const bool on = KPVPNUtil::getVPNOnDemand();
  panel::settings::showSwitch(checkBtn_, on);
  const bool lan = KPVPNUtil::getKillSwitchAllowsLocalNetwork();
  panel::settings::showSwitch(localNetworkBtn_, lan);
  localNetworkBtn_->setEnabled(on);
  splitKillSwitchBtn_->setEnabled(split_.mode == vpn::SplitMode::Bypass && on);
}

void KillSwitchViewController::checkBtnClicked()
{
  KPStatisticTool::trackEvent(QStringLiteral("kill_switch_button_click"));
  const bool was = KPVPNUtil::getVPNOnDemand();
  refreshImage();
  if (panel::settings::isBusy()) {
    panel::settings::refuseWhileConnected(this);
  } else if (was) {
    KPVPNUtil::setVPNOnDemand(false);
    // Switched off: a kill switch still holding (after a failed connection) lets traffic out again.
    vpn::VPNService::shared().releaseKillSwitch([](const std::optional<KPError>&) {});
    refreshImage();
    KPStatisticTool::trackEvent(QStringLiteral("kill_switch_click"));
    return;
  } else {
    BaseAlertView* alert = BaseAlertView::initWithChooseAlert(
        tr("Kill Switch will be turned on"),
        tr("Your Internet will be disable if\n Skyhop fails to protect your data from leaks"), tr("Cancel"),
        tr("OK"));
    alert->setDestructive(true); // it can cut the machine off the network
    alert->buttonOKBlock = [this, was] {
      KPStatisticTool::trackEvent(QStringLiteral("kill_switch_start_click"));
      KPVPNUtil::setVPNOnDemand(!was);
      refreshImage();
    };
    alert->showToView(this);
  }
  KPStatisticTool::trackEvent(QStringLiteral("kill_switch_click"));
}

void KillSwitchViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), panel::settings::kBackground); }
