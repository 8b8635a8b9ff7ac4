#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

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
  bool operator==(const KillSwitchPolicy&) const = default;
};

// The kill switch's firewall: one nftables table of its own (`inet skyhop`) that holds the policy,
// replaced as a whole in one transaction on every change and deleted when the switch is released.
// Nothing else in the firewall is read or changed. Synchronous: a netlink round trip of a few
// milliseconds.
class KillSwitch {
public:
  explicit KillSwitch(QString table = QStringLiteral("skyhop"));
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Puts the policy in place (the table is created or replaced atomically).
  bool apply(const KillSwitchPolicy& policy, QString* why);
  // Deletes the table if it exists.
  bool release(QString* why);
  // Whether the table exists in this network namespace (a previous run may have left it).
  bool isInPlace();

  // The nftables script apply() runs; the addresses in the policy must already be validated.
  static QString script(const KillSwitchPolicy& policy, const QString& table);

private:
  bool run(const QString& commands, QString* why, QString* output = nullptr);
  QString table_;
  struct nft_ctx* ctx_ = nullptr;
};
