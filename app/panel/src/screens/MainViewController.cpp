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
#include "widgets/ConnectArt.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPCaptivePortal.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNServersCountryGroup.h"
#include "KPVPNModule/KPVPNSpeedCheckStat.h"
#include "platform/BuildSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "vpnservice/VPNService.h"
#include "vpnservice/VPNTypes.h"

#include <QLoggingCategory>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcPanel, "skyhop.panel")

using namespace skyhop;
using namespace panel;

namespace {

std::unique_ptr<MainViewController>& shared()
{
  static std::unique_ptr<MainViewController> instance;
  return instance;
}

constexpr char kExpendStatusKey[] = "kExpendStatusKey";

} // namespace

MainViewController& MainViewController::instance()
{
  if (!shared())
    shared().reset(new MainViewController);
  return *shared();
}

void MainViewController::resetShared() { shared().reset(); }

// A new panel starts from a fresh state, before the tray first reads it.
MainViewController::MainViewController()
    : state_(PanelState::shared()), tray_((state_.reset(), std::make_unique<PanelTray>(QSystemTrayIcon::isSystemTrayAvailable()))),
      speedStat_(std::make_unique<KPVPNSpeedCheckStat>())
{
  setObjectName(QStringLiteral("MainViewController"));
  setAccessibleName(QStringLiteral("Skyhop"));
  setWindowTitle(QStringLiteral("Skyhop"));
  followTray();
  buildUI();
  updateConnectDescription();
  for (auto change : {&PanelState::statusChanged, &PanelState::locationChanged})
    QObject::connect(&state_, change, this, [this] { updateConnectDescription(); });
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
    if (state_.status() != KPVPNStatusConnected && state_.status() != KPVPNStatusConnecting) {
      state_.setRequest(PanelState::Request::None);
      connect(nullptr);
    }
  });
  center.addObserver(QStringLiteral("kDisconnectVPNNotification"), this, [this](const Notification&) {
    if (state_.status() != KPVPNStatusDisconnected && state_.status() != KPVPNStatusDisconnecting) {
      state_.setRequest(PanelState::Request::RuleDisconnect);
      KPVPNManager::manager().disconnect(QStringLiteral("wifiAutoProtect"));
    }
  });
}

MainViewController::~MainViewController() { NotificationCenter::defaultCenter().removeObserver(this); }

// ---- building the panel -------------------------------------------------------------------------

