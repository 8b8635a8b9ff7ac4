#include "ProfileTemplate.h"

#include "platform/BuildSettings.h"
#include "vpnservice/VPNTypes.h"

#include <QFile>
#include <QJsonArray>

namespace profile {

QByteArray templateBytes(const QString& path)
{
  QString file = path;
  if (file.isEmpty())
    file = skyhop::BuildSettings::instance().value("openvpn_template");
  if (file.isEmpty())
    file = QStringLiteral(":/KPTunnelModule/client.ovpn");
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  // A longer file is cut at 256 KiB without an error.
  return f.read(256 * 1024);
}

bool isProfileToken(const QString& value)
{
  if (value.isEmpty())
    return false;
  for (const QChar c : value)
    if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('#') || c == QLatin1Char(';') ||
        c == QLatin1Char('"') || c == QLatin1Char('\\') || c == QLatin1Char('\''))
      return false;
  return true;
}

QByteArray remoteLines(const QJsonObject& options)
{
  QByteArray out;
  const QString host = options.value("host").toString();
  // Checked here too, whatever the caller checked: this text becomes a line of a file openvpn runs as root.
  if (!vpn::isValidHost(host) || !isProfileToken(host))
    return out;
  auto lines = [&](const char* key, const char* proto) {
    for (const QJsonValue& v : options.value(QLatin1String(key)).toArray())
      if (const std::optional<int> port = vpn::portNumber(v))
        out += QStringLiteral("remote %1 %2 %3 \n").arg(host).arg(*port).arg(QLatin1String(proto)).toUtf8();
  };
  lines("udpPorts", "udp");
  lines("tcpPorts", "tcp");
  return out;
}

} // namespace profile
