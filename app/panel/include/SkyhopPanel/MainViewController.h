#pragma once

#include "SkyhopPanel/AppCollectionView.h"
#include "SkyhopPanel/ServerListViewController.h"
#include "SkyhopDesktop/TrayIcon.h"
#include "SkyhopDesktop/UpdateCheck.h"

#include "KPVPNModule/KPVPNServer.h"
#include "KPVPNModule/KPVPNServerArea.h"
#include "platform/KPError.h"
#include "vpnservice/VPNTypes.h"
#include "platform/Scheduler.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>
#include <optional>

class KPButton;
class KPVPNSpeedCheckStat;
class LoadingView;
class NetworkSpeedView;
class QAbstractAnimation;
class QLabel;
class QMenu;
class QPushButton;

namespace panel {
class GlobeView;
class ProgressRing;
class ImagePiece;
} // namespace panel

// The main panel and the tray icon it belongs to: the connect button over the turning globe, the
// chosen location, the live rates while connected. It follows the controller's status
// notifications and drives connect and disconnect through the VPN manager facade. The panel is a
// popup under the tray icon (closing on an outside click, or staying while a connection is being
// made); without a tray it is an ordinary window. Expanded, its right half holds the applications the
// user runs through the VPN (MainViewControllerCollection.cpp).
class MainViewController : public QWidget, public ServerListDelegate, public AppCollectionDelegate {
  Q_OBJECT
public:
  static MainViewController& instance();
  // Tests: drops the shared panel (and its tray icon).
  static void resetShared();
  ~MainViewController() override;

  // The tray icon and its menu.
  void updateStatusBarIcon();
  // A click on the tray icon: the menu for a right click or a click with Ctrl (or Meta) held,
  // otherwise the panel.
  void statusItemClicked(QSystemTrayIcon::ActivationReason reason, Qt::KeyboardModifiers modifiers);
  void showStatusMenu();
  void OpenMainView();
  void QuitMainMenu();
  // Shows the panel the user asked for (the icon, "Open Skyhop", a second start).
  void showMainView();
  // Shows the panel as the answer to the user's own connect or disconnect, without taking the
  // keyboard from whatever the user types into: shown where it was closed, it goes again by itself.
  void showAnswer();
  void statusBarBtnClicked();
  // The tray menu: Connect or Disconnect, and the last locations connected to.
  void connectMenuClicked();
  void recentLocationClicked(const QString& identify);
  QStringList recentLocations() const;
  QString statusToolTip() const { return toolTip_; }
  // A tray is there now (it came up after the app; the app looks for one every two seconds): the
  // icon moves into it and the stand-in window goes to the tray.
  void trayAppeared();
  bool hasTray() const { return hasTray_; }
  desktop::TrayState trayState() const;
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
  // What the user reads for a failure (empty for none worth saying).
  static QString failureText(const KPError& error, const QString& location, bool serviceUnreachable);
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
  int getVpnStatus() const { return vpnStatus_; }

  // The application launcher: the expanded half and its grid.
  void expendBtnClicked();
  void updateExpendUI();
  bool isExpanded() const { return bExpendStatus_; }
  void viewDidAppearForCollectionView();
  void viewDidDisappearForCollectionView();
  void showAddGameTips();
  void vpnConnectedForCollection();
  void launchApplicationWithIndex(int index);
  void saveSelectApplicationAry();
  // The chosen applications' desktop entries (read from the settings once per run).
  QStringList& getselectApplicationAry() const;
  int numberOfItems() const override;
  AppCollectionItem itemAt(int index) const override;
  void onItemClicked(int index) override;
  void onItemLongPress(int index) override;
  void onDeleteBtnClicked(int index) override;
  // With split tunnelling on, the menu moves the application's running processes to their place.
  void onItemMenu(int index, const QPoint& globalPosition) override;
  void moveRunningApplication(int index);
  // The user's split tunnelling mode as skyhopd keeps it (the kill switch screen sets it): the
  // launcher's applications start among the chosen applications of that mode.
  void setSplitMode(vpn::SplitMode mode);
  vpn::SplitMode splitMode() const { return splitMode_; }
  void reloadSplitMode();
  void appCollectionViewMouseDown() override;
  // The add tile's choice: the application at `path` joins the list (once).
  void addApplication(const QString& path);
  bool isDeleteMode() const { return deleteMode_; }
  int pendingIndex() const { return pendingIndex_; }
  QPushButton* expandButton() const { return expendBtn_; }
  AppCollectionView* appCollectionView() const { return appCollectionView_; }
  AddGameTipsView* addGameTipsView() const { return addGameTipsView_; }

