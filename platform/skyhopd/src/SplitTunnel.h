#pragma once

#include "vpnservice/VPNTypes.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <unordered_map>
#include <sys/types.h>

// A user's choice of which applications the tunnel carries; with bypass, the chosen applications
// may pass a kill switch that holds only when the user allows it.
struct SplitTunnelSetting {
  using Mode = vpn::SplitMode;
  Mode mode = Mode::Off;
  bool bypassPassesKillSwitch = false;
  bool operator==(const SplitTunnelSetting&) const = default;
};

// A process pinned by a pidfd: while the handle lives, its pid names this process and no later one,
// and whether it is still there can be asked. Only a process (a thread-group leader) can be pinned,
// not one of its other threads.
class PinnedProcess {
public:
  explicit PinnedProcess(pid_t pid);
  ~PinnedProcess();
  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&&) = delete;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  // Whether a process was pinned; `why` tells why not.
  bool isValid(QString* why = nullptr) const;
  bool isAlive() const;
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // Whether every id (real, effective, saved, filesystem) of every thread of the process is `uid`.
  bool isOwnedBy(uid_t uid) const;

private:
  pid_t pid_ = 0;
  int fd_ = -1;
  int error_ = 0;
};

// The chosen applications of each user live in control groups of the cgroup v2 hierarchy,
// <hierarchy>/<name>/<uid>/<mode>: a process placed there keeps its place, and so do the children it
// starts. The firewall marks the sockets of the tunnel owner's group (`socket cgroupv2`) and policy
// routing sends marked packets their way: direct for bypass (the main table without the tunnel's
// routes, then a copy of the network's default route), into the tunnel for vpn-only (whose routes
// then live in a table of their own). Every routing rule and route carries the daemon's routing
// protocol number, so what a killed daemon left is found again.
class SplitTunnel {
public:
  using Mode = SplitTunnelSetting::Mode;

  static constexpr quint32 kBypassMark = 0x00d50001;
  static constexpr quint32 kVpnOnlyMark = 0x00d50002;
  // The bypass table holds the network's default route; the vpn-only table the tunnel's routes. The
  // rules' priorities are the same numbers (before the main table's 32766).
  static constexpr int kBypassTable = 5208;
  static constexpr int kVpnOnlyTable = 5210;
  // How deep a mode's group is in the hierarchy: <name>/<uid>/<mode>.
  static constexpr int kGroupLevel = 3;

  // `name`: the daemon's folder at the top of the hierarchy. `mountInfo`: where mounts are read.
  explicit SplitTunnel(QString name = QStringLiteral("skyhop"), QString mountInfo = QStringLiteral("/proc/self/mountinfo"));
  ~SplitTunnel();
  SplitTunnel(const SplitTunnel&) = delete;
  SplitTunnel& operator=(const SplitTunnel&) = delete;

  // Where the cgroup v2 hierarchy is mounted (the unified one of a hybrid machine counts); empty when
  // it is not.
  static QString findHierarchy(const QString& mountInfo);
  // Whether groups can be made here; `why` says what is missing.
  bool isAvailable(QString* why) const;

  // The folder of a user's group in a mode, created (with its parents, closed to other users) when
  // there is none.
  bool ensureGroup(uid_t uid, Mode mode, QString* why);
  bool hasGroup(uid_t uid, Mode mode) const;
  // The group as the firewall names it: its path below /sys/fs/cgroup.
  QString firewallName(uid_t uid, Mode mode) const;
  // Moves a process (all its threads) into the group; it is created first. Where it came from is
  // remembered while it lives, so that it goes back there when the group goes.
  bool place(PinnedProcess process, uid_t uid, Mode mode, QString* why);
  // The processes in a user's group.
  QList<pid_t> members(uid_t uid, Mode mode) const;
  // Every group not in `keep` goes: its processes go back to the group they came from (or to the
  // top of the hierarchy when that is unknown or gone), then its folder. Returns how many groups went.
  int removeExcept(const QSet<QPair<uid_t, Mode>>& keep);

  // A captive portal's sign-in: the user's portal group (<name>/<uid>/portal), apart from the
  // modes. The firewall lets its programs reach the network's resolver and web servers while a kill
  // switch holds; removing it ends every process in it.
  QString portalPath(uid_t uid) const;
  bool ensurePortal(uid_t uid, QString* why);
  bool hasPortal(uid_t uid) const;
  QString portalFirewallName(uid_t uid) const;
  bool placeInPortal(PinnedProcess process, uid_t uid, QString* why);
  // Whether any process is in the portal group (its cgroup.events says so).
  bool isPortalPopulated(uid_t uid) const;
  // Ends its processes and removes it; false while it is not gone yet (its processes are ending).
  bool removePortal(uid_t uid);
  // Every user's (a sign-in of a previous run has no permission any more); how many there were.
  int removePortals();

  // Policy routing for a mode: the rules (and, for bypass, the table with the network's default
  // route). Replaces what was there.
  static bool applyRouting(Mode mode, QString* why);
  // Removes every rule with the daemon's routing protocol and the bypass table's routes; returns how
  // many rules went.
  static int clearRouting();

private:
  QString groupPath(uid_t uid, Mode mode) const;
  QString groupPath(uid_t uid, const QString& folder) const;
  static QString firewallName(const QString& path);
  bool ensureGroup(const QString& path, QString* why);
  bool place(PinnedProcess process, const QString& to, QString* why);
  static QList<pid_t> members(const QString& path);
  QString topPath() const;
  QString name_;
  QString hierarchy_;
  // Where each placed process was before, relative to the hierarchy; an entry goes when its process
  // ends.
  class Origin;
  std::unordered_map<pid_t, std::unique_ptr<Origin>> origins_;
  void forget(pid_t pid);
  // The group a member goes back to: where it came from while it is the process that was placed.
  QString originOf(pid_t pid);
};
