#pragma once

#include <QString>

namespace panel {

// A plain message through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). Without a server it is logged and nothing else happens.
void postDesktopNotification(const QString& summary, const QString& body);

} // namespace panel
