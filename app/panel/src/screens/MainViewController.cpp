#include "SkyhopPanel/MainViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/KPButton.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/NetworkSpeedView.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/GuideWindow.h"
#include "SkyhopPanel/PrivacyViewController.h"
#include "SkyhopPanel/UpdateAlertView.h"

#include "SkyhopDesktop/DesktopNotifications.h"
#include "widgets/PanelStyle.h"
#include "widgets/PanelViews.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNServersCountryGroup.h"
#include "KPVPNModule/KPVPNSpeedCheckStat.h"
#include "platform/BuildSettings.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "vpnservice/VPNService.h"
#include "vpnservice/VPNTypes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSequentialAnimationGroup>
#include <QVBoxLayout>
#include <QVariantAnimation>

Q_LOGGING_CATEGORY(lcPanel, "skyhop.panel")

using namespace skyhop;
using namespace panel;

namespace {

std::unique_ptr<MainViewController>& shared()
{
  static std::unique_ptr<MainViewController> instance;
  return instance;
}

// Wayland: a client neither places its windows nor shows one without giving it the focus.
bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// The top-left point of a 290-point piece whose bottom-left corner the panel gives.
QPoint pieceTopLeft(QPointF bottomLeft) { return (toTopLeft(bottomLeft) - QPointF(0, kRingSize.height())).toPoint(); }

} // namespace

MainViewController& MainViewController::instance()
{
  if (!shared())
    shared().reset(new MainViewController);
  return *shared();
}

void MainViewController::resetShared() { shared().reset(); }

MainViewController::MainViewController() : speedStat_(std::make_unique<KPVPNSpeedCheckStat>())
{
  setObjectName(QStringLiteral("MainViewController"));
  setAccessibleName(QStringLiteral("Skyhop"));
  setWindowTitle(QStringLiteral("Skyhop"));
  hasTray_ = QSystemTrayIcon::isSystemTrayAvailable();
  buildStatusItem();
  buildUI();
  updateStatusTexts(); // the connect button's description too, from the first moment
  NotificationCenter& center = NotificationCenter::defaultCenter();
  center.addObserver(QString::fromLatin1(kVPNStatusNotification), this, [this](const Notification& n) {
    vpnConnectStatus(n.object.toInt(), n.userInfo.value(QStringLiteral("currentServer")).value<KPVPNServerPtr>(),
                     n.userInfo.value(QStringLiteral("retry")).toInt());
  });
  center.addObserver(QString::fromLatin1(kNotifyServersReady), this, [this](const Notification&) { serverReadyNotify(); });
  QObject::connect(&Updater::sharedUpdater(), &Updater::checkFinished, this, &MainViewController::showUpdateOutcome);
  center.addObserver(QString::fromLatin1(vpn::kKillSwitchDidChangeNotification), this,
                     [this](const Notification&) { updateBlocked(); });
  center.addObserver(QString::fromLatin1(kVPNConnectFailNotification), this,
                     [this](const Notification& n) { connectionFailed(n.object.value<KPError>()); });
  // Wi-Fi rules: changes the user did not start here (no panel opens for them).
  center.addObserver(QStringLiteral("kConnectVPNNotification"), this, [this](const Notification&) {
    if (vpnStatus_ != KPVPNStatusConnected && vpnStatus_ != KPVPNStatusConnecting) {
      request_ = Request::None;
      connect(nullptr);
    }
  });
  center.addObserver(QStringLiteral("kDisconnectVPNNotification"), this, [this](const Notification&) {
    if (vpnStatus_ != KPVPNStatusDisconnected && vpnStatus_ != KPVPNStatusDisconnecting) {
      request_ = Request::RuleDisconnect;
      KPVPNManager::manager().disconnect(QStringLiteral("wifiAutoProtect"));
    }
  });
}

MainViewController::~MainViewController()
{
  NotificationCenter::defaultCenter().removeObserver(this);
  if (statusItem_)
    statusItem_->hide();
}

// ---- the panel window ---------------------------------------------------------------------------

