// The tray: icons that stand out on any panel, a tooltip that says the status, and the connection's
// desktop notifications (against python3-dbusmock's notification daemon on a private session bus).
#include "PanelFixture.h"

#include "DBusMock.h"

#include "SkyhopDesktop/DesktopNotifications.h"
#include "SkyhopDesktop/TrayIcon.h"
#include "SkyhopPanel/KPButton.h"

#include <QImage>
#include <QPainter>
#include <cmath>

using namespace skyhop;
using skyhop::test::area;
using skyhop::test::Panel;
using desktop::TrayState;

namespace {

constexpr TrayState kStates[] = {TrayState::Disconnected, TrayState::Connecting, TrayState::Connected, TrayState::Blocked};

double luminance(QRgb c) { return 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c); }

// The icon drawn over a panel of `background`, at `size` pixels.
QImage onPanel(const QIcon& icon, QColor background, int size)
{
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(background);
  QPainter painter(&image);
  icon.paint(&painter, image.rect());
  return image;
}

// The share of the icon's pixels that stand out from the panel: a luminance difference of at least
// 60 (of 255).
double standingOut(const QImage& image, QColor background)
{
  const double bg = luminance(background.rgb());
  int outstanding = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      outstanding += std::abs(luminance(image.pixel(x, y)) - bg) >= 60 ? 1 : 0;
  return static_cast<double>(outstanding) / (image.width() * image.height());
}

TEST(TrayIcon, EveryStateHasItsOwnIconAndEachStandsOutOnDarkAndLightPanels)
{
  // Panels the icon lands on: GNOME's black top bar, XFCE's dark grey, a light KDE or MATE panel.
  const QColor panels[] = {QColor("#000000"), QColor("#2B2B2B"), QColor("#EFF0F1"), QColor("#FFFFFF")};
  QSet<QString> names;
  QList<QImage> pictures;
  for (TrayState state : kStates) {
    names << desktop::trayIconName(state);
    EXPECT_TRUE(desktop::trayIconName(state).endsWith("-symbolic")) << "hosts recolour symbolic icons";
    const QIcon icon = desktop::trayIcon(state, false);
    ASSERT_FALSE(icon.isNull());
    for (int size : {22, 44}) {
      for (const QColor& panel : panels) {
        const double share = standingOut(onPanel(icon, panel, size), panel);
        // About a sixth of the square is the shield's outline alone.
        EXPECT_GE(share, 0.15) << desktop::trayIconName(state).toStdString() << " on " << panel.name().toStdString() << " at "
                               << size << "px: " << share;
      }
    }
    pictures << onPanel(icon, Qt::black, 44);
  }
  EXPECT_EQ(names.size(), 4);
  // For the eye: the four states on each panel, at twice the pixels.
  QImage sheet(4 * 56, 4 * 56, QImage::Format_ARGB32);
  QPainter painter(&sheet);
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column)
      painter.drawImage(column * 56, row * 56, onPanel(desktop::trayIcon(kStates[column], false), panels[row], 56));
  painter.end();
  QDir().mkpath(SKYHOP_SCREENSHOT_DIR);
  EXPECT_TRUE(sheet.save(QStringLiteral(SKYHOP_SCREENSHOT_DIR "/tray-icons.png")));
  for (qsizetype i = 0; i < pictures.size(); ++i)
    for (qsizetype j = i + 1; j < pictures.size(); ++j)
      EXPECT_NE(pictures[i], pictures[j]) << i << " and " << j << " look the same";
}

