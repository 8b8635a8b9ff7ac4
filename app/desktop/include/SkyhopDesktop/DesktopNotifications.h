#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What the panel asks of the desktop: notifications and web pages.
namespace panel {

// A notification through the desktop's notification server (org.freedesktop.Notifications on the
// session bus), with `actions` (key, title pairs) as its buttons. `done` gets the notification's id,
// or none and why (on the main thread); without `done` a failure is logged.
void postDesktopNotification(const QString& summary, const QString& body, const QStringList& actions = {},
                             std::function<void(std::optional<uint> id, const QString& error)> done = {});

// Opens the web page that the setting `key` names (http or https) in the browser; false when the
// setting names none.
bool openSettingPage(const QString& key);

} // namespace panel
