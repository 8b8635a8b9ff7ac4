#include "KillSwitch.h"

#include "vpnservice/VPNTypes.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <nftables/libnftables.h>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

namespace {

// Every value that reaches the script is checked once more here, so that nothing but an address, a
// port or an interface name can end up in nftables' input.
bool isDeviceName(const QString& name)
{
  static const QRegularExpression valid(QStringLiteral("\\A[A-Za-z0-9_.-]{1,15}\\z"));
  return valid.match(name).hasMatch();
}

QString endpointRule(const KillSwitchPolicy::Endpoint& e)
{
  if (!vpn::isValidIPv4(e.address) || e.port < 0 || e.port > 65535)
    return {};
  QString rule = QStringLiteral("ip daddr %1").arg(e.address);
  if (e.protocol == QLatin1String("udp") || e.protocol == QLatin1String("tcp")) {
    rule += e.port ? QStringLiteral(" %1 dport %2").arg(e.protocol).arg(e.port) : QStringLiteral(" meta l4proto %1").arg(e.protocol);
  } else if (e.protocol == QLatin1String("esp")) {
    rule += QStringLiteral(" meta l4proto esp");
  } else if (!e.protocol.isEmpty()) {
    return {};
  }
  return rule + QStringLiteral(" accept");
}

bool isGroupName(const QString& name)
{
  static const QRegularExpression valid(QStringLiteral("\\A[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*\\z"));
  return name.size() < 256 && valid.match(name).hasMatch() && !name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// A packet or connection mark as nftables reads it.
QString hexMark(quint32 mark) { return QStringLiteral("0x%1").arg(mark, 8, 16, QLatin1Char('0')); }

// The chains that mark the chosen applications' sockets for policy routing, send their DNS where it
// belongs and give their packets the address of the device they leave by.
QString splitChains(const KillSwitchPolicy::Split& split, const QString& devices)
{
  const QString mark = QStringLiteral("meta mark %1").arg(hexMark(split.mark));
  QString s;
  // A route chain: a mark set here sends the packet through routing again. What the kernel sends on
  // its own for a chosen application's connection (a reset after the application ended, "port
  // unreachable" for an answer to a closed socket) has no socket of the group but belongs to the
  // connection: it takes the connection's mark, and so its way.
  s += QStringLiteral("  chain split_mark {\n    type route hook output priority mangle; policy accept;\n"
                      "    ct mark %3 meta mark set %3\n"
                      "    socket cgroupv2 level %1 \"%2\" meta mark set %3 ct mark set meta mark\n  }\n")
           .arg(split.level).arg(split.group, hexMark(split.mark));
  // Answers carry the connection's mark, so the source check routes them the same way.
  s += QStringLiteral("  chain split_answers {\n    type filter hook prerouting priority mangle; policy accept;\n"
                      "    ct mark %1 meta mark set ct mark\n  }\n")
           .arg(hexMark(split.mark));
  if (vpn::isValidIPv4(split.dns))
    s += QStringLiteral("  chain split_dns {\n    type nat hook output priority -100; policy accept;\n"
                        "    %1 meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 dnat ip to %2\n  }\n")
             .arg(mark, split.dns);
  // The source address was chosen by the route before the mark changed it.
  QString masquerade;
  if (!split.vpnOnly)
    masquerade = devices.isEmpty() ? QStringLiteral("%1 masquerade").arg(mark) : QStringLiteral("%1 oifname != { %2 } masquerade").arg(mark, devices);
  else if (!devices.isEmpty())
    masquerade = QStringLiteral("%1 oifname { %2 } masquerade").arg(mark, devices);
  // The chosen applications of vpn-only leave by the tunnel or not at all. After routing, where the
  // device is the one the packet really leaves by.
  if (split.vpnOnly)
    s += QStringLiteral("  chain split_hold {\n    type filter hook postrouting priority filter; policy accept;\n    %1%2 drop\n  }\n")
             .arg(mark, devices.isEmpty() ? QString() : QStringLiteral(" oifname != { %1 }").arg(devices));
  if (!masquerade.isEmpty())
    s += QStringLiteral("  chain split_source {\n    type nat hook postrouting priority srcnat; policy accept;\n    %1\n  }\n").arg(masquerade);
  return s;
}

// What a captive portal's sign-in may send past the kill switch: its DNS to the network's resolvers
// and its web traffic, over IPv4; the same for skyhopd's own check (DNS and plain HTTP).
QStringList portalRules(const KillSwitchPolicy::Portal& portal)
{
  QStringList resolvers;
  for (const QString& r : portal.resolvers)
    if (vpn::isValidIPv4(r))
      resolvers << r;
  QStringList rules;
  const QString dns = resolvers.isEmpty() ? QString()
                                          : QStringLiteral("ip daddr { %1 } meta l4proto { tcp, udp } th dport 53 accept")
                                                .arg(resolvers.join(QStringLiteral(", ")));
  if (isGroupName(portal.group) && portal.level >= 1 && portal.level <= 64) {
    const QString socket = QStringLiteral("socket cgroupv2 level %1 \"%2\"").arg(portal.level).arg(portal.group);
    if (!dns.isEmpty())
      rules << socket + QLatin1Char(' ') + dns;
    rules << socket + QStringLiteral(" meta nfproto ipv4 tcp dport { 80, 443 } accept");
  }
  if (portal.checkMark) {
    const QString mark = QStringLiteral("meta mark %1").arg(hexMark(portal.checkMark));
    if (!dns.isEmpty())
      rules << mark + QLatin1Char(' ') + dns;
    rules << mark + QStringLiteral(" meta nfproto ipv4 tcp dport 80 accept");
  }
  return rules;
}

} // namespace

KillSwitch::KillSwitch(QString table) : table_(std::move(table)) {}

KillSwitch::~KillSwitch()
{
  if (ctx_)
    nft_ctx_free(ctx_);
}

QString KillSwitch::script(const KillSwitchPolicy& p, const QString& table)
{
  QStringList devices;
  for (const QString& d : p.tunnelDevices)
    if (isDeviceName(d))
      devices.append(QStringLiteral("\"%1\"").arg(d));
  QStringList dns;
  for (const QString& s : p.tunnelDns)
    if (vpn::isValidIPv4(s))
      dns.append(s);
  const QString reject = QStringLiteral("reject with icmpx type admin-prohibited");
  const QString anyDns = QStringLiteral("meta l4proto { tcp, udp } th dport 53");

  // The servers the tunnel talks to come first: a disguised server may well listen on port 53.
  QStringList out;
  for (const KillSwitchPolicy::Endpoint& e : p.endpoints) {
    const QString rule = endpointRule(e);
    if (!rule.isEmpty() && !out.contains(rule))
      out << rule;
  }
  const QString tunnel = devices.isEmpty() ? QString() : QStringLiteral("oifname { %1 } accept").arg(devices.join(QStringLiteral(", ")));
  if (p.blockAll) {
    // DNS only to the tunnel's servers, and before the local network is let through: a resolver on
    // the LAN would otherwise answer (and see) every name while the tunnel is down.
    if (!dns.isEmpty())
      out << QStringLiteral("%1 ip daddr != { %2 } %3").arg(anyDns, dns.join(QStringLiteral(", ")), reject)
          << QStringLiteral("%1 meta nfproto ipv6 %2").arg(anyDns, reject);
    else
      out << QStringLiteral("%1 %2").arg(anyDns, reject);
    if (!tunnel.isEmpty())
      out << tunnel;
    if (p.ipsecPolicies)
      out << QStringLiteral("rt ipsec exists accept");
    if (p.allowLocalNetwork) {
      out << QStringLiteral("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
                            "255.255.255.255 } accept")
          << QStringLiteral("ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept")
          << QStringLiteral("udp sport 68 udp dport 67 accept")
          << QStringLiteral("udp sport 546 udp dport 547 accept");
    }
    // Refused, not silently dropped: programs learn at once that the network is closed.
    out << reject;
  } else {
    // The tunnel is up and the kill switch off: IPv4 goes by the tunnel's routes (the local network
    // stays direct), but IPv6 and DNS outside the tunnel would bypass it. The link's own IPv6
    // (neighbour discovery, link-local) stays.
    if (!tunnel.isEmpty())
      out << tunnel;
    if (p.ipsecPolicies)
      out << QStringLiteral("rt ipsec exists accept");
    out << QStringLiteral("%1 %2").arg(anyDns, reject)
        << QStringLiteral("ip6 daddr { fe80::/10, ff02::/16 } accept")
        << QStringLiteral("meta nfproto ipv6 %1").arg(reject);
  }

  std::optional<KillSwitchPolicy::Split> split = p.split;
  if (split && (!isGroupName(split->group) || split->level < 1 || split->level > 64 || !split->mark))
    split.reset();
  const QString joinedDevices = devices.join(QStringLiteral(", "));
  QString splitRules;
  if (split) {
    const QString mark = QStringLiteral("meta mark %1").arg(hexMark(split->mark));
    // Marked packets were routed again after the output hook began, and its device names are the
    // first route's: a rule here decides by the mark alone.
    if (!split->vpnOnly)
      out.prepend(QStringLiteral("%1 %2").arg(mark, !p.blockAll || (split->ownsHold && split->passesKillSwitch) ? QStringLiteral("accept") : reject));
    else if (!p.blockAll || split->ownsHold)
      out.clear(); // only the chosen applications are held to the tunnel (below, by their real device)
    else
      out.prepend(QStringLiteral("%1 accept").arg(mark)); // the same hold for them; everyone else's stays
    splitRules = splitChains(*split, joinedDevices);
  }
  const bool blocks = p.blockAll && !(split && split->vpnOnly && split->ownsHold);

  QString s;
  // Creating the table first makes the delete valid when there is none; the three lines are one
  // transaction, so the old table is replaced without a moment in between.
  s += QStringLiteral("table inet %1\ndelete table inet %1\ntable inet %1 {\n").arg(table);
  s += QStringLiteral("  chain output {\n    type filter hook output priority filter; policy %1;\n    oif lo accept\n")
           .arg(blocks ? QStringLiteral("drop") : QStringLiteral("accept"));
  // (a socket's group is known only here, where the machine's own programs send: not when forwarding)
  if (p.portal && blocks)
    for (const QString& r : portalRules(*p.portal))
      s += QStringLiteral("    %1\n").arg(r);
  for (const QString& r : std::as_const(out))
    s += QStringLiteral("    %1\n").arg(r);
  s += QStringLiteral("  }\n");
  s += splitRules;
  if (blocks) {
    s += QStringLiteral("  chain forward {\n    type filter hook forward priority filter; policy drop;\n");
    for (const QString& r : std::as_const(out))
      s += QStringLiteral("    %1\n").arg(r);
    s += QStringLiteral("  }\n");
  }
  s += QStringLiteral("}\n");
  return s;
}

bool KillSwitch::run(const QString& commands, QString* why, QString* output)
{
  if (!ctx_) {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx_) {
      *why = QStringLiteral("cannot open nftables");
      return false;
    }
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  const int rc = nft_run_cmd_from_buffer(ctx_, commands.toUtf8().constData());
  if (output)
    *output = QString::fromUtf8(nft_ctx_get_output_buffer(ctx_));
  else
    nft_ctx_get_output_buffer(ctx_); // read, so the next command starts with an empty buffer
  const QString errors = QString::fromUtf8(nft_ctx_get_error_buffer(ctx_)).trimmed();
  if (rc != 0) {
    *why = errors.isEmpty() ? QStringLiteral("nftables refused the change") : errors.left(500);
    return false;
  }
  return true;
}

bool KillSwitch::apply(const KillSwitchPolicy& policy, QString* why)
{
  return run(script(policy, table_), why);
}

bool KillSwitch::release(QString* why)
{
  return run(QStringLiteral("table inet %1\ndelete table inet %1\n").arg(table_), why);
}

bool KillSwitch::isInPlace()
{
  QString why, output;
  return run(QStringLiteral("list tables inet"), &why, &output) &&
         output.contains(QStringLiteral("table inet %1\n").arg(table_));
}
