#include "NetworkSettings.h"

#include "RouteSocket.h"

#include "platform/NetDevice.h"
#include "vpnservice/VPNTypes.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

namespace {

// An absent or null list counts as empty. The first bad entry refuses the whole list, though
// entries before it are already in `out`, so a caller must drop the result on false.
bool parseRoutes(const QJsonValue& v, QList<Ipv4Route>& out, bool allowDefault, QString* why)
{
  if (v.isUndefined() || v.isNull())
    return true;
  if (!v.isArray() || v.toArray().size() > 256) {
    *why = QStringLiteral("route lists must be short arrays");
    return false;
  }
  for (const QJsonValue& e : v.toArray()) {
    const QJsonObject o = e.toObject();
    // A missing or non-numeric prefixLength becomes -1 and fails the range check, so it is not
    // mistaken for /0.
    Ipv4Route r{o.value("destination").toString(), o.value("prefixLength").toInt(-1)};
    if (!vpn::isValidIPv4(r.destination) || r.prefixLength < 0 ||
        r.prefixLength > 32 || (!allowDefault && r.prefixLength == 0)) {
      *why = QStringLiteral("invalid route or address");
      return false;
    }
    out.append(r);
  }
  return true;
}

} // namespace

std::optional<NetworkSettings> NetworkSettings::fromJson(const QJsonObject& o, QString* why)
{
  NetworkSettings s;
  static const QRegularExpression ifname(QStringLiteral("\\A[A-Za-z0-9_.-]{1,15}\\z"));
  s.interfaceName = o.value("interfaceName").toString();
  if (!ifname.match(s.interfaceName).hasMatch()) {
    *why = QStringLiteral("invalid interface name");
    return std::nullopt;
  }
  s.tunnelRemoteAddress = o.value("tunnelRemoteAddress").toString();
  // 0, also the result of a missing value, means that apply() leaves the device's MTU as it is.
  s.mtu = o.value("mtu").toInt(0);
  if (s.mtu != 0 && (s.mtu < 576 || s.mtu > 9000)) {
    *why = QStringLiteral("invalid MTU");
    return std::nullopt;
  }
  const QJsonObject ipv4 = o.value("ipv4").toObject();
  // Only included routes may have prefix length 0, which stands for sending everything through the
  // tunnel.
  if (!parseRoutes(ipv4.value("addresses"), s.addresses, false, why) ||
      !parseRoutes(ipv4.value("includedRoutes"), s.includedRoutes, true, why) ||
      !parseRoutes(ipv4.value("excludedRoutes"), s.excludedRoutes, false, why))
    return std::nullopt;
  const QJsonObject dns = o.value("dns").toObject();
  for (const QJsonValue& d : dns.value("servers").toArray()) {
    // The size is tested before appending: three servers pass, and a fourth refuses the settings
    // instead of being cut off.
    if (!vpn::isValidIPv4(d.toString()) || s.dnsServers.size() >= 3) {
      *why = QStringLiteral("invalid DNS server");
      return std::nullopt;
    }
    s.dnsServers.append(QHostAddress(d.toString()).toString());
  }
  static const QRegularExpression domain(QStringLiteral("\\A[A-Za-z0-9.-]{1,253}\\z"));
  for (const QJsonValue& d : dns.value("searchDomains").toArray()) {
    if (!domain.match(d.toString()).hasMatch() || s.searchDomains.size() >= 6) {
      *why = QStringLiteral("invalid search domain");
      return std::nullopt;
    }
    s.searchDomains.append(d.toString());
  }
  return s;
}

namespace {

// The caller owns the returned reference and gives it back with nl_addr_put(); nullptr when libnl
// cannot parse the text.
nl_addr* parse(const QString& text, int prefix)
{
  nl_addr* a = nullptr;
  const QByteArray t = QStringLiteral("%1/%2").arg(text).arg(prefix).toLatin1();
  if (nl_addr_parse(t.constData(), AF_INET, &a) != 0)
    return nullptr;
  return a;
}

// An ifindex of 0 means that no default route was found.
struct Gateway {
  nl_addr* gateway = nullptr; // owned copy, may be none (a point-to-point default route)
  int ifindex = 0;
};

// The main table's IPv4 default route: what excluded routes go through.
Gateway defaultGateway(nl_sock* sock)
{
  Gateway g;
  nl_cache* cache = nullptr;
  if (rtnl_route_alloc_cache(sock, AF_INET, 0, &cache) != 0)
    return g;
  for (nl_object* obj = nl_cache_get_first(cache); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN || nl_addr_get_prefixlen(rtnl_route_get_dst(route)) != 0)
      continue;
    rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
    if (!nh)
      continue;
    g.ifindex = rtnl_route_nh_get_ifindex(nh);
    // The next hop's address belongs to the cache freed below, so the caller gets its own copy to
    // release.
    if (nl_addr* gw = rtnl_route_nh_get_gateway(nh))
      g.gateway = nl_addr_clone(gw);
    break;
  }
  nl_cache_free(cache);
  return g;
}

