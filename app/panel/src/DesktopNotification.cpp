/*
 * Sends one Notify call over the session bus without blocking the caller; the answer comes back
 * later through the event loop and is used just to log an error, so the caller never learns
 * whether anything was shown.
 */
#include "DesktopNotification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotify, "skyhop.panel.notification")

namespace panel {

void postDesktopNotification(const QString& summary, const QString& body)
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    qCInfo(lcNotify) << "no session bus: notification not shown";
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // The order and types of the arguments form the call's D-Bus signature, so 0u must stay unsigned
  // and -1 signed. 0 replaces no earlier notification, and -1 leaves the display time to the
  // server.
  call << QStringLiteral("Skyhop") << 0u << QStringLiteral("skyhop") << summary << body << QStringList()
       << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("skyhop")}} << -1;
  // The watcher has no parent, so the finished handler has to free it; deleteLater waits until the
  // signal has returned.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<uint> reply = *w;
    if (reply.isError())
      qCInfo(lcNotify).noquote() << "the desktop shows no notification:" << reply.error().message();
    w->deleteLater();
  });
}

} // namespace panel