  // What tests and the accessibility tree look at.
  KPButton* connectButton() const { return connectBtn_; }
  QPushButton* locationButton() const { return locationBtn_; }
  QMenu* statusMenu() const { return subMenu_; }
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QString statusIconName() const { return iconName_; }
  NetworkSpeedView* networkSpeedView() const { return networkSpeedView_; }
  // Shown while the kill switch blocks all traffic with no tunnel up (a connection failed for good).
  QLabel* blockedNotice() const { return blockedNotice_; }
  LoadingView* loadingView() const { return loadingView_; }
  bool isConnectingAnimationRunning() const;
  // How far the progress ring is drawn (0 to 1), and whether it shows.
  double progressStrokeEnd() const;
  bool isProgressRingShown() const;
  int connectingAnimationStarts() const { return connectingStarts_; }
  KPVPNServerAreaPtr currentArea() const { return currentArea_.lock(); }
  // Who asked for the change a status answers: the panel opens for the user's own connect or
  // disconnect only, and notifications say nothing the user just saw happen in the open panel.
  // A Wi-Fi rule's disconnect is said as such; a rule's connect is like any automatic one.
  enum class Request { None, Connect, Disconnect, RuleDisconnect };
  Request pendingRequest() const { return request_; }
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
  void buildStatusItem();
  void showStatusIcon();
  void followLateTray();
  void updateStatusMenu();
  // The tooltip and the connect button's description, from the status.
  void updateStatusTexts();
  // Whether a location's name is the fastest servers' pseudo-location, and how it reads.
  static bool isOptimal(const QString& locationName);
  static QString locationLabel(const QString& locationName);
  void rememberLocation(const KPVPNServerAreaPtr& area);
  // Where the tunnel goes (or went): the server's country, else the chosen location's name.
  QString whereConnected() const;
  // The chosen location's name; none for the fastest servers (no place to name).
  QString chosenLocation() const;
  void notifyStatus(int status, bool answeredInPanel);
  void buildUI();
  void applyWindowMode();
  void placePanel();
  void startConnectingAnimation();
  void stopConnectingAnimation();
  void startConnectedAnimation();
  void startDisconnectedAnimation();
  void moveEmblem(panel::ImagePiece* piece, QPointF from, QPointF to, double fromOpacity, double toOpacity,
                  double delay, bool hideAtEnd);
  void track(QAbstractAnimation* animation);
  void initCollectionView();
  void setDeleteMode(bool deleteMode);

  std::unique_ptr<QSystemTrayIcon> statusItem_;
  QMenu* subMenu_ = nullptr;
  QString iconName_;
  bool autoDismiss_ = true;
  bool passive_ = false; // shown as an answer, without taking the keyboard
  skyhop::TimerGuard passiveHide_;
  skyhop::TimerGuard lateTray_;
  skyhop::TimerGuard toolTipTick_;
  bool hostRecolours_ = false; // the tray draws and recolours the theme's icons (decided with the icon)
  QString toolTip_;
  QAction* connectAction_ = nullptr;
  QList<QAction*> recentActions_;
  QAction* recentSeparator_ = nullptr;
  Request request_ = Request::None;
  KPVPNServerPtr server_; // the server of the last status
  double connectedSince_ = -1;
  QString reason_;
  bool failureSaid_ = false; // a failure's notification already said what the next status would
  bool blockedSaid_ = false;
  Qt::WindowFlags appliedFlags_;
  QElapsedTimer sinceClick_; // from a click on the icon to the panel's first paint
  bool hasTray_ = false;
  QRect lastTrayGeometry_;
  int vpnStatus_ = 1;
  std::weak_ptr<KPVPNServerArea> currentArea_;
  KPVPNServerAreaPtr keptArea_; // the area a request goes to stays alive with the panel
  bool isServerReady_ = false;
  LoadingView* loadingView_ = nullptr;
  std::unique_ptr<KPVPNSpeedCheckStat> speedStat_;

  KPButton* connectBtn_ = nullptr;
  QPushButton* locationBtn_ = nullptr;
  QPushButton* menuBtn_ = nullptr;
  QPushButton* expendBtn_ = nullptr;
  NetworkSpeedView* networkSpeedView_ = nullptr;
  QLabel* blockedNotice_ = nullptr;
  QLabel* reasonNotice_ = nullptr;
  bool blocked_ = false;
  void updateBlocked();
  panel::GlobeView* earthImage_ = nullptr;
  panel::ProgressRing* progressImage_ = nullptr;
  panel::ImagePiece* helmetTopImage_ = nullptr;
  panel::ImagePiece* helmetLeftImage_ = nullptr;
  panel::ImagePiece* helmetRightImage_ = nullptr;
  panel::ImagePiece* helmetEyeImage_ = nullptr;
  QAbstractAnimation* progressAni_ = nullptr;
  int connectingStarts_ = 0;
  bool earthStarted_ = false;
  QList<QPointer<QAbstractAnimation>> pausedWhileHidden_;
  QHash<panel::ImagePiece*, QPointer<QAbstractAnimation>> emblemAnimations_;
  skyhop::TimerGuard serverChange_;
  bool bExpendStatus_ = false;
  bool isVideoServer_ = false;
  AppCollectionView* appCollectionView_ = nullptr;
  AddGameTipsView* addGameTipsView_ = nullptr;
  bool deleteMode_ = false;
  int pendingIndex_ = -1;
  mutable std::optional<QStringList> selectApplications_;
  vpn::SplitMode splitMode_ = vpn::SplitMode::Off;
  skyhop::TimerGuard collectionLaunch_;
  skyhop::TimerGuard collectionAppear_;
};
