/*
 * Runs the sign-in screen: it checks the address as the user types, sends the credentials to
 * KPUserManager and turns the answer into a tip, an alert or a move on to the menu's user page.
 * The screen is reused, so show() sets the state of this opening and calls off the emptying left
 * from the last close. A request goes from loginAction through the manager's callback and a
 * one-second delay on settle_ to updateUiStatus. The sign-up screen shares the address check and
 * the error decoding, and may lie on top of this screen with it as parent.
 */
#include "SkyhopPanel/LoginViewController.h"

#include "SkyhopPanel/AboutViewController.h"
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/RegisterViewController.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"
#include "platform/BuildSettings.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>

using namespace skyhop;

namespace {
const QColor kAccountBackground{35, 35, 52};
// Frames from the top (points): fields 32 from each side, 42 high.
constexpr int kSide = 32;
constexpr int kFieldHeight = 42;
constexpr int kEmailTop = 207;
// With the email field at 207 this gives 207 + 42 + 24 = 273, and the button top is 273 + 42 + 48
// = 363. The gaps have to hold the 16-high tips: the email tip spans 253 to 269 and the general
// one 331 to 347.
constexpr int kPasswordTop = kEmailTop + kFieldHeight + 24;
constexpr int kButtonTop = kPasswordTop + kFieldHeight + 48;
} // namespace

// Reads the service's code from the error description, taken as JSON text: an object whose "code"
// is 10003 gives 10003. No error, text that is not a JSON object, and a missing or non-numeric
// code all give 0, which updateUiStatus would report as an unknown error.
int LoginViewController::serviceErrorCode(const std::optional<KPError>& error)
{
  if (!error)
    return 0;
  return QJsonDocument::fromJson(error->description.toUtf8()).object().value("code").toInt(0);
}

bool LoginViewController::isEmailAddress(const QString& text)
{
  static const QRegularExpression address(QStringLiteral("\\A[\\.a-zA-Z0-9_-]+@[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)+\\z"));
  return address.match(text).hasMatch();
}

LoginViewController::LoginViewController() { buildUI(); }

void LoginViewController::buildUI()
{
  setAccessibleName(tr("Sign in"));
  resize(panel::kWidth, panel::kHeight);
  closeButton_ = panel::style::screenHeader(tr("Sign in"), this);
  QObject::connect(closeButton_, &QPushButton::clicked, this, [this] { closeAction(); });
  const int fieldWidth = panel::kWidth - 2 * kSide;
  auto* intro = new QLabel(tr("Sign in to keep your account on up to five devices."), this);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignCenter);
  intro->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 14px; background: transparent;"));
  intro->setGeometry(kSide, 120, fieldWidth, 44);

  emailTextField_ = new VpnPlainTextField(this, tr("Email address"));
  emailTextField_->setGeometry(kSide, kEmailTop, fieldWidth, kFieldHeight);
  emailTipsView_ = new ErrorMessageTipsView(this);
  emailTipsView_->setGeometry(kSide, kEmailTop + kFieldHeight + 4, fieldWidth, 16);
  passwordTextField_ = new VpnSecurityTextField(this, tr("Password"));
  passwordTextField_->setGeometry(kSide, kPasswordTop, fieldWidth, kFieldHeight);
  loginTipsView_ = new ErrorMessageTipsView(this);
  loginTipsView_->setGeometry(kSide, kPasswordTop + kFieldHeight + 16, fieldWidth, 16);

  loginButton_ = new QPushButton(tr("Sign in"), this);
  loginButton_->setAccessibleName(tr("Sign in"));
  loginButton_->setStyleSheet(panel::style::filledButton() +
                              QStringLiteral("QPushButton:disabled { background: rgba(41, 197, 166, 90); color: rgba(255, 255, 255, 140); }"));
  loginButton_->setGeometry(kSide, kButtonTop, fieldWidth, 44);
  loginButton_->setEnabled(false);
  forgetButton_ = new QPushButton(tr("Forgot password?"), this);
  forgetButton_->setStyleSheet(panel::style::textButton());
  forgetButton_->setGeometry(kSide, kButtonTop + 44 + 16, fieldWidth, 24);
  signUpButton_ = new QPushButton(tr("Create an account"), this);
  signUpButton_->setStyleSheet(panel::style::textButton(QStringLiteral("#2BC4A4")));
  signUpButton_->setGeometry(kSide, panel::kHeight - 80 - 24, fieldWidth, 24);
  for (QPushButton* b : {loginButton_, forgetButton_, signUpButton_}) {
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(b->text());
  }

  QObject::connect(loginButton_, &QPushButton::clicked, this, [this] { loginAction(); });
  QObject::connect(forgetButton_, &QPushButton::clicked, this, [this] { forgetAction(); });
  QObject::connect(signUpButton_, &QPushButton::clicked, this, [this] { signUpAction(); });
  for (QLineEdit* field : {emailTextField_->textField(), passwordTextField_->textField()}) {
    // textChanged also fires when code calls clear(), so the button follows the fields in that
    // case too.
    QObject::connect(field, &QLineEdit::textChanged, this, [this] { updateLoginButton(); });
    field->installEventFilter(this);
  }
  QObject::connect(passwordTextField_->textField(), &QLineEdit::returnPressed, this, [this] {
    // Return can be pressed with the form half filled, so the button's state serves as the check.
    if (loginButton_->isEnabled())
      loginAction();
  });
  setTabOrder(emailTextField_->textField(), passwordTextField_->textField());
  setTabOrder(passwordTextField_->textField(), loginButton_);
  setTabOrder(loginButton_, forgetButton_);
  setTabOrder(forgetButton_, signUpButton_);
  setTabOrder(signUpButton_, closeButton_);
}

