#include "SkyhopPanel/MenuViewController.h"

#include "SkyhopPanel/AboutViewController.h"
#include "SkyhopPanel/KillSwitchViewController.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/LoginViewController.h"
#include "SkyhopPanel/Navigator.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/ProtocolViewController.h"
#include "SkyhopPanel/RegisterViewController.h"
#include "SkyhopDesktop/DesktopNotifications.h"
#include "SkyhopDesktop/StartOnLaunchManager.h"
#include "SkyhopDesktop/UpdateCheck.h"
#include "SkyhopPanel/UserInfoViewController.h"
#include "SkyhopPanel/WifiAutoProtectViewController.h"

#include "widgets/Avatar.h"
#include "widgets/PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"
#include "KPVPNModule/KPVPNManager.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

using namespace panel;

namespace {

const QColor kMenuBackground{35, 35, 52};

// The entries' frames, from the panel's bottom left (x, y, width, height).
constexpr QRect kWifiFrame{35, 447, 306, 44};
// The entry frames lie 60 apart in y and are 44 high, which leaves gaps of 16. Since y counts from
// the bottom, 447 is the top row and 147 the lowest, whatever order they are declared in.
constexpr QRect kUpdateFrame{35, 147, 306, 44};
constexpr QRect kKillSwitchFrame{35, 387, 306, 44};
constexpr QRect kProtocolFrame{35, 327, 306, 44};
constexpr QRect kAboutFrame{35, 267, 306, 44};
constexpr QRect kQuitFrame{35, 207, 306, 44};
// Not used as it stands: buildUI centres the box itself, so only the y, width and height given
// here count, the last two as minimums.
constexpr QRect kStartOnLaunchFrame{125, 18, 127, 18};

// Turns a frame measured from the bottom left into Qt's top-left coordinates. The height is
// subtracted too because y names the lower edge: y 147 with height 44 puts the top at kHeight -
// 191.
QRect topLeft(const QRect& bottomLeft)
{
  return {bottomLeft.x(), kHeight - bottomLeft.y() - bottomLeft.height(), bottomLeft.width(), bottomLeft.height()};
}

} // namespace

MenuViewController::MenuViewController() { buildUI(); }

void MenuViewController::show(QWidget* parent)
{
  MenuViewController& menu = instance<MenuViewController>();
  // Checking this box from code does not emit clicked, so the start-at-login handler does not run
  // here.
  menu.startOnLaunch_->setChecked(StartOnLaunchManager::isStartOnLaunch());
  // If the stored value differs from the box, this emits toggled, and the slot writes back the
  // value that was just read.
  menu.notifications_->setChecked(desktop::ConnectionNotifications::isEnabled());
  menu.updateViewByLoginState();
  // The qualified name is needed: the static show() of this class hides the base one, so a plain
  // menu.show(parent) would call this function again without end.
  menu.BaseViewController::show(parent);
  // The keyboard focus starts at the top entry, which is also where the tab chain set up in
  // buildUI begins.
  menu.wifiAutoProtectBtn_->setFocus();
}