QPoint MainViewController::panelPosition(const QRect& tray, const QPoint& pointer, const QRect& available, const QSize& size)
{
  QPoint anchor = tray.isValid() ? QPoint(tray.center().x(), tray.bottom() + 1) : pointer;
  QPoint at(anchor.x() - size.width() / 2, anchor.y());
  // A tray at the bottom of the screen opens the panel upwards.
  if (tray.isValid() && tray.center().y() > available.center().y())
    at.setY(tray.top() - size.height());
  else if (!tray.isValid() && pointer.y() > available.center().y())
    at.setY(pointer.y() - size.height());
  if (!available.isValid())
    return at;
  at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - size.height())));
  return at;
}

void MainViewController::applyWindowMode()
{
  const bool wasVisible = isVisible();
  Qt::WindowFlags flags = Qt::FramelessWindowHint;
  if (!hasTray_)
    flags = Qt::Window; // an ordinary window: the user moves and closes it
  else if (onWayland())
    flags |= Qt::Tool; // a popup needs a focused parent there; this one closes itself on focus loss
  else if (passive_)
    flags |= Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus; // an answer: no keyboard grab
  else if (autoDismiss_)
    flags |= Qt::Popup;
  else
    flags |= Qt::Tool | Qt::WindowStaysOnTopHint;
  // Qt adds hints of its own to windowFlags(): compare with what was asked, so the native window is
  // made again only when the mode really changes.
  if (appliedFlags_ == flags)
    return;
  appliedFlags_ = flags;
  qCInfo(lcPanel).noquote() << "panel mode:"
                            << (!hasTray_                          ? QStringLiteral("window (no tray)")
                                : (flags & Qt::WindowType_Mask) == Qt::Popup ? QStringLiteral("popup")
                                : passive_ ? QStringLiteral("answer (no focus)")
                                : onWayland() ? QStringLiteral("wayland")
                                                                   : QStringLiteral("tool (stays open)"))
                            << "on" << QGuiApplication::platformName();
  setWindowFlags(flags);
  if (wasVisible) {
    placePanel();
    show();
  }
}

void MainViewController::placePanel()
{
  if (!hasTray_ || onWayland())
    return; // the user's window, or the compositor's choice
  const QPoint pointer = QCursor::pos();
  if (!lastTrayGeometry_.isValid() && statusItem_)
    lastTrayGeometry_ = statusItem_->geometry(); // empty under StatusNotifierItem: the pointer then
  QScreen* screen = QGuiApplication::screenAt(lastTrayGeometry_.isValid() ? lastTrayGeometry_.center() : pointer);
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  move(panelPosition(lastTrayGeometry_, pointer, available, size()));
}

void MainViewController::showMainView()
{
  // On the next turn (a status may change the mode first); not at all once the panel is gone.
  mainQueue().post([this, self = QPointer<MainViewController>(this)] {
    if (!self)
      return;
    passiveHide_.cancel();
    if (std::exchange(passive_, false))
      setAttribute(Qt::WA_ShowWithoutActivating, false);
    applyWindowMode();
    if (!isVisible())
      placePanel();
    show();
    raise();
    activateWindow();
    emit panelShown();
  });
}

void MainViewController::showAnswer()
{
  // Where the panel is already open the answer shows in it. Without a tray the window is always
  // there; on Wayland a window cannot be shown without taking the focus: the notification says it.
  if (isVisible() || !hasTray_ || onWayland())
    return;
  mainQueue().post([this, self = QPointer<MainViewController>(this)] {
    if (!self || isVisible())
      return;
    passive_ = true;
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    applyWindowMode();
    placePanel();
    show();
    emit panelShown();
    // It goes again by itself unless the user turns to it (a click or a key in it).
    qApp->installEventFilter(this);
    passiveHide_.after(Seconds(5.0), [this] {
      if (passive_)
        hide();
    });
  });
}

void MainViewController::setPopoverAutoDismiss(bool autoDismiss)
{
  mainQueue().post([this, autoDismiss, self = QPointer<MainViewController>(this)] {
    if (!self)
      return;
    autoDismiss_ = autoDismiss;
    applyWindowMode();
  });
}

