/*
 * Runs the sign-up screen, which can open directly over the menu or over the sign-in screen; the
 * type of parentWidget() tells the two cases apart. signUpAction compares the passwords, sends the
 * request and, a second after the answer, either passes the error code on for a tip or closes and
 * moves the menu on to the user page. dismiss() closes this screen alone, while closeAction() also
 * closes a sign-in screen below it, so a caller must choose by what should remain visible. Closing
 * schedules the emptying of the fields, and show() cancels it.
 */
#include "SkyhopPanel/RegisterViewController.h"

#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/LoginViewController.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

using namespace skyhop;

namespace {
const QColor kAccountBackground{35, 35, 52};
constexpr int kSide = 32;
constexpr int kFieldHeight = 42;
constexpr int kEmailTop = 150;
// The tops build on each other: 150 + 42 + 24 = 216 here, 282 for the repeated password and 282 +
// 42 + 64 = 388 for the button. The 24-point gaps hold a 16-high tip set 4 below its field, for
// example from 196 to 212 under the email field.
constexpr int kPasswordTop = kEmailTop + kFieldHeight + 24;
constexpr int kEnsureTop = kPasswordTop + kFieldHeight + 24;
constexpr int kButtonTop = kEnsureTop + kFieldHeight + 64;
} // namespace

RegisterViewController::RegisterViewController() { buildUI(); }

void RegisterViewController::buildUI()
{
  setAccessibleName(tr("Create an account"));
  resize(panel::kWidth, panel::kHeight);
  closeButton_ = panel::style::screenHeader(tr("Create an account"), this);
  QObject::connect(closeButton_, &QPushButton::clicked, this, [this] { closeAction(); });
  const int fieldWidth = panel::kWidth - 2 * kSide;
  auto* intro = new QLabel(tr("One account for Skyhop on up to five devices."), this);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignCenter);
  intro->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 14px; background: transparent;"));
  intro->setGeometry(kSide, 90, fieldWidth, 44);

  emailTextField_ = new VpnPlainTextField(this, tr("Email address"));
  emailTextField_->setGeometry(kSide, kEmailTop, fieldWidth, kFieldHeight);
  emailTipsView_ = new ErrorMessageTipsView(this);
  emailTipsView_->setGeometry(kSide, kEmailTop + kFieldHeight + 4, fieldWidth, 16);
  passwordTextField_ = new VpnSecurityTextField(this, tr("Password"));
  passwordTextField_->setGeometry(kSide, kPasswordTop, fieldWidth, kFieldHeight);
  passwordTipsView_ = new ErrorMessageTipsView(this);
  passwordTipsView_->setGeometry(kSide, kPasswordTop + kFieldHeight + 4, fieldWidth, 16);
  ensureTextField_ = new VpnSecurityTextField(this, tr("Re-enter your password"));
  ensureTextField_->setGeometry(kSide, kEnsureTop, fieldWidth, kFieldHeight);
  loginTipsView_ = new ErrorMessageTipsView(this);
  loginTipsView_->setGeometry(kSide, kEnsureTop + kFieldHeight + 16, fieldWidth, 16);

  signUpButton_ = new QPushButton(tr("Sign Up"), this);
  signUpButton_->setStyleSheet(panel::style::filledButton() +
                               QStringLiteral("QPushButton:disabled { background: rgba(41, 197, 166, 90); color: rgba(255, 255, 255, 140); }"));
  signUpButton_->setGeometry(kSide, kButtonTop, fieldWidth, 44);
  signUpButton_->setEnabled(false);
  signInButton_ = new QPushButton(tr("Sign in"), this);
  signInButton_->setStyleSheet(panel::style::textButton(QStringLiteral("#2BC4A4")));
  signInButton_->setGeometry(kSide, panel::kHeight - 80 - 24, fieldWidth, 24);
  for (QPushButton* b : {signUpButton_, signInButton_}) {
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(b->text());
  }
  QObject::connect(signUpButton_, &QPushButton::clicked, this, [this] { signUpAction(); });
  QObject::connect(signInButton_, &QPushButton::clicked, this, [this] { signInAction(); });
  // The casts give the list a single element type; with mixed pointer types the loop could not
  // deduce one.
  for (VpnPlainTextField* f : {emailTextField_, static_cast<VpnPlainTextField*>(passwordTextField_),
                               static_cast<VpnPlainTextField*>(ensureTextField_)}) {
    QObject::connect(f->textField(), &QLineEdit::textChanged, this, [this] { updateSignUpButton(); });
    f->textField()->installEventFilter(this);
  }
  // textEdited fires for the user's typing but not for clear(), so emptying the form after closing
  // does not bring this tip up. Seven characters still show it; the eighth replaces it with an
  // empty message.
  QObject::connect(passwordTextField_->textField(), &QLineEdit::textEdited, this, [this](const QString& text) {
    passwordTipsView_->showMessage(text.size() <= 7 ? tr("Minimum 8 characters") : QString());
  });
  QObject::connect(ensureTextField_->textField(), &QLineEdit::returnPressed, this, [this] {
    if (signUpButton_->isEnabled())
      signUpAction();
  });
  setTabOrder(emailTextField_->textField(), passwordTextField_->textField());
  setTabOrder(passwordTextField_->textField(), ensureTextField_->textField());
  setTabOrder(ensureTextField_->textField(), signUpButton_);
  setTabOrder(signUpButton_, signInButton_);
  setTabOrder(signInButton_, closeButton_);
}

