// The main panel's tray side: the icon and its menu, the tooltip, and what the user is told about the
// connection outside the panel (desktop notifications) and inside it (why a connection failed).
#include "SkyhopPanel/MainViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/KPButton.h"

#include "SkyhopDesktop/DesktopNotifications.h"

#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "platform/Scheduler.h"
#include "platform/UserDefaults.h"
#include "vpnservice/VPNService.h"
#include "vpnservice/VPNTypes.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>

Q_DECLARE_LOGGING_CATEGORY(lcPanel)

using namespace skyhop;

namespace {

constexpr char kRecentLocationsKey[] = "kRecentLocationsKey";
constexpr int kRecentLocations = 3;

} // namespace

// ---- the tray icon ------------------------------------------------------------------------------

void MainViewController::buildStatusItem()
{
  subMenu_ = new QMenu(QStringLiteral("Skyhop"), this);
  connectAction_ = subMenu_->addAction(tr("Connect"), this, [this] { connectMenuClicked(); });
  subMenu_->addSeparator();
  for (int i = 0; i < kRecentLocations; ++i)
    recentActions_ << subMenu_->addAction(QString());
  recentSeparator_ = subMenu_->addSeparator();
  subMenu_->addAction(tr("Open Skyhop"), this, [this] { OpenMainView(); });
  subMenu_->addSeparator();
  subMenu_->addAction(tr(" Quit Skyhop"), this, [this] { QuitMainMenu(); });
  if (hasTray_) {
    showStatusIcon();
  } else {
    updateStatusBarIcon();
    followLateTray();
  }
}

void MainViewController::showStatusIcon()
{
  // Asked once, as Qt decides once which kind of tray its icon speaks to.
  hostRecolours_ = desktop::trayHostRecolours();
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  // The tray shows this menu on a right click itself: drawn by Qt under XEmbed, and exported over
  // dbusmenu for StatusNotifierItem hosts (KDE, GNOME's AppIndicator), which draw it natively.
  statusItem_->setContextMenu(subMenu_);
  QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    statusItemClicked(reason, QGuiApplication::queryKeyboardModifiers());
  });
  updateStatusBarIcon();
  statusItem_->show();
}

void MainViewController::followLateTray()
{
  // A tray that comes up after the app (the panel of a session that starts later than its
  // autostart entries) is looked for every two seconds; once there, the icon moves into it and the
  // stand-in window goes to the tray.
  lateTray_.every(Seconds(2.0), [this] {
    if (QSystemTrayIcon::isSystemTrayAvailable())
      trayAppeared();
  });
}

void MainViewController::trayAppeared()
{
  lateTray_.cancel();
  if (hasTray_ && statusItem_)
    return;
  qCInfo(lcPanel) << "a tray is there now: the panel moves into it";
  hasTray_ = true;
  showStatusIcon();
  hide();
  applyWindowMode();
}

desktop::TrayState MainViewController::trayState() const
{
  if (blocked_)
    return desktop::TrayState::Blocked;
  switch (vpnStatus_) {
  case KPVPNStatusConnected:
    return desktop::TrayState::Connected;
  case KPVPNStatusConnecting:
  case KPVPNStatusReasserting:
    return desktop::TrayState::Connecting;
  default:
    return desktop::TrayState::Disconnected;
  }
}

void MainViewController::updateStatusBarIcon()
{
  // The picture says the state; the desktop's colour scheme says nothing about the colour of the
  // panel the tray sits in, so the icon is either recoloured by the host or drawn to stand out on any.
  const desktop::TrayState state = trayState();
  iconName_ = desktop::trayIconName(state);
  updateStatusTexts();
  updateStatusMenu();
  if (!statusItem_)
    return;
  statusItem_->setIcon(desktop::trayIcon(state, hostRecolours_));
}

QString MainViewController::whereConnected() const
{
  if (server_ && !server_->countryFullName().isEmpty())
    return server_->countryFullName();
  return chosenLocation();
}

QString MainViewController::chosenLocation() const
{
  const KPVPNServerAreaPtr area = currentArea_.lock();
  return area && !isOptimal(area->name()) ? area->name() : QString();
}

bool MainViewController::isOptimal(const QString& locationName) { return locationName.toLower().contains(QLatin1String("fastest")); }

QString MainViewController::locationLabel(const QString& locationName)
{
  return isOptimal(locationName) ? tr("Optimal Locations") : locationName;
}

