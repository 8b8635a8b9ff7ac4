#pragma once

#include "KillSwitchPolicy.h"
#include "SplitTunnel.h"

#include <QString>

// Where the daemon's decisions about the network go: the kill switch's policy into the firewall,
// split tunnelling's mode into policy routing. The kernel's in production (KillSwitch,
// KernelSplitRouting); the daemon's tests hand it stand-ins that record what they were told.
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
