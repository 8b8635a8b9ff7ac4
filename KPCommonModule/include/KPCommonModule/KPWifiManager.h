#pragma once

#include "KPCommonModule/KPWifiNode.h"
#include "KPCommonModule/KPWifiTrustStrategy.h"

#include <QList>
#include <QObject>
#include <memory>

class QDBusMessage;
class QDBusServiceWatcher;

// Follows the Wi-Fi network the machine is on, through NetworkManager on the system bus (the active
// access point of every Wi-Fi device, as devices come and go, and the access point's name, which a
// hidden network shows only after joining), and keeps the per-user trust list and strategy. When
// the joined network changes it posts "kWifiSSIDChangedNotification" with the new KPWifiNode (the
// networks present at start cause nothing; with several devices, the network a device joined last
// is the one, and leaving it falls back to another device's). Without NetworkManager (not
// installed, not running) or a Wi-Fi device it says so (availability()) and waits: when either
// appears, it follows it.
class KPWifiManager : public QObject {
  Q_OBJECT
public:
  static KPWifiManager& manager();
  ~KPWifiManager() override;
  // Tests: stops and forgets the shared manager.
  static void resetShared();

  void startMonitorWifiChanges();
  void stopMonitorWifiChanges();
  bool isMonitoring() const { return monitoring_; }
  enum class Availability { Unknown, NoNetworkManager, NoWifiDevice, Following };
  // What the monitor can see now; "kWifiAvailabilityChangedNotification" says when it changes.
  Availability availability() const { return availability_; }
  // The network joined now, as last read from NetworkManager (empty before the first answer).
  KPWifiNode currentWifiNode() const { return current_; }
  KPWifiNode lastNode() const { return lastNode_; }
  // A change of the joined network (NetworkManager's answer, or a test's).
  void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName, const KPWifiNode& node);

  void addCurrentWifiNodeToTrustListForUid(const QString& uid);
  void removeWifiNodeFromTrustList(const KPWifiNode& node, const QString& uid);
  QList<KPWifiNode> trustListForUid(const QString& uid) const;
  std::optional<KPWifiTrustStrategy> trustStrategyForUid(const QString& uid) const;
  void saveTrustStrategy(const KPWifiTrustStrategy& strategy, const QString& uid);
  static QString trustListUserDefaultsKeyForUid(const QString& uid);
  static QString trustStrategyUserDefaultsKeyForUid(const QString& uid);

  static constexpr char kWifiSSIDChangedNotification[] = "kWifiSSIDChangedNotification";
  static constexpr char kWifiAvailabilityChangedNotification[] = "kWifiAvailabilityChangedNotification";

private slots:
  void onDeviceChanged(const QDBusMessage& message);
  void onAccessPointChanged(const QDBusMessage& message);
  void onDeviceAdded(const QDBusMessage& message);
  void onDeviceRemoved(const QDBusMessage& message);

private:
  struct Device {
    QString path;
    QString interface;
    QString accessPoint; // followed for its name
    KPWifiNode node;
    quint64 generation = 0; // answers to reads older than the device's last change are dropped
    bool initial = false;   // found at start: its first answer is not a change
  };

  KPWifiManager();
  void attach();
  void detach();
  void findWifiDevices();
  void examineDevice(const QString& path, bool initial);
  void addDevice(const QString& path, const QString& interfaceName, bool initial);
  void removeDevice(const QString& path);
  void follow(const QString& path, const char* interface, const char* slot, bool on);
  void readActiveAccessPoint(const QString& devicePath);
  void readAccessPoint(const QString& devicePath);
  void deviceRead(const QString& devicePath, const KPWifiNode& node);
  Device* device(const QString& path);
  void settle();
  void update(const KPWifiNode& node);
  void setAvailability(Availability availability);

  bool monitoring_ = false;
  bool attached_ = false;
  bool firstRead_ = true;
  int examining_ = 0;      // devices of the first enumeration not yet looked at
  int initialReads_ = 0;   // of those, Wi-Fi devices whose network is not known yet
  QList<Device> devices_;  // in the order they were found
  QString lastDevice_;     // the device whose network changed last
  KPWifiNode current_;
  KPWifiNode lastNode_;
  quint64 generation_ = 0; // bumped when NetworkManager goes: its answers are dropped
  Availability availability_ = Availability::Unknown;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
};
