#include "vpnservice/StartOptions.h"

#include "vpnservice/VPNTypes.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace vpn {

namespace {
bool ports(const QJsonValue& v)
{
  if (!v.isArray() || v.toArray().size() > 64)
    return false;
  for (const QJsonValue& p : v.toArray())
    if (!portNumber(p))
      return false;
  return true;
}
} // namespace

bool validateStartOptions(const QJsonObject& o, QString* why)
{
  if (QJsonDocument(o).toJson(QJsonDocument::Compact).size() > 64 * 1024) {
    *why = QStringLiteral("start options are too large");
    return false;
  }
  for (auto it = o.begin(); it != o.end(); ++it) {
    const QString& k = it.key();
    const QJsonValue& v = it.value();
    // Stays false until a branch proves the value good. Credentials are measured twice, since
    // isSafeText counts UTF-16 units: 200 letters "é" are 200 units but 400 bytes in UTF-8.
    bool ok = false;
    if (k == QLatin1String("isNewServer") || k == QLatin1String("tunPersist"))
      ok = v.isBool();
    else if (k == QLatin1String("host"))
      ok = v.isString() && isValidHost(v.toString());
    else if (k == QLatin1String("udpPorts") || k == QLatin1String("tcpPorts"))
      ok = ports(v);
    else if (k == QLatin1String("username") || k == QLatin1String("password"))
      // openvpn's management interface takes at most 255 bytes per value.
      ok = v.isString() && isSafeText(v.toString(), kMaxCredentialBytes) &&
           v.toString().toUtf8().size() <= kMaxCredentialBytes;
    else if (k == QLatin1String("obscureKey"))
      ok = v.isString() && isSafeText(v.toString(), 512);
    else if (k == QLatin1String("bypass"))
      ok = v.isString() && isValidIPv4(v.toString());
    else if (k == QLatin1String("ovType"))
      // 0 selects the first engine, any other integer the second.
      ok = v.isDouble() && v.toDouble() == static_cast<double>(v.toInt());
    else if (k == QLatin1String("plugins")) {
      ok = v.isArray() && v.toArray().size() <= 16;
      // One bad entry keeps ok false for the rest of the list.
      for (const QJsonValue& p : v.toArray())
        ok = ok && p.isString() && isSafeText(p.toString(), 1024);
    } else {
      *why = QStringLiteral("unknown start option %1").arg(k.left(40));
      return false;
    }
    if (!ok) {
      *why = QStringLiteral("invalid start option %1").arg(k);
      return false;
    }
  }
  return true;
}

} // namespace vpn