// Builds the route object without touching the kernel; the caller owns it. The route takes its own
// references to the destination and gateway, so the caller's `gateway` remains the caller's to
// release.
rtnl_route* makeRoute(const Ipv4Route& r, int ifindex, nl_addr* gateway, int table = RT_TABLE_MAIN)
{
  nl_addr* dst = parse(r.destination, r.prefixLength);
  if (!dst)
    return nullptr;
  rtnl_route* route = rtnl_route_alloc();
  rtnl_route_set_family(route, AF_INET);
  rtnl_route_set_table(route, static_cast<uint32_t>(table));
  rtnl_route_set_protocol(route, NetworkSettingsApplier::kRouteProtocol);
  rtnl_route_set_dst(route, dst);
  nl_addr_put(dst);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, ifindex);
  if (gateway)
    rtnl_route_nh_set_gateway(nh, gateway);
  // Without a gateway the destination is reached directly on the device, which is link scope.
  rtnl_route_set_scope(route, gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  rtnl_route_add_nexthop(route, nh);
  return route;
}

} // namespace

static_assert(NetworkSettingsApplier::kMainTable == RT_TABLE_MAIN);

namespace {

// Adds `route` (made by makeRoute; null is nothing to add) and remembers it in `added`: 1 when added,
// 0 when it is there already, otherwise the kernel's error.
int addRoute(nl_sock* sock, rtnl_route* route, std::vector<rtnl_route*>& added)
{
  if (!route)
    return 0;
  const int err = rtnl_route_add(sock, route, NLM_F_CREATE | NLM_F_EXCL);
  if (err == 0) {
    added.push_back(route);
    return 1;
  }
  rtnl_route_put(route);
  return err == -NLE_EXIST ? 0 : err;
}

} // namespace

// One owned reference to each object that remove() has to delete from the kernel and then release.
struct NetworkSettingsApplier::Added {
  std::vector<rtnl_route*> routes;
  std::vector<rtnl_addr*> addresses;
};

NetworkSettingsApplier::NetworkSettingsApplier() : added_(new Added) {}

NetworkSettingsApplier::~NetworkSettingsApplier()
{
  remove();
  delete added_;
}

