#pragma once

#include "SkyhopPanel/AccountFormScreen.h"

#include "platform/KPError.h"

#include <optional>

class QPushButton;

// Signing in with an e-mail account: the two fields with their tips, the sign-in button (enabled
// while the form is complete), the password-reset page and the way to the registration screen.
// Slides in from the right over the side menu.
class LoginViewController : public AccountFormScreen {
  Q_OBJECT
public:
  LoginViewController();
  // `loginType`: 0 opened from the menu, 1 from the account flow (the events' "source").
  static void show(QWidget* parent, int loginType);

  void loginAction();
  void forgetAction();
  void signUpAction();
  void closeAction() override;
  // The message (or the dialog) for a service error code; 99999 is success.
  void updateUiStatus(int code);

  QPushButton* loginButton() const { return loginButton_; }

protected:
  bool isComplete() const override;

private:
  void buildUI();

  QPushButton* loginButton_ = nullptr;
  QPushButton* forgetButton_ = nullptr;
  QPushButton* signUpButton_ = nullptr;
  int loginType_ = 0;
};
