#include "SkyhopPanel/RegisterViewController.h"

#include "SkyhopPanel/Navigator.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "screens/AccountForm.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"

#include <QEvent>
#include <QLineEdit>
#include <QPushButton>

using namespace skyhop;

namespace {
using panel::accountform::kFieldHeight;
// Each field starts 24 below the one above. With a field height of 40, for example, the tops are
// 150, 214 and 278 and the button is at 382. A field's tip sits 4 below it, inside that gap.
constexpr int kEmailTop = 150;
constexpr int kPasswordTop = kEmailTop + kFieldHeight + 24;
constexpr int kEnsureTop = kPasswordTop + kFieldHeight + 24;
constexpr int kButtonTop = kEnsureTop + kFieldHeight + 64;
} // namespace

RegisterViewController::RegisterViewController() { buildUI(); }

void RegisterViewController::buildUI()
{
  using panel::accountform::field;
  using panel::accountform::linkButton;
  using panel::accountform::tip;
  buildForm(tr("Create an account"), tr("One account for Skyhop on up to five devices."), 90, kEmailTop, kPasswordTop);
  passwordTipsView_ = tip(this, kPasswordTop + kFieldHeight + 4);
  ensureTextField_ = field<VpnSecurityTextField>(this, tr("Re-enter your password"), kEnsureTop);
  addField(ensureTextField_);
  loginTipsView_ = tip(this, kEnsureTop + kFieldHeight + 16);
  tips_ << passwordTipsView_ << loginTipsView_;
  signUpButton_ = addMainButton(tr("Sign Up"), kButtonTop);
  signInButton_ = linkButton(this, tr("Sign in"), panel::kHeight - 80 - 24, QStringLiteral("#2BC4A4"));
  QObject::connect(signUpButton_, &QPushButton::clicked, this, [this] { signUpAction(); });
  QObject::connect(signInButton_, &QPushButton::clicked, this, [this] { signInAction(); });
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
  screen.showType_ = type;
  screen.showForm(parent, type, QStringLiteral("user_register_page_show"));
}

bool RegisterViewController::eventFilter(QObject* watched, QEvent* event)
{
  if (event->type() == QEvent::FocusIn && watched == passwordTextField_->textField())
    passwordTipsView_->clear();
  return AccountFormScreen::eventFilter(watched, event);
}

bool RegisterViewController::isComplete() const
{
  const QString email = emailTextField_->textField()->text();
  return !email.isEmpty() && !passwordTextField_->textField()->text().isEmpty() &&
         !ensureTextField_->textField()->text().isEmpty() && isEmailAddress(email);
}

void RegisterViewController::signUpAction()
{
  loginTipsView_->clear();
  const QString password = passwordTextField_->textField()->text();
  if (password != ensureTextField_->textField()->text()) {
    loginTipsView_->showMessage(tr("Password and confirmation password do not match"));
    return;
  }
  KPStatisticTool::trackEvent(QStringLiteral("user_register_click"), showTypeDict_);
  const QString email = emailTextField_->textField()->text();
  KPUserManager::sharedManager().signupWithEmail(
      email, password, panel::accountform::whenAnswered(this, loadingView_, settle_, [this, email](const std::optional<KPError>& error) {
        if (error) {
          updateUiStatus(serviceErrorCode(error));
          return;
        }
        updateUiStatus(99999);
        QWidget* below = parentWidget();
        closeAction();
        navigator().accountChanged(below);
        navigator().signedIn(below);
        QVariantMap properties = showTypeDict_;
        properties.insert(QStringLiteral("user_account"), email);
        KPStatisticTool::trackEvent(QStringLiteral("user_register_succ"), properties);
      }));
}

// Two codes have a text of their own. Other listed codes, such as 10003 and the 99999 passed on
// success, leave the tip as it is; an unlisted one, such as 10201, gives the general message.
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

void RegisterViewController::signInAction() { navigator().leaveRegistration(this, true, showType_); }

void RegisterViewController::closeAction() { navigator().leaveRegistration(this, false, showType_); }

void RegisterViewController::dismiss() { dismissForm(); }
