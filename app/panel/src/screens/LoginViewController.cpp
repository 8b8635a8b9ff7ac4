#include "SkyhopPanel/LoginViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/Navigator.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "screens/AccountForm.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"
#include "platform/BuildSettings.h"

#include <QDesktopServices>
#include <QLineEdit>
#include <QPushButton>

using namespace skyhop;

namespace {
// Frames from the top (points).
using panel::accountform::kFieldHeight;
// With fields 42 high, the password field starts at 207 + 42 + 24 = 273 and the button at 273 + 42
// + 48 = 363. The e-mail tip, 16 high, fits between the fields from 253 to 269.
constexpr int kEmailTop = 207;
constexpr int kPasswordTop = kEmailTop + kFieldHeight + 24;
constexpr int kButtonTop = kPasswordTop + kFieldHeight + 48;
} // namespace

LoginViewController::LoginViewController() { buildUI(); }

void LoginViewController::buildUI()
{
  using panel::accountform::linkButton;
  using panel::accountform::tip;
  buildForm(tr("Sign in"), tr("Sign in to keep your account on up to five devices."), 120, kEmailTop, kPasswordTop);
  loginTipsView_ = tip(this, kPasswordTop + kFieldHeight + 16);
  tips_ << loginTipsView_;
  loginButton_ = addMainButton(tr("Sign in"), kButtonTop);
  forgetButton_ = linkButton(this, tr("Forgot password?"), kButtonTop + 44 + 16, QStringLiteral("#9797B2"));
  signUpButton_ = linkButton(this, tr("Create an account"), panel::kHeight - 80 - 24, QStringLiteral("#2BC4A4"));

  QObject::connect(loginButton_, &QPushButton::clicked, this, [this] { loginAction(); });
  QObject::connect(forgetButton_, &QPushButton::clicked, this, [this] { forgetAction(); });
  QObject::connect(signUpButton_, &QPushButton::clicked, this, [this] { signUpAction(); });
  QObject::connect(passwordTextField_->textField(), &QLineEdit::returnPressed, this, [this] {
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
  screen.showForm(parent, loginType, QStringLiteral("user_login_page_show"));
}

bool LoginViewController::isComplete() const
{
  const QString email = emailTextField_->textField()->text();
  return !email.isEmpty() && !passwordTextField_->textField()->text().isEmpty() && isEmailAddress(email);
}

void LoginViewController::loginAction()
{
  KPStatisticTool::trackEvent(QStringLiteral("user_login_click"), showTypeDict_);
  const QString email = emailTextField_->textField()->text();
  KPUserManager::sharedManager().loginWithEmail(
      email, passwordTextField_->textField()->text(),
      panel::accountform::whenAnswered(this, loadingView_, settle_, [this, email](const std::optional<KPError>& error) {
        if (error) {
          updateUiStatus(serviceErrorCode(error));
          return;
        }
        updateUiStatus(99999);
        QWidget* below = parentWidget();
        closeAction();
        navigator().signedIn(below);
        QVariantMap properties = showTypeDict_;
        properties.insert(QStringLiteral("user_account"), email);
        KPStatisticTool::trackEvent(QStringLiteral("user_login_succ"), properties);
      }));
}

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
    alert->buttonOKBlock = [] { navigator().sendFeedback(); };
    alert->showToView(this);
  } else if (!silent.contains(code)) {
    loginTipsView_->showMessage(tr("Unknown error, please try again."));
  }
  navigator().accountChanged(parentWidget());
}

void LoginViewController::forgetAction()
{
  KPStatisticTool::trackEvent(QStringLiteral("user_forgot_click"));
  QDesktopServices::openUrl(QUrl(BuildSettings::instance().value(QStringLiteral("password_reset_url"))));
}

void LoginViewController::signUpAction() { navigator().openRegistration(this, 0); }

void LoginViewController::closeAction() { dismissForm(); }
