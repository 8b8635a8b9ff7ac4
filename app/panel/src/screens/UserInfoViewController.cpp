#include "SkyhopPanel/UserInfoViewController.h"

#include "SkyhopPanel/Navigator.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/UpdateAlertView.h"

#include "screens/AccountForm.h"
#include "widgets/Avatar.h"
#include "widgets/PanelStyle.h"

#include "KPUserModule/KPUserManager.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

namespace {
// Used both for the label's geometry and for rounding the picture, so that the two fit.
constexpr int kAvatarSize = 80;
} // namespace

UserInfoViewController::UserInfoViewController() { buildUI(); }

void UserInfoViewController::buildUI()
{
  setAccessibleName(tr("Account"));
  resize(panel::kWidth, panel::kHeight);
  backButton_ = panel::style::screenHeader(tr("Account"), this);
  QObject::connect(backButton_, &QPushButton::clicked, this, [this] { backAction(); });

  avatarImageView_ = new QLabel(this);
  avatarImageView_->setGeometry((panel::kWidth - kAvatarSize) / 2, 96, kAvatarSize, kAvatarSize);
  avatarImageView_->setAccessibleName(tr("Account picture"));
  // Makes a centred label across the panel with a margin of 24 on each side; the callers choose
  // only style and vertical place.
  auto label = [this](const QString& style, int y, int height) {
    auto* l = new QLabel(this);
    l->setTextFormat(Qt::PlainText); // names and addresses come from the service
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(style);
    l->setGeometry(24, y, panel::kWidth - 48, height);
    return l;
  };
  userNameLabel_ = label(QStringLiteral("color: #E2E2F0; font-size: 18px; font-weight: 600; background: transparent;"), 188, 26);
  userIdLabel_ = label(QStringLiteral("color: rgba(255, 255, 255, 150); font-size: 13px; background: transparent;"), 216, 20);
  lineView_ = new QWidget(this);
  lineView_->setGeometry(32, 262, panel::kWidth - 64, 1);
  lineView_->setStyleSheet(QStringLiteral("background: rgba(187, 188, 195, 90);"));
  emailLabel_ = new QLabel(tr("Email"), this);
  emailLabel_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 153); font-size: 13px; background: transparent;"));
  emailLabel_->setGeometry(32, 280, 120, 22);
  // The dashes stand for a missing address; prepareData puts them back when the account has none.
  emailDataLabel_ = new QLabel(QStringLiteral("- -"), this);
  emailDataLabel_->setTextFormat(Qt::PlainText);
  emailDataLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  emailDataLabel_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 230); font-size: 14px; background: transparent;"));
  emailDataLabel_->setGeometry(120, 280, panel::kWidth - 152, 22);
  logoutButton_ = new QPushButton(tr("Log Out"), this);
  logoutButton_->setAccessibleName(tr("Log Out"));
  logoutButton_->setCursor(Qt::PointingHandCursor);
  logoutButton_->setStyleSheet(panel::style::outlinedButton());
  logoutButton_->setGeometry(35, panel::kHeight - 120, panel::kWidth - 70, 44);
  QObject::connect(logoutButton_, &QPushButton::clicked, this, [this] { logoutAction(); });
  setTabOrder(logoutButton_, backButton_);
  // Gives the label a picture before any account has been read.
  setAvatar({});
}

void UserInfoViewController::show(QWidget* menu)
{
  UserInfoViewController& screen = instance<UserInfoViewController>();
  screen.menu_ = menu;
  screen.BaseViewController::show(menu);
  screen.prepareData();
  screen.logoutButton_->setFocus();
}

void UserInfoViewController::prepareData()
{
  const KPUserSocialAccountInfo& account = KPUserManager::sharedManager().userInfo().accountInfo;
  // Cleared before loading, so the previous account's picture does not stay up while the new one
  // loads or if it fails to arrive.
  setAvatar({});
  // The loader may answer after this screen is gone; the guarded pointer is then null and the
  // picture is dropped.
  QPointer<UserInfoViewController> self(this);
  panel::avatar::load(images_, this, account.avatar, [self](const QPixmap& image) {
    if (self)
      self->setAvatar(image);
  });
  userNameLabel_->setText(account.nickName);
  userIdLabel_->setText(QStringLiteral("ID:%1").arg(account.socialServerUid));
  emailDataLabel_->setText(account.email.isEmpty() ? QStringLiteral("- -") : account.email);
  // The tooltip gives the whole address where the label is too narrow; an empty address leaves no
  // tooltip.
  emailDataLabel_->setToolTip(account.email);
}

void UserInfoViewController::setAvatar(const QPixmap& image)
{
  // The pixel ratio is passed along so that the round picture can be made sharp on scaled
  // displays.
  avatarImageView_->setPixmap(panel::avatar::round(image, kAvatarSize, devicePixelRatioF()));
}

void UserInfoViewController::logoutAction()
{
  const int platform = KPUserManager::sharedManager().userInfo().accountInfo.platformType;
  QPointer<QWidget> menu = menu_;
  if (platform == 1 || platform == 2) {
    auto* alert = new UpdateAlertView(1, tr("Privacy Strategy Upgraded"), QString(),
                                      tr("1. We canceled the social media account login (Facebook, Google).\n2. When you logout, you "
                                         "can sign up via email instead and enjoy connecting 5 devices simultaneously."));
    alert->setUpdateButtonTitle(tr("Sign out"));
    alert->setCancelButtonTitle(tr("Cancel"));
    alert->setDestructive(true);
    alert->buttonOKBlock = [this, menu] {
      if (menu)
        navigator().signOut(menu, true);
      close();
    };
    alert->showToView(this);
    return;
  }
  if (menu)
    navigator().signOut(menu, false);
  close();
}

void UserInfoViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), panel::accountform::kBackground); }