void RegisterViewController::show(QWidget* parent, int type)
{
  RegisterViewController& screen = instance<RegisterViewController>();
  // Kept beyond the event data because signInAction passes it on when it opens the sign-in screen
  // in place of this one.
  screen.showType_ = type;
  screen.showTypeDict_ = {{QStringLiteral("source"), type == 0 ? QStringLiteral("menu") : QStringLiteral("account")}};
  // The screen may be reopened before the half second set in dismiss() is over; the pending
  // emptying would then wipe new input.
  screen.cleanUp_.cancel();
  // The base class is named because the static show() here hides its method of the same name.
  screen.BaseViewController::show(parent);
  screen.emailTextField_->setFocus();
  KPStatisticTool::trackEvent(QStringLiteral("user_register_page_show"), screen.showTypeDict_);
}

// Handles the three line edits that buildUI registered. Entering any of them clears the general
// tip, and the email and password fields also clear their own. Plain Tab goes from email to
// password to the repeated password and back to email; returning true keeps the key from being
// handled a second time.
bool RegisterViewController::eventFilter(QObject* watched, QEvent* event)
{
  QLineEdit* email = emailTextField_->textField();
  QLineEdit* password = passwordTextField_->textField();
  QLineEdit* ensure = ensureTextField_->textField();
  if (event->type() == QEvent::FocusIn) {
    if (watched == email)
      emailTipsView_->clear();
    else if (watched == password)
      passwordTipsView_->clear();
    loginTipsView_->clear();
  } else if (event->type() == QEvent::FocusOut && watched == email) {
    // An empty field is left alone, so passing through the form does not raise a complaint.
    if (!email->text().isEmpty() && !LoginViewController::isEmailAddress(email->text()))
      emailTipsView_->showMessage(tr("Invalid email address"));
  } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab &&
             static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
    (watched == email ? password : watched == password ? ensure : email)->setFocus(Qt::TabFocusReason);
    return true;
  }
  return BaseViewController::eventFilter(watched, event);
}

// Requires all three fields to be filled and the address to be well formed. Whether the two
// passwords agree is left to signUpAction, so the button can be enabled while they differ.
void RegisterViewController::updateSignUpButton()
{
  const QString email = emailTextField_->textField()->text();
  signUpButton_->setEnabled(!email.isEmpty() && !passwordTextField_->textField()->text().isEmpty() &&
                            !ensureTextField_->textField()->text().isEmpty() && LoginViewController::isEmailAddress(email));
}

