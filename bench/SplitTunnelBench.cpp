// What split tunnelling adds to a connect, in a network namespace of the benchmark's own (root, a
// cgroup v2 hierarchy below /sys/fs/cgroup): the firewall's table put in place without and with the
// split rules, and the policy routing of each mode (its rules, and for bypass the copy of the
// network's default route), with the group already there (it is made when the user chooses the mode).
// The extra time of a connect is the split table's cost minus the plain one's, plus the routing's.
#include "KillSwitch.h"
#include "SplitTunnel.h"

#include <QProcess>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

bool sh(const QString& command)
{
  return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) == 0;
}

KillSwitchPolicy connectedPolicy()
{
  KillSwitchPolicy p;
  p.blockAll = false;
  p.tunnelDevices = {QStringLiteral("tunb")};
  p.tunnelDns = {QStringLiteral("10.77.0.1")};
  p.endpoints = {{QStringLiteral("10.9.0.2"), QStringLiteral("udp"), 1194}};
  return p;
}

struct Lab {
  Lab()
  {
    if (geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
      return;
    ready = sh("ip link set lo up && ip link add up0 type veth peer name up1 && ip link set up0 up && ip link set up1 up && ip addr add 10.9.0.1/24 dev up0 && "
               "ip route add default via 10.9.0.254 && ip tuntap add tunb mode tun && ip link set tunb up && "
               "ip addr add 10.77.0.2/24 dev tunb") &&
            split.ensureGroup(0, SplitTunnelSetting::Mode::Bypass, &why);
  }
  ~Lab() { split.removeExcept({}); }
  SplitTunnel split{QStringLiteral("skyhop-bench")};
  KillSwitch killSwitch{QStringLiteral("skyhopbench")};
  QString why;
  bool ready = false;
};

Lab& lab()
{
  static Lab l;
  return l;
}

void BM_Table(benchmark::State& state)
{
  Lab& l = lab();
  if (!l.ready) {
    state.SkipWithError("needs root and a cgroup v2 hierarchy below /sys/fs/cgroup");
    return;
  }
  KillSwitchPolicy p = connectedPolicy();
  if (state.range(0)) {
    p.split = KillSwitchPolicy::Split{false, l.split.firewallName(0, SplitTunnelSetting::Mode::Bypass), SplitTunnel::kGroupLevel,
                                      SplitTunnel::kBypassMark, false, QStringLiteral("10.9.0.53")};
  }
  QString why;
  for (auto _ : state)
    if (!l.killSwitch.apply(p, &why))
      state.SkipWithError(why.toStdString().c_str());
  l.killSwitch.release(&why);
}
BENCHMARK(BM_Table)->ArgName("split")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Routing(benchmark::State& state)
{
  Lab& l = lab();
  if (!l.ready) {
    state.SkipWithError("needs root and a cgroup v2 hierarchy below /sys/fs/cgroup");
    return;
  }
  const auto mode = state.range(0) ? SplitTunnelSetting::Mode::VpnOnly : SplitTunnelSetting::Mode::Bypass;
  QString why;
  for (auto _ : state)
    if (!SplitTunnel::applyRouting(mode, &why))
      state.SkipWithError(why.toStdString().c_str());
  SplitTunnel::clearRouting();
}
BENCHMARK(BM_Routing)->ArgName("vpnOnly")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
