#pragma once

class QWidget;
class RegisterViewController;

// Where a screen goes next. A screen asks for the next screen, the panel's hold or the end of the
// app here and never names the screens above it: the navigator (one, PanelNavigator.cpp) is the
// only place that knows which screen opens which, and on what.
class Navigator {
public:
  virtual ~Navigator() = default;

  // The panel stays open (a request is being answered, a dialog asks), or closes again on an
  // outside click.
  virtual void holdPanel(bool hold) = 0;
  // The sign-in and registration screens, over `over`; `source` is where they were opened from
  // (0 the menu, 1 the account screen).
  virtual void openSignIn(QWidget* over, int source) = 0;
  virtual void openRegistration(QWidget* over, int source) = 0;
  // The registration screen goes; with `toSignIn` the sign-in screen is where the user lands (the one
  // below, or a new one where this was), otherwise a sign-in screen below goes too.
  virtual void leaveRegistration(RegisterViewController* registration, bool toSignIn, int source) = 0;
  // An account form answered: the menu `from` lies over shows the account; after a sign-in or a
  // registration it opens the account screen.
  virtual void accountChanged(QWidget* from) = 0;
  virtual void signedIn(QWidget* from) = 0;
  // Signs out from the menu below `from`; with `thenRegister` the registration screen follows.
  virtual void signOut(QWidget* from, bool thenRegister) = 0;
  // The user's mail program, with what support needs to know.
  virtual void sendFeedback() = 0;
  // Ends the tunnel and the app.
  virtual void quit() = 0;
};

Navigator& navigator();
