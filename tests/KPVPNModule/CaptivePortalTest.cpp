// The captive portal controller against the fake VPN service and the manual scheduler.
#include "KPVPNModule/KPCaptivePortal.h"

#include "TestSupport.h"
#include "FakeVPNService.h"
#include "platform/BuildSettings.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "vpnservice/VPNService.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

class CaptivePortal : public ::testing::Test {
protected:
  void TearDown() override { KPCaptivePortal::resetShared(); }
  void pump()
  {
    for (int i = 0; i < 5; ++i) {
      test::drainMainQueue();
      clock.runDue();
    }
  }
  // skyhopd says the sign-in ended.
  static void ended(const QString& reason)
  {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(vpn::kPortalDidChangeNotification),
                                             QVariantMap{{"active", false}, {"reason", reason}});
  }
  ScopedManualScheduler clock;
  vpn::FakeVPNService fake;
};

} // namespace

// The check decides; while a portal is there it is asked again every few seconds, and when the
// network lets traffic through the app hears it once, to connect.
TEST_F(CaptivePortal, APortalIsLookedAtAgainUntilTheNetworkOpens)
{
  KPCaptivePortal& portal = KPCaptivePortal::shared();
  int opened = 0;
  QObject::connect(&portal, &KPCaptivePortal::networkOpened, [&opened] { ++opened; });
  fake.portalCheck = QStringLiteral("offline");
  portal.check();
  pump();
  EXPECT_EQ(portal.state(), KPCaptivePortal::State::Unknown) << "no answer says nothing of a portal";

  fake.portalCheck = QStringLiteral("portal");
  portal.check();
  pump();
  EXPECT_EQ(portal.state(), KPCaptivePortal::State::Portal);
  fake.calls.clear();
  clock.advance(Seconds(5));
  pump();
  EXPECT_EQ(fake.calls.count("portal.check"), 1);

  fake.portalCheck = QStringLiteral("open");
  clock.advance(Seconds(5));
  pump();
  EXPECT_EQ(portal.state(), KPCaptivePortal::State::Open);
  EXPECT_EQ(opened, 1);
  fake.calls.clear();
  clock.advance(Seconds(60));
  pump();
  EXPECT_EQ(fake.calls.count("portal.check"), 0) << "an open network is not looked at again";
}

// The sign-in's window is started through skyhopd's sign-in group; one that cannot join it (no
// skyhopd here) ends at once, and the sign-in with it.
TEST_F(CaptivePortal, ASignInWindowThatCannotJoinItsGroupEndsTheSignIn)
{
  KPCaptivePortal& portal = KPCaptivePortal::shared();
  fake.portalCheck = QStringLiteral("portal");
  portal.check();
  pump();
  // A window that would stay; the daemon's socket is nowhere.
  const QString file = test::testHome() + "/portal.ini";
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("portal_browser=/bin/sleep 30\ndaemon_socket=" + QFile::encodeName(test::testHome()) + "/no-such.sock\n");
  f.close();
  qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
  BuildSettings::reload();
  std::optional<QString> error;
  portal.signIn([&](const QString& e) { error = e; });
  pump();
  qunsetenv("SKYHOP_SETTINGS");
  BuildSettings::reload();
  ASSERT_TRUE(error.has_value());
  if (!error->isEmpty())
    GTEST_SKIP() << "no sign-in window: " << error->toStdString();
  EXPECT_EQ(portal.state(), KPCaptivePortal::State::SigningIn);
  EXPECT_TRUE(fake.calls.contains("portal.begin"));
  EXPECT_TRUE(test::waitUntil([&] {
    pump();
    return !fake.portalSignIn;
  })) << "the window that could not join ended the sign-in";
  ended(QStringLiteral("its user ended it"));
  pump();
  EXPECT_EQ(portal.state(), KPCaptivePortal::State::Portal);
}

TEST(CaptivePortalBrowser, TheSignInWindowHasAPrivateProfileAndNothingElseOfTheUsers)
{
  const auto find = [](const QStringList& have) {
    return [have](const QString& name) { return have.contains(name) ? QStringLiteral("/usr/bin/") + name : QString(); };
  };
  struct Case {
    const char* what;
    QString setting;
    QStringList installed;
    QStringList command;
  } const cases[] = {
      {"Firefox: a new instance on the throwaway profile, a private window",
       {}, {"chromium", "firefox"}, {"/usr/bin/firefox", "--new-instance", "--profile", "/run/p", "--private-window", "http://c/"}},
      {"Chromium: its own user data folder, incognito",
       {}, {"chromium"}, {"/usr/bin/chromium", "--user-data-dir=/run/p", "--incognito", "--no-first-run", "--no-default-browser-check", "http://c/"}},
      {"none installed", {}, {}, {}},
      {"the setting, split without a shell; the page stays one value",
       "\"/opt/my browser/run\" --profile=%p %u ; rm -rf ~", {"firefox"}, {"/opt/my browser/run", "--profile=/run/p", "http://c/", ";", "rm", "-rf", "~"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KPCaptivePortal::browserCommand(c.setting, "http://c/", "/run/p", find(c.installed)), c.command) << c.what;
}