void LoginViewController::show(QWidget* parent, int loginType)
{
  LoginViewController& screen = instance<LoginViewController>();
  screen.loginType_ = loginType;
  screen.showTypeDict_ = {{QStringLiteral("source"), loginType == 0 ? QStringLiteral("menu") : QStringLiteral("account")}};
  // Reopening within half a second of closing would otherwise let the old timer empty the fields
  // while the user types.
  screen.cleanUp_.cancel();
  screen.BaseViewController::show(parent);
  screen.emailTextField_->setFocus();
  KPStatisticTool::trackEvent(QStringLiteral("user_login_page_show"), screen.showTypeDict_);
}

// Sees the events of the two line edits before they do. Focus entering a field clears outdated
// tips; leaving the email field checks the address, but an empty field draws no complaint. Plain
// Tab switches between the two fields and is swallowed by returning true, while focus events still
// go on to the edits through the base class.
bool LoginViewController::eventFilter(QObject* watched, QEvent* event)
{
  QLineEdit* email = emailTextField_->textField();
  QLineEdit* password = passwordTextField_->textField();
  if (event->type() == QEvent::FocusIn) {
    if (watched == email)
      emailTipsView_->clear();
    loginTipsView_->clear();
  } else if (event->type() == QEvent::FocusOut && watched == email) {
    if (!email->text().isEmpty() && !isEmailAddress(email->text()))
      emailTipsView_->showMessage(tr("Invalid email address"));
  } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab &&
             static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
    (watched == email ? password : email)->setFocus(Qt::TabFocusReason);
    return true;
  }
  return BaseViewController::eventFilter(watched, event);
}

// The address is tested here as well, so loginAction can send the fields without checking them
// again.
void LoginViewController::updateLoginButton()
{
  const QString email = emailTextField_->textField()->text();
  loginButton_->setEnabled(!email.isEmpty() && !passwordTextField_->textField()->text().isEmpty() && isEmailAddress(email));
}

