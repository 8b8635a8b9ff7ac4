/*
 * Translates between OpenVPN's management interface and the rest of the provider. parseLine()
 * turns one line into a typed Message and keeps nothing between calls, so an environment that
 * spans many lines has to be gathered by the caller until its end marker. The gathered variables
 * and pushed options, as a TunnelEnvironment, then go to networkSettingsFor(), which builds the
 * JSON network settings. In the other direction, quote() wraps a value as a quoted string.
 */
#include "KPTunnelModule/OpenVPNManagement.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>

namespace ovmgmt {

namespace {

// Empty parts are skipped, so "a,,b" gives two options. Options past the 256th are dropped.
QStringList splitPushReply(const QString& body)
{
  QStringList out;
  for (const QString& part : body.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    if (out.size() >= 256)
      break;
    out.append(part.trimmed());
  }
  return out;
}

int prefixFromMask(const QString& mask)
{
  QHostAddress a;
  if (!a.setAddress(mask) || a.protocol() != QAbstractSocket::IPv4Protocol)
    return -1;
  const quint32 m = a.toIPv4Address();
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n)))
    ++n;
  // Only contiguous masks.
  return (n == 32 || (m << n) == 0) ? n : -1;
}

bool isIpv4(const QString& text)
{
  QHostAddress a;
  return a.setAddress(text) && a.protocol() == QAbstractSocket::IPv4Protocol;
}

QJsonObject route(const QString& destination, int prefix)
{
  // The network address of destination/prefix.
  QHostAddress a(destination);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const quint32 mask = prefix == 0 ? 0 : (0xffffffffu << (32 - prefix));
  return QJsonObject{{"destination", QHostAddress(a.toIPv4Address() & mask).toString()}, {"prefixLength", prefix}};
}

} // namespace

// A line that matches no branch, or lacks the fields its branch needs, comes back with the default
// kind.
Message parseLine(const QString& rawLine)
{
  Message m;
  QString line = rawLine.left(kMaxLineLength);
  while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n')))
    line.chop(1);

  if (line.startsWith(QLatin1String("SUCCESS:"))) {
    m.kind = Message::Kind::CommandSuccess;
    m.detail = line.mid(8).trimmed();
  } else if (line.startsWith(QLatin1String("ERROR:"))) {
    m.kind = Message::Kind::CommandError;
    m.detail = line.mid(6).trimmed();
  } else if (line.startsWith(QLatin1String(">HOLD:"))) {
    m.kind = Message::Kind::Hold;
    // The wait is the number after the last colon: ">HOLD:Waiting for hold release:10" gives 10.
    // Without a number it is 0, and larger values are held to an hour.
    const int colon = line.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int n = line.mid(colon + 1).trimmed().toInt(&ok);
    m.seconds = ok ? std::clamp(n, 0, 3600) : 0;
  } else if (line.startsWith(QLatin1String(">PASSWORD:"))) {
    const QString rest = line.mid(10);
    if (rest.startsWith(QLatin1String("Need 'Auth'")))
      m.kind = Message::Kind::NeedAuth;
    else if (rest.startsWith(QLatin1String("Verification Failed: 'Auth'")))
      m.kind = Message::Kind::AuthFailed;
  } else if (line.startsWith(QLatin1String(">STATE:"))) {
    const QStringList f = line.mid(7).split(QLatin1Char(','));
    // ">STATE:5,RECONNECTING,ping-restart" gives state RECONNECTING and detail ping-restart; a
    // missing third field leaves the detail empty.
    if (f.size() >= 2 && !f[1].isEmpty()) {
      m.kind = Message::Kind::State;
      m.state = f[1];
      m.detail = f.value(2);
    }
  } else if (line.startsWith(QLatin1String(">UPDOWN:ENV,"))) {
    const QString rest = line.mid(12);
    if (rest == QLatin1String("END")) {
      m.kind = Message::Kind::UpDownEnvEnd;
    } else {
      // Split at the first '=' only, so the value may hold more of them. A line with no name
      // before '=' is not taken as a variable.
      const int eq = rest.indexOf(QLatin1Char('='));
      if (eq > 0) {
        m.kind = Message::Kind::UpDownEnv;
        m.key = rest.left(eq);
        m.text = rest.mid(eq + 1);
      }
    }
  } else if (line.startsWith(QLatin1String(">UPDOWN:"))) {
    m.kind = Message::Kind::UpDown;
    m.text = line.mid(8);
  } else if (line.startsWith(QLatin1String(">FATAL:"))) {
    m.kind = Message::Kind::Fatal;
    m.detail = line.mid(7);
  } else if (line.startsWith(QLatin1String(">LOG:"))) {
    // ">LOG:time,flags,text" (the text may hold commas).
    const QString rest = line.mid(5);
    const int first = rest.indexOf(QLatin1Char(','));
    // With fewer than two commas the whole rest is kept as the text.
    const int second = first < 0 ? -1 : rest.indexOf(QLatin1Char(','), first + 1);
    m.kind = Message::Kind::Log;
    m.detail = second < 0 ? rest : rest.mid(second + 1);
    static const QString marker = QStringLiteral("PUSH: Received control message: '");
    // The pushed options are read from openvpn's own log line, so such a line changes from Log to
    // PushReply.
    const int at = m.detail.indexOf(marker);
    if (at >= 0) {
      QString body = m.detail.mid(at + marker.size());
      // The closing quote may be absent when the line was cut to kMaxLineLength.
      if (body.endsWith(QLatin1Char('\'')))
        body.chop(1);
      if (body.startsWith(QLatin1String("PUSH_REPLY,"))) {
        m.kind = Message::Kind::PushReply;
        m.pushed = splitPushReply(body.mid(11));
      }
    }
  }
  return m;
}

