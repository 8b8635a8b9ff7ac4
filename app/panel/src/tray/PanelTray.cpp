#include "SkyhopPanel/PanelTray.h"

#include "SkyhopPanel/PanelState.h"

#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "platform/UserDefaults.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>

Q_DECLARE_LOGGING_CATEGORY(lcPanel)

using namespace skyhop;

namespace {

constexpr char kRecentLocationsKey[] = "kRecentLocationsKey";
constexpr int kRecentLocations = 3;

} // namespace

PanelTray::PanelTray(bool hasTray) : hasTray_(hasTray), menu_(std::make_unique<QMenu>(QStringLiteral("Skyhop")))
{
  connectAction_ = menu_->addAction(tr("Connect"), this, [this] { emit connectClicked(); });
  menu_->addSeparator();
  for (int i = 0; i < kRecentLocations; ++i)
    recentActions_ << menu_->addAction(QString());
  recentSeparator_ = menu_->addSeparator();
  menu_->addAction(tr("Open Skyhop"), this, [this] { emit openClicked(); });
  menu_->addSeparator();
  menu_->addAction(tr(" Quit Skyhop"), this, [this] { emit quitClicked(); });
  const PanelState& panel = PanelState::shared();
  for (auto change : {&PanelState::statusChanged, &PanelState::blockedChanged, &PanelState::locationChanged})
    QObject::connect(&panel, change, this, [this] { update(); });
  QObject::connect(&panel, &PanelState::serversReadyChanged, this, [this] { updateMenu(); });
  if (hasTray_) {
    showIcon();
    return;
  }
  update();
  // A tray that comes up after the app (the panel of a session that starts later than its
  // autostart entries) is looked for every two seconds.
  lateTray_.every(Seconds(2.0), [this] {
    if (QSystemTrayIcon::isSystemTrayAvailable())
      appear();
  });
}

PanelTray::~PanelTray()
{
  if (icon_)
    icon_->hide();
}

void PanelTray::showIcon()
{
  // Asked once, as Qt decides once which kind of tray its icon speaks to.
  hostRecolours_ = desktop::trayHostRecolours();
  icon_ = std::make_unique<QSystemTrayIcon>();
  // The tray shows this menu on a right click itself: drawn by Qt under XEmbed, and exported over
  // dbusmenu for StatusNotifierItem hosts (KDE, GNOME's AppIndicator), which draw it natively.
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) { activate(reason, QGuiApplication::queryKeyboardModifiers()); });
  update();
  icon_->show();
}

void PanelTray::appear()
{
  lateTray_.cancel();
  if (hasTray_ && icon_)
    return;
  qCInfo(lcPanel) << "a tray is there now: the panel moves into it";
  hasTray_ = true;
  showIcon();
  emit appeared();
}

desktop::TrayState PanelTray::state() const
{
  const PanelState& panel = PanelState::shared();
  if (panel.blocked())
    return desktop::TrayState::Blocked;
  switch (panel.status()) {
  case KPVPNStatusConnected:
    return desktop::TrayState::Connected;
  case KPVPNStatusConnecting:
  case KPVPNStatusReasserting:
    return desktop::TrayState::Connecting;
  default:
    return desktop::TrayState::Disconnected;
  }
}

void PanelTray::update()
{
  // The picture says the state; the desktop's colour scheme says nothing about the colour of the
  // panel the tray sits in, so the icon is either recoloured by the host or drawn to stand out on any.
  const desktop::TrayState now = state();
  iconName_ = desktop::trayIconName(now);
  updateToolTip();
  updateMenu();
  if (icon_)
    icon_->setIcon(desktop::trayIcon(now, hostRecolours_));
}

void PanelTray::updateToolTip()
{
  const PanelState& panel = PanelState::shared();
  desktop::TrayText text;
  text.state = state();
  text.reconnecting = panel.status() == KPVPNStatusReasserting;
  text.location = panel.whereConnected();
  if (const KPVPNServerPtr server = panel.server())
    text.protocol = desktop::protocolName(server->protocolType, server->currentProtocolType);
  const bool connected = panel.status() == KPVPNStatusConnected;
  if (connected && panel.connectedSince() >= 0)
    text.connectedSeconds = static_cast<qint64>(scheduler().nowSeconds() - panel.connectedSince());
  toolTip_ = desktop::trayToolTip(text);
  if (icon_)
    icon_->setToolTip(toolTip_);
  // While connected, the time in the tooltip goes on.
  if (!connected)
    toolTipTick_.cancel();
  else if (!toolTipTick_.isActive())
    toolTipTick_.every(Seconds(60.0), [this] { updateToolTip(); });
}

void PanelTray::updateMenu()
{
  const PanelState& panel = PanelState::shared();
  const bool up = panel.isTunnelUp();
  connectAction_->setText(up ? tr("Disconnect") : tr("Connect"));
  connectAction_->setEnabled(panel.serversReady() || up);
  const QStringList recent = recentLocations();
  for (int i = 0; i < recentActions_.size(); ++i) {
    QAction* action = recentActions_[i];
    const KPVPNServerAreaPtr area =
        i < recent.size() && panel.serversReady() ? KPVPNManager::manager().serverManager().areaWithIdentify(recent[i]) : nullptr;
    action->setVisible(static_cast<bool>(area));
    action->disconnect(this);
    if (!area)
      continue;
    action->setText(PanelState::locationLabel(area->name()));
    QObject::connect(action, &QAction::triggered, this, [this, id = recent[i]] { emit locationClicked(id); });
  }
  recentSeparator_->setVisible(std::any_of(recentActions_.begin(), recentActions_.end(), [](QAction* a) { return a->isVisible(); }));
}

void PanelTray::activate(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers)
{
  qCDebug(lcPanel) << "tray icon clicked:" << reason << modifiers;
  if (reason == QSystemTrayIcon::Context && icon_ && icon_->contextMenu())
    return; // the tray shows the menu
  if (reason == QSystemTrayIcon::Context || modifiers & (Qt::ControlModifier | Qt::MetaModifier))
    showMenu();
  else if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
    emit panelWanted();
}

void PanelTray::showMenu() { menu_->popup(QCursor::pos()); }

void PanelTray::hideIcon()
{
  if (icon_)
    icon_->hide();
}

QRect PanelTray::geometry() const { return icon_ ? icon_->geometry() : QRect(); }

QStringList PanelTray::recentLocations() const
{
  return UserDefaults::standard().object(QString::fromLatin1(kRecentLocationsKey)).toStringList();
}

void PanelTray::rememberLocation(const KPVPNServerAreaPtr& area)
{
  if (!area)
    return;
  QStringList recent = recentLocations();
  recent.removeAll(area->identify());
  recent.prepend(area->identify());
  UserDefaults::standard().setObject(recent.mid(0, kRecentLocations), QString::fromLatin1(kRecentLocationsKey));
  updateMenu();
}