void MainViewController::updateStatusTexts()
{
  desktop::TrayText text;
  text.state = trayState();
  text.reconnecting = vpnStatus_ == KPVPNStatusReasserting;
  text.location = whereConnected();
  if (server_)
    text.protocol = desktop::protocolName(server_->protocolType, server_->currentProtocolType);
  if (vpnStatus_ == KPVPNStatusConnected && connectedSince_ >= 0)
    text.connectedSeconds = static_cast<qint64>(scheduler().nowSeconds() - connectedSince_);
  toolTip_ = desktop::trayToolTip(text);
  if (statusItem_)
    statusItem_->setToolTip(toolTip_);
  // What the connect button does now, and where, for a screen reader (its name is its title).
  const KPVPNServerAreaPtr area = currentArea_.lock();
  const QString chosen = area ? locationLabel(area->name()) : QString();
  QString does;
  switch (vpnStatus_) {
  case KPVPNStatusConnected:
    does = text.location.isEmpty() ? tr("Connected. Press to disconnect.") : tr("Connected to %1. Press to disconnect.").arg(text.location);
    break;
  case KPVPNStatusConnecting:
    does = tr("Connecting. Press to stop.");
    break;
  case KPVPNStatusReasserting:
    does = tr("The connection was lost and is being made again. Press to disconnect.");
    break;
  default:
    does = chosen.isEmpty() ? tr("Press to connect.") : tr("Press to connect to %1.").arg(chosen);
  }
  if (connectBtn_)
    connectBtn_->setAccessibleDescription(does);
  // While connected, the time in the tooltip goes on.
  if (vpnStatus_ == KPVPNStatusConnected) {
    if (!toolTipTick_.isActive())
      toolTipTick_.every(Seconds(60.0), [this] { updateStatusTexts(); });
  } else {
    toolTipTick_.cancel();
  }
}

void MainViewController::updateStatusMenu()
{
  if (!connectAction_)
    return;
  const bool up = KPVPNManager::isTunnelUp(static_cast<KPVPNStatus>(vpnStatus_));
  connectAction_->setText(up ? tr("Disconnect") : tr("Connect"));
  connectAction_->setEnabled(isServerReady_ || up);
  const QStringList recent = recentLocations();
  for (int i = 0; i < recentActions_.size(); ++i) {
    QAction* action = recentActions_[i];
    const KPVPNServerAreaPtr area =
        i < recent.size() && isServerReady_ ? KPVPNManager::manager().serverManager().areaWithIdentify(recent[i]) : nullptr;
    action->setVisible(static_cast<bool>(area));
    action->disconnect(this);
    if (!area)
      continue;
    action->setText(locationLabel(area->name()));
    QObject::connect(action, &QAction::triggered, this, [this, id = recent[i]] { recentLocationClicked(id); });
  }
  recentSeparator_->setVisible(std::any_of(recentActions_.begin(), recentActions_.end(), [](QAction* a) { return a->isVisible(); }));
}

void MainViewController::statusItemClicked(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers)
{
  qCDebug(lcPanel) << "tray icon clicked:" << reason << modifiers;
  if (reason == QSystemTrayIcon::Context && statusItem_ && statusItem_->contextMenu())
    return; // the tray shows the menu
  if (reason == QSystemTrayIcon::Context || modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
    showStatusMenu();
    return;
  }
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
    if (!isVisible())
      sinceClick_.start();
    if (statusItem_)
      lastTrayGeometry_ = statusItem_->geometry();
    showMainView();
  }
}

void MainViewController::showStatusMenu() { subMenu_->popup(QCursor::pos()); }

void MainViewController::OpenMainView() { showMainView(); }

void MainViewController::QuitMainMenu()
{
  // The tunnel is stopped and its end awaited (a few seconds at most) before the process goes: a
  // quit must never leave it running.
  hide();
  if (statusItem_)
    statusItem_->hide();
  KPVPNManager::manager().disconnectForQuit([] { QCoreApplication::quit(); });
}

void MainViewController::statusBarBtnClicked()
{
  if (isVisible())
    hide();
  else
    showMainView();
}

void MainViewController::connectMenuClicked() { connectBtnClicked(); }

void MainViewController::recentLocationClicked(const QString& identify)
{
  if (const KPVPNServerAreaPtr area = KPVPNManager::manager().serverManager().areaWithIdentify(identify)) {
    request_ = Request::Connect;
    connect(area);
  }
}

QStringList MainViewController::recentLocations() const
{
  return UserDefaults::standard().object(QString::fromLatin1(kRecentLocationsKey)).toStringList();
}

void MainViewController::rememberLocation(const KPVPNServerAreaPtr& area)
{
  if (!area)
    return;
  QStringList recent = recentLocations();
  recent.removeAll(area->identify());
  recent.prepend(area->identify());
  UserDefaults::standard().setObject(recent.mid(0, kRecentLocations), QString::fromLatin1(kRecentLocationsKey));
  updateStatusMenu();
}

// ---- what the user is told ----------------------------------------------------------------------

QString MainViewController::failureText(const KPError& error, const QString& location, bool serviceUnreachable)
{
  if (error.domain == QLatin1String(vpn::kErrorDomain)) {
    if (error.code == vpn::ErrorServiceUnavailable)
      return tr("Skyhop's system service (skyhopd) is not running.");
    if (error.code == vpn::ErrorPermissionDenied)
      return tr("Your user may not set up VPN connections (not in the \u201cskyhop\u201d group).");
    return tr("The VPN service could not start the connection: %1").arg(error.description);
  }
  if (!error.domain.isEmpty())
    return tr("Could not connect: %1").arg(error.description);
  switch (error.code) {
  case KPVPNCoreErrorAllServersFailed:
    return location.isEmpty() ? tr("No server answered. Try again or choose another location.")
                              : tr("No server in %1 answered. Try again or choose another location.").arg(location);
  case KPVPNCoreErrorNoServers:
    return serviceUnreachable ? tr("Cannot reach the Skyhop service, so there are no servers to connect to. "
                                   "Check the internet connection.")
                              : tr("There are no servers for this location right now.");
  case KPVPNCoreErrorAccountRefused:
    return tr("The VPN server refused your account. Sign in again.");
  case KPVPNCoreErrorBusy:
    return {}; // a second request while one runs: the first one answers
  default:
    return tr("Could not connect: %1").arg(error.description);
  }
}

