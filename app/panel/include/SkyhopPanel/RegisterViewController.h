#pragma once

#include "SkyhopPanel/AccountFormScreen.h"

class QPushButton;

// Creating an e-mail account: e-mail, password and its confirmation with their tips, the sign-up
// button (enabled while the form is complete) and the way back to signing in. Slides in from the
// right, over the sign-in screen or the side menu.
class RegisterViewController : public AccountFormScreen {
  Q_OBJECT
public:
  RegisterViewController();
  // `type`: 0 opened from the sign-in screen, 1 from the account flow after a sign-out.
  static void show(QWidget* parent, int type);

  void signUpAction();
  void signInAction();
  void closeAction() override;
  void updateUiStatus(int code);
  // Slides out; the fields are emptied half a second later.
  void dismiss();

  VpnSecurityTextField* ensureTextField() const { return ensureTextField_; }
  QPushButton* signUpButton() const { return signUpButton_; }
  ErrorMessageTipsView* passwordTipsView() const { return passwordTipsView_; }

protected:
  bool isComplete() const override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void buildUI();

  VpnSecurityTextField* ensureTextField_ = nullptr;
  QPushButton* signUpButton_ = nullptr;
  QPushButton* signInButton_ = nullptr;
  ErrorMessageTipsView* passwordTipsView_ = nullptr;
  int showType_ = 0;
};
