#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What the panel asks of the desktop: notifications and web pages.
namespace desktop {

// A notification through the desktop's notification server (org.freedesktop.Notifications on the
// session bus), with `actions` (key, title pairs) as its buttons. `done` gets the notification's id,
// or none and why (on the main thread); without `done` a failure is logged. A non-zero `replaces`
// is the id of an earlier notification that this one takes the place of.
void postDesktopNotification(const QString& summary, const QString& body, const QStringList& actions = {},
                             std::function<void(std::optional<uint> id, const QString& error)> done = {},
                             uint replaces = 0);

// The connection's notifications (connected, lost, failed, blocked): one at a time, each taking the
// place of the one before, and none while the user has turned them off.
class ConnectionNotifications {
public:
  static bool isEnabled(); // on unless turned off
  static void setEnabled(bool enabled);
  static void post(const QString& summary, const QString& body);
  // With a button (where the desktop's notifications have buttons): `pressed` runs on the main
  // thread when the user presses it.
  static void post(const QString& summary, const QString& body, const QString& action, std::function<void()> pressed);
};

// Opens the page that the setting `key` names in the browser: a web page (http or https), or a
// page installed on this machine (a file: address of an existing file); false when it names none.
bool openSettingPage(const QString& key);
// Whether the setting `key` names such a page.
bool hasSettingPage(const QString& key);

} // namespace desktop
