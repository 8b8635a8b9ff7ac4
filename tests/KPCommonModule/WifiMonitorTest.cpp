// The Wi-Fi monitor against NetworkManager as python3-dbusmock serves it on a private system bus
// (run by tests/support/with-private-buses), and the per-user trust list and strategy storage.
#include "KPCommonModule/KPWifiManager.h"

#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "DBusMock.h"
#include "TestSupport.h"

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

constexpr char kNM[] = "org.freedesktop.NetworkManager";
constexpr char kNMPath[] = "/org/freedesktop/NetworkManager";
// The mock's control interface: AddWiFiDevice, AddProperty, SetProperty and EmitSignal are called
// through it to shape what the monitor sees on NetworkManager's own interfaces.
constexpr char kMock[] = "org.freedesktop.DBus.Mock";
constexpr char kWireless[] = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr uint kKeyMgmtPsk = 0x100; // NM_802_11_AP_SEC_KEY_MGMT_PSK

// NetworkManager with Wi-Fi devices (one to begin with) and a few access points; join() switches a
// device's active one.
class FakeNetworkManager {
public:
  // device_ is set in the body because addDevice() needs mock_ up and serving. It is not changed
  // later, so the overloads without a device act on this first wlan0.
  FakeNetworkManager() : mock_("networkmanager", kNM, true) { device_ = addDevice("wlan0"); }
  QString addDevice(const QString& interfaceName)
  {
    // The object name is derived from the interface name ("wlan0" gives "wlan0dev"), so two
    // devices need different interface names. A reply without arguments gives an empty path.
    const QString path = mock_.call(kNMPath, kMock, "AddWiFiDevice", {interfaceName + "dev", interfaceName, 100u}).arguments().value(0).toString();
    // join() sets this property later, so it has to exist first. "/" is the D-Bus object path that
    // stands for no access point. The QDBusVariant wrapping makes the argument travel as a
    // variant; a bare QDBusObjectPath would be sent with type "o" and not match the method's
    // signature.
    mock_.call(path, kMock, "AddProperty",
               {QString(kWireless), QString("ActiveAccessPoint"), QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath("/"))))});
    return path;
  }
  // The device unplugged: gone from the bus, from the list, and NetworkManager says so.
  void removeDevice(const QString& path)
  {
    // The object goes before the signal is sent, so a listener that reacts to DeviceRemoved by
    // looking at the device no longer finds it.
    mock_.call(kNMPath, kMock, "RemoveObject", {path});
    mock_.call(kNMPath, kMock, "EmitSignal",
               {QString(kNM), QString("DeviceRemoved"), QString("o"), QVariantList{QVariant::fromValue(QDBusObjectPath(path))}});
  }
  QString addAccessPoint(const QString& name, const QString& ssid, uint security) { return addAccessPoint(device_, name, ssid, security); }
  QString addAccessPoint(const QString& device, const QString& name, const QString& ssid, uint security)
  {
    // D-Bus does not convert numbers, so the argument types matter: 2u and 2412u go as unsigned
    // integers, and the strength needs the explicit uchar to go as a byte. The reply holds the new
    // access point's path, which join() and rename() take.
    return mock_.call(kNMPath, kMock, "AddAccessPoint",
                      {device, name, ssid, QString("00:11:22:33:44:55"), 2u, 2412u, 54000u, QVariant::fromValue(uchar(80)), security})
        .arguments()
        .value(0)
        .toString();
  }
  void join(const QString& accessPoint) { join(device_, accessPoint); }
  void join(const QString& device, const QString& accessPoint)
  {
    // An empty path is turned into "/", so join("") means leaving the network.
    mock_.call(kNMPath, kMock, "SetProperty",
               {device, QString(kWireless), QString("ActiveAccessPoint"),
                QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(accessPoint.isEmpty() ? "/" : accessPoint))))});
  }
  // An access point's name that arrives late (a hidden network, named once joined).
  void rename(const QString& accessPoint, const QByteArray& ssid)
  {
    // An SSID is bytes, not text, on the bus; the QByteArray keeps it a byte array where a QString
    // would arrive as a string.
    mock_.call(kNMPath, kMock, "SetProperty",
               {accessPoint, QString("org.freedesktop.NetworkManager.AccessPoint"), QString("Ssid"), QVariant::fromValue(QDBusVariant(ssid))});
  }
  QString device() const { return device_; }
  test::DBusMock& mock() { return mock_; }

