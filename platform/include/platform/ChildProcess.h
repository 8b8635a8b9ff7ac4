#pragma once

#include <functional>
#include <sys/types.h>

class QProcess;

namespace skyhop {

// How a supervised helper starts.
struct ChildOptions {
  // Run as this user and group instead of the parent's (-1: unchanged); supplementary groups dropped.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // A process group of its own, so everything it starts can be ended together.
  bool ownProcessGroup = false;
  // Runs first in the child, before exec (descriptor set-up): async-signal-safe calls only.
  std::function<void()> inChild;
};

// Sets up a supervised helper (openvpn, charon, the tunnel provider): standard input
// from /dev/null, output merged (a caller may choose other channels afterwards), the signal mask cleared in the child — our daemons block their
// stop signals to read them from a signalfd, and a helper that inherited that mask would ignore
// SIGTERM — and SIGTERM when its parent dies, so no helper outlives the process that supervises it.
// (A helper that later changes its own user, as openvpn does, loses that signal: the kernel clears
// it; such helpers are ended through their process group.)
void prepareChildProcess(QProcess& process, const ChildOptions& options = {});

// Ends a child now: SIGTERM, up to `graceMs` for it to go, then SIGKILL. Blocks at most graceMs + 1 s;
// for the ends of a process's life (destructors, shutdown), not for the running app.
void stopChildProcess(QProcess& process, int graceMs);

// Ends whatever is left in process group `pgid`: SIGTERM now, SIGKILL for stragglers after
// `graceMs`. With `wait` it blocks until the group is gone (at most graceMs + 1 s); without, the
// SIGKILL comes from a timer on the scheduler. Returns whether the group had members.
bool endProcessGroup(pid_t pgid, int graceMs, bool wait);

// Ends one process: SIGTERM, SIGKILL after `graceMs`; blocks until it is gone (at most graceMs + 1 s).
// False when there was no such process.
bool endProcess(pid_t pid, int graceMs);

// The id of group `groupName` (-1 when unknown).
gid_t lookUpGroup(const char* groupName);

// The user and group ids of `user`/`group` (-1 each when unknown).
bool lookUpUser(const char* user, const char* groupName, uid_t* uid, gid_t* gid);

} // namespace skyhop
