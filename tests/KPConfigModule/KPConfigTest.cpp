#include "KPConfigModule/KPConfig.h"
#include "KPConfigModule/KPConfigNames.h"

#include <QJsonArray>
#include <gtest/gtest.h>

class KPConfigTest : public ::testing::Test {
protected:
  // Puts the built-in configuration back, because a test that called createManager() has replaced
  // the shared one for whatever runs next.
  void TearDown() override { KPConfig::createManager(kKPConfigDefaultsResource); }
};

TEST_F(KPConfigTest, BoolForKeyReadsTheEntrysBooleanValue)
{
  const QString name = QStringLiteral("TestConfig"); // (a named argument: the manager outlives it either way)
  const KPConfig& c = KPConfig::createManager(name);
  const struct {
    const char* key;
    bool expected;
  } cases[] = {
      {"is_micro_service", true}, {"api_server_group_by_city", false}, {"flag_yes", true},
      {"flag_padded", true},      {"flag_no", false},                  {"flag_number", true},
      {"flag_false", false},      {"absent", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(c.boolForKey(tc.key), tc.expected) << tc.key;
}

TEST_F(KPConfigTest, StructuredEntriesAreJsonTexts)
{
  const QString name = QStringLiteral("TestConfig"); // (a named argument: the manager outlives it either way)
  const KPConfig& c = KPConfig::createManager(name);
  const auto nodes = c.dictForKey(kConfigNetworkModule);
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->value("api_nodes").toObject().value("DEFAULT").toArray(),
            (QJsonArray{"a.example.test", "b.example.test"}));
  EXPECT_EQ(c.arrayForKey("servers_array"), QJsonArray({1, 2, 3}));

  EXPECT_FALSE(c.dictForKey("broken_json").has_value());
  EXPECT_FALSE(c.dictForKey("servers_array").has_value()); // an array is not a dictionary
  EXPECT_FALSE(c.arrayForKey(kConfigNetworkModule).has_value());
  EXPECT_FALSE(c.dictForKey("absent").has_value());

  EXPECT_EQ(c.numberForKey("numeric").toInt(), 42);
  EXPECT_FALSE(c.numberForKey("absent").isValid());
  EXPECT_TRUE(c.stringForKey("absent").isNull());
  EXPECT_TRUE(c.dataForKey("absent").isNull());
  EXPECT_EQ(c.dataForKey("flag_yes"), QByteArray("YES"));
}

TEST_F(KPConfigTest, ApiVersionDefaultsToOneWithoutTheEntry)
{
  // The result is not needed: the call makes TestConfig the shared configuration, which the static
  // KPConfigPublic functions read.
  KPConfig::createManager("TestConfig");
  EXPECT_EQ(KPConfigPublic::apiVersion(), "1");
  EXPECT_TRUE(KPConfigPublic::isMicroService());
}

TEST_F(KPConfigTest, AMissingOrMalformedResourceGivesAnEmptyConfiguration)
{
  for (const QString& name : {QStringLiteral("NoSuchResource"), QStringLiteral("NotAnObject")}) {
    const KPConfig& c = KPConfig::createManager(name);
    EXPECT_TRUE(c.remoteConfig().isEmpty()) << name.toStdString();
    EXPECT_FALSE(c.boolForKey(kConfigIsMicroService));
    EXPECT_EQ(KPConfigPublic::apiVersion(), "1");
    EXPECT_FALSE(KPConfigPublic::isMicroService());
  }
}

TEST_F(KPConfigTest, FetchCompletesAtOnceWithSuccess)
{
  int calls = 0;
  KPConfig::shareManager().fetchImmediatly([&](bool ok) {
    EXPECT_TRUE(ok);
    ++calls;
  });
  // Checked without waiting, so the callback must have run before fetchImmediatly() returned.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(KPConfig::isUpdated());
}

// The shipped configuration must be usable as it stands: API nodes and a default server list
// whose servers stay on this machine.
TEST_F(KPConfigTest, TheBuiltInConfigurationPointsAtTheLocalLab)
{
  const KPConfig& c = KPConfig::shareManager();
  const auto nodes = c.dictForKey(kConfigNetworkModule);
  ASSERT_TRUE(nodes.has_value());
  const QJsonArray defaultNodes = nodes->value("api_nodes").toObject().value("DEFAULT").toArray();
  ASSERT_FALSE(defaultNodes.isEmpty());
  for (const QJsonValue& n : defaultNodes)
    EXPECT_TRUE(n.toString().startsWith("127.")) << n.toString().toStdString();

  const auto servers = c.dictForKey(kConfigDefaultServers);
  ASSERT_TRUE(servers.has_value());
  const QJsonObject def = servers->value("DEFAULT").toObject();
  // The loop over servers below would pass on an empty list, hence the checks that the parts are
  // there before their contents are looked at.
  EXPECT_FALSE(def.value("config").toObject().isEmpty());
  ASSERT_TRUE(def.contains("vip_servers"));
  const QJsonArray list = def.value("servers").toArray();
  ASSERT_FALSE(list.isEmpty());
  for (const QJsonValue& s : list)
    EXPECT_TRUE(s.toObject().value("host_ip").toString().startsWith("127."));
  EXPECT_TRUE(c.dictForKey(kConfigNetworkDiag).has_value());
  EXPECT_EQ(KPConfigPublic::apiVersion(), "1");
}