private:
  test::DBusMock mock_;
  QString device_;
};

// Collects in `changes` the node of each posted SSID notification, in order, so that tests can
// check both what was posted and how often. The manager is shared, hence the reset on both sides
// of a test.
class WifiMonitor : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A skip here leaves out the test body, but TearDown() still runs, then with no observer
    // registered.
    if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUSES"))
      GTEST_SKIP() << "needs private buses (tests/support/with-private-buses)";
    KPWifiManager::resetShared();
    // Registered before the test body starts the monitor, so no early post is missed. `this` is
    // both the key for removal and what the callback writes to.
    NotificationCenter::defaultCenter().addObserver(KPWifiManager::kWifiSSIDChangedNotification, this,
                                                    [this](const Notification& n) { changes << n.object.value<KPWifiNode>(); });
  }
  void TearDown() override
  {
    // The observer goes first, so nothing posted during the reset can reach a fixture that is
    // about to be destroyed.
    NotificationCenter::defaultCenter().removeObserver(this);
    KPWifiManager::resetShared();
  }
  QList<KPWifiNode> changes;
};

TEST_F(WifiMonitor, FollowsTheActiveAccessPointAndPostsOnlyRealChanges)
{
  FakeNetworkManager nm;
  const QString cafe = nm.addAccessPoint("cafe", "Cafe", kKeyMgmtPsk);
  const QString open = nm.addAccessPoint("open", "Station", 0);
  // Joined before the manager exists, which makes Cafe the starting state and not a change.
  nm.join(cafe);
  // Has to exist before the monitor starts, or the start line checked below would not be captured.
  test::LogCapture log;
  KPWifiManager& m = KPWifiManager::manager();
  m.startMonitorWifiChanges();
  ASSERT_TRUE(test::waitUntil([&] { return m.currentWifiNode().ssid == "Cafe"; }));
  EXPECT_TRUE(log.contains("startMonitorWifiChanges success:1, error:(null)"));
  EXPECT_EQ(m.currentWifiNode().security, 3) << "RSN flags: WPA2";
  // The condition is never true, so this waits out the full 200 ms: that nothing is posted can't
  // be waited for, only given time to go wrong.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(changes.isEmpty()) << "the network present at start causes nothing";

  nm.join(open);
  ASSERT_TRUE(test::waitUntil([&] { return changes.size() == 1; }));
  EXPECT_EQ(changes.last().ssid, "Station");
  EXPECT_FALSE(changes.last().isSecure());
  EXPECT_TRUE(log.contains("ssidDidChangeForWiFiInterfaceWithName:Station"));

  // If joining Station again were posted, that post would be the second one and the check for an
  // empty name below would fail. The repeated join("") further down is covered the same way by the
  // third post.
  nm.join(open); // the same network again
  nm.join("");   // Wi-Fi left
  ASSERT_TRUE(test::waitUntil([&] { return changes.size() == 2; }));
  EXPECT_TRUE(changes.last().ssid.isEmpty()) << "leaving Wi-Fi posts an empty name";
  nm.join("");
  nm.join(cafe);
  ASSERT_TRUE(test::waitUntil([&] { return changes.size() == 3; }));
  // The identifier joins name and security: "Cafe" with security 3 gives "Cafe_3".
  EXPECT_EQ(changes.last().identifier(), "Cafe_3");
}