void MainViewController::changeEvent(QEvent* event)
{
  QWidget::changeEvent(event);
  // Where the panel is a plain frameless window (Wayland), it closes itself as a popup would.
  if (event->type() == QEvent::ActivationChange && hasTray_ && autoDismiss_ && !isActiveWindow() &&
      windowType() != Qt::Popup && onWayland())
    hide();
}

void MainViewController::closeEvent(QCloseEvent* event)
{
  QWidget::closeEvent(event);
  if (!hasTray_)
    QuitMainMenu(); // without a tray the window is the app
}

void MainViewController::keyPressEvent(QKeyEvent* event)
{
  // Enter presses the focused button, on the panel and on every screen over it (outside dialogs a
  // button takes only Space itself).
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (button && isAncestorOf(button) && button->isEnabled()) {
      button->click();
      return;
    }
  }
  if (event->key() == Qt::Key_Escape) {
    // The top slide-in screen goes first (screens opened from a screen lie over it; the privacy
    // gate goes only by its own buttons), then the panel.
    const auto topScreen = [](QWidget* over) -> BaseViewController* {
      const QList<BaseViewController*> screens = over->findChildren<BaseViewController*>(Qt::FindDirectChildrenOnly);
      for (auto it = screens.rbegin(); it != screens.rend(); ++it)
        if ((*it)->isVisible())
          return *it;
      return nullptr;
    };
    BaseViewController* top = nullptr;
    for (BaseViewController* s = topScreen(this); s; s = topScreen(s))
      top = s;
    if (top && !qobject_cast<PrivacyViewController*>(top)) {
      top->close();
      return;
    }
    if (hasTray_)
      hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainViewController::paintEvent(QPaintEvent*)
{
  QPainter(this).fillRect(rect(), kBackground);
  if (sinceClick_.isValid()) {
    qCDebug(lcPanel, "panel painted %lld ms after the click", static_cast<long long>(sinceClick_.elapsed()));
    sinceClick_.invalidate();
  }
}

void MainViewController::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  qCDebug(lcPanel) << "panel shown";
  collectionAppear_.after(Seconds(0.4), [this] { viewDidAppearForCollectionView(); });
  if (!earthStarted_) {
    earthStarted_ = true;
    // The globe turns once every 90 s, clockwise, for as long as the panel is shown.
    auto* spin = new QVariantAnimation(this);
    spin->setStartValue(0.0);
    spin->setEndValue(-360.0);
    spin->setDuration(90000);
    spin->setLoopCount(-1);
    QObject::connect(spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { earthImage_->setAngle(v.toDouble()); });
    spin->start();
    track(spin);
  }
  for (const QPointer<QAbstractAnimation>& a : std::exchange(pausedWhileHidden_, {}))
    if (a && a->state() == QAbstractAnimation::Paused)
      a->resume();
}

bool MainViewController::eventFilter(QObject* watched, QEvent* event)
{
  const QEvent::Type type = event->type();
  if (passive_ && (type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::Wheel)) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && (widget == this || isAncestorOf(widget))) {
      passiveHide_.cancel(); // the user is at it: it stays like a panel the user opened
      qApp->removeEventFilter(this);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void MainViewController::hideEvent(QHideEvent* event)
{
  QWidget::hideEvent(event);
  passiveHide_.cancel();
  qApp->removeEventFilter(this);
  viewDidDisappearForCollectionView();
  // Nothing moves while nobody looks.
  for (QAbstractAnimation* a : findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly))
    if (a->state() == QAbstractAnimation::Running) {
      a->pause();
      pausedWhileHidden_ << a;
    }
}

void MainViewController::track(QAbstractAnimation* animation)
{
  if (!isVisible() && animation->state() == QAbstractAnimation::Running) {
    animation->pause();
    pausedWhileHidden_ << animation;
  }
}

// ---- building the panel -------------------------------------------------------------------------

