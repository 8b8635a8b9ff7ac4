#include "SkyhopDesktop/DesktopNotifications.h"

#include "KPCommonModule/DeviceInfo.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotify, "skyhop.panel.notification")

namespace desktop {

// `done` can run before this returns, when there is no session bus, or later from the event loop
// when the reply arrives. Callers have to cope with both.
void postDesktopNotification(const QString& summary, const QString& body, const QStringList& actions,
                             std::function<void(std::optional<uint> id, const QString& error)> done, uint replaces)
{
  // Holds `done` by reference, so it may only be used before `done` is moved into the reply
  // handler below. That handler therefore does its own reporting.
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
  // The desktop entry is named after the application's identifier (org.skyhop.Skyhop.desktop).
  const QString entry = skyhop::BuildSettings::instance().value(QStringLiteral("bundle_identifier"));
  // The order and types are those of the Notify method. A `replaces` of 0 asks for a new
  // notification, and the final -1 leaves it to the server how long it stays.
  call << DeviceInfo::appName() << replaces << QStringLiteral("skyhop") << summary << body << actions
       << QVariantMap{{QStringLiteral("desktop-entry"), entry}} << -1;
  // The watcher has no parent and deletes itself in the handler, with deleteLater because its own
  // signal is still being delivered at that point.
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

namespace {
constexpr char kConnectionNotificationsKey[] = "kConnectionNotificationsKey";
// The id the server gave last, 0 until the first success. A failed post leaves it unchanged.
uint g_lastConnectionNotification = 0;
} // namespace

bool ConnectionNotifications::isEnabled()
{
  const QVariant stored = skyhop::UserDefaults::standard().object(QString::fromLatin1(kConnectionNotificationsKey));
  // A value that was never stored counts as on, which a plain boolean read could not tell from
  // off.
  return !stored.isValid() || stored.toBool();
}

void ConnectionNotifications::setEnabled(bool enabled)
{
  skyhop::UserDefaults::standard().setObject(enabled, QString::fromLatin1(kConnectionNotificationsKey));
}

void ConnectionNotifications::post(const QString& summary, const QString& body) { post(summary, body, {}, {}); }

namespace {
// The connection notification's button: the server says which notification's button was pressed.
class ActionRelay : public QObject {
  Q_OBJECT
public:
  static ActionRelay& shared()
  {
    static ActionRelay* relay = [] {
      auto* r = new ActionRelay;
      QDBusConnection::sessionBus().connect(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                                            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"), r,
                                            SLOT(onActionInvoked(uint, QString)));
      return r;
    }();
    return *relay;
  }
  uint id = 0;
  std::function<void()> pressed;
public slots:
  void onActionInvoked(uint notification, const QString& action)
  {
    if (notification == id && action == QLatin1String(kAction) && pressed)
      pressed();
  }

public:
  static constexpr char kAction[] = "kSkyhopConnectionAction";
};
} // namespace

void ConnectionNotifications::post(const QString& summary, const QString& body, const QString& action, std::function<void()> pressed)
{
  if (!isEnabled())
    return;
  qCInfo(lcNotify).noquote() << "notification:" << summary;
  ActionRelay& relay = ActionRelay::shared();
  relay.id = 0;
  relay.pressed = std::move(pressed);
  const QStringList actions = action.isEmpty() ? QStringList{} : QStringList{QString::fromLatin1(ActionRelay::kAction), action};
  postDesktopNotification(
      summary, body, actions,
      [withAction = !actions.isEmpty()](std::optional<uint> id, const QString& error) {
        if (id) {
          g_lastConnectionNotification = *id;
          if (withAction)
            ActionRelay::shared().id = *id;
        } else {
          qCInfo(lcNotify).noquote() << "the desktop shows no notification:" << error;
        }
      },
      g_lastConnectionNotification);
}

namespace {
// Gives an invalid address for whatever may not be opened: other schemes such as mailto:, and
// local files that are missing or are directories.
QUrl settingPage(const QString& key)
{
  const QUrl url(skyhop::BuildSettings::instance().value(key));
  if (!url.isValid())
    return {};
  if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
    return url;
  if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
    return url;
  return {};
}
} // namespace

bool hasSettingPage(const QString& key) { return settingPage(key).isValid(); }

bool openSettingPage(const QString& key)
{
  const QUrl url = settingPage(key);
  if (!url.isValid())
    return false;
  QDesktopServices::openUrl(url);
  // True says that the setting names a page and the desktop was asked to open it, not that a
  // browser appeared.
  return true;
}

} // namespace desktop

#include "DesktopNotifications.moc"
