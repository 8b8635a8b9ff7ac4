#pragma once

#include "KPCommonModule/KPWifiNode.h"
#include "KPCommonModule/KPWifiTrustStrategy.h"

#include <QList>
#include <QObject>
#include <memory>

class QDBusMessage;
class QDBusServiceWatcher;

// Follows the Wi-Fi network the machine is on, through NetworkManager on the system bus (the
// primary Wi-Fi device's active access point), and keeps the per-user trust list and strategy.
// When the joined network changes it posts "kWifiSSIDChangedNotification" with the new KPWifiNode
// (the network present at start causes nothing). Without NetworkManager (not installed, not
// running, no Wi-Fi device) it logs that and waits: when NetworkManager appears, it follows it.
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

private slots:
  void onDevicePropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
  void onLegacyPropertiesChanged(const QVariantMap& changed);
  void onDeviceAdded(const QDBusMessage& message);

private:
  KPWifiManager();
  void attach();
  void detach();
  void findWifiDevice();
  void attachDevice(const QString& path, const QString& interfaceName);
  void followDevice(bool follow);
  void readActiveAccessPoint();
  void readAccessPoint(const QString& path);
  void update(const KPWifiNode& node);

  bool monitoring_ = false;
  bool attached_ = false;
  bool firstRead_ = true;
  QString devicePath_;
  QString interface_;
  KPWifiNode current_;
  KPWifiNode lastNode_;
  quint64 generation_ = 0; // answers to reads older than the last change are dropped
  std::unique_ptr<QDBusServiceWatcher> watcher_;
};