bool NetworkSettingsApplier::apply(const NetworkSettings& s, QString* why, int table)
{
  RouteSocket sock = openRouteSocket();
  if (!sock) {
    *why = QStringLiteral("netlink is not available");
    return false;
  }
  if (!skyhop::isTunDevice(s.interfaceName)) {
    *why = QStringLiteral("%1 is not a tunnel device").arg(s.interfaceName);
    return false;
  }
  const int ifindex = static_cast<int>(if_nametoindex(s.interfaceName.toLatin1().constData()));

  // Link: MTU and up.
  rtnl_link* link = nullptr;
  if (rtnl_link_get_kernel(sock.get(), ifindex, nullptr, &link) != 0) {
    *why = QStringLiteral("cannot read %1").arg(s.interfaceName);
    return false;
  }
  rtnl_link* change = rtnl_link_alloc();
  if (s.mtu > 0)
    rtnl_link_set_mtu(change, static_cast<unsigned>(s.mtu));
  rtnl_link_set_flags(change, IFF_UP);
  const int linkErr = rtnl_link_change(sock.get(), link, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(link);
  if (linkErr != 0) {
    *why = QStringLiteral("cannot set up %1: %2").arg(s.interfaceName, QString::fromLatin1(nl_geterror(linkErr)));
    return false;
  }

  for (const Ipv4Route& a : s.addresses) {
    rtnl_addr* addr = rtnl_addr_alloc();
    nl_addr* local = parse(a.destination, a.prefixLength);
    rtnl_addr_set_ifindex(addr, ifindex);
    rtnl_addr_set_local(addr, local);
    nl_addr_put(local);
    const int err = rtnl_addr_add(sock.get(), addr, 0);
    if (err != 0 && err != -NLE_EXIST) {
      rtnl_addr_put(addr);
      *why = QStringLiteral("cannot add address %1: %2").arg(a.destination, QString::fromLatin1(nl_geterror(err)));
      remove();
      return false;
    }
    added_->addresses.push_back(addr);
  }

  // Excluded routes first, through the gateway the machine used before the tunnel.
  Gateway original = defaultGateway(sock.get());
  bool ok = true;
  const auto add = [&](const Ipv4Route& r, int oif, nl_addr* gw, int into = RT_TABLE_MAIN) {
    if (const int err = addRoute(sock.get(), makeRoute(r, oif, gw, into), added_->routes); err < 0) {
      *why = QStringLiteral("cannot add route %1/%2: %3").arg(r.destination).arg(r.prefixLength).arg(QString::fromLatin1(nl_geterror(err)));
      ok = false;
    }
  };
  for (const Ipv4Route& r : s.excludedRoutes) {
    if (!original.ifindex) {
      qCWarning(lcDaemon) << "no default route: excluded route" << r.destination << "not added";
      continue;
    }
    add(r, original.ifindex, original.gateway);
  }
  if (original.gateway)
    nl_addr_put(original.gateway);
  for (const Ipv4Route& r : s.includedRoutes) {
    if (r.prefixLength == 0) {
      add({QStringLiteral("0.0.0.0"), 1}, ifindex, nullptr, table);
      add({QStringLiteral("128.0.0.0"), 1}, ifindex, nullptr, table);
    } else {
      add(r, ifindex, nullptr, table);
    }
  }
  if (!ok)
    remove();
  return ok;
}

int NetworkSettingsApplier::restoreExcluded(const NetworkSettings& s)
{
  if (s.excludedRoutes.isEmpty())
    return 0;
  RouteSocket sock = openRouteSocket();
  if (!sock)
    return 0;
  Gateway original = defaultGateway(sock.get());
  int restored = 0;
  for (const Ipv4Route& r : s.excludedRoutes) {
    if (!original.ifindex)
      break; // no way out yet: the next change brings one
    if (addRoute(sock.get(), makeRoute(r, original.ifindex, original.gateway, RT_TABLE_MAIN), added_->routes) > 0)
      ++restored;
  }
  if (original.gateway)
    nl_addr_put(original.gateway);
  return restored;
}

// Harmless to call again, as the lists are empty afterwards. Without a socket the kernel entries
// stay, but the references are still released.
void NetworkSettingsApplier::remove()
{
  if (added_->routes.empty() && added_->addresses.empty())
    return;
  RouteSocket sock = openRouteSocket();
  for (auto it = added_->routes.rbegin(); it != added_->routes.rend(); ++it) {
    if (sock)
      rtnl_route_delete(sock.get(), *it, 0); // gone already when its device went away
    rtnl_route_put(*it);
  }
  for (rtnl_addr* a : added_->addresses) {
    if (sock)
      rtnl_addr_delete(sock.get(), a, 0);
    rtnl_addr_put(a);
  }
  added_->routes.clear();
  added_->addresses.clear();
}

// A negative `table` matches every table. Returns how many IPv4 routes were deleted, and 0 also
// when netlink cannot be used.
int NetworkSettingsApplier::flushStale(int table)
{
  RouteSocket sock = openRouteSocket();
  if (!sock)
    return 0;
  nl_cache* cache = nullptr;
  if (rtnl_route_alloc_cache(sock.get(), AF_INET, 0, &cache) != 0)
    return 0;
  std::vector<rtnl_route*> stale;
  for (nl_object* obj = nl_cache_get_first(cache); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_protocol(route) == kRouteProtocol && (table < 0 || rtnl_route_get_table(route) == static_cast<uint32_t>(table))) {
      // The extra reference keeps the route valid after the cache is freed.
      nl_object_get(obj);
      stale.push_back(route);
    }
  }
  nl_cache_free(cache);
  int removed = 0;
  for (rtnl_route* route : stale) {
    if (rtnl_route_delete(sock.get(), route, 0) == 0)
      ++removed;
    rtnl_route_put(route);
  }
  return removed;
}

// Gives `table` a default route through the machine's own gateway. It is not recorded in added_,
// so remove() leaves it; flushStale() finds it by its protocol.
bool NetworkSettingsApplier::copyDefaultRoute(int table, QString* why)
{
  RouteSocket sock = openRouteSocket();
  if (!sock) {
    *why = QStringLiteral("netlink is not available");
    return false;
  }
  Gateway original = defaultGateway(sock.get());
  if (!original.ifindex) {
    *why = QStringLiteral("the network has no default route");
    return false;
  }
  rtnl_route* route = makeRoute({QStringLiteral("0.0.0.0"), 0}, original.ifindex, original.gateway, table);
  if (original.gateway)
    nl_addr_put(original.gateway);
  // NLM_F_REPLACE lets a repeated call update the copy after the network's gateway has changed.
  const int err = route ? rtnl_route_add(sock.get(), route, NLM_F_CREATE | NLM_F_REPLACE) : -NLE_INVAL;
  if (route)
    rtnl_route_put(route);
  if (err != 0) {
    *why = QStringLiteral("cannot add the direct route: %1").arg(QString::fromLatin1(nl_geterror(err)));
    return false;
  }
  return true;
}
