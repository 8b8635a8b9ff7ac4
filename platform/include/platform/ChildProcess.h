#pragma once

class QProcess;

namespace skyhop {

// Sets up a supervised helper (openvpn, obfs-local, charon): standard input from /dev/null, output
// merged, and the signal mask cleared in the child — our daemons block their stop signals to read
// them from a signalfd, and a helper that inherited that mask would ignore SIGTERM.
void prepareChildProcess(QProcess& process);

// Ends a child now: SIGTERM, up to `graceMs` for it to go, then SIGKILL. Blocks at most graceMs + 1 s;
// for the ends of a process's life (destructors, shutdown), not for the running app.
void stopChildProcess(QProcess& process, int graceMs);

} // namespace skyhop
