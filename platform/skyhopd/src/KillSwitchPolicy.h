#pragma once

#include "ConfigStore.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

// What the firewall lets leave the machine. With `blockAll` (the kill switch) everything else that
// leaves (IPv4 and IPv6, locally made or forwarded) is refused; without it (a tunnel is up, the kill
// switch is off) only what would bypass the tunnel is: IPv6 and DNS that do not go through it.
struct KillSwitchPolicy {
  bool blockAll = true;
  struct Endpoint {
    QString address;  // dotted IPv4
    QString protocol; // "udp", "tcp", "esp", or empty for any
    int port = 0;     // 0: any port
    bool operator==(const Endpoint&) const = default;
  };
  QList<Endpoint> endpoints;  // the VPN server, a relay's or plugin's real server, API nodes
  QStringList tunnelDevices;  // tunnel devices that are up: everything through them passes
  bool ipsecPolicies = false; // packets an IPsec policy protects pass (a policy-based IPSec tunnel)
  QStringList tunnelDns;      // DNS (port 53) goes to these servers only, through the tunnel
  bool allowLocalNetwork = false; // private and link-local ranges, multicast, DHCP; never DNS

  // The tunnel owner's chosen applications: their sockets are marked (for policy routing), and so is
  // everything the kernel itself sends for their connections (resets, ICMP errors); their DNS goes to
  // `dns`. Bypass: they go direct, past what blocks others only when `passesKillSwitch`. Vpn-only:
  // they leave through the tunnel devices or not at all, and everything else goes as it would
  // without a tunnel. Either opens a kill switch that blocks only when `ownsHold`: no other user
  // holds it (another user's choice never lifts someone's protection).
  struct Split {
    bool vpnOnly = false;
    QString group;       // the control group's path below /sys/fs/cgroup
    int level = 0;       // its depth in the hierarchy
    quint32 mark = 0;
    bool passesKillSwitch = false;
    QString dns;         // bypass: the network's own resolver; vpn-only: the tunnel's (IPv4; empty: as is)
    bool ownsHold = false;
    bool operator==(const Split&) const = default;
  };
  std::optional<Split> split;

  // A captive portal's sign-in while the kill switch holds: the programs in the user's portal group
  // may look names up at the network's resolvers (port 53) and reach web servers (TCP 80 and 443)
  // over IPv4 outside the tunnel, nothing else. `checkMark`: sockets with this mark (skyhopd's own
  // check, which only a process with CAP_NET_ADMIN can mark) may do the same on port 53 and 80.
  struct Portal {
    QString group; // the control group's path below /sys/fs/cgroup; empty: none
    int level = 0;
    QStringList resolvers;
    quint32 checkMark = 0;
    bool operator==(const Portal&) const = default;
  };
  std::optional<Portal> portal;
  bool operator==(const KillSwitchPolicy&) const = default;

  // What runs now, as the firewall sees it.
  struct Activity {
    std::optional<uid_t> owner;      // of the tunnel that runs or waits to start
    std::optional<uid_t> ipsecOwner; // of the IPSec tunnel, while it is not Disconnected
    QList<QJsonObject> serverOptions; // start options of the tunnels that run or wait
    QStringList tunnelDevices;       // tunnel devices that are up
    QStringList tunnelDns;
    bool ipsecPolicies = false;
    std::optional<Split> split; // the chosen applications of `splitOwner`
    uid_t splitOwner = 0;
    std::optional<Portal> portal; // a sign-in that runs, and whose it is
    uid_t portalOwner = 0;
  };
  using Users = QHash<uid_t, ConfigStore::User>;

  // The user whose kill switch decides, of those whose switch holds: `owner` (of what runs now) if
  // that user's holds, else the one who engaged last; none when nobody's holds.
  static std::optional<uid_t> holder(const Users& users, std::optional<uid_t> owner);
  // What a user's hold is for, as the kill switch needs it: the held configuration's server (an
  // IPSec server's address, or a tunnel's saved start options), its exceptions and whether it lets
  // the local network through. None when the user holds nothing, or for nothing stored.
  struct Held {
    bool ipsec = false;
    QString ipsecServer;
    QJsonObject startOptions;
    QStringList exceptions;
    bool allowsLocalNetwork = false;
  };
  static std::optional<Held> heldFor(const ConfigStore::User& user);
  // The policy for the stored holds and what runs: the kill switch while anyone's holds, else while
  // a tunnel is up only the guard against IPv6 and DNS outside it, else none. With nothing running,
  // the one loaded at boot.
  static std::optional<KillSwitchPolicy> decide(const Users& users, const Activity& now);
};
