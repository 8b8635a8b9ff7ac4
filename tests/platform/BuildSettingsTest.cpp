/*
 * Walks the process-wide settings through their sources by changing a user file and an environment
 * variable and calling reload() after each change, since every expectation reads the one shared
 * instance. The last step takes both overrides away and reloads again.
 */
#include "platform/BuildSettings.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {
void writeIni(const QString& path, const QByteArray& content)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(content);
}
} // namespace

TEST(BuildSettings, CompiledValuesAreOverriddenByTheUserFileAndTheEnvironmentFile)
{
  const QString userFile = qEnvironmentVariable("XDG_CONFIG_HOME") + "/skyhop/settings.ini";
  const QString envFile = test::testHome() + "/env-settings.ini";

  BuildSettings::reload();
  EXPECT_EQ(BuildSettings::instance().displayName(), "Skyhop");
  EXPECT_EQ(BuildSettings::instance().origin("cache_key"), "compiled");
  EXPECT_EQ(BuildSettings::instance().value("cache_key").size(), 16);
  EXPECT_TRUE(BuildSettings::instance().value("no_such_setting").isEmpty());

  writeIni(userFile, "cache_key=fedcba9876543210\nchannel=lab\nunknown_key=ignored\n");
  // Both files set channel, so "ci" winning over "lab" shows that this file outranks the user
  // file, while cache_key, absent here, still comes from there.
  writeIni(envFile, "channel=ci\n");
  qputenv("SKYHOP_SETTINGS", envFile.toLocal8Bit());
  BuildSettings::reload();
  EXPECT_EQ(BuildSettings::instance().value("cache_key"), "fedcba9876543210");
  EXPECT_EQ(BuildSettings::instance().channel(), "ci");
  EXPECT_EQ(BuildSettings::instance().origin("channel"), envFile);
  EXPECT_TRUE(BuildSettings::instance().value("unknown_key").isEmpty());

  qunsetenv("SKYHOP_SETTINGS");
  QFile::remove(userFile);
  BuildSettings::reload();
  EXPECT_EQ(BuildSettings::instance().channel(), "dev");
}