void RegisterViewController::signUpAction()
{
  // With Return the focus stays in the field, so no FocusIn has cleared the message of an earlier
  // attempt.
  loginTipsView_->clear();
  const QString password = passwordTextField_->textField()->text();
  // Checked before the click event, the overlay and the request, so a mismatch leaves nothing to
  // undo.
  if (password != ensureTextField_->textField()->text()) {
    loginTipsView_->showMessage(tr("Password and confirmation password do not match"));
    return;
  }
  KPStatisticTool::trackEvent(QStringLiteral("user_register_click"), showTypeDict_);
  if (!loadingView_)
    loadingView_ = new LoadingView(this);
  loadingView_->setGeometry(rect());
  loadingView_->show();
  loadingView_->raise();
  loadingView_->start();
  // Must be turned on again once the answer is in; the delayed part does so before it separates
  // success from failure.
  MainViewController::instance().setPopoverAutoDismiss(false);
  const QString email = emailTextField_->textField()->text();
  // Neither the manager's callback nor the delayed one may assume that the screen still exists, so
  // both test this pointer first.
  QPointer<RegisterViewController> self(this);
  KPUserManager::sharedManager().signupWithEmail(email, password, [self, email](int, KPUser*, const std::optional<KPError>& error) {
    if (!self)
      return;
    // The overlay stays for one more second after the answer, and the result is shown after that.
    self->settle_.after(Seconds(1.0), [self, email, error] {
      if (!self)
        return;
      // The overlay is stopped and hidden but not deleted, so the next attempt can reuse it.
      self->loadingView_->stop();
      self->loadingView_->hide();
      MainViewController::instance().setPopoverAutoDismiss(true);
      if (error) {
        self->updateUiStatus(LoginViewController::serviceErrorCode(error));
        return;
      }
      self->updateUiStatus(99999);
      // The menu is below this screen, or below the sign-in screen below it.
      QWidget* parent = self->parentWidget();
      // Opened from sign-in, the chain is this screen, sign-in, menu, so one more step up is
      // needed; opened from the menu, the parent is already the right one.
      if (qobject_cast<LoginViewController*>(parent))
        parent = parent->parentWidget();
      // Also closes a sign-in screen underneath, so that the menu is what remains. The parent had
      // to be looked up before this.
      self->closeAction();
      if (auto* menu = qobject_cast<MenuViewController*>(parent)) {
        // updateUiStatus here sets tips only, unlike the one on the sign-in screen, so the menu
        // has to be refreshed explicitly before it moves on.
        menu->updateViewByLoginState();
        menu->pushUserInfoViewByLoginSuccess();
      }
      QVariantMap properties = self->showTypeDict_;
      properties.insert(QStringLiteral("user_account"), email);
      KPStatisticTool::trackEvent(QStringLiteral("user_register_succ"), properties);
    });
  });
}

// The order of the tests matters: 10000 and 10005 get their own text first, although the range
// 10000 to 10007 in the last test would count them as silent. The remaining codes listed there
// show nothing, 99999 for success among them. Others, such as 0 from an unreadable error, give the
// unknown-error tip.
void RegisterViewController::updateUiStatus(int code)
{
  if (code == 10000)
    loginTipsView_->showMessage(tr("Email already registered."));
  else if (code == 10005)
    loginTipsView_->showMessage(tr("Password no change."));
  else if (!((code >= 10000 && code <= 10007) || code == 10100 || code == 10101 || code == 10200 ||
             (code >= 10202 && code <= 10205) || code == 99999))
    loginTipsView_->showMessage(tr("Unknown error, please try again."));
}

void RegisterViewController::signInAction()
{
  // Over the sign-in screen, that screen is underneath; otherwise it opens where this one was.
  QWidget* parent = parentWidget();
  // dismiss() and not closeAction(), which would close the sign-in screen the user is asking for.
  dismiss();
  // Without a parent there is nothing to open the sign-in screen on, so this one just closes.
  if (!qobject_cast<LoginViewController*>(parent) && parent)
    LoginViewController::show(parent, showType_);
}

// Leaves the account screens altogether: with sign-in underneath, that screen closes too and
// empties its own fields. The parent is read before dismiss() so that the choice rests on where
// the screen was opened.
void RegisterViewController::closeAction()
{
  QWidget* parent = parentWidget();
  dismiss();
  if (auto* login = qobject_cast<LoginViewController*>(parent))
    login->closeAction();
}

// The common end of signInAction and closeAction. The fields, passwords included, are emptied half
// a second after closing unless show() cancels the timer first.
void RegisterViewController::dismiss()
{
  close();
  cleanUp_.after(Seconds(0.5), [this] {
    for (VpnPlainTextField* f : {emailTextField_, static_cast<VpnPlainTextField*>(passwordTextField_),
                                 static_cast<VpnPlainTextField*>(ensureTextField_)})
      f->textField()->clear();
    emailTipsView_->clear();
    passwordTipsView_->clear();
    loginTipsView_->clear();
    signUpButton_->setEnabled(false);
  });
}

void RegisterViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), kAccountBackground); }