TEST_F(WifiMonitor, WaitsForNetworkManagerAndFollowsItWhenItAppears)
{
  test::LogCapture log;
  KPWifiManager& m = KPWifiManager::manager();
  // Called once, with no NetworkManager on the bus. The second log line has to come from the
  // manager noticing the service by itself.
  m.startMonitorWifiChanges();
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("startMonitorWifiChanges success:0, error:NetworkManager is not running"); }));
  EXPECT_EQ(m.availability(), KPWifiManager::Availability::NoNetworkManager);
  FakeNetworkManager nm;
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("startMonitorWifiChanges success:1, error:(null)"); }))
      << "NetworkManager appeared";
  const QString cafe = nm.addAccessPoint("cafe", "Cafe", kKeyMgmtPsk);
  // Time for the monitor to take in the device while it is on no network. Joined too early, Cafe
  // could count as the network present at start and cause no post.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  nm.join(cafe);
  ASSERT_TRUE(test::waitUntil([&] { return changes.size() == 1; }));
  EXPECT_EQ(changes.last().ssid, "Cafe");
}

TEST_F(WifiMonitor, EveryWifiDeviceCountsAsDevicesComeAndGo)
{
  FakeNetworkManager nm;
  const QString cafe = nm.addAccessPoint("cafe", "Cafe", kKeyMgmtPsk);
  nm.join(cafe);
  KPWifiManager& m = KPWifiManager::manager();
  m.startMonitorWifiChanges();
  ASSERT_TRUE(test::waitUntil([&] { return m.currentWifiNode().ssid == "Cafe"; }));
  EXPECT_EQ(m.availability(), KPWifiManager::Availability::Following);
  // Call it straight after the step that causes a change: it counts from the size at its own
  // start, so a post that came earlier is not seen. "(none)" keeps an empty list from passing as
  // the empty name that stands for no network.
  const auto next = [&](const char* ssid) {
    const qsizetype before = changes.size();
    EXPECT_TRUE(test::waitUntil([&] { return changes.size() > before; })) << ssid;
    return changes.isEmpty() ? QString("(none)") : changes.last().ssid;
  };

  // A second adapter plugged in joins another network: that one is the network now.
  const QString dongle = nm.addDevice("wlan1");
  // The new adapter should be known, and on no network, before it joins one.
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  const QString office = nm.addAccessPoint(dongle, "office", "Office", kKeyMgmtPsk);
  nm.join(dongle, office);
  EXPECT_EQ(next("Office"), "Office");
  // It leaves it: the first adapter is still on its network.
  nm.join(dongle, "");
  EXPECT_EQ(next("Cafe"), "Cafe");
  // The first adapter unplugged: no network; plugged in again, it is followed again.
  nm.removeDevice(nm.device());
  EXPECT_EQ(next(""), "");
  // addDevice() leaves device_ as it was, so the calls from here on name the device they mean.
  const QString again = nm.addDevice("wlan0");
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  const QString home = nm.addAccessPoint(again, "home", "Home", 0);
  nm.join(again, home);
  EXPECT_EQ(next("Home"), "Home");
  // Both gone: the monitor says there is no Wi-Fi device.
  nm.removeDevice(again);
  nm.removeDevice(dongle);
  EXPECT_EQ(next(""), "");
  // Waited for separately: the empty name can already be posted when the first of the two devices
  // goes, while the other is still there.
  EXPECT_TRUE(test::waitUntil([&] { return m.availability() == KPWifiManager::Availability::NoWifiDevice; }));
}

TEST_F(WifiMonitor, AHiddenNetworksNameThatComesAfterTheAccessPointCounts)
{
  FakeNetworkManager nm;
  KPWifiManager& m = KPWifiManager::manager();
  m.startMonitorWifiChanges();
  ASSERT_TRUE(test::waitUntil([&] { return m.availability() == KPWifiManager::Availability::Following; }));
  const QString hidden = nm.addAccessPoint("hidden", "", kKeyMgmtPsk);
  nm.join(hidden);
  test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(changes.isEmpty()) << "no name yet: still no network";
  // The active access point stays the same here and just its Ssid property changes, so the monitor
  // has to follow that property as well as ActiveAccessPoint.
  nm.rename(hidden, "Backroom");
  ASSERT_TRUE(test::waitUntil([&] { return !changes.isEmpty(); }));
  EXPECT_EQ(changes.last().ssid, "Backroom");
  EXPECT_TRUE(changes.last().isSecure());
}

