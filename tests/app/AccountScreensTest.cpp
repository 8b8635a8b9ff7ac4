// The account screens offscreen: the sign-in and registration forms' rules, the messages for the
// service's error codes, the account screen and signing out, against a stub of the service; with
// screenshots of the three screens.
#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/LoginViewController.h"
#include "SkyhopPanel/MenuViewController.h"
#include "SkyhopPanel/RegisterViewController.h"
#include "SkyhopPanel/Translations.h"
#include "SkyhopPanel/UpdateAlertView.h"
#include "SkyhopPanel/UserInfoViewController.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "KPNetworkModule/APINodeService.h"
#include "KPUserModule/KPUserLoginUtil.h"
#include "KPUserModule/KPUserManager.h"
#include "platform/BuildSettings.h"

#include "../KPNetworkModule/TestHttpsServer.h"
#include "EventRecorder.h"
#include "PanelFixture.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>

using namespace skyhop;
using skyhop::test::Panel;

namespace {

// Given both to the user manager and to each answer of the stub, so that the two sides agree;
// changing it in one place only would break the exchange.
const QString kSignature = "0123456789abcdef";

// Runs the real screens and user manager against a local HTTPS stub. Each test starts with an
// activated but signed-out user and the menu open. A test picks the outcome of the next sign-in or
// registration through failWith, clicks, and calls settle() before looking at the screens.
class AccountScreens : public Panel {
protected:
  void SetUp() override
  {
    Panel::SetUp();
    useAsTheService(server, "screens-account");
    KPUserManager::resetShared();
    KPUserLoginUtil::resetShared();
    // Installed before the manager is configured, because configuring starts the activation and
    // status requests that the waits below depend on.
    server.handler = [this](const TestHttpsServer::Request& r) { return answer(r); };
    KPUserManager& m = KPUserManager::sharedManager();
    m.configureWithAppType(12, "dev-auth-key-0000000000000000000", kSignature);
    ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().secretsLoaded(); }));
    pump(1);
    // Both conditions are needed: the first comes from the activation, the second from the status
    // reply, and the menu should open only when the account state is known.
    ASSERT_TRUE(test::waitUntil([&] { return m.userInfo().accessible() && m.getUserStatusTag(); }));
    MainViewController::instance().showMainView();
    MenuViewController::show(&MainViewController::instance());
    // Animations run on a clock of their own; 400 ms brings the menu to its final place so that
    // its buttons can be used.
    animations.advanceBy(400);
  }
  void TearDown() override
  {
    Panel::TearDown();
    KPUserLoginUtil::resetShared();
    KPUserManager::resetShared();
    APINodeService::resetDefaultService();
    qunsetenv("SKYHOP_SETTINGS");
    // Has to follow the removal of the variable, so that the settings are read again without this
    // test's values.
    BuildSettings::reload();
  }

  TestHttpsServer::Response answer(const TestHttpsServer::Request& r)
  {
    // The order of these checks matters. Activation, status and signing out are answered before
    // failWith is looked at, so a chosen error reaches only the remaining requests, which are
    // sign-in and registration.
    if (r.target.contains("activate"))
      return serviceAnswer(QJsonObject{{"user_name", "u"}, {"user_passwd", "p"}, {"token", "tok"}, {"user_id", 7}}, kSignature);
    if (r.target.contains("/status"))
      return serviceAnswer(QJsonObject{{"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}, kSignature);
    if (r.target.contains("oauth/logout"))
      return serviceAnswer(QJsonObject{{"token", "tok"}, {"vip", QJsonValue::Null}, {"social", QJsonValue::Null}}, kSignature);
    // The service's own code travels in the body of an HTTP 400 reply; the screens choose their
    // message by that code, not by the HTTP status.
    if (failWith)
      return serviceAnswer(QJsonObject{{"code", failWith}, {"message", "refused"}}, kSignature, 400);
    // Reached by both sign-in and registration, so the two end with the same account.
    return serviceAnswer(QJsonObject{{"task_id", "0"},
                                     {"social_uid", "s100001"},
                                     {"vip", QJsonValue::Null},
                                     {"social", QJsonObject{{"uid", "s100001"}, {"nickname", "ada"}, {"email", "ada@lab.skyhop.test"},
                                                            {"avatar", ""}, {"platform_type", 4}}}},
                         kSignature);
  }
  // Waits for the request to be answered and the screen's second of grace.
  void settle()
  {
    // Any recorded oauth request ends this wait, including an old one. A test that has already
    // sent one must clear server.requests before the click, or settle() returns before the new
    // reply.
    test::waitUntil([this] { return !server.requestsTo("oauth").isEmpty(); });
    // The request has arrived, but its reply still has to travel back and be handled; this gives
    // it 100 ms of real time.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    pump(1.1);
    animations.advanceBy(400);
  }
  // Replaces the field's text. Taking the focus is part of the effect, since the previously
  // focused field is left and may then show its tip.
  static void type(VpnPlainTextField* field, const QString& text)
  {
    field->textField()->setFocus();
    field->textField()->clear();
    // Typed key by key, as a user does (the fields react to edits, not to set texts).
    for (const QChar c : text) {
      // The key code is 0 because the line edit inserts the event's text, so no mapping from
      // characters to keys is needed. sendEvent() delivers synchronously, which lets the event
      // live on the stack.
      QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(field->textField(), &key);
    }
  }
  // Finds the first descendant of type T that is really on screen, at any depth, or nullptr.
  // Dialogs that exist but are hidden are skipped, so a hit means the user would see it.
  template <class T>
  static T* visible(QWidget* over)
  {
    for (T* d : over->findChildren<T*>())
      if (d->isVisible())
        return d;
    return nullptr;
  }

  TestHttpsServer server;
  test::EventRecorder events;
  // The service code for the next sign-in or registration; 0 lets it succeed.
  int failWith = 0;
};

TEST_F(AccountScreens, TheSignInFormAsksForAnAddressAndAPasswordAndMapsEveryCode)
{
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  ASSERT_TRUE(menu.loginButton()->isVisible());
  menu.loginButton()->click();
  animations.advanceBy(400);
  LoginViewController& login = BaseViewController::instance<LoginViewController>();
  ASSERT_TRUE(login.isVisible());
  EXPECT_EQ(events.names().count("user_login_page_show"), 1);

  // The address needs a dotted domain; the password must not be empty.
  type(login.emailTextField(), "ada@lab");
  type(login.passwordTextField(), "secret-pass");
  EXPECT_FALSE(login.loginButton()->isEnabled());
  login.passwordTextField()->textField()->setFocus();
  EXPECT_TRUE(login.emailTipsView()->isVisible()) << "leaving the field with a non-address";
  EXPECT_EQ(login.emailTipsView()->text(), "Invalid email address");
  type(login.emailTextField(), "ada@lab.skyhop.test");
  EXPECT_FALSE(login.emailTipsView()->isVisible());
  EXPECT_TRUE(login.loginButton()->isEnabled());
  screenshot(MainViewController::instance(), "account-signin");

  // Codes without a text of their own, such as 42, fall back to the general message, while 10001
  // and 10205 must leave the form silent.
  struct Case {
    int code;
    const char* tip; // nullptr: no message
  } cases[] = {
      {10002, "Incorrect username or password."}, {10003, "Incorrect password."}, {10001, nullptr},
      {10205, nullptr},                            {10201, "Unknown error, please try again."},
      {42, "Unknown error, please try again."},
  };
  for (const Case& c : cases) {
    failWith = c.code;
    server.requests.clear();
    // A tip left from the previous code would make a silent code look as if it had shown a
    // message.
    login.loginTipsView()->clear();
    login.loginButton()->click();
    settle();
    EXPECT_EQ(login.loginTipsView()->isVisible(), c.tip != nullptr) << c.code;
    if (c.tip) {
      EXPECT_EQ(login.loginTipsView()->text(), c.tip) << c.code;
    }
  }
  // Too many devices: a dialog instead of a tip.
  failWith = 10204;
  server.requests.clear();
  login.loginButton()->click();
  settle();
  BaseAlertView* dialog = visible<BaseAlertView>(&login);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->accessibleName(), "Sign in failed");
  EXPECT_EQ(dialog->ensureButton()->text(), "Feedback");
  // Closes the dialog without taking up the feedback offer, so the same form can be used for the
  // successful attempt.
  dialog->cancelAction();

  // Signed in: the account screen opens over the menu, which shows the account.
  failWith = 0;
  server.requests.clear();
  login.loginButton()->click();
  settle();
  EXPECT_FALSE(login.isVisible());
  UserInfoViewController& account = BaseViewController::instance<UserInfoViewController>();
  ASSERT_TRUE(account.isVisible());
  EXPECT_EQ(account.userNameLabel()->text(), "ada");
  EXPECT_EQ(account.userIdLabel()->text(), "ID:s100001");
  EXPECT_EQ(account.emailDataLabel()->text(), "ada@lab.skyhop.test");
  // isHidden() tells only whether the button itself was hidden, while isVisible() also needs its
  // parents to be shown. Together they say that the button is switched on but its screen is
  // covered.
  EXPECT_FALSE(menu.userInfoButton()->isHidden()) << "the menu (under the account screen) shows the account";
  EXPECT_FALSE(menu.userInfoButton()->isVisible()) << "but no screen reader finds it there";
  EXPECT_EQ(menu.userNameLabel()->text(), "ada");
  EXPECT_TRUE(events.names().contains("user_login_succ"));
  screenshot(MainViewController::instance(), "account-user");
  // The fields are emptied a moment after the screen has closed, so the check has to let that
  // delay pass.
  pump(0.6);
  EXPECT_TRUE(login.emailTextField()->textField()->text().isEmpty()) << "the form is emptied after it closed";

  // Signing out: back to the sign-in button.
  account.logoutButton()->click();
  // First the request must reach the stub, then the reply must change the menu. Neither wait is
  // asserted; if one runs out, the expectations below fail.
  test::waitUntil([this] { return !server.requestsTo("oauth/logout").isEmpty(); });
  test::waitUntil([&] { return menu.loginButton()->isVisible(); });
  animations.advanceBy(400);
  EXPECT_TRUE(menu.loginButton()->isVisible());
  EXPECT_FALSE(account.isVisible());
  EXPECT_TRUE(events.names().contains("user_logout_succ"));
}

TEST_F(AccountScreens, TheRegistrationFormChecksThePasswordsBeforeAnythingIsSent)
{
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  menu.loginButton()->click();
  animations.advanceBy(400);
  // Opened on top of the sign-in screen, so that the end of the test can check that both close
  // together.
  RegisterViewController::show(&BaseViewController::instance<LoginViewController>(), 0);
  animations.advanceBy(400);
  RegisterViewController& reg = BaseViewController::instance<RegisterViewController>();
  ASSERT_TRUE(reg.isVisible());

  type(reg.emailTextField(), "grace@lab.skyhop.test");
  // Seven characters, one short of the minimum, so the tip appears while typing.
  type(reg.passwordTextField(), "1234567");
  EXPECT_TRUE(reg.passwordTipsView()->isVisible());
  EXPECT_EQ(reg.passwordTipsView()->text(), "Minimum 8 characters");
  // Differs from the password in its last digit only, and has the same length, so the mismatch is
  // the one thing that can stop the sign-up.
  type(reg.ensureTextField(), "1234568");
  EXPECT_TRUE(reg.signUpButton()->isEnabled()) << "the length is a tip, not a rule";
  screenshot(MainViewController::instance(), "account-register");
  reg.signUpButton()->click();
  EXPECT_EQ(reg.loginTipsView()->text(), "Password and confirmation password do not match");
  // A request sent by mistake would need a moment to arrive; without this pause the check below
  // could pass too early.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(server.requestsTo("oauth").isEmpty()) << "mismatched passwords never reach the service";

  type(reg.passwordTextField(), "12345678");
  EXPECT_FALSE(reg.passwordTipsView()->isVisible());
  type(reg.ensureTextField(), "12345678");
  // From here the passwords match, so the form does send, and the refusal now comes from the
  // service.
  failWith = 10000;
  reg.signUpButton()->click();
  settle();
  EXPECT_EQ(reg.loginTipsView()->text(), "Email already registered.");

  failWith = 0;
  // The refused attempt left its oauth request in the list, and settle() would take it for the new
  // one.
  server.requests.clear();
  reg.signUpButton()->click();
  settle();
  EXPECT_FALSE(reg.isVisible());
  EXPECT_FALSE(BaseViewController::instance<LoginViewController>().isVisible()) << "the sign-in screen below closes too";
  EXPECT_TRUE(BaseViewController::instance<UserInfoViewController>().isVisible());
  EXPECT_TRUE(events.names().contains("user_register_succ"));
}

TEST_F(AccountScreens, ASocialAccountIsAskedToMoveToEmailWhenItSignsOut)
{
  KPUser& user = KPUserManager::sharedManager().userInfo();
  // Puts a social account straight into the user data, without a sign-in. Its platform type is 2,
  // where the stub's email account has 4, and its email is null, which the account screen shows as
  // "- -".
  user.saveUserInfo({{"vip", QJsonValue::Null},
                     {"social", QJsonObject{{"uid", "s7"}, {"nickname", "Lab Google User"}, {"email", QJsonValue::Null},
                                            {"avatar", ""}, {"platform_type", 2}}}});
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  // The data was changed behind the menu's back, so it has to be told to swap the sign-in button
  // for the account button.
  menu.updateViewByLoginState();
  menu.userInfoButton()->click();
  animations.advanceBy(400);
  UserInfoViewController& account = BaseViewController::instance<UserInfoViewController>();
  ASSERT_TRUE(account.isVisible());
  EXPECT_EQ(account.emailDataLabel()->text(), "- -");
  account.logoutButton()->click();
  UpdateAlertView* ask = visible<UpdateAlertView>(&account);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->accessibleName(), "Privacy Strategy Upgraded");
  EXPECT_TRUE(server.requestsTo("oauth/logout").isEmpty()) << "nothing happens before the choice";
  screenshot(MainViewController::instance(), "account-social-signout");
  // Accepting the dialog is what signs the user out and opens the registration; the sign-out click
  // alone only asked.
  ask->ensureAction();
  test::waitUntil([&] { return BaseViewController::instance<RegisterViewController>().isVisible(); });
  animations.advanceBy(400);
  EXPECT_FALSE(user.isLogined());
  EXPECT_TRUE(BaseViewController::instance<RegisterViewController>().isVisible()) << "the registration screen follows";
  // isHidden() is used because the registration screen covers the menu, so isVisible() would be
  // false even for a button that is switched on.
  EXPECT_FALSE(menu.loginButton()->isHidden()) << "the menu under it offers to sign in";
}

