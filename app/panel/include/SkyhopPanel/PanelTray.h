#pragma once

#include "SkyhopDesktop/TrayIcon.h"

#include "KPVPNModule/KPVPNServerArea.h"
#include "platform/Scheduler.h"

#include <QList>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

class QAction;
class QMenu;

// The tray icon and its menu. The icon and the tooltip say the connection's state (PanelState:
// connected, connecting, blocked by the kill switch, or not); the menu connects or disconnects, goes
// to one of the last three locations, opens the panel or quits. Without a tray yet it looks for one
// every two seconds and moves into the first that comes up.
class PanelTray : public QObject {
  Q_OBJECT
public:
  // `hasTray`: whether the desktop has a tray now.
  explicit PanelTray(bool hasTray);
  ~PanelTray() override;

  bool hasTray() const { return hasTray_; }
  desktop::TrayState state() const;
  // A tray is there now: the icon moves into it (appeared() tells the panel).
  void appear();
  // A click on the icon: the menu for a right click or a click with Ctrl (or Meta) held, otherwise
  // the panel (panelWanted()).
  void activate(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers);
  void showMenu();
  void hideIcon();
  // Where the icon is (empty under StatusNotifierItem, which does not say).
  QRect geometry() const;

  // The last locations connected to, newest first; `area` becomes the newest.
  QStringList recentLocations() const;
  void rememberLocation(const KPVPNServerAreaPtr& area);

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QString iconName() const { return iconName_; }
  QString toolTip() const { return toolTip_; }

signals:
  void connectClicked();
  void locationClicked(const QString& identify);
  void openClicked();
  void quitClicked();
  void panelWanted();
  void appeared();

private:
  void showIcon();
  void update();
  void updateToolTip();
  void updateMenu();

  bool hasTray_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QString iconName_;
  QString toolTip_;
  bool hostRecolours_ = false; // the tray draws and recolours the theme's icons (decided with the icon)
  QAction* connectAction_ = nullptr;
  QList<QAction*> recentActions_;
  QAction* recentSeparator_ = nullptr;
  skyhop::TimerGuard lateTray_;
  skyhop::TimerGuard toolTipTick_;
};
