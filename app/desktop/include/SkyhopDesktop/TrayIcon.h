#pragma once

#include <QIcon>
#include <QString>

// What the tray shows of the connection: the icon and the tooltip.
namespace desktop {

enum class TrayState { Disconnected, Connecting, Connected, Blocked };

// The icon theme's name of the state's symbolic icon ("skyhop-connected-symbolic", ...), installed
// under hicolor by the package.
QString trayIconName(TrayState state);

// The state's icon. A StatusNotifierItem host draws the icon itself and recolours symbolic icons
// to suit its panel: it gets the theme's icon by name (with the built-in picture behind it where the
// theme has none). Elsewhere (XEmbed) nothing recolours: the built-in picture, drawn to stand out on
// light and dark panels alike.
QIcon trayIcon(TrayState state, bool hostRecolours);

// Whether Qt's tray speaks StatusNotifierItem here (a watcher on the session bus, or Wayland).
bool trayHostRecolours();

// What the tooltip says: the status, where and how while connected, and for how long.
struct TrayText {
  TrayState state = TrayState::Disconnected;
  bool reconnecting = false;
  QString location; // where the tunnel goes (or went)
  QString protocol; // "OpenVPN (UDP)", "IKEv2", ...
  qint64 connectedSeconds = -1;
};
QString trayToolTip(const TrayText& text);

// "IKEv2", "IKEv1", "OpenVPN (UDP)", "OpenVPN (TCP)" for a server's protocol type and the one an
// attempt uses (OpenVPN servers speak both); empty when unknown.
QString protocolName(int protocolType, int currentProtocolType);

} // namespace desktop
