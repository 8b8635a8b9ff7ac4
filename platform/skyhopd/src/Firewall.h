#pragma once

#include "KillSwitchPolicy.h"
#include "SplitTunnel.h"

#include <QString>
#include <QStringList>

// Where the daemon's decisions about the network go: the kill switch's policy into the firewall,
// split tunnelling's mode into policy routing, a tunnel's resolvers into the system's DNS. The
// system's in production (KillSwitch, KernelSplitRouting, DnsManager); the daemon's tests hand it
// stand-ins that leave the machine alone (and record what they were told where a test looks).
class Firewall {
public:
  virtual ~Firewall() = default;
  // Puts the policy in place, replacing what was there in one step.
  virtual bool apply(const KillSwitchPolicy& policy, QString* why) = 0;
  // Takes it away (nothing there is no failure).
  virtual bool release(QString* why) = 0;
  // Whether a policy is in place (a previous run may have left one).
  virtual bool isInPlace() = 0;
};

class SplitRouting {
public:
  virtual ~SplitRouting() = default;
  // The rules (and routes) of a mode, replacing what was there.
  virtual bool apply(SplitTunnelSetting::Mode mode, QString* why) = 0;
  // Removes every rule and route of ours; returns how many rules went.
  virtual int clear() = 0;
};

// The kernel's policy routing, through SplitTunnel's rules.
class KernelSplitRouting : public SplitRouting {
public:
  bool apply(SplitTunnelSetting::Mode mode, QString* why) override { return SplitTunnel::applyRouting(mode, why); }
  int clear() override { return SplitTunnel::clearRouting(); }
};

class TunnelDns {
public:
  virtual ~TunnelDns() = default;
  // The tunnel's resolvers and search domains, on `interfaceName`, in place of the network's.
  virtual bool apply(const QString& interfaceName, const QStringList& servers, const QStringList& searchDomains, QString* why) = 0;
  // The network's own DNS again.
  virtual void restore() = 0;
  // The network's own first IPv4 resolver, as it was before the tunnel (empty: none, or on this
  // machine).
  virtual QString networkResolver() const = 0;
  // The DNS server the network's own resolver asks, a local one included (a captive portal's
  // sign-in asks it directly); by default the resolver above.
  virtual QString networkServer() const { return networkResolver(); }
};
