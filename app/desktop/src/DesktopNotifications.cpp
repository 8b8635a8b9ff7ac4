#include "SkyhopDesktop/DesktopNotifications.h"

#include "KPCommonModule/DeviceInfo.h"
#include "platform/BuildSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotify, "skyhop.panel.notification")

namespace panel {

void postDesktopNotification(const QString& summary, const QString& body, const QStringList& actions,
                             std::function<void(std::optional<uint> id, const QString& error)> done)
{
  const auto fail = [&done](const QString& why) {
    if (done)
      done(std::nullopt, why);
    else
      qCInfo(lcNotify).noquote() << "the desktop shows no notification:" << why;
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fail(QStringLiteral("no session bus"));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  call << DeviceInfo::appName() << 0u << QStringLiteral("skyhop") << summary << body << actions
       << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("skyhop")}} << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done = std::move(done)](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<uint> reply = *w;
    if (reply.isError()) {
      if (done)
        done(std::nullopt, reply.error().message());
      else
        qCInfo(lcNotify).noquote() << "the desktop shows no notification:" << reply.error().message();
    } else if (done) {
      done(reply.value(), {});
    }
  });
}

bool openSettingPage(const QString& key)
{
  const QUrl url(skyhop::BuildSettings::instance().value(key));
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
    return false;
  QDesktopServices::openUrl(url);
  return true;
}

} // namespace panel
