#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include "platform/KPError.h"
#include "platform/Scheduler.h"

#include <QVariantMap>
#include <optional>

class ErrorMessageTipsView;
class LoadingView;
class QPushButton;
class VpnPlainTextField;
class VpnSecurityTextField;

// Signing in with an e-mail account: the two fields with their tips, the sign-in button (enabled
// while the form is complete), the password-reset page and the way to the registration screen.
// Slides in from the right over the side menu.
class LoginViewController : public BaseViewController {
  Q_OBJECT
public:
  LoginViewController();
  // `loginType`: 0 opened from the menu, 1 from the account flow (the events' "source").
  static void show(QWidget* parent, int loginType);
  int screenAnimationType() const override { return 1; }

  void loginAction();
  void forgetAction();
  void signUpAction();
  void closeAction();
  // The message (or the dialog) for a service error code; 99999 is success.
  void updateUiStatus(int code);

  VpnPlainTextField* emailTextField() const { return emailTextField_; }
  VpnSecurityTextField* passwordTextField() const { return passwordTextField_; }
  QPushButton* loginButton() const { return loginButton_; }
  ErrorMessageTipsView* emailTipsView() const { return emailTipsView_; }
  ErrorMessageTipsView* loginTipsView() const { return loginTipsView_; }

  // The service's error code in a failed request's description (JSON with "code"), 0 when none.
  static int serviceErrorCode(const std::optional<KPError>& error);
  // The address rule of the account screens.
  static bool isEmailAddress(const QString& text);

protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void buildUI();
  void updateLoginButton();

  VpnPlainTextField* emailTextField_ = nullptr;
  VpnSecurityTextField* passwordTextField_ = nullptr;
  QPushButton* loginButton_ = nullptr;
  QPushButton* forgetButton_ = nullptr;
  QPushButton* signUpButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  ErrorMessageTipsView* emailTipsView_ = nullptr;
  ErrorMessageTipsView* loginTipsView_ = nullptr;
  LoadingView* loadingView_ = nullptr;
  QVariantMap showTypeDict_;
  int loginType_ = 0;
  skyhop::TimerGuard cleanUp_;
  skyhop::TimerGuard settle_;
};