void MenuViewController::buildUI()
{
  setAccessibleName(tr("Menu"));
  resize(kWidth, kHeight);
  closeBtn_ = style::headerButton(QStringLiteral("ic_close"), tr("Close menu"), this);
  // 40 wide at kWidth - 48, so 8 pixels stay free at the right edge.
  closeBtn_->setGeometry(kWidth - 48, 12, 40, 40);
  QObject::connect(closeBtn_, &QPushButton::clicked, this, [this] { closeBtnClicked(); });

  // The account: signed out, or the avatar, name and id.
  unloginView_ = new QWidget(this);
  // Same rectangle as loginedView_ below; updateViewByLoginState shows one of the two and hides
  // the other.
  unloginView_->setGeometry(0, 24, kWidth, 120);
  auto* guestAvatar = new QLabel(unloginView_);
  guestAvatar->setPixmap(style::sharpPixmap(QStringLiteral(":/SkyhopPanel/default_icon.svg"), QSize(60, 60), this));
  guestAvatar->setGeometry((kWidth - 60) / 2, 0, 60, 60);
  loginButton_ = new QPushButton(tr("Sign in"), unloginView_);
  loginButton_->setAccessibleName(tr("Sign in"));
  loginButton_->setCursor(Qt::PointingHandCursor);
  loginButton_->setStyleSheet(style::textButton(QStringLiteral("#2BC4A4")) + QStringLiteral("QPushButton { font-size: 15px; font-weight: 600; }"));
  loginButton_->setGeometry((kWidth - 160) / 2, 66, 160, 30);
  QObject::connect(loginButton_, &QPushButton::clicked, this, [this] { loginAction(); });
  loginedView_ = new QWidget(this);
  loginedView_->setGeometry(0, 24, kWidth, 120);
  imgView_ = new QLabel(loginedView_);
  imgView_->setGeometry((kWidth - 60) / 2, 0, 60, 60);
  // No geometry is set here, because it depends on the name's length; updateViewByLoginState sets
  // it once the text is known.
  userNameLabel_ = new QLabel(loginedView_);
  userNameLabel_->setTextFormat(Qt::PlainText); // the account's name and id come from the service
  userNameLabel_->setStyleSheet(QStringLiteral("color: #E2E2F0; font-size: 15px; font-weight: 600;"));
  userNameLabel_->setAlignment(Qt::AlignCenter);
  loginUIDLabel_ = new QLabel(loginedView_);
  loginUIDLabel_->setTextFormat(Qt::PlainText);
  loginUIDLabel_->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 12px;"));
  loginUIDLabel_->setAlignment(Qt::AlignCenter);
  loginUIDLabel_->setGeometry(0, 94, kWidth, 20);
  // The whole signed-in area opens the account screen.
  userInfoButton_ = new QPushButton(loginedView_);
  // This button is created after the picture and labels, so it is stacked above them and takes
  // their clicks; its transparent background lets them show through.
  userInfoButton_->setAccessibleName(tr("Account"));
  userInfoButton_->setCursor(Qt::PointingHandCursor);
  userInfoButton_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                                "QPushButton:focus { border: 2px solid rgba(255, 255, 255, 120); border-radius: 8px; }"));
  userInfoButton_->setGeometry((kWidth - 220) / 2, 0, 220, 118);
  QObject::connect(userInfoButton_, &QPushButton::clicked, this, [this] { userinfoAction(); });

  // Makes one row of the column. The translated title doubles as the accessible name, which is
  // what entry() compares against.
  const auto entryButton = [this](const QString& title, const QString& icon, const QRect& frame) {
    auto* b = new QPushButton(title, this);
    b->setAccessibleName(title);
    b->setIcon(QIcon(QStringLiteral(":/SkyhopPanel/%1.svg").arg(icon)));
    b->setIconSize(QSize(20, 20));
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style::outlinedButton());
    b->setGeometry(topLeft(frame));
    return b;
  };
  updateBtn_ = entryButton(tr("Check for Updates"), QStringLiteral("ic_update"), kUpdateFrame);
  killSwitchBtn_ = entryButton(tr("Kill Switch"), QStringLiteral("ic_kill_switch"), kKillSwitchFrame);
  protocolBtn_ = entryButton(tr("Protocol"), QStringLiteral("ic_protocol"), kProtocolFrame);
  aboutUSBtn_ = entryButton(tr("About"), QStringLiteral("ic_about"), kAboutFrame);
  quitBtn_ = entryButton(tr("Quit"), QStringLiteral("ic_quit"), kQuitFrame);
  wifiAutoProtectBtn_ = entryButton(tr("Wi-Fi Protection"), QStringLiteral("ic_wifi"), kWifiFrame);
  QObject::connect(wifiAutoProtectBtn_, &QPushButton::clicked, this, [this] { wifiAutoProtectBtnClicked(); });
  QObject::connect(updateBtn_, &QPushButton::clicked, this, [this] { updateBtnClicked(); });
  QObject::connect(killSwitchBtn_, &QPushButton::clicked, this, [this] { killSwitchBtnClicked(); });
  QObject::connect(protocolBtn_, &QPushButton::clicked, this, [this] { protocolBtnClicked(); });
  QObject::connect(aboutUSBtn_, &QPushButton::clicked, this, [this] { aboutUSClicked(); });
  QObject::connect(quitBtn_, &QPushButton::clicked, this, [this] { quitBtnClicked(); });

  startOnLaunch_ = new QCheckBox(tr("Start at login"), this);
  startOnLaunch_->setAccessibleName(startOnLaunch_->text());
  startOnLaunch_->setCursor(Qt::PointingHandCursor);
  startOnLaunch_->setStyleSheet(style::checkBox());
  // The box's frame is centred where the layout puts it; its width follows the text.
  const QRect box = topLeft(kStartOnLaunchFrame);
  // The layout's width is a minimum, so a longer translation is not cut: a size hint of 150 gives
  // 150, one of 100 gives 127.
  const int width = std::max(box.width(), startOnLaunch_->sizeHint().width());
  startOnLaunch_->setGeometry((kWidth - width) / 2, box.y() - 3, width, std::max(box.height(), startOnLaunch_->sizeHint().height()));
  // The box shows what is stored; a click only asks for the change.
  QObject::connect(startOnLaunch_, &QCheckBox::clicked, this, [this] { startOnLaunchBtnClicked(); });
  // Above it: the connection's notifications (connected, lost, failed, blocked).
  notifications_ = new QCheckBox(tr("Show notifications"), this);
  notifications_->setAccessibleName(notifications_->text());
  notifications_->setCursor(Qt::PointingHandCursor);
  notifications_->setStyleSheet(style::checkBox());
  // Takes its left edge and height from startOnLaunch_, so that box must have its geometry first.
  // The two boxes line up on the left even when their texts differ in length.
  notifications_->setGeometry(startOnLaunch_->x(), startOnLaunch_->y() - 36, std::max(width, notifications_->sizeHint().width()),
                              startOnLaunch_->height());
  // Set before toggled is connected, so filling in the initial state does not write the setting.
  notifications_->setChecked(desktop::ConnectionNotifications::isEnabled());
  QObject::connect(notifications_, &QCheckBox::toggled, this, [](bool on) { desktop::ConnectionNotifications::setEnabled(on); });

  // Each call places its second widget right after its first, so the calls must stay in chain
  // order. The chain follows the rows from top to bottom, then the boxes from upper to lower, and
  // ends at the close button.
  setTabOrder(wifiAutoProtectBtn_, killSwitchBtn_);
  setTabOrder(killSwitchBtn_, protocolBtn_);
  setTabOrder(protocolBtn_, aboutUSBtn_);
  setTabOrder(aboutUSBtn_, quitBtn_);
  setTabOrder(quitBtn_, updateBtn_);
  setTabOrder(updateBtn_, notifications_);
  setTabOrder(notifications_, startOnLaunch_);
  setTabOrder(startOnLaunch_, closeBtn_);
  startOnLaunch_->setChecked(StartOnLaunchManager::isStartOnLaunch());
  updateViewByLoginState();
}