void MainViewController::buildUI()
{
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, kText);
  setPalette(pal);

  earthImage_ = new GlobeView(this);
  earthImage_->setImage(QStringLiteral("earth_unconnect"));
  const QPoint ringTopLeft = (toTopLeft(kGlobeCentre) - QPointF(kRingSize.width() / 2.0, kRingSize.height() / 2.0)).toPoint();
  earthImage_->setGeometry(QRect(ringTopLeft, kRingSize));
  progressImage_ = new ProgressRing(this);
  progressImage_->setGeometry(QRect(ringTopLeft, kRingSize));
  progressImage_->hide();
  for (auto [piece, image] : {std::pair{&helmetTopImage_, "helmet_top"}, std::pair{&helmetLeftImage_, "helmet_left"},
                              std::pair{&helmetRightImage_, "helmet_right"}, std::pair{&helmetEyeImage_, "helmet_eye"}}) {
    *piece = new ImagePiece(this);
    (*piece)->setImage(QString::fromLatin1(image));
    (*piece)->setGeometry(QRect(pieceTopLeft(kEmblem), kRingSize));
    (*piece)->hide();
  }

  // The top bar: the side menu on the left, the launcher on the right.
  menuBtn_ = style::headerButton(QStringLiteral("ic_menu"), tr("Menu"), this);
  menuBtn_->setGeometry(12, 16, 40, 40);
  QObject::connect(menuBtn_, &QPushButton::clicked, this, [this] { menuBtnClicked(); });
  expendBtn_ = style::headerButton(QStringLiteral("expand_main_view"), tr("Applications"), this);
  expendBtn_->setGeometry(kWidth - 12 - 40, 16, 40, 40);
  QObject::connect(expendBtn_, &QPushButton::clicked, this, [this] { expendBtnClicked(); });
  auto* title = new QLabel(QStringLiteral("Skyhop"), this);
  title->setStyleSheet(QStringLiteral("color: #E2E2F0; font-size: 17px; font-weight: 600;"));
  title->setAlignment(Qt::AlignCenter);
  title->setGeometry(80, 22, kWidth - 160, 28);

  // Below the globe: the connect button, the live rates and the location.
  connectBtn_ = new KPButton(this);
  connectBtn_->setTitleColor(kConnectTitle);
  connectBtn_->setTitleNew(tr("Tap to connect"));
  connectBtn_->setFont([] {
    QFont f;
    f.setPixelSize(19);
    f.setWeight(QFont::DemiBold);
    return f;
  }());
  connectBtn_->setGeometry(72, toTopLeft({0, 252}).toPoint().y(), kWidth - 144, 52);
  QObject::connect(connectBtn_, &QPushButton::clicked, this, [this] { connectBtnClicked(); });

  networkSpeedView_ = new NetworkSpeedView(this);
  networkSpeedView_->setGeometry(20, toTopLeft({0, 182}).toPoint().y(), kWidth - 40, 24);
  networkSpeedView_->hide();
  // In the rates' place while nothing is connected: why the last connection failed, and that the
  // kill switch still holds after a failure.
  auto* notices = new QWidget(this);
  notices->setGeometry(20, toTopLeft({0, 182}).toPoint().y() - 14, kWidth - 40, 76);
  auto* noticeLayout = new QVBoxLayout(notices);
  noticeLayout->setContentsMargins(0, 0, 0, 0);
  noticeLayout->setSpacing(4);
  reasonNotice_ = new QLabel(notices);
  reasonNotice_->setObjectName(QStringLiteral("reasonNotice"));
  reasonNotice_->setWordWrap(true);
  reasonNotice_->setAlignment(Qt::AlignCenter);
  reasonNotice_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(kErrorText.name()));
  reasonNotice_->hide();
  blockedNotice_ = new QLabel(tr("Traffic is blocked by the kill switch until you connect or "
                                 "<a href=\"disconnect\" style=\"color: #29C5A6;\">disconnect</a>."),
                              notices);
  blockedNotice_->setWordWrap(true);
  blockedNotice_->setAlignment(Qt::AlignCenter);
  blockedNotice_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  blockedNotice_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(kWarningText.name()));
  blockedNotice_->setAccessibleName(tr("Traffic is blocked by the kill switch until you connect or disconnect"));
  blockedNotice_->hide();
  noticeLayout->addWidget(reasonNotice_);
  noticeLayout->addWidget(blockedNotice_);
  noticeLayout->addStretch();
  QObject::connect(blockedNotice_, &QLabel::linkActivated, this, [this] {
    request_ = Request::Disconnect;
    KPVPNManager::manager().disconnect(QStringLiteral("connectBtnClicked")); // releases the kill switch
  });

  locationBtn_ = new QPushButton(this);
  locationBtn_->setIconSize(QSize(28, 21));
  locationBtn_->setCursor(Qt::PointingHandCursor);
  locationBtn_->setStyleSheet(QStringLiteral(
      "QPushButton { color: #E2E2F0; background: #2C2C42; border: 1px solid #3A3A55; border-radius: 12px;"
      " padding: 10px 16px; font-size: 15px; text-align: left; }"
      "QPushButton:hover, QPushButton:focus { border-color: #29C5A6; }"));
  locationBtn_->setGeometry(24, toTopLeft({0, 120}).toPoint().y(), kWidth - 48, 60);
  locationBtn_->setAccessibleDescription(tr("Choose a location"));
  locationBtn_->setToolTip(tr("Choose a location"));
  QObject::connect(locationBtn_, &QPushButton::clicked, this, [this] { selectServerBtnClicked(); });
  updateServerListBtnWithFlag(QStringLiteral(":/SkyhopPanel/ic_server_optimal.svg"), QStringLiteral("fastest"));

  initCollectionView();
  updateExpendUI();

  setTabOrder(connectBtn_, locationBtn_);
  setTabOrder(locationBtn_, menuBtn_);
  setTabOrder(menuBtn_, expendBtn_);
  connectBtn_->setFocus();
  if (PrivacyViewController::isAgree()) {
    showLoadingView();
  } else {
    // Nothing is tracked for a user who has not agreed yet: usage events wait for the answer (the
    // start-up's own requests go on meanwhile, as the privacy policy says).
    KPStatisticTool::waitForConsent();
    PrivacyViewController::show(this, [this] { agreeButtonClicked(); });
  }
}

