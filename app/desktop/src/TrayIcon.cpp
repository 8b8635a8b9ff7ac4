/*
 * Turns the connection's state into what the tray displays. One word per state names both the
 * theme's icon and the built-in picture, and the kind of tray host decides which is used. The
 * tooltip is put together from a status line and, while there is a connection or an attempt, a
 * line of details. Nothing is remembered between calls, so the caller passes the full state each
 * time.
 */
#include "SkyhopDesktop/TrayIcon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>

namespace desktop {

namespace {

// These words are part of file names, both in the icon theme and in the program's resources, so
// changing one means renaming the pictures too.
const char* stateName(TrayState state)
{
  switch (state) {
  case TrayState::Connecting:
    return "connecting";
  case TrayState::Connected:
    return "connected";
  case TrayState::Blocked:
    return "blocked";
  case TrayState::Disconnected:
    break;
  }
  return "disconnected";
}

} // namespace

QString trayIconName(TrayState state) { return QStringLiteral("skyhop-%1-symbolic").arg(QLatin1String(stateName(state))); }

QIcon trayIcon(TrayState state, bool hostRecolours)
{
  const QIcon picture(QStringLiteral(":/SkyhopDesktop/tray/%1.svg").arg(QLatin1String(stateName(state))));
  return hostRecolours ? QIcon::fromTheme(trayIconName(state), picture) : picture;
}

bool trayHostRecolours()
{
  // Decided without asking the bus: XEmbed is an X11 protocol, so it is no option here.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
    return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The interface is tested before it is used, as it can be null. A query that fails reads as
  // false, which selects the built-in picture.
  return bus.isConnected() && bus.interface() &&
         bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

// Builds up to three lines. Connected to Oslo over IKEv2 for 3725 seconds gives "Skyhop",
// "Connected to Oslo" and "IKEv2 · for 1 h 2 min".
QString trayToolTip(const TrayText& t)
{
  QString status;
  switch (t.state) {
  case TrayState::Connected:
    status = t.location.isEmpty() ? QCoreApplication::translate("TrayIcon", "Connected")
                                  : QCoreApplication::translate("TrayIcon", "Connected to %1").arg(t.location);
    break;
  case TrayState::Connecting:
    // The flag counts only while connecting; in the other states it is ignored.
    if (t.reconnecting)
      status = t.location.isEmpty() ? QCoreApplication::translate("TrayIcon", "Reconnecting")
                                    : QCoreApplication::translate("TrayIcon", "Reconnecting to %1").arg(t.location);
    else
      status = t.location.isEmpty() ? QCoreApplication::translate("TrayIcon", "Connecting")
                                    : QCoreApplication::translate("TrayIcon", "Connecting to %1").arg(t.location);
    break;
  case TrayState::Blocked:
    status = QCoreApplication::translate("TrayIcon", "Not connected: traffic is blocked by the kill switch");
    break;
  case TrayState::Disconnected:
    status = QCoreApplication::translate("TrayIcon", "Not connected");
    break;
  }
  QStringList lines{QStringLiteral("Skyhop"), status};
  // In the other states the protocol and time may be left over from an earlier connection, so they
  // are not shown.
  if (t.state == TrayState::Connected || t.state == TrayState::Connecting) {
    QStringList details;
    if (!t.protocol.isEmpty())
      details << t.protocol;
    // A negative time means that it is unknown and leaves the duration out, while 0 is a real
    // value.
    if (t.state == TrayState::Connected && t.connectedSeconds >= 0) {
      // Whole minutes, rounded down: 59 seconds give 0, 3599 give 59 min, and 3600 give 1 h 0 min.
      const qint64 minutes = t.connectedSeconds / 60;
      details << (minutes < 1    ? QCoreApplication::translate("TrayIcon", "for less than a minute")
                  : minutes < 60 ? QCoreApplication::translate("TrayIcon", "for %1 min").arg(minutes)
                                 : QCoreApplication::translate("TrayIcon", "for %1 h %2 min")
                                                       .arg(minutes / 60)
                                                       .arg(minutes % 60));
    }
    // Without details the line is dropped, so the tooltip doesn't end in an empty one.
    if (!details.isEmpty())
      lines << details.join(QStringLiteral(" \u00b7 "));
  }
  return lines.join(QLatin1Char('\n'));
}

QString protocolName(int protocolType, int currentProtocolType)
{
  switch (protocolType) {
  case 4:
    return QStringLiteral("IKEv2");
  case 6:
  case 8:
    return QStringLiteral("IKEv1");
  case 1:
  case 2:
  case 3:
    // The attempt's type decides where it is set, and the server's own type only when it is 0.
    // Server type 2 gives TCP with 0 but UDP with 1, and server type 1 gives TCP with 2. The IKE
    // types above ignore the attempt's type.
    return (currentProtocolType == 2 || (currentProtocolType == 0 && protocolType == 2)) ? QStringLiteral("OpenVPN (TCP)")
                                                                                           : QStringLiteral("OpenVPN (UDP)");
  default:
    return {};
  }
}

} // namespace desktop