// Finds one of the six column entries by its accessible name, which is the translated title, so
// the caller must pass the text in the current language. Returns null when none matches; the
// sign-in, account and close buttons are not searched.
QPushButton* MenuViewController::entry(const QString& accessibleName) const
{
  for (QPushButton* b : {updateBtn_, killSwitchBtn_, protocolBtn_, aboutUSBtn_, quitBtn_, wifiAutoProtectBtn_})
    if (b->accessibleName() == accessibleName)
      return b;
  return nullptr;
}

void MenuViewController::updateViewByLoginState()
{
  const KPUser& user = KPUserManager::sharedManager().userInfo();
  if (user.isLogined()) {
    // Replaces the picture first, so that one from an earlier account does not stay beside the new
    // name while the new one loads.
    setAvatar({});
    // The image may arrive after the menu is destroyed; the guarded pointer is then null and the
    // callback does nothing.
    QPointer<MenuViewController> self(this);
    avatar::load(images_, this, user.accountInfo.avatar, [self](const QPixmap& image) {
      if (self)
        self->setAvatar(image);
    });
    unloginView_->hide();
    loginedView_->show();
    userNameLabel_->setText(user.accountInfo.nickName);
    loginUIDLabel_->setText(QStringLiteral("ID:%1").arg(user.accountInfo.socialServerUid));
  } else {
    unloginView_->show();
    loginedView_->hide();
    setAvatar({});
  }
  // The name is centred whatever its length.
  const int w = userNameLabel_->sizeHint().width();
  // Must come after setText, as the width is measured from the current text. A name 100 wide
  // starts at (kWidth - 100) / 2 and gets 102 pixels, two to spare.
  userNameLabel_->setGeometry((kWidth - w) / 2, 68, w + 2, 24);
}

