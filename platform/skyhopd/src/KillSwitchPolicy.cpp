#include "KillSwitchPolicy.h"

#include "vpnservice/StartOptions.h"
#include "vpnservice/VPNTypes.h"

#include <QJsonArray>
#include <QUrl>

#include <algorithm>

namespace {

// The servers a tunnel started with these options talks to: the host on each of its ports and the
// real server of each obfuscation plugin (the provider picks one; openvpn then talks to 127.0.0.1).
void addServerEndpoints(KillSwitchPolicy& p, const QJsonObject& options)
{
  const QString host = options.value("host").toString();
  const bool tcp = !options.value("tcpPorts").toArray().isEmpty();
  if (vpn::isValidIPv4(host)) {
    for (const QJsonValue& port : options.value("udpPorts").toArray())
      p.endpoints.append({host, QStringLiteral("udp"), port.toInt()});
    for (const QJsonValue& port : options.value("tcpPorts").toArray())
      p.endpoints.append({host, QStringLiteral("tcp"), port.toInt()});
  }
  for (const QJsonValue& plugin : options.value("plugins").toArray()) {
    const std::optional<QUrl> url = vpn::pluginUrl(plugin.toString());
    if (url && vpn::isValidIPv4(url->host()))
      p.endpoints.append({url->host(), tcp ? QStringLiteral("tcp") : QStringLiteral("udp"), url->port()});
  }
}

void addExceptions(KillSwitchPolicy& p, const QStringList& exceptions, bool allowsLocalNetwork)
{
  for (const QString& e : exceptions) {
    QString address;
    int port = 0;
    if (vpn::parseKillSwitchException(e, &address, &port))
      p.endpoints.append({address, QStringLiteral("tcp"), port}); // TCP only: to the port, or any without one
  }
  p.allowLocalNetwork = p.allowLocalNetwork || allowsLocalNetwork;
}

} // namespace

std::optional<uid_t> KillSwitchPolicy::holder(const Users& users, std::optional<uid_t> owner)
{
  if (const auto o = owner ? users.constFind(*owner) : users.constEnd(); o != users.constEnd() && o->killSwitchHold)
    return *owner;
  auto latest = users.constEnd();
  for (auto it = users.constBegin(); it != users.constEnd(); ++it)
    if (it->killSwitchHold && (latest == users.constEnd() || it->killSwitchHold->sequence > latest->killSwitchHold->sequence))
      latest = it;
  return latest == users.constEnd() ? std::nullopt : std::optional<uid_t>(latest.key());
}

std::optional<KillSwitchPolicy::Held> KillSwitchPolicy::heldFor(const ConfigStore::User& u)
{
  if (!u.killSwitchHold)
    return std::nullopt;
  if (u.killSwitchHold->identifier.isEmpty()) {
    if (!u.ipsec)
      return std::nullopt;
    return Held{true, u.ipsec->protocol ? u.ipsec->protocol->serverAddress : QString(), {}, u.ipsec->killSwitchExceptions,
                u.ipsec->killSwitchAllowsLocalNetwork};
  }
  const ConfigStore::Tunnel* t = ConfigStore::tunnelOf(u, u.killSwitchHold->identifier);
  if (!t)
    return std::nullopt;
  return Held{false, {}, t->savedOptions, t->config.killSwitchExceptions, t->config.killSwitchAllowsLocalNetwork};
}

std::optional<KillSwitchPolicy> KillSwitchPolicy::decide(const Users& users, const Activity& now)
{
  KillSwitchPolicy p;
  p.split = now.split;
  // A user's split opens a kill switch only that user holds: while anyone else holds one, nothing of
  // anybody's leaves outside the tunnel.
  if (p.split)
    p.split->ownsHold = std::none_of(users.keyValueBegin(), users.keyValueEnd(), [&now](const auto& entry) {
      return entry.first != now.splitOwner && entry.second.killSwitchHold;
    });
  // A sign-in opens only a switch that no other user holds, as a split does; skyhopd's own check
  // (nobody's traffic) passes any.
  p.portal = now.portal;
  if (p.portal && std::any_of(users.keyValueBegin(), users.keyValueEnd(), [&now](const auto& entry) {
        return entry.first != now.portalOwner && entry.second.killSwitchHold;
      }))
    p.portal->group.clear();
  p.tunnelDevices = now.tunnelDevices;
  p.tunnelDns = now.tunnelDns;
  p.ipsecPolicies = now.ipsecPolicies;
  p.tunnelDevices.sort();
  p.tunnelDevices.removeDuplicates();
  p.tunnelDns.removeDuplicates();
  for (const QJsonObject& options : now.serverOptions)
    addServerEndpoints(p, options);
  auto addIPSecServer = [&p](const QString& server) {
    if (vpn::isValidIPv4(server))
      p.endpoints << KillSwitchPolicy::Endpoint{server, QStringLiteral("udp"), 500}
                  << KillSwitchPolicy::Endpoint{server, QStringLiteral("udp"), 4500}
                  << KillSwitchPolicy::Endpoint{server, QStringLiteral("esp"), 0};
  };
  if (const auto owner = now.ipsecOwner ? users.constFind(*now.ipsecOwner) : users.constEnd();
      owner != users.constEnd() && owner->ipsec && owner->ipsec->protocol)
    addIPSecServer(owner->ipsec->protocol->serverAddress);

  // The holder whose configuration counts (another user's start may have ended that user's tunnel,
  // or it gave up).
  const std::optional<uid_t> decides = holder(users, now.owner);
  if (!decides) {
    // No kill switch: while a tunnel is up nothing may still bypass it: IPv6 and DNS outside it.
    if (p.tunnelDevices.isEmpty())
      return std::nullopt;
    p.blockAll = false;
    return p;
  }
  if (const std::optional<Held> held = heldFor(*users.constFind(*decides))) {
    if (held->ipsec)
      addIPSecServer(held->ipsecServer);
    else
      addServerEndpoints(p, held->startOptions);
    addExceptions(p, held->exceptions, held->allowsLocalNetwork);
  }
  QList<KillSwitchPolicy::Endpoint> unique;
  for (const KillSwitchPolicy::Endpoint& e : std::as_const(p.endpoints))
    if (!unique.contains(e))
      unique << e;
  p.endpoints = unique;
  return p;
}