TEST(TrayIcon, TheToolTipSaysTheStatusWhereHowAndForHowLong)
{
  const struct {
    desktop::TrayText text;
    const char* says;
  } cases[] = {
      {{TrayState::Disconnected, false, "Germany", "IKEv2", -1}, "Skyhop\nNot connected"},
      {{TrayState::Connecting, false, "Germany", "IKEv2", -1}, "Skyhop\nConnecting to Germany\nIKEv2"},
      {{TrayState::Connecting, true, "Japan", "OpenVPN (UDP)", -1}, "Skyhop\nReconnecting to Japan\nOpenVPN (UDP)"},
      {{TrayState::Connected, false, "Germany", "OpenVPN (TCP)", 20}, "Skyhop\nConnected to Germany\nOpenVPN (TCP) \u00b7 for less than a minute"},
      {{TrayState::Connected, false, "Germany", "IKEv2", 60 * 42}, "Skyhop\nConnected to Germany\nIKEv2 \u00b7 for 42 min"},
      {{TrayState::Connected, false, "", "IKEv1", 3600 * 3 + 60 * 5}, "Skyhop\nConnected\nIKEv1 \u00b7 for 3 h 5 min"},
      {{TrayState::Blocked, false, "Germany", "IKEv2", -1}, "Skyhop\nNot connected: traffic is blocked by the kill switch"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::trayToolTip(c.text).toStdString(), c.says);
  const struct {
    int type, current;
    const char* name;
  } protocols[] = {{4, 0, "IKEv2"}, {6, 0, "IKEv1"}, {8, 0, "IKEv1"}, {3, 1, "OpenVPN (UDP)"}, {3, 2, "OpenVPN (TCP)"},
                   {2, 0, "OpenVPN (TCP)"}, {0, 0, ""}};
  for (const auto& p : protocols)
    EXPECT_EQ(desktop::protocolName(p.type, p.current).toStdString(), p.name) << p.type << "/" << p.current;
}

// What the notification server was asked to show: (summary, body, hints, replaces id) of each Notify.
struct Shown {
  QString summary, body, entry;
  uint replaces;
};
QList<Shown> shown(test::DBusMock& daemon)
{
  QList<Shown> out;
  for (const QVariantList& args : daemon.methodCalls("/org/freedesktop/Notifications", "Notify"))
    out << Shown{args.value(3).toString(), args.value(4).toString(),
                 qdbus_cast<QVariantMap>(args.value(6)).value("desktop-entry").toString(), args.value(1).toUInt()};
  return out;
}

class StatusNotifications : public Panel {};

TEST_F(StatusNotifications, SayWhatTheUserDidNotSeeHappenAndNothingWhenTurnedOff)
{
  if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUSES"))
    GTEST_SKIP() << "needs private buses (tests/support/with-private-buses)";
  test::DBusMock daemon("notification_daemon", "org.freedesktop.Notifications", false, R"({"capabilities": "body"})");
  MainViewController& p = MainViewController::instance();
  NotificationCenter::defaultCenter().post(kNotifyServersReady);
  pump();
  p.trayAppeared();
  p.hide();
  const auto waitFor = [&](qsizetype count) {
    EXPECT_TRUE(test::waitUntil([&] { return shown(daemon).size() >= count; })) << count;
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100)); // and no more
    return shown(daemon);
  };
  // A Wi-Fi rule connects, and the tunnel comes up.
  const auto ruleConnects = [&] {
    NotificationCenter::defaultCenter().post("kConnectVPNNotification");
    pump();
    fake.setIPSecStatus(vpn::Status::Connecting);
    fake.setIPSecStatus(vpn::Status::Connected);
    pump();
  };
  const auto fail = [](int code) { postFailure(KPError{"", code, "x"}); };

  // What the user does in the open panel is seen there: nothing is notified.
  p.showMainView();
  pump();
  p.selectServer(area("DE", "Germany", "10.0.0.1", 4));
  pump();
  fake.setIPSecStatus(vpn::Status::Connecting);
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  p.connectMenuClicked(); // Disconnect
  pump();
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  EXPECT_EQ(waitFor(0).size(), 0);

  // With the panel closed, a Wi-Fi rule connects; the tunnel drops and comes back; it fails for good.
  p.hide();
  ruleConnects();
  fake.setIPSecStatus(vpn::Status::Reasserting);
  pump();
  fake.setIPSecStatus(vpn::Status::Connected);
  pump();
  fake.setIPSecStatus(vpn::Status::Reasserting);
  pump();
  fail(KPVPNCoreErrorAllServersFailed);
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  QList<Shown> n = waitFor(5);
  ASSERT_EQ(n.size(), 5);
  EXPECT_EQ(n[0].summary, "Skyhop connected");
  EXPECT_EQ(n[0].body, "Your traffic goes through Germany.");
  EXPECT_EQ(n[1].summary, "Skyhop lost the connection");
  EXPECT_EQ(n[1].body, "Reconnecting to Germany\u2026");
  EXPECT_EQ(n[2].summary, "Skyhop reconnected");
  EXPECT_EQ(n[3].summary, "Skyhop lost the connection");
  EXPECT_EQ(n[4].summary, "Skyhop could not connect");
  EXPECT_EQ(n[4].body, "No server in Germany answered. Try again or choose another location.");
  for (const Shown& s : n)
    EXPECT_EQ(s.entry, "org.skyhop.Skyhop");
  EXPECT_EQ(n[0].replaces, 0u);
  EXPECT_NE(n[4].replaces, 0u) << "one notification at a time: each takes the place of the last";

  // The user disconnects from the tray menu, the panel closed: said, as the panel is not there.
  ruleConnects();
  p.connectMenuClicked();
  pump();
  fake.setIPSecStatus(vpn::Status::Disconnected);
  pump();
  n = waitFor(7);
  ASSERT_EQ(n.size(), 7);
  EXPECT_EQ(n[6].summary, "Skyhop disconnected");

  // Turned off: nothing at all.
  desktop::ConnectionNotifications::setEnabled(false);
  p.hide();
  ruleConnects();
  EXPECT_EQ(waitFor(7).size(), 7);
}

} // namespace