// The account screens in German, as a keyboard and a screen reader meet them: every text in German
// and none cut off, Tab alone reaching every enabled control in reading order, Enter in the last
// field sending the form.
class GermanAccountScreens : public AccountScreens {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(panel::installTranslations(QLocale(QLocale::German, QLocale::Germany)));
    AccountScreens::SetUp();
  }
  void TearDown() override
  {
    AccountScreens::TearDown();
    panel::installTranslations(QLocale::c());
  }
  void look(const QString& name, QWidget* screen) { lookAt("de-account-" + name, screen); }
  // The accessible names of the controls Tab visits from `first`, once round.
  static QStringList tabOrder(QWidget* first)
  {
    QStringList names;
    first->setFocus(Qt::TabFocusReason);
    for (QWidget* focus = QApplication::focusWidget(); focus && names.size() < 12;) {
      names << (focus->accessibleName().isEmpty() ? focus->parentWidget()->accessibleName() : focus->accessibleName());
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QCoreApplication::sendEvent(focus, &tab);
      focus = QApplication::focusWidget();
      if (focus == first)
        break;
    }
    return names;
  }
};

TEST_F(GermanAccountScreens, TabVisitsEveryControlInReadingOrderAndEnterInTheLastFieldSends)
{
  MenuViewController& menu = BaseViewController::instance<MenuViewController>();
  menu.loginButton()->click();
  LoginViewController& login = BaseViewController::instance<LoginViewController>();
  look("signin-empty", &login);
  type(login.emailTextField(), "ada@lab.skyhop.test");
  type(login.passwordTextField(), "secret-pass");
  look("signin", &login);
  EXPECT_EQ(tabOrder(login.emailTextField()->textField()),
            (QStringList{"E-Mail-Adresse", "Passwort", "Anmelden", "Passwort vergessen?", "Konto erstellen", "Zurück"}));

  login.signUpAction();
  RegisterViewController& reg = BaseViewController::instance<RegisterViewController>();
  look("register-empty", &reg);
  type(reg.emailTextField(), "grace@lab.skyhop.test");
  type(reg.passwordTextField(), "12345678");
  type(reg.ensureTextField(), "12345678");
  look("register", &reg);
  press(&reg, Qt::Key_Escape);
  animations.advanceBy(400);

  // Enter in the password field signs in; the account screen follows.
  server.requests.clear();
  press(login.passwordTextField()->textField(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(server.requestsTo("oauth").isEmpty());
  UserInfoViewController& account = BaseViewController::instance<UserInfoViewController>();
  ASSERT_TRUE(account.isVisible());
  look("user", &account);
}

} // namespace
