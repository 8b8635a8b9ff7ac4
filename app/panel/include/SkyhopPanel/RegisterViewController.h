#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include "platform/Scheduler.h"

#include <QVariantMap>

class ErrorMessageTipsView;
class LoadingView;
class QPushButton;
class VpnPlainTextField;
class VpnSecurityTextField;

// Creating an e-mail account: e-mail, password and its confirmation with their tips, the sign-up
// button (enabled while the form is complete) and the way back to signing in. Slides in from the
// right, over the sign-in screen or the side menu.
class RegisterViewController : public BaseViewController {
  Q_OBJECT
public:
  RegisterViewController();
  // `type`: 0 opened from the sign-in screen, 1 from the account flow after a sign-out.
  static void show(QWidget* parent, int type);
  int screenAnimationType() const override { return 1; }

  void signUpAction();
  void signInAction();
  void closeAction();
  void updateUiStatus(int code);

  VpnPlainTextField* emailTextField() const { return emailTextField_; }
  VpnSecurityTextField* passwordTextField() const { return passwordTextField_; }
  VpnSecurityTextField* ensureTextField() const { return ensureTextField_; }
  QPushButton* signUpButton() const { return signUpButton_; }
  ErrorMessageTipsView* emailTipsView() const { return emailTipsView_; }
  ErrorMessageTipsView* passwordTipsView() const { return passwordTipsView_; }
  ErrorMessageTipsView* loginTipsView() const { return loginTipsView_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void buildUI();
  void updateSignUpButton();
  // Slides out; the fields are emptied half a second later.
  void dismiss();

  VpnPlainTextField* emailTextField_ = nullptr;
  VpnSecurityTextField* passwordTextField_ = nullptr;
  VpnSecurityTextField* ensureTextField_ = nullptr;
  QPushButton* signUpButton_ = nullptr;
  QPushButton* signInButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  ErrorMessageTipsView* emailTipsView_ = nullptr;
  ErrorMessageTipsView* passwordTipsView_ = nullptr;
  ErrorMessageTipsView* loginTipsView_ = nullptr;
  LoadingView* loadingView_ = nullptr;
  QVariantMap showTypeDict_;
  int showType_ = 0;
  skyhop::TimerGuard cleanUp_;
  skyhop::TimerGuard settle_;
};
