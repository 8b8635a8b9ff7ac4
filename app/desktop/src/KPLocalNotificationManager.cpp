/*
 * Turns a change of Wi-Fi network into one of three actions: request a connection, request a
 * disconnection, or ask the user through a notification. Network changes arrive through the
 * notification center, and the rule is looked up for the current user each time. The ids of
 * notifications shown are kept, so that a pressed button coming back over the session bus can be
 * matched to one of ours. setupUNUserNotificationCenter() has to run before any of this happens,
 * since it subscribes to both sources.
 */
#include "SkyhopDesktop/KPLocalNotificationManager.h"

#include "SkyhopDesktop/DesktopNotifications.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KPWifiManager.h"
#include "KPUserModule/KPUserManager.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcLocalNotify, "skyhop.panel.notifications")

using namespace skyhop;

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// Held in a function so that it is created at first use. After a reset, the next manager() call
// makes a new object with no ids and unknown capabilities.
std::unique_ptr<KPLocalNotificationManager>& shared()
{
  static std::unique_ptr<KPLocalNotificationManager> m;
  return m;
}

QDBusMessage notificationsCall(const QString& method)
{
  return QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService), method);
}

} // namespace

KPLocalNotificationManager& KPLocalNotificationManager::manager()
{
  // The constructor is private, which rules out std::make_unique.
  if (!shared())
    shared().reset(new KPLocalNotificationManager);
  return *shared();
}

void KPLocalNotificationManager::resetShared() { shared().reset(); }

void KPLocalNotificationManager::setupUNUserNotificationCenter()
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // Buttons only where the server draws them.
    auto* w = new QDBusPendingCallWatcher(bus.asyncCall(notificationsCall(QStringLiteral("GetCapabilities"))), this);
    // The answer comes later, from the event loop. The watcher is a child of the manager, which is
    // also the connection's context, so nothing is called once the manager is gone.
    QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      const QDBusPendingReply<QStringList> reply = *call;
      // A failed query leaves the capabilities unknown, which is not the same as having none: see
      // how the notification is built below.
      capabilitiesKnown_ = !reply.isError();
      hasActions_ = !reply.isError() && reply.value().contains(QStringLiteral("actions"));
      hasMarkup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
    });
    // The server sends this signal for every application's notifications, so the slot has to sort
    // out its own.
    bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kService), QStringLiteral("ActionInvoked"),
                this, SLOT(onActionInvoked(uint, QString)));
  }
  // Outside the bus check, because connecting and disconnecting by rule work without a
  // notification server.
  setupUNUserNotificationCenterForWifi();
}

void KPLocalNotificationManager::setupUNUserNotificationCenterForWifi()
{
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(KPWifiManager::kWifiSSIDChangedNotification), this,
                                                  [this](const Notification& n) {
                                                    handleWifiSSIDChangeNotification(n.object.value<KPWifiNode>());
                                                  });
}

// A trusted network wins over the strategies. Otherwise the choice depends on whether the network
// is encrypted. A user without a stored strategy gets 0 for both kinds, so joining any untrusted
// network asks for a connection.
qint64 KPLocalNotificationManager::strategyForWifiNodeChanges(const KPWifiNode& node) const
{
  const QString uid = KPUserManager::sharedManager().userInfo().userId;
  KPWifiManager& wifi = KPWifiManager::manager();
  for (const KPWifiNode& trusted : wifi.trustListForUid(uid))
    if (trusted.isEqualTo(node))
      return 3;
  const KPWifiTrustStrategy strategy = wifi.trustStrategyForUid(uid).value_or(KPWifiTrustStrategy{0, 0});
  return node.isSecure() ? strategy.encryptedWifiStrategy : strategy.openWifiStrategy;
}

void KPLocalNotificationManager::handleWifiSSIDChangeNotification(const KPWifiNode& node)
{
  if (node.ssid.isEmpty())
    return; // Wi-Fi left
  switch (strategyForWifiNodeChanges(node)) {
  case 0:
    NotificationCenter::defaultCenter().post(QStringLiteral("kConnectVPNNotification"));
    break;
  case 1:
    sendUNNotificationWhenWifiSSIDChangedWithSSID(node.ssid);
    break;
  case 2:
    NotificationCenter::defaultCenter().post(QStringLiteral("kDisconnectVPNNotification"));
    break;
  // The 3 of a trusted network ends here too: the connection stays as it is.
  default:
    break;
  }
}

void KPLocalNotificationManager::sendUNNotificationWhenWifiSSIDChangedWithSSID(const QString& ssid)
{
  if (!QDBusConnection::sessionBus().isConnected()) {
    qCInfo(lcLocalNotify) << "UNUserNotification not granted";
    return;
  }
  // Until the server has answered, it is taken to have buttons. Only a server known to lack them
  // gets none.
  const QStringList actions = hasActions_ || !capabilitiesKnown_
                                  ? QStringList{QString::fromLatin1(kConnectAction), tr("Connect")}
                                  : QStringList{};
  // The reply may arrive after the manager has been reset, so the handler checks this pointer
  // before storing the id.
  QPointer<KPLocalNotificationManager> self(this);
  // A server that reads markup would take a network name such as a<b for a tag, so it is escaped
  // to a&lt;b. One known to show plain text gets the name as it is, or the user would see the
  // escape.
  desktop::postDesktopNotification(DeviceInfo::appName(),
                                 tr("Connected to [%1]. Turn on VPN to prevent from data leak.")
                                     .arg(hasMarkup_ || !capabilitiesKnown_ ? ssid.toHtmlEscaped() : ssid),
                                 actions, [self](std::optional<uint> id, const QString& error) {
                                   if (!id) {
                                     qCInfo(lcLocalNotify).noquote() << "UNUserNotification add error:" + error;
                                     return;
                                   }
                                   if (self)
                                     self->sent_.insert(*id);
                                   qCInfo(lcLocalNotify) << "UNUserNotification add success";
                                 });
}

void KPLocalNotificationManager::onActionInvoked(uint id, const QString& action)
{
  if (!sent_.contains(id) || action != QLatin1String(kConnectAction))
    return;
  // Forgetting the id makes one notification good for one request: a repeated signal for it is
  // ignored.
  sent_.remove(id);
  // Handed to the main queue, so the observers don't run inside the D-Bus slot.
  mainQueue().post([] { NotificationCenter::defaultCenter().post(QStringLiteral("kConnectVPNNotification")); });
}