void MainViewController::agreeButtonClicked()
{
  if (!isServerReady_)
    showLoadingView();
}

void MainViewController::showLoadingView()
{
  if (isServerReady_)
    return;
  connectBtn_->setEnabled(false); // nothing to connect to yet (the keyboard could still reach it)
  LoadingView::showOver(this, loadingView_);
}

void MainViewController::serverReadyNotify()
{
  isServerReady_ = true;
  if (loadingView_ && loadingView_->isRuning())
    LoadingView::dismiss(loadingView_);
  connectBtn_->setEnabled(true);
  // The location chosen last time (or the fastest) is where the next connection goes.
  if (!currentArea_.lock()) {
    if (const KPVPNServerAreaPtr area = KPVPNManager::manager().chooseServerArea()) {
      keptArea_ = area;
      currentArea_ = area;
      updateServerListBtnWithFlag(area->flagImage(), area->name());
    }
  }
  updateStatusMenu();
  KPVPNManager::manager().setProtocolType(0);
  UpdateCheck::getUpdateStatusFormAPI();
}

void MainViewController::showUpdateOutcome(Updater::Outcome outcome, const QString& version, const QString& notes,
                                           bool userInitiated, const QString& message)
{
  if (outcome == Updater::Outcome::NewerVersion) {
    if (!userInitiated)
      desktop::postDesktopNotification(tr("Skyhop %1 is available").arg(version), tr("Open Skyhop to see what is new."));
    auto* alert = new UpdateAlertView(0, tr("A new version is available"), tr("Version %1").arg(version), notes);
    alert->setCancelButtonTitle(tr("Later"));
    alert->buttonOKBlock = [] { Updater::openDownloadPage(); };
    alert->showToView(this);
    return;
  }
  if (!userInitiated)
    return;
  BaseAlertView* alert =
      outcome == Updater::Outcome::UpToDate
          ? BaseAlertView::initWithTipAlert(tr("You\u2019re up to date"),
                                            tr("Skyhop %1 is the newest version.").arg(BuildSettings::instance().shortVersion()),
                                            tr("OK"))
      : outcome == Updater::Outcome::ByPackageManager
          ? BaseAlertView::initWithTipAlert(tr("Updates come through your package manager"),
                                            tr("Skyhop %1 is updated together with the rest of your system: install "
                                               "updates with Software Updates, or sudo apt upgrade.")
                                                .arg(BuildSettings::instance().shortVersion()),
                                            tr("OK"))
          : BaseAlertView::initWithTipAlert(tr("Cannot check for updates"), message, tr("OK"));
  alert->showToView(this);
}

