/*
 * Tests a key-value store kept in a JSON file, mostly by writing through one instance and reading
 * through a second on the same path, which plays the part of a restart. Tests that use a file of
 * their own delete it first, so nothing from an earlier run is read. Absent keys, wiping the
 * store, the place of the standard instance and a file that does not parse are covered too.
 */
#include "platform/UserDefaults.h"

#include "TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {
QString freshPath(const char* name)
{
  const QString path = test::testHome() + QStringLiteral("/defaults-%1.json").arg(QLatin1String(name));
  QFile::remove(path);
  return path;
}
} // namespace

TEST(UserDefaults, ValuesKeepTheirTypesAcrossARestart)
{
  const QString path = freshPath("types");
  const QJsonObject archivedArea{{"alias", "US"}, {"score", 120}, {"allServers", QJsonArray{QJsonObject{{"address", "10.0.0.1"}}}}};
  {
    // The inner scope destroys the writer before the reader is built, so the reader starts from
    // what was saved.
    UserDefaults d(path);
    d.setObject(true, "vpn_on_demand");
    d.setObject(4, "kUserSetProtocolTypeKey");
    d.setObject(1234567.25, "kLastTimeUpdatedServerKey");
    d.setObject(QStringLiteral("0:0:US::"), "last_connect_area_identify_key");
    d.setObject(QVariantList{1194, 443}, "udp_ports");
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // array at once.
    d.setObject(QByteArray("\x00\x01\xff", 3), "raw");
    d.setJson(archivedArea, "kp.vpnmodule.freeGroup");
    d.setJson(QJsonArray{QJsonObject{{"host", "a.test"}, {"ping", 0.1}}}, "kAPINodes");
    EXPECT_EQ(d.json("kp.vpnmodule.freeGroup").toObject(), archivedArea) << "before the restart too";
    ASSERT_TRUE(d.synchronize());
  }
  UserDefaults d(path);
  EXPECT_TRUE(d.boolean("vpn_on_demand"));
  // A QVariant holding the text 4 converts to the integer 4 as well, so the type is checked apart
  // from the value.
  EXPECT_NE(d.object("kUserSetProtocolTypeKey").typeId(), QMetaType::QString);
  EXPECT_EQ(d.integer("kUserSetProtocolTypeKey"), 4);
  EXPECT_DOUBLE_EQ(d.doubleValue("kLastTimeUpdatedServerKey"), 1234567.25);
  EXPECT_EQ(d.string("last_connect_area_identify_key"), "0:0:US::");
  EXPECT_EQ(d.object("udp_ports").toList(), (QVariantList{1194, 443}));
  EXPECT_EQ(d.object("raw").toByteArray(), QByteArray("\x00\x01\xff", 3));
  EXPECT_EQ(d.json("kp.vpnmodule.freeGroup").toObject(), archivedArea);
  EXPECT_EQ(d.json("kAPINodes").toArray().at(0).toObject().value("host").toString(), "a.test");
}

TEST(UserDefaults, AbsentKeysGiveEmptyAnswersAndNullRemoves)
{
  UserDefaults d(freshPath("absent"));
  EXPECT_FALSE(d.boolean("missing"));
  EXPECT_EQ(d.integer("missing"), 0);
  EXPECT_TRUE(d.string("missing").isNull());
  EXPECT_TRUE(d.json("missing").isUndefined());
  d.setObject(QStringLiteral("x"), "key");
  // An invalid QVariant removes the key instead of storing a null under it.
  d.setObject(QVariant(), "key");
  EXPECT_FALSE(d.contains("key"));
}

TEST(UserDefaults, RemovingThePersistentDomainForgetsEverything)
{
  const QString path = freshPath("domain");
  {
    UserDefaults d(path);
    d.setObject(true, "isUseingSandboxKey");
    d.setObject(QStringLiteral("1:0:DE::"), "last_connect_area_identify_key");
    d.synchronize();
    d.removePersistentDomain();
    // Written after the wipe with the opposite value, so the reader can tell this write from the
    // earlier true.
    d.setObject(false, "isUseingSandboxKey");
    d.synchronize();
  }
  UserDefaults d(path);
  EXPECT_FALSE(d.contains("last_connect_area_identify_key"));
  // boolean() is false for an absent key too, so only contains() shows that the later write was
  // saved.
  EXPECT_TRUE(d.contains("isUseingSandboxKey"));
  EXPECT_FALSE(d.boolean("isUseingSandboxKey"));
}

TEST(UserDefaults, StandardLivesUnderTheConfigFolderNamedByTheBundle)
{
  UserDefaults::resetStandard();
  UserDefaults& d = UserDefaults::standard();
  EXPECT_TRUE(d.filePath().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/skyhop/"));
  EXPECT_TRUE(d.filePath().endsWith(".json"));
}

TEST(UserDefaults, ADamagedFileStartsEmptyInsteadOfFailing)
{
  const QString path = freshPath("damaged");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{ not json");
  f.close();
  UserDefaults d(path);
  EXPECT_FALSE(d.contains("anything"));
}