void MainViewController::connectionFailed(const KPError& error)
{
  const bool byUser = request_ == Request::Connect || request_ == Request::Disconnect;
  const bool answeredInPanel = byUser && isVisible();
  request_ = Request::None;
  setPopoverAutoDismiss(true); // nothing is being made any more: the panel need not stay
  const QString text = failureText(error, chosenLocation(), KPVPNManager::manager().serverManager().lastUpdateError().has_value());
  if (text.isEmpty())
    return;
  qCInfo(lcPanel).noquote() << "connection failed:" << text;
  reason_ = text;
  reasonNotice_->setText(text);
  reasonNotice_->setAccessibleName(text);
  reasonNotice_->show();
  const bool held = vpn::VPNService::shared().killSwitchHeld();
  blockedSaid_ = blockedSaid_ || held; // said here, or seen in the panel
  if (!answeredInPanel) {
    QString body = text;
    if (held)
      body += QLatin1Char(' ') + tr("Traffic stays blocked by the kill switch until you connect or disconnect.");
    desktop::ConnectionNotifications::post(tr("Skyhop could not connect"), body);
    failureSaid_ = true;
  }
  // The VPN service missing or refusing the user: what to do about it, in the panel the user is at.
  if (error.domain == QLatin1String(vpn::kErrorDomain) &&
      (error.code == vpn::ErrorServiceUnavailable || error.code == vpn::ErrorPermissionDenied) && byUser) {
    QString title, message;
    if (error.code == vpn::ErrorServiceUnavailable) {
      title = tr("The VPN service is not running");
      message = tr("Skyhop connects through its system service, skyhopd. Start it with\n"
                   "sudo systemctl start skyhopd\nand try again.");
    } else {
      title = tr("Not allowed to connect");
      message = tr("Your user may not set up VPN connections. Ask an administrator to add you to the "
                   "\u201cskyhop\u201d group (sudo usermod -aG skyhop USER), then log in again.");
    }
    showMainView();
    BaseAlertView* alert = BaseAlertView::initWithTipAlert(title, message, tr("OK"));
    alert->showToView(this);
  }
}

void MainViewController::notifyStatus(int status, bool answeredInPanel)
{
  const int before = vpnStatus_;
  const QString where = whereConnected();
  if (status == KPVPNStatusConnected && before != KPVPNStatusConnected) {
    failureSaid_ = false;
    if (answeredInPanel)
      return;
    desktop::ConnectionNotifications::post(
        before == KPVPNStatusReasserting ? tr("Skyhop reconnected") : tr("Skyhop connected"),
        where.isEmpty() ? tr("Your traffic goes through the VPN.") : tr("Your traffic goes through %1.").arg(where));
  } else if (status == KPVPNStatusReasserting && before == KPVPNStatusConnected) {
    desktop::ConnectionNotifications::post(tr("Skyhop lost the connection"),
                                           where.isEmpty() ? tr("Reconnecting\u2026") : tr("Reconnecting to %1\u2026").arg(where));
  } else if (status == KPVPNStatusDisconnected && before != KPVPNStatusDisconnected && before != KPVPNStatusInvalid) {
    if (std::exchange(failureSaid_, false) || answeredInPanel)
      return;
    if (request_ == Request::Disconnect)
      desktop::ConnectionNotifications::post(tr("Skyhop disconnected"), tr("Your traffic no longer goes through the VPN."));
    else if (request_ == Request::RuleDisconnect)
      desktop::ConnectionNotifications::post(tr("Skyhop disconnected"),
                                             tr("Your Wi-Fi protection rule ends the VPN on this network."));
    else if (before == KPVPNStatusConnected || before == KPVPNStatusReasserting)
      desktop::ConnectionNotifications::post(tr("Skyhop lost the connection"), tr("The VPN is disconnected."));
  }
}

void MainViewController::updateBlocked()
{
  const bool wasBlocked = blocked_;
  blocked_ = KPVPNManager::isBlockedByKillSwitch(static_cast<KPVPNStatus>(vpnStatus_));
  blockedNotice_->setVisible(blocked_);
  // Said once, and not to a user who sees the panel's notice.
  if (blocked_ && !wasBlocked && !std::exchange(blockedSaid_, true) && !isVisible())
    desktop::ConnectionNotifications::post(tr("Traffic is blocked"),
                                           tr("The kill switch blocks all traffic until you connect or disconnect."));
  if (!blocked_)
    blockedSaid_ = false;
  updateStatusBarIcon();
}