// ---- connecting ---------------------------------------------------------------------------------

void MainViewController::connectBtnClicked()
{
  qCInfo(lcPanel) << "connect button, status" << vpnStatus_;
  if (KPVPNManager::isTunnelUp(static_cast<KPVPNStatus>(vpnStatus_))) {
    request_ = Request::Disconnect;
    KPStatisticTool::trackEvent(QStringLiteral("vpn_5_disconnect"));
    KPVPNManager::manager().disconnect(QStringLiteral("connectBtnClicked"));
    speedStat_->trackEvent(QStringLiteral("disconnect"));
    return;
  }
  if (!connectBtn_->isEnabled())
    return; // nothing to connect to while the servers load (a tunnel already up can be ended)
  request_ = Request::Connect;
  connect(currentArea_.lock());
}

void MainViewController::selectServerBtnClicked() { ServerListViewController::show(this, this); }

void MainViewController::menuBtnClicked()
{
  MenuViewController::show(this);
  KPStatisticTool::trackEvent(QStringLiteral("user_menu_show"));
}

void MainViewController::selectServer(const KPVPNServerAreaPtr& area)
{
  request_ = Request::Connect;
  connect(area);
}

void MainViewController::confirmClicked()
{
  request_ = Request::Connect;
  connect(nullptr);
}

void MainViewController::connect(const KPVPNServerAreaPtr& area)
{
  setPopoverAutoDismiss(false);
  if (area) {
    keptArea_ = area;
    currentArea_ = area;
  } else if (!currentArea_.lock()) {
    if (const KPVPNServersCountryGroupPtr vip = KPVPNManager::manager().getVipServerGroup())
      keptArea_ = vip->fastestServers;
    if (!keptArea_ || keptArea_->allServers.isEmpty())
      if (const KPVPNServersCountryGroupPtr free = KPVPNManager::manager().getFreeServerGroup())
        keptArea_ = free->fastestServers;
    currentArea_ = keptArea_;
  }
  const KPVPNServerAreaPtr target = currentArea_.lock();
  // Before the first IPSec connection the guide explains it; its confirm button connects.
  if (target && !target->allServers.isEmpty() && target->allServers.first()->protocolType == 4 && !GuideWindow::hasGuidShow()) {
    GuideWindow::intance().show([this] { confirmClicked(); });
    return;
  }
  if (area)
    updateServerListBtnWithFlag(area->flagImage(), target ? target->name() : QString());
  reasonNotice_->hide(); // a new attempt: the last one's failure is history
  rememberLocation(target);
  if (KPVPNManager::isTunnelUp(static_cast<KPVPNStatus>(vpnStatus_))) {
    KPVPNManager::manager().disconnect(QStringLiteral("server_change"));
    serverChange_.after(Seconds(1.0), [this] { KPVPNManager::manager().connectWithServerArea(currentArea_.lock()); });
    return;
  }
  KPVPNManager::manager().connectWithServerArea(target);
}

void MainViewController::updateServerListBtnWithFlag(const QString& flagImage, const QString& country)
{
  if (flagImage.isEmpty() || country.isEmpty())
    return;
  const QString name = locationLabel(country);
  locationBtn_->setIcon(QIcon(isOptimal(country) ? QStringLiteral(":/SkyhopPanel/ic_server_optimal.svg") : flagImage));
  locationBtn_->setText(QStringLiteral("  ") + name);
  locationBtn_->setAccessibleName(name);
}

