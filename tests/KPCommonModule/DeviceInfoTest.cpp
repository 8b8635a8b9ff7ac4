#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/SysUtil.h"

#include "platform/BuildSettings.h"
#include "platform/ManualScheduler.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {
// Replaces the stored install date, truncating what an earlier case wrote. The ISO text has whole
// seconds, which is enough because the ages below are whole seconds too.
void writeInstallDate(const QDateTime& when)
{
  const QString dir = qEnvironmentVariable("XDG_DATA_HOME") + "/skyhop";
  QDir().mkpath(dir);
  QFile f(dir + "/installed-at");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(when.toString(Qt::ISODate).toLatin1());
}
// Runs `body` with the "primary_interface" setting set to `name`, through a settings file.
void withPrimaryInterface(const QByteArray& name, const std::function<void()>& body)
{
  const QString file = test::testHome() + "/iface.ini";
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("primary_interface=" + name + "\n");
  f.close();
  qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
  BuildSettings::reload();
  // Reload comes before the cache reset, so whatever DeviceInfo looks up next is based on the new
  // interface name and not on a value remembered from an earlier test.
  DeviceInfo::resetCaches();
  body();
  // A failing ASSERT inside `body` returns from the lambda alone, so this restore still runs.
  qunsetenv("SKYHOP_SETTINGS");
  BuildSettings::reload();
  DeviceInfo::resetCaches();
}
} // namespace

TEST(DeviceInfo, InstalledDaysCountTodayAsOneAndCapAt180)
{
  ScopedManualScheduler s;
  const QDateTime now = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(s.nowSeconds())).toUTC();
  const struct {
    const char* name;
    qint64 ageSeconds;
    unsigned expected;
  } cases[] = {
      {"today", 0, 1},
      {"an hour ago", 3600, 1},
      {"one day", 86400, 2},
      {"179 days and change", 179 * 86400 + 100, 180},
      {"180 days", 180 * 86400, 1000},
      {"181 days", 181 * 86400, 1000},
      {"in the future", -3600, 1000},
  };
  for (const auto& c : cases) {
    writeInstallDate(now.addSecs(-c.ageSeconds));
    EXPECT_EQ(DeviceInfo::appInstalledDay(), c.expected) << c.name;
  }
}

TEST(DeviceInfo, TheInstallDateIsRecordedOnFirstUseAndKept)
{
  ScopedManualScheduler s;
  QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/skyhop/installed-at");
  const QDateTime first = DeviceInfo::appInstallDate();
  ASSERT_TRUE(first.isValid());
  // The date must stay as first recorded while the clock moves: three full days later the day
  // count is 3 + 1 = 4.
  s.advance(86400s * 3);
  EXPECT_EQ(DeviceInfo::appInstallDate(), first);
  EXPECT_EQ(DeviceInfo::appInstalledDay(), 4u);
}

TEST(DeviceInfo, CountryCodeComesFromTheLocaleOrIsQuestionMarks)
{
  // A default-constructed QLocale copies the current default, which is process-wide and has to be
  // restored at the end.
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Austria));
  EXPECT_EQ(DeviceInfo::getCountryCode(), "AT");
  // The C locale belongs to no country, which leads to the question marks.
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(DeviceInfo::getLocalCountryCode(), "??");
  QLocale::setDefault(saved);
}

TEST(DeviceInfo, IdentityComesFromTheBuildSettings)
{
  EXPECT_EQ(DeviceInfo::bundleId(), BuildSettings::instance().bundleIdentifier());
  EXPECT_EQ(DeviceInfo::appName(), "Skyhop");
  EXPECT_EQ(DeviceInfo::deviceIdKey(), DeviceInfo::bundleId() + ".deviceId");
  EXPECT_EQ(DeviceInfo::carrierName(), "");
  const QString generated = DeviceInfo::generatedDeviceId();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{40}$").match(generated).hasMatch());
  EXPECT_EQ(DeviceInfo::generatedDeviceId(), generated);
}

TEST(DeviceInfo, MacAddressOfAMissingInterfaceIsEmptyAndLogged)
{
  withPrimaryInterface("nosuch0", [] {
    test::LogCapture log;
    EXPECT_EQ(DeviceInfo::macAddress(), "");
    EXPECT_TRUE(log.contains("Error: if_nametoindex error"));
  });
}

TEST(DeviceInfo, MacAddressOfTheLoopbackHasTheUpperCaseColonForm)
{
  // Loopback exists everywhere and has a six-byte, all-zero link address.
  withPrimaryInterface("lo", [] { EXPECT_EQ(DeviceInfo::macAddress(), "00:00:00:00:00:00"); });
}

TEST(SysUtil, UuidTextsHaveThePlatformForm)
{
  const QString withDashes = SysUtil::genUUIDString();
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(withDashes).hasMatch())
      << withDashes.toStdString();
  const QString plain = SysUtil::genUUIDStringWithoutEndash();
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(plain).hasMatch());
  EXPECT_NE(plain, SysUtil::genUUIDStringWithoutEndash());
  EXPECT_EQ(KPUtil::currentAppLanguage(), "en");
}