// Backslash and double quote get a backslash before them: a"b becomes "a\"b". Line breaks pass
// through unchanged, so callers must refuse them beforehand.
QString quote(const QString& value)
{
  QString out;
  out.reserve(value.size() + 2);
  out += QLatin1Char('"');
  for (const QChar c : value) {
    if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
      out += QLatin1Char('\\');
    out += c;
  }
  out += QLatin1Char('"');
  return out;
}

// An unusable device name or local address gives an empty object, which the engine treats as
// failure. Other bad values, such as a malformed route, are left out and the rest still applies.
QJsonObject networkSettingsFor(const TunnelEnvironment& e, const QStringList& excluded)
{
  // Linux interface names have at most 15 characters.
  static const QRegularExpression ifname(QStringLiteral("\\A[A-Za-z0-9_.-]{1,15}\\z"));
  const QString dev = e.env.value(QStringLiteral("dev"));
  const QString local = e.env.value(QStringLiteral("ifconfig_local"));
  if (!ifname.match(dev).hasMatch() || !isIpv4(local))
    return {};

  // Topology subnet gives a netmask; net30/p2p give the peer's address (a /32 on our side).
  int prefix = prefixFromMask(e.env.value(QStringLiteral("ifconfig_netmask")));
  if (prefix <= 0)
    prefix = 32;
  QJsonArray addresses{QJsonObject{{"destination", local}, {"prefixLength", prefix}}};

  QJsonArray included;
  bool redirect = false;
  QStringList dnsServers;
  QStringList domains;
  // Only redirect-gateway is taken from the pushed options; routes and DNS come from the
  // environment.
  for (const QString& option : e.pushed) {
    const QStringList words = option.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
      continue;
    if (words[0] == QLatin1String("redirect-gateway"))
      redirect = true;
  }
  if (redirect)
    included.append(route(QStringLiteral("0.0.0.0"), 0));
  const QString peer = e.env.value(QStringLiteral("ifconfig_remote"));
  // With a wider prefix the peer route is not added.
  if (prefix == 32 && isIpv4(peer))
    included.append(route(peer, 32));
  // Numbering starts at 1 and the first gap ends it. A malformed entry is skipped without ending
  // the loop, and a route without a mask is a single host.
  for (int i = 1; i <= 256; ++i) {
    const QString network = e.env.value(QStringLiteral("route_network_%1").arg(i));
    if (network.isEmpty())
      break;
    const int p = prefixFromMask(e.env.value(QStringLiteral("route_netmask_%1").arg(i), QStringLiteral("255.255.255.255")));
    if (isIpv4(network) && p >= 0)
      included.append(route(network, p));
  }
  for (int i = 1; i <= 256; ++i) {
    const QString option = e.env.value(QStringLiteral("foreign_option_%1").arg(i));
    if (option.isEmpty())
      break;
    const QStringList words = option.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() == 3 && words[0] == QLatin1String("dhcp-option")) {
      // Only the first three DNS servers and six search domains are kept.
      if (words[1] == QLatin1String("DNS") && isIpv4(words[2]) && dnsServers.size() < 3)
        dnsServers.append(words[2]);
      else if ((words[1] == QLatin1String("DOMAIN") || words[1] == QLatin1String("DOMAIN-SEARCH")) && domains.size() < 6 &&
               QRegularExpression(QStringLiteral("\\A[A-Za-z0-9.-]{1,253}\\z")).match(words[2]).hasMatch())
        domains.append(words[2]);
    }
  }

  QJsonArray excludedRoutes;
  QStringList seen;
  auto exclude = [&](const QString& address) {
    QHostAddress a;
    if (!a.setAddress(address) || a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback() ||
        seen.contains(a.toString()))
      return;
    seen.append(a.toString());
    excludedRoutes.append(route(a.toString(), 32));
  };
  exclude(e.env.value(QStringLiteral("trusted_ip")));
  for (const QString& address : excluded)
    exclude(address);

  QJsonObject settings{{"interfaceName", dev},
                       {"tunnelRemoteAddress", e.env.value(QStringLiteral("trusted_ip"))},
                       {"ipv4", QJsonObject{{"addresses", addresses}, {"includedRoutes", included}, {"excludedRoutes", excludedRoutes}}}};
  // A missing or out-of-range MTU leaves the key out.
  bool mtuOk = false;
  const int mtu = e.env.value(QStringLiteral("tun_mtu")).toInt(&mtuOk);
  if (mtuOk && mtu >= 576 && mtu <= 9000)
    settings.insert("mtu", mtu);
  // Search domains are passed on only together with at least one server.
  if (!dnsServers.isEmpty())
    settings.insert("dns", QJsonObject{{"servers", QJsonArray::fromStringList(dnsServers)},
                                       {"searchDomains", QJsonArray::fromStringList(domains)}});
  return settings;
}

} // namespace ovmgmt