void MainViewController::vpnConnectStatus(int status, const KPVPNServerPtr& server, int retry)
{
  qCInfo(lcPanel).noquote() << QStringLiteral("vpn status %1 retry %2").arg(status).arg(retry);
  if (status == KPVPNStatusRetring)
    return; // nothing changes, nothing is recorded
  if (server)
    server_ = server;
  const int before = vpnStatus_;
  // The panel opens as the answer to the user's own connect or disconnect only; a change the user
  // did not start (a Wi-Fi rule, an automatic reconnect, a restarted service) leaves it where it is.
  const bool byUser = request_ == Request::Connect || request_ == Request::Disconnect;
  // The old tunnel's end in a change of location is not the answer yet: the new one is.
  const bool answer = status == KPVPNStatusConnected || (status == KPVPNStatusDisconnected && !serverChange_.isActive());
  if (answer || !byUser)
    notifyStatus(status, byUser && isVisible());
  switch (status) {
  case KPVPNStatusDisconnected:
    if (byUser && answer)
      showAnswer();
    connectBtn_->setTitleNew(tr("Tap to connect"));
    if (before == KPVPNStatusConnecting)
      stopConnectingAnimation();
    startDisconnectedAnimation();
    speedStat_->stopMonitor();
    networkSpeedView_->hide();
    connectedSince_ = -1;
    setPopoverAutoDismiss(true);
    break;
  case KPVPNStatusConnecting:
    if (before == KPVPNStatusConnecting)
      break;
    reasonNotice_->hide();
    connectBtn_->setTitleNew(tr("Connecting"));
    startConnectingAnimation();
    setPopoverAutoDismiss(false);
    break;
  case KPVPNStatusConnected:
    if (byUser)
      showAnswer();
    reasonNotice_->hide();
    // The label keeps the user's choice ("Optimal Locations" stays while that is it); a tunnel the
    // app did not ask for in this run (a restarted service brought it back) shows where it goes.
    if (server && !currentArea_.lock())
      updateServerListBtnWithFlag(server->countryImage(), server->countryFullName());
    connectBtn_->setTitleNew(tr("Connected"));
    if (before == KPVPNStatusConnecting)
      stopConnectingAnimation();
    if (before != KPVPNStatusReasserting) {
      connectedSince_ = scheduler().nowSeconds();
      startConnectedAnimation();
      collectionLaunch_.after(Seconds(1.5), [this] { vpnConnectedForCollection(); });
    }
    networkSpeedView_->show();
    speedStat_->startMonitor();
    setPopoverAutoDismiss(true);
    break;
  case KPVPNStatusReasserting:
    // The tunnel is being made again: not Connected until it is back.
    connectBtn_->setTitleNew(tr("Reconnecting"));
    break;
  default:
    break;
  }
  if (answer)
    request_ = Request::None;
  vpnStatus_ = status;
  updateBlocked();
}

// ---- animations ---------------------------------------------------------------------------------

bool MainViewController::isConnectingAnimationRunning() const
{
  return progressAni_ && progressAni_->state() != QAbstractAnimation::Stopped && progressImage_->isVisibleTo(this);
}

double MainViewController::progressStrokeEnd() const { return progressImage_->strokeEnd(); }

bool MainViewController::isProgressRingShown() const { return progressImage_->isVisibleTo(this); }

void MainViewController::startConnectingAnimation()
{
  ++connectingStarts_;
  if (progressAni_)
    progressAni_->stop();
  delete progressAni_;
  progressImage_->setStrokeEnd(0);
  progressImage_->show();
  auto* ring = new QVariantAnimation;
  ring->setStartValue(0.0);
  ring->setEndValue(0.9999);
  ring->setDuration(60000);
  ring->setEasingCurve(ProgressRing::connectingCurve());
  QObject::connect(ring, &QVariantAnimation::valueChanged, progressImage_, [this](const QVariant& v) { progressImage_->setStrokeEnd(v.toDouble()); });
  // The group's clock goes on after the ring is full, so the end knows how long connecting took.
  auto* ani = new QSequentialAnimationGroup(this);
  ani->addAnimation(ring);
  ani->addPause(24 * 3600 * 1000);
  progressAni_ = ani;
  ani->start();
  track(ani);
  earthImage_->setImage(QStringLiteral("earth"));
}