void MenuViewController::setAvatar(const QPixmap& image) { imgView_->setPixmap(avatar::round(image, 60, devicePixelRatioF())); }

void MenuViewController::loginAction() { LoginViewController::show(this, 0); }

void MenuViewController::userinfoAction()
{
  UserInfoViewController::show(this);
  KPStatisticTool::trackEvent(QStringLiteral("userinfo_interface_show"));
}

// Opens the same screen as userinfoAction, but without recording the event that goes with a click.
void MenuViewController::pushUserInfoViewByLoginSuccess() { UserInfoViewController::show(this); }

void MenuViewController::showLoadingView()
{
  LoadingView::showOver(this, loadingView_);
}

void MenuViewController::hideLoadingView()
{
  LoadingView::dismiss(loadingView_);
}

// Keeps the loading view up until the user manager answers. The completion checks that the menu
// still exists before it touches any member.
void MenuViewController::logOutButtonClicked()
{
  showLoadingView();
  QPointer<MenuViewController> self(this);
  KPUserManager::sharedManager().loginOutWithCompletion([self](KPUser* user, const std::optional<KPError>& error) {
    if (!self)
      return;
    // Comes before the error check so that the loading view goes away on failure as well.
    self->hideLoadingView();
    if (error)
      return; // the account stays as it was
    self->updateViewByLoginState();
    KPStatisticTool::trackEvent(QStringLiteral("user_logout_succ"),
                                {{QStringLiteral("user_account"), user ? user->accountInfo.email : QString()}});
    // The flag is read and cleared in one step, so one request opens the register screen once and
    // a later sign-out does not repeat it.
    if (std::exchange(self->isShowRegister_, false))
      RegisterViewController::show(self, 1);
  });
}

void MenuViewController::killSwitchBtnClicked()
{
  KillSwitchViewController::show(this);
  KPStatisticTool::trackEvent(QStringLiteral("kill_switch_vip_page_show"));
}

void MenuViewController::protocolBtnClicked()
{
  ProtocolViewController::show(this);
  KPStatisticTool::trackEvent(QStringLiteral("protocol_interface_show"));
}

void MenuViewController::wifiAutoProtectBtnClicked() { WifiAutoProtectViewController::show(this); }

void MenuViewController::updateBtnClicked()
{
  KPStatisticTool::trackEvent(QStringLiteral("check_for_update"));
  Updater::sharedUpdater().checkForUpdates(updateBtn_);
}

void MenuViewController::aboutUSClicked() { AboutViewController::show(this); }

void MenuViewController::quitBtnClicked() { navigator().quit(); }

void MenuViewController::startOnLaunchBtnClicked()
{
  // The new value is the opposite of the stored one, not the box's state, which the click has
  // already flipped.
  StartOnLaunchManager::setIsStartOnLaunch(!StartOnLaunchManager::isStartOnLaunch());
  // Reads the setting back so the box shows what was really stored. If it was off and turning it
  // on fails, the click had ticked the box and this unticks it.
  startOnLaunch_->setChecked(StartOnLaunchManager::isStartOnLaunch());
}

// Fills the whole widget with an opaque colour; the child widgets are painted afterwards, on top
// of it.
void MenuViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), kMenuBackground); }