// Needs no bus and no fixture: the current network is set by calling the change handler directly.
TEST(WifiTrust, ListsAndStrategiesArePerUserWithTheirOwnKeys)
{
  // Clears what earlier tests or runs stored, since the checks for absent keys and lists depend on
  // an empty start.
  UserDefaults::standard().removePersistentDomain();
  KPWifiManager::resetShared();
  KPWifiManager& m = KPWifiManager::manager();
  // An empty uid is replaced by "000000", so a list can be kept before there is a user.
  EXPECT_EQ(KPWifiManager::trustListUserDefaultsKeyForUid(""), "kWifiTrustListKey_000000") << "before activation";
  EXPECT_EQ(KPWifiManager::trustStrategyUserDefaultsKeyForUid("42"), "kWifiTrustStrategyKey_42");

  m.addCurrentWifiNodeToTrustListForUid("42"); // no Wi-Fi joined
  EXPECT_FALSE(UserDefaults::standard().contains("kWifiTrustListKey_42")) << "nothing stored without Wi-Fi";

  m.ssidDidChangeForWiFiInterfaceWithName("wlan0", {"Cafe", 3});
  m.addCurrentWifiNodeToTrustListForUid("");
  const QList<KPWifiNode> list = m.trustListForUid("");
  ASSERT_EQ(list.size(), 1);
  EXPECT_TRUE(list.first().isEqualTo({"Cafe", 3}));
  EXPECT_FALSE(list.first().isEqualTo({"Cafe", 1})) << "the same name with another security is another network";
  // The list is stored as an object with the identifier as key and the node as JSON text, not as a
  // nested object. The keys of that text are sorted, so "security" comes before "ssid".
  EXPECT_EQ(UserDefaults::standard().json("kWifiTrustListKey_000000").toObject().value("Cafe_3").toString(),
            R"({"security":3,"ssid":"Cafe"})");
  EXPECT_TRUE(m.trustListForUid("42").isEmpty()) << "another user's list";
  m.removeWifiNodeFromTrustList({"Cafe", 3}, "");
  EXPECT_TRUE(m.trustListForUid("").isEmpty());

  EXPECT_FALSE(m.trustStrategyForUid("").has_value());
  // The first value is for encrypted networks and the second for open ones, as the stored text
  // below shows.
  m.saveTrustStrategy({1, 0}, "");
  EXPECT_EQ(UserDefaults::standard().string("kWifiTrustStrategyKey_000000"), R"({"encryptedWifiStrategy":1,"openWifiStrategy":0})");
  EXPECT_EQ(m.trustStrategyForUid("")->encryptedWifiStrategy, 1);
  UserDefaults::standard().setObject(QString("not json"), "kWifiTrustStrategyKey_000000");
  EXPECT_FALSE(m.trustStrategyForUid("").has_value()) << "an unreadable strategy is none";
  KPWifiManager::resetShared();
}

TEST(WifiTrust, SecurityTypesFromAccessPointFlags)
{
  // Columns are flags, WPA flags, RSN flags and the expected type. The highest match wins: {1,
  // 0x100, 0} gives 2, and adding RSN flags makes it 3. {0, 0, 0x400} shows that RSN flags are
  // enough without the first column.
  const struct {
    quint32 flags, wpa, rsn;
    qint64 security;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0x100, 0, 2}, {1, 0x100, 0x100, 3}, {0, 0, 0x400, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(KPWifiNode::securityFromFlags(c.flags, c.wpa, c.rsn), c.security) << c.flags << " " << c.wpa << " " << c.rsn;
  // 7 lies outside the four known strategies and falls back to the text of the last one.
  EXPECT_EQ(KPWifiTrustStrategy::readableStringForStrategyType(7), "Ignore");
  EXPECT_EQ(KPWifiTrustStrategy::allStrategyTypesString(),
            QStringList({"Auto-connect", "Ask", "Terminate connection", "Ignore"}));
}

} // namespace