// Covers the screen, keeps the popover from dismissing itself and sends the request. The delayed
// part takes the overlay down and restores auto-dismiss before it looks at the error, so both
// outcomes undo the waiting state. After an error the screen stays open with its fields filled for
// another try.
void LoginViewController::loginAction()
{
  KPStatisticTool::trackEvent(QStringLiteral("user_login_click"), showTypeDict_);
  // Created on the first attempt and kept for later ones; raise() puts it over the form.
  if (!loadingView_)
    loadingView_ = new LoadingView(this);
  loadingView_->setGeometry(rect());
  loadingView_->show();
  loadingView_->raise();
  loadingView_->start();
  MainViewController::instance().setPopoverAutoDismiss(false);
  // Kept by value for the success event, because closeAction has the field emptied.
  const QString email = emailTextField_->textField()->text();
  // The answer may arrive after the screen is gone. The QPointer is null then, and it is tested
  // again after the delay because the screen can also go during that second.
  QPointer<LoginViewController> self(this);
  KPUserManager::sharedManager().loginWithEmail(email, passwordTextField_->textField()->text(),
                                                [self, email](int, KPUser*, const std::optional<KPError>& error) {
    if (!self)
      return;
    self->settle_.after(Seconds(1.0), [self, email, error] {
      if (!self)
        return;
      self->loadingView_->stop();
      self->loadingView_->hide();
      MainViewController::instance().setPopoverAutoDismiss(true);
      if (error) {
        self->updateUiStatus(serviceErrorCode(error));
        return;
      }
      // 99999 is on the silent list, so this shows no message and just refreshes the menu.
      self->updateUiStatus(99999);
      // Read before closing, since the menu to continue in is the parent the screen has now.
      QWidget* parent = self->parentWidget();
      self->closeAction();
      if (auto* menu = qobject_cast<MenuViewController*>(parent))
        menu->pushUserInfoViewByLoginSuccess();
      // A copy, so that the added address does not stay in showTypeDict_ for later events.
      QVariantMap properties = self->showTypeDict_;
      properties.insert(QStringLiteral("user_account"), email);
      KPStatisticTool::trackEvent(QStringLiteral("user_login_succ"), properties);
    });
  });
}

// Maps a service code to what the user sees, then refreshes a parent menu whatever the code was.
// Codes on the silent list show nothing; a code with neither a branch nor a place on the list,
// such as 0 or 10201, gives the unknown-error tip.
void LoginViewController::updateUiStatus(int code)
{
  static const QList<int> silent{10000, 10001, 10004, 10005, 10006, 10007, 10100, 10101, 99999, 10200, 10202, 10203, 10205};
  if (code == 10002) {
    loginTipsView_->showMessage(tr("Incorrect username or password."));
  } else if (code == 10003) {
    loginTipsView_->showMessage(tr("Incorrect password."));
  } else if (code == 10204) {
    BaseAlertView* alert = BaseAlertView::initWithChooseAlert(tr("Sign in failed"),
                                                              tr("Maximum 5 devices.\nPlease unbind the old device via feedback"),
                                                              tr("Cancel"), tr("Feedback"));
    alert->buttonOKBlock = [] { AboutViewController::feedbackAction(); };
    alert->showToView(this);
  } else if (!silent.contains(code)) {
    loginTipsView_->showMessage(tr("Unknown error, please try again."));
  }
  if (auto* menu = qobject_cast<MenuViewController*>(parentWidget()))
    menu->updateViewByLoginState();
}

void LoginViewController::forgetAction()
{
  KPStatisticTool::trackEvent(QStringLiteral("user_forgot_click"));
  QDesktopServices::openUrl(QUrl(BuildSettings::instance().value(QStringLiteral("password_reset_url"))));
}

// This screen becomes the parent, which is how the sign-up screen later recognises that it was
// opened from here.
void LoginViewController::signUpAction() { RegisterViewController::show(this, 0); }

// Shared by the close button, a successful sign-in and RegisterViewController::closeAction, which
// closes both screens.
void LoginViewController::closeAction()
{
  close();
  // The fields are emptied a moment later, once the screen has slid out.
  cleanUp_.after(Seconds(0.5), [this] {
    emailTextField_->textField()->clear();
    passwordTextField_->textField()->clear();
    emailTipsView_->clear();
    loginTipsView_->clear();
    loginButton_->setEnabled(false);
  });
}

void LoginViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), kAccountBackground); }
