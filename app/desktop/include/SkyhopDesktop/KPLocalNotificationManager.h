#pragma once

#include "KPCommonModule/KPWifiNode.h"

#include <QObject>
#include <QSet>

class QDBusMessage;

// Turns Wi-Fi changes into what the user's Wi-Fi rules say: asks the panel to connect or to
// disconnect ("kConnectVPNNotification", "kDisconnectVPNNotification"), or shows a desktop
// notification (org.freedesktop.Notifications) whose "Connect" button asks the panel to connect.
// Without a notification server, or one without buttons, the notification is logged, or shown
// without its button.
class KPLocalNotificationManager : public QObject {
  Q_OBJECT
public:
  static KPLocalNotificationManager& manager();
  // Tests: forgets the shared manager.
  static void resetShared();

  void setupUNUserNotificationCenter();
  void setupUNUserNotificationCenterForWifi();
  void handleWifiSSIDChangeNotification(const KPWifiNode& node);
  // The rule that applies to `node` for the current user: 3 when it is trusted.
  qint64 strategyForWifiNodeChanges(const KPWifiNode& node) const;
  void sendUNNotificationWhenWifiSSIDChangedWithSSID(const QString& ssid);
  bool serverHasActions() const { return hasActions_; }

  static constexpr char kConnectAction[] = "kSkyhopConnect";

private slots:
  void onActionInvoked(uint id, const QString& action);

private:
  KPLocalNotificationManager() = default;
  bool hasActions_ = false;
  bool hasMarkup_ = false;
  bool capabilitiesKnown_ = false;
  QSet<uint> sent_;
};