void MainViewController::stopConnectingAnimation()
{
  if (!progressAni_)
    return;
  const double elapsed = progressAni_->currentTime() / 1000.0;
  const double x = elapsed > 60.0 ? 0.0 : elapsed / 60.0;
  const double from = ProgressRing::connectingCurve().valueForProgress(x);
  progressAni_->stop();
  delete progressAni_;
  auto* finish = new QVariantAnimation(this);
  finish->setStartValue(from);
  finish->setEndValue(1.0);
  finish->setDuration(500);
  finish->setEasingCurve(QEasingCurve::InOutQuad);
  QObject::connect(finish, &QVariantAnimation::valueChanged, progressImage_, [this](const QVariant& v) { progressImage_->setStrokeEnd(v.toDouble()); });
  QObject::connect(finish, &QAbstractAnimation::finished, progressImage_, [this] { progressImage_->hide(); });
  progressAni_ = finish;
  finish->start();
  track(finish);
}

void MainViewController::moveEmblem(ImagePiece* piece, QPointF from, QPointF to, double fromOpacity, double toOpacity,
                                    double delay, bool hideAtEnd)
{
  if (QPointer<QAbstractAnimation> old = emblemAnimations_.value(piece))
    old->stop(); // deletes itself
  piece->show();
  piece->raise();
  auto* group = new QSequentialAnimationGroup(this);
  if (delay > 0)
    group->addPause(static_cast<int>(delay * 1000));
  auto* both = new QParallelAnimationGroup;
  auto* move = new QPropertyAnimation(piece, "pos");
  move->setStartValue(pieceTopLeft(from));
  move->setEndValue(pieceTopLeft(to));
  move->setDuration(1000);
  auto* fade = new QVariantAnimation;
  fade->setStartValue(fromOpacity);
  fade->setEndValue(toOpacity);
  fade->setDuration(1000);
  QObject::connect(fade, &QVariantAnimation::valueChanged, piece, [piece](const QVariant& v) { piece->setOpacity(v.toDouble()); });
  both->addAnimation(move);
  both->addAnimation(fade);
  group->addAnimation(both);
  piece->setOpacity(fromOpacity);
  piece->move(pieceTopLeft(from));
  QObject::connect(group, &QAbstractAnimation::finished, piece, [piece, to, toOpacity, hideAtEnd] {
    piece->move(pieceTopLeft(to));
    piece->setOpacity(toOpacity);
    if (hideAtEnd)
      piece->hide();
  });
  emblemAnimations_.insert(piece, group);
  group->start(QAbstractAnimation::DeleteWhenStopped);
  track(group);
}

void MainViewController::startConnectedAnimation()
{
  moveEmblem(helmetTopImage_, kEmblemTopFrom, kEmblem, 0, 1, 0, false);
  moveEmblem(helmetLeftImage_, kEmblemLeftFrom, kEmblem, 0, 1, 0, false);
  moveEmblem(helmetRightImage_, kEmblemRightFrom, kEmblem, 0, 1, 0, false);
  helmetEyeImage_->setOpacity(0);
  moveEmblem(helmetEyeImage_, kEmblem, kEmblem, 0, 1, 1.2, false);
  earthImage_->setImage(QStringLiteral("earth"));
}

void MainViewController::startDisconnectedAnimation()
{
  if (helmetTopImage_->isVisibleTo(this)) {
    moveEmblem(helmetTopImage_, kEmblem, kEmblemTopFrom, 1, 0, 0, true);
    moveEmblem(helmetLeftImage_, kEmblem, kEmblemLeftFrom, 1, 0, 0, true);
    moveEmblem(helmetRightImage_, kEmblem, kEmblemRightFrom, 1, 0, 0, true);
    moveEmblem(helmetEyeImage_, kEmblem, kEmblem, 1, 0, 0, true);
  }
  earthImage_->setImage(QStringLiteral("earth_unconnect"));
}
