// The desktop's text size reaches Qt's scale factor where Qt does not follow it by itself (Wayland),
// read from GNOME's settings (a keyfile backend in the test's own configuration folder), and a screen
// too short for the panel at that size lowers it until the panel fits.
#include "SkyhopDesktop/DesktopTextScale.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <gtest/gtest.h>

// A set platform outranks the session type: "wayland-egl" inside an x11 session gives a scale,
// "xcb" inside a Wayland session gives none, and only an empty platform lets the session decide. A
// factor of 1.0 gives nullopt rather than "1", and 40 is capped at 3.
TEST(DesktopTextScale, GnomesTextSizeBecomesQtsScaleOnWaylandOnly)
{
  struct Case {
    const char* name;
    QByteArray platform, session;
    std::optional<double> factor;
    std::optional<QByteArray> scale;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Wayland session, large text", "", "wayland", 1.5, QByteArray("1.5")},
           {"Qt told to use Wayland", "wayland-egl", "x11", 1.25, QByteArray("1.25")},
           {"X11 session: Xft.dpi carries it", "", "x11", 1.5, std::nullopt},
           {"XWayland by choice", "xcb", "wayland", 1.5, std::nullopt},
           {"normal size", "", "wayland", 1.0, std::nullopt},
           {"no GNOME settings", "", "wayland", std::nullopt, std::nullopt},
           {"out of range", "", "wayland", 40.0, QByteArray("3")},
       })
    EXPECT_EQ(desktop::textScaleFactorFor(c.platform, c.session, c.factor), c.scale) << c.name;
}

TEST(DesktopTextScale, TheFactorIsReadFromTheDesktopsSettingsAndTheUsersOwnScaleWins)
{
  // The environment the other tests see comes back afterwards.
  struct Restore {
    // nullopt stands for a variable that was not set, which is kept apart from one set to an empty
    // value.
    QHash<QByteArray, std::optional<QByteArray>> saved;
    Restore()
    {
      for (const char* name : {"XDG_CONFIG_HOME", "GSETTINGS_BACKEND", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR"})
        saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    // As a destructor this also runs when an ASSERT or the GTEST_SKIP below leaves the test early.
    ~Restore()
    {
      for (auto it = saved.begin(); it != saved.end(); ++it)
        it.value() ? qputenv(it.key().constData(), *it.value()) : qunsetenv(it.key().constData());
    }
  } restore;
  const QString dir = skyhop::test::testHome() + "/xdg_config_home/glib-2.0/settings";
  QDir().mkpath(dir);
  QFile keyfile(dir + "/keyfile");
  ASSERT_TRUE(keyfile.open(QIODevice::WriteOnly | QIODevice::Truncate));
  keyfile.write("[org/gnome/desktop/interface]\ntext-scaling-factor=1.5\n");
  // Closing flushes the buffered text, so the settings are on disk before they are read.
  keyfile.close();
  qputenv("XDG_CONFIG_HOME", (skyhop::test::testHome() + "/xdg_config_home").toLocal8Bit());
  qputenv("GSETTINGS_BACKEND", "keyfile");
  const std::optional<double> factor = desktop::gnomeTextScalingFactor();
  if (!factor)
    GTEST_SKIP() << "GNOME's desktop settings (gsettings-desktop-schemas) are not installed";
  EXPECT_DOUBLE_EQ(*factor, 1.5);

  qputenv("XDG_SESSION_TYPE", "wayland");
  // With no platform set the session type decides, and with no scale set there is no user's choice
  // to respect.
  qunsetenv("QT_QPA_PLATFORM");
  qunsetenv("QT_SCALE_FACTOR");
  desktop::followDesktopTextScale();
  EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), "1.5");
  // The setting still says 1.5 here, so a 2 that survives shows that an existing value is left
  // alone.
  qputenv("QT_SCALE_FACTOR", "2");
  desktop::followDesktopTextScale();
  EXPECT_EQ(qgetenv("QT_SCALE_FACTOR"), "2");
}

// The numbers fit a panel of 640 with 40 to spare: 680 is just enough, and 533 / 680 = 0.7838. A
// current factor of 1.5 is multiplied by the same ratio, 1.5 x 0.7838 = 1.176, to four significant
// digits. For 100 the ratio would be 0.147, which is raised to 0.5, and an available height of 0
// gives no factor at all.
TEST(DesktopTextScale, APanelTallerThanItsScreenIsMadeToFitButNotBeyondHalf)
{
  struct Case {
    const char* name;
    double current;
    int available;
    std::optional<QByteArray> factor;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"fits", 1.0, 1040, std::nullopt},
           {"just fits", 1.0, 680, std::nullopt},
           {"1280 x 800 at 150 %: 533 points", 1.0, 533, QByteArray("0.7838")},
           {"the factor of our own is lowered with it", 1.5, 533, QByteArray("1.176")},
           {"a tiny screen: half at most", 1.0, 100, QByteArray("0.5")},
           {"no screen", 1.0, 0, std::nullopt},
       })
    EXPECT_EQ(desktop::fittingScaleFactor(c.current, c.available, 640), c.factor) << c.name;
}
