#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The tunnel network settings a provider asks for, validated field by field before anything is
// applied, and the applier that puts them in place through netlink and takes every piece back out.
struct Ipv4Route {
  QString destination; // dotted IPv4
  int prefixLength = 32;
  bool operator==(const Ipv4Route&) const = default;
};

struct NetworkSettings {
  QString interfaceName;         // the tunnel device (must exist and be a TUN device)
  QString tunnelRemoteAddress;   // the server, informational
  int mtu = 0;                   // 0: leave as is
  QList<Ipv4Route> addresses;    // address + prefix length on the device
  QList<Ipv4Route> includedRoutes;
  QList<Ipv4Route> excludedRoutes; // go around the tunnel, via the original gateway
  QStringList dnsServers;
  QStringList searchDomains;

  static std::optional<NetworkSettings> fromJson(const QJsonObject& o, QString* why);
};

// Applies settings with netlink (libnl-route-3) in the daemon's network namespace and remembers
// each address and route it added, so remove() restores the state it found. The included default
// route is installed as 0.0.0.0/1 + 128.0.0.0/1, which leaves the original default route untouched.
class NetworkSettingsApplier {
public:
  NetworkSettingsApplier();
  ~NetworkSettingsApplier();
  NetworkSettingsApplier(const NetworkSettingsApplier&) = delete;
  NetworkSettingsApplier& operator=(const NetworkSettingsApplier&) = delete;

  // `table`: where the included routes go (the excluded ones always go to the main table).
  bool apply(const NetworkSettings& settings, QString* why, int table = kMainTable);
  void remove();
  // The excluded routes again, through the machine's default route as it is now: a link that went
  // down (a suspend, a lost Wi-Fi) took them along, and the tunnel's server would then be reached
  // through the tunnel itself. Returns how many were missing.
  int restoreExcluded(const NetworkSettings& settings);
  static constexpr int kMainTable = 254;

  // Every route this daemon adds carries this routing protocol number (unused by the system's
  // routing daemons), so routes left by a daemon that was killed are found again.
  static constexpr int kRouteProtocol = 213;
  // Removes every route with kRouteProtocol (at start, before any tunnel), or only those of `table`;
  // returns how many.
  static int flushStale(int table = -1);
  // A copy of the main table's IPv4 default route in `table` (with kRouteProtocol).
  static bool copyDefaultRoute(int table, QString* why);

private:
  struct Added;
  Added* added_;
};
