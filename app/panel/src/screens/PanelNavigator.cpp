// Which screen opens which: the one place that knows the panel's screens above the one asking.
#include "SkyhopPanel/Navigator.h"

#include "SkyhopPanel/AboutViewController.h"
#include "SkyhopPanel/LoginViewController.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/RegisterViewController.h"

namespace {

// The side menu `screen` lies over (or is).
MenuViewController* menuBelow(QWidget* screen)
{
  for (QWidget* w = screen; w; w = w->parentWidget())
    if (auto* menu = qobject_cast<MenuViewController*>(w))
      return menu;
  return nullptr;
}

class PanelNavigator final : public Navigator {
public:
  void holdPanel(bool hold) override { MainViewController::instance().setPopoverAutoDismiss(!hold); }

  void openSignIn(QWidget* over, int source) override { LoginViewController::show(over, source); }

  void openRegistration(QWidget* over, int source) override { RegisterViewController::show(over, source); }

  void leaveRegistration(RegisterViewController* registration, bool toSignIn, int source) override
  {
    // Over the sign-in screen, that screen is underneath; otherwise it opens where this one was.
    QWidget* below = registration->parentWidget();
    registration->dismiss();
    auto* signIn = qobject_cast<LoginViewController*>(below);
    if (toSignIn && !signIn && below)
      LoginViewController::show(below, source);
    else if (!toSignIn && signIn)
      signIn->closeAction();
  }

  void accountChanged(QWidget* from) override
  {
    if (MenuViewController* menu = menuBelow(from))
      menu->updateViewByLoginState();
  }

  void signedIn(QWidget* from) override
  {
    if (MenuViewController* menu = menuBelow(from))
      menu->pushUserInfoViewByLoginSuccess();
  }

  void signOut(QWidget* from, bool thenRegister) override
  {
    if (MenuViewController* menu = menuBelow(from)) {
      menu->setShowRegister(thenRegister);
      menu->logOutButtonClicked();
    }
  }

  void sendFeedback() override { AboutViewController::feedbackAction(); }

  void quit() override { MainViewController::instance().QuitMainMenu(); }
};

} // namespace

Navigator& navigator()
{
  static PanelNavigator instance;
  return instance;
}
