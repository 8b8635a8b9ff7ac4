#pragma once

#include "SkyhopPanel/AppLauncher.h"
#include "SkyhopPanel/ConnectionNotices.h"
#include "SkyhopPanel/PanelState.h"
#include "SkyhopPanel/PanelTray.h"
#include "SkyhopPanel/ServerListViewController.h"
#include "SkyhopDesktop/UpdateCheck.h"

#include "KPVPNModule/KPVPNServer.h"
#include "KPVPNModule/KPVPNServerArea.h"
#include "platform/KPError.h"
#include "vpnservice/VPNTypes.h"
#include "platform/Scheduler.h"

#include <QElapsedTimer>
#include <QWidget>
#include <memory>

class KPButton;
class KPVPNSpeedCheckStat;
class LoadingView;
class NetworkSpeedView;
class QLabel;
class QPushButton;

namespace panel {
class ConnectArt;
} // namespace panel

// The main panel: the connect button over the turning globe, the chosen location, the live rates
// while connected, why the last connection failed. It follows the VPN manager's status
// notifications into the panel's state (PanelState), which the tray icon (PanelTray) and the
// screens follow too, and drives connect and disconnect through the VPN manager facade. The panel
// is a popup under the tray icon (closing on an outside click, or staying while a connection is
// being made); without a tray it is an ordinary window. Expanded, its right half holds the
// application launcher (AppLauncher).
class MainViewController : public QWidget, public ServerListDelegate {
  Q_OBJECT
public:
  static MainViewController& instance();
  // Tests: drops the shared panel (and its tray icon).
  static void resetShared();
  ~MainViewController() override;

  PanelTray& tray() const { return *tray_; }
  AppLauncher& launcher() const { return *launcher_; }
  // A tray is there now (it came up after the app): the stand-in window goes to the tray.
  void trayAppeared();
  bool hasTray() const { return tray_->hasTray(); }
  void QuitMainMenu();
  // Shows the panel the user asked for (the icon, "Open Skyhop", a second start).
  void showMainView();
  // Shows the panel as the answer to the user's own connect or disconnect, without taking the
  // keyboard from whatever the user types into: shown where it was closed, it goes again by itself.
  void showAnswer();
  void statusBarBtnClicked();
  // The tray menu's Connect or Disconnect.
  void connectMenuClicked() { connectBtnClicked(); }
  void setPopoverAutoDismiss(bool autoDismiss) override;
  bool isPopoverAutoDismiss() const { return autoDismiss_; }

  // The panel.
  void connectBtnClicked();
  void selectServerBtnClicked();
  void menuBtnClicked();
  void selectServer(const KPVPNServerAreaPtr& area) override;
  void isVedioServer(bool isVideo) override { isVideoServer_ = isVideo; }
  void confirmClicked();
  void agreeButtonClicked();
  // A connection that failed: why, under the connect button and in a notification (and what to do
  // in a dialog when the VPN service is missing or refuses this user).
  void connectionFailed(const KPError& error);
  QLabel* reasonNotice() const { return reasonNotice_; }
  // A connection request to `area`, or (none) to the current or the fastest location.
  void connect(const KPVPNServerAreaPtr& area);
  void vpnConnectStatus(int status, const KPVPNServerPtr& server, int retry);
  void serverReadyNotify();
  void updateServerListBtnWithFlag(const QString& flagImage, const QString& country);
  void showLoadingView();
  // What the updater found: the update notice, and what a check the user asked for came to.
  void showUpdateOutcome(Updater::Outcome outcome, const QString& version, const QString& notes, bool userInitiated,
                         const QString& message);
  int getVpnStatus() const;

  // The expanded half with the launcher.
  void expendBtnClicked();
  void updateExpendUI();
  bool isExpanded() const { return bExpendStatus_; }
  QPushButton* expandButton() const { return expendBtn_; }

  // What tests and the accessibility tree look at.
  KPButton* connectButton() const { return connectBtn_; }
  QPushButton* locationButton() const { return locationBtn_; }
  NetworkSpeedView* networkSpeedView() const { return networkSpeedView_; }
  // Shown while the kill switch blocks all traffic with no tunnel up (a connection failed for good).
  QLabel* blockedNotice() const { return blockedNotice_; }
  // Shown while a captive portal holds the network: opens its sign-in window.
  QPushButton* signInButton() const { return signInBtn_; }
  LoadingView* loadingView() const { return loadingView_; }
  bool isConnectingAnimationRunning() const;
  // How far the progress ring is drawn (0 to 1), and whether it shows.
  double progressStrokeEnd() const;
  bool isProgressRingShown() const;
  int connectingAnimationStarts() const;
  KPVPNServerAreaPtr currentArea() const;
  // Where the panel goes: under (or over) the tray icon, else at the pointer, within the screen.
  static QPoint panelPosition(const QRect& trayIcon, const QPoint& pointer, const QRect& available, const QSize& panel);

signals:
  void panelShown();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  MainViewController();
  void followTray();
  // The connect button's description, from the status and the location.
  void updateConnectDescription();
  void buildUI();
  void applyWindowMode();
  void placePanel();
  void updateBlocked();
  // The sign-in button and notification, from the captive portal's state.
  void updatePortal();
  // The notice and notification that the kill switch blocks traffic (it did before: `wasBlocked`).
  void showBlocked(bool wasBlocked);

  PanelState& state_;
  std::unique_ptr<PanelTray> tray_;
  ConnectionNotices notices_;
  bool autoDismiss_ = true;
  bool passive_ = false; // shown as an answer, without taking the keyboard
  skyhop::TimerGuard passiveHide_;
  Qt::WindowFlags appliedFlags_;
  QElapsedTimer sinceClick_; // from a click on the icon to the panel's first paint
  QRect lastTrayGeometry_;
  LoadingView* loadingView_ = nullptr;
  std::unique_ptr<KPVPNSpeedCheckStat> speedStat_;

  KPButton* connectBtn_ = nullptr;
  QPushButton* locationBtn_ = nullptr;
  QPushButton* menuBtn_ = nullptr;
  QPushButton* expendBtn_ = nullptr;
  NetworkSpeedView* networkSpeedView_ = nullptr;
  QLabel* blockedNotice_ = nullptr;
  QLabel* reasonNotice_ = nullptr;
  QPushButton* signInBtn_ = nullptr;
  panel::ConnectArt* art_ = nullptr;
  bool bExpendStatus_ = false;
  bool isVideoServer_ = false;
  AppLauncher* launcher_ = nullptr;
  skyhop::TimerGuard collectionLaunch_;
};