void MainViewController::buildUI()
{
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, kText);
  setPalette(pal);

  art_ = new ConnectArt(this);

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
  signInBtn_ = new QPushButton(tr("Sign in to this network"), notices);
  signInBtn_->setObjectName(QStringLiteral("signInButton"));
  signInBtn_->setCursor(Qt::PointingHandCursor);
  signInBtn_->setAccessibleDescription(tr("This network wants you to sign in first. Opens its sign-in page in a private window."));
  signInBtn_->setToolTip(signInBtn_->accessibleDescription());
  signInBtn_->setStyleSheet(QStringLiteral(
      "QPushButton { color: #29C5A6; background: transparent; border: 1px solid #29C5A6; border-radius: 14px;"
      " padding: 5px 14px; font-size: 13px; }"
      "QPushButton:hover, QPushButton:focus { background: #1F3A3A; }"
      "QPushButton:disabled { color: #8A8AA0; border-color: #3A3A55; }"));
  signInBtn_->hide();
  QObject::connect(signInBtn_, &QPushButton::clicked, this, [this] {
    KPCaptivePortal::shared().signIn([self = QPointer<MainViewController>(this)](const QString& error) {
      if (self && !error.isEmpty()) {
        const QString text = error == QLatin1String(KPCaptivePortal::kNoBrowser) ? tr("No web browser was found to sign in with.") : error;
        self->reasonNotice_->setText(text);
        self->reasonNotice_->setAccessibleName(text);
        self->reasonNotice_->show();
      }
    });
  });
  QObject::connect(&KPCaptivePortal::shared(), &KPCaptivePortal::stateChanged, this, [this] { updatePortal(); });
  noticeLayout->addWidget(reasonNotice_);
  noticeLayout->addWidget(signInBtn_, 0, Qt::AlignHCenter);
  noticeLayout->addWidget(blockedNotice_);
  noticeLayout->addStretch();
  QObject::connect(blockedNotice_, &QLabel::linkActivated, this, [this] {
    state_.setRequest(PanelState::Request::Disconnect);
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

  AppLauncher::Panel host;
  host.widget = this;
  host.connect = [this] {
    state_.setRequest(PanelState::Request::Connect);
    connect(nullptr);
  };
  host.show = [this] { showMainView(); };
  host.hideForLaunch = [this] {
    if (hasTray())
      hide();
  };
  launcher_ = new AppLauncher(std::move(host));
  bExpendStatus_ = UserDefaults::standard().boolean(QString::fromLatin1(kExpendStatusKey));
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
  if (!state_.serversReady())
    showLoadingView();
}

void MainViewController::showLoadingView()
{
  if (state_.serversReady())
    return;
  connectBtn_->setEnabled(false); // nothing to connect to yet (the keyboard could still reach it)
  LoadingView::showOver(this, loadingView_);
}

void MainViewController::serverReadyNotify()
{
  state_.setServersReady();
  if (loadingView_ && loadingView_->isRuning())
    LoadingView::dismiss(loadingView_);
  connectBtn_->setEnabled(true);
  // The location chosen last time (or the fastest) is where the next connection goes.
  if (!state_.location()) {
    if (const KPVPNServerAreaPtr area = KPVPNManager::manager().chooseServerArea()) {
      state_.setLocation(area);
      updateServerListBtnWithFlag(area->flagImage(), area->name());
    }
  }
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
  qCInfo(lcPanel) << "connect button, status" << state_.status();
  if (state_.isTunnelUp()) {
    state_.setRequest(PanelState::Request::Disconnect);
    KPStatisticTool::trackEvent(QStringLiteral("vpn_5_disconnect"));
    KPVPNManager::manager().disconnect(QStringLiteral("connectBtnClicked"));
    speedStat_->trackEvent(QStringLiteral("disconnect"));
    return;
  }
  if (!connectBtn_->isEnabled())
    return; // nothing to connect to while the servers load (a tunnel already up can be ended)
  state_.setRequest(PanelState::Request::Connect);
  connect(state_.location());
}

void MainViewController::selectServerBtnClicked() { ServerListViewController::show(this, this); }

void MainViewController::menuBtnClicked()
{
  MenuViewController::show(this);
  KPStatisticTool::trackEvent(QStringLiteral("user_menu_show"));
}

void MainViewController::selectServer(const KPVPNServerAreaPtr& area)
{
  state_.setRequest(PanelState::Request::Connect);
  connect(area);
}

void MainViewController::confirmClicked()
{
  state_.setRequest(PanelState::Request::Connect);
  connect(nullptr);
}

void MainViewController::connect(const KPVPNServerAreaPtr& area)
{
  setPopoverAutoDismiss(false);
  if (area) {
    state_.setLocation(area);
  } else if (!state_.location()) {
    KPVPNServerAreaPtr fastest;
    if (const KPVPNServersCountryGroupPtr vip = KPVPNManager::manager().getVipServerGroup())
      fastest = vip->fastestServers;
    if (!fastest || fastest->allServers.isEmpty())
      if (const KPVPNServersCountryGroupPtr free = KPVPNManager::manager().getFreeServerGroup())
        fastest = free->fastestServers;
    state_.setLocation(fastest);
  }
  const KPVPNServerAreaPtr target = state_.location();
  // Before the first IPSec connection the guide explains it; its confirm button connects.
  if (target && !target->allServers.isEmpty() && target->allServers.first()->protocolType == 4 && !GuideWindow::hasGuidShow()) {
    GuideWindow::intance().show([this] { confirmClicked(); });
    return;
  }
  if (area)
    updateServerListBtnWithFlag(area->flagImage(), target ? target->name() : QString());
  reasonNotice_->hide(); // a new attempt: the last one's failure is history
  tray_->rememberLocation(target);
  // With a tunnel up, the manager ends it first (the kill switch holds meanwhile).
  KPVPNManager::manager().connectWithServerArea(target);
}

void MainViewController::updateServerListBtnWithFlag(const QString& flagImage, const QString& country)
{
  if (flagImage.isEmpty() || country.isEmpty())
    return;
  const QString name = PanelState::locationLabel(country);
  locationBtn_->setIcon(QIcon(PanelState::isOptimal(country) ? QStringLiteral(":/SkyhopPanel/ic_server_optimal.svg") : flagImage));
  locationBtn_->setText(QStringLiteral("  ") + name);
  locationBtn_->setAccessibleName(name);
}

void MainViewController::vpnConnectStatus(int status, const KPVPNServerPtr& server, int retry)
{
  qCInfo(lcPanel).noquote() << QStringLiteral("vpn status %1 retry %2").arg(status).arg(retry);
  if (status == KPVPNStatusRetring)
    return; // nothing changes, nothing is recorded
  state_.setServer(server);
  const int before = state_.status();
  // The panel opens as the answer to the user's own connect or disconnect only; a change the user
  // did not start (a Wi-Fi rule, an automatic reconnect, a restarted service) leaves it where it is.
  const bool byUser = state_.requestedByUser();
  // The old tunnel's end in a change of location is not the answer yet: the new one is.
  const bool answer =
      status == KPVPNStatusConnected || (status == KPVPNStatusDisconnected && !KPVPNManager::manager().isChangingLocation());
  if (answer || !byUser)
    notices_.statusChanged(before, status, byUser && isVisible(), state_.request(), state_.whereConnected());
  switch (status) {
  case KPVPNStatusDisconnected:
    if (byUser && answer)
      showAnswer();
    connectBtn_->setTitleNew(tr("Tap to connect"));
    if (before == KPVPNStatusConnecting)
      art_->stopConnecting();
    art_->disconnected();
    speedStat_->stopMonitor();
    networkSpeedView_->hide();
    state_.setConnectedSince(-1);
    setPopoverAutoDismiss(true);
    break;
  case KPVPNStatusConnecting:
    if (before == KPVPNStatusConnecting)
      break;
    reasonNotice_->hide();
    connectBtn_->setTitleNew(tr("Connecting"));
    art_->startConnecting();
    setPopoverAutoDismiss(false);
    break;
  case KPVPNStatusConnected:
    if (byUser)
      showAnswer();
    reasonNotice_->hide();
    // The label keeps the user's choice ("Optimal Locations" stays while that is it); a tunnel the
    // app did not ask for in this run (a restarted service brought it back) shows where it goes.
    if (server && !state_.location())
      updateServerListBtnWithFlag(server->countryImage(), server->countryFullName());
    connectBtn_->setTitleNew(tr("Connected"));
    if (before == KPVPNStatusConnecting)
      art_->stopConnecting();
    if (before != KPVPNStatusReasserting) {
      state_.setConnectedSince(scheduler().nowSeconds());
      art_->connected();
      collectionLaunch_.after(Seconds(1.5), [this] { launcher_->connected(); });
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
    state_.setRequest(PanelState::Request::None);
  const bool wasBlocked = state_.blocked();
  state_.setStatus(status, KPVPNManager::isBlockedByKillSwitch(static_cast<KPVPNStatus>(status)));
  showBlocked(wasBlocked);
  updatePortal();
}

void MainViewController::updateBlocked()
{
  const bool wasBlocked = state_.blocked();
  state_.setBlocked(KPVPNManager::isBlockedByKillSwitch(static_cast<KPVPNStatus>(state_.status())));
  showBlocked(wasBlocked);
}

void MainViewController::updatePortal()
{
  const KPCaptivePortal::State portal = KPCaptivePortal::shared().state();
  const bool signingIn = portal == KPCaptivePortal::State::SigningIn;
  const bool shown = (portal == KPCaptivePortal::State::Portal || signingIn) && state_.status() != KPVPNStatusConnected;
  signInBtn_->setVisible(shown);
  signInBtn_->setEnabled(!signingIn);
  signInBtn_->setText(signingIn ? tr("Signing in to this network\u2026") : tr("Sign in to this network"));
  signInBtn_->setAccessibleName(signInBtn_->text());
  // The portal is why nothing answered: said by the button, not by the failure's text.
  if (shown)
    reasonNotice_->hide();
  if (portal == KPCaptivePortal::State::Portal)
    notices_.portalFound(isVisible());
  else if (!signingIn)
    notices_.portalGone();
}

void MainViewController::showBlocked(bool wasBlocked)
{
  blockedNotice_->setVisible(state_.blocked());
  notices_.blockedChanged(state_.blocked(), wasBlocked, isVisible());
}

int MainViewController::getVpnStatus() const { return state_.status(); }

KPVPNServerAreaPtr MainViewController::currentArea() const { return state_.location(); }

void MainViewController::updateConnectDescription()
{
  // What the connect button does now, and where, for a screen reader (its name is its title).
  const KPVPNServerAreaPtr area = state_.location();
  const QString chosen = area ? PanelState::locationLabel(area->name()) : QString();
  const QString where = state_.whereConnected();
  QString does;
  switch (state_.status()) {
  case KPVPNStatusConnected:
    does = where.isEmpty() ? tr("Connected. Press to disconnect.") : tr("Connected to %1. Press to disconnect.").arg(where);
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
}

void MainViewController::connectionFailed(const KPError& error)
{
  const bool byUser = state_.requestedByUser();
  const bool answeredInPanel = byUser && isVisible();
  state_.setRequest(PanelState::Request::None);
  setPopoverAutoDismiss(true); // nothing is being made any more: the panel need not stay
  // Behind a captive portal nothing answers until the user signs in: that is the reason.
  const bool portal = KPCaptivePortal::shared().state() == KPCaptivePortal::State::Portal && error.code == KPVPNCoreErrorAllServersFailed &&
                      error.domain.isEmpty();
  const QString text = portal ? tr("This network wants you to sign in before the VPN can connect.")
                              : ConnectionNotices::failureText(error, state_.chosenLocation(),
                                                               KPVPNManager::manager().serverManager().lastUpdateError().has_value());
  if (text.isEmpty())
    return;
  qCInfo(lcPanel).noquote() << "connection failed:" << text;
  state_.setReason(text);
  reasonNotice_->setText(text);
  reasonNotice_->setAccessibleName(text);
  reasonNotice_->show();
  notices_.failed(text, answeredInPanel, vpn::VPNService::shared().killSwitchHeld());
  updatePortal();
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
    BaseAlertView::initWithTipAlert(title, message, tr("OK"))->showToView(this);
  }
}

// ---- the launcher's half ------------------------------------------------------------------------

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
  setFixedSize(width, height());
  expendBtn_->move(width - expendBtn_->width() - 12, expendBtn_->y());
  expendBtn_->raise();
  launcher_->setShown(bExpendStatus_, isVisible());
  if (isVisible())
    placePanel(); // the wider panel stays on the screen
}

// ---- what tests look at -------------------------------------------------------------------------

bool MainViewController::isConnectingAnimationRunning() const { return art_->isConnectingRunning(); }

double MainViewController::progressStrokeEnd() const { return art_->strokeEnd(); }

bool MainViewController::isProgressRingShown() const { return art_->isRingShown(); }

int MainViewController::connectingAnimationStarts() const { return art_->connectingStarts(); }
