#pragma once

#include "vpnservice/VPNTypes.h"

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <sys/un.h>

namespace vpn {

// Starts an application among the user's chosen applications from its first instruction: the
// process that is about to run it asks skyhopd, between fork and exec, to place it (skyhopd takes
// the pid from the socket). Everything is prepared in the parent; the child only makes
// async-signal-safe calls and waits at most a second for the answer.
class SplitLaunch {
public:
  SplitLaunch(const QString& socketPath, SplitMode mode);
  // A captive portal's sign-in window, into the sign-in's group; one that cannot join ends at once
  // (outside the group it could do nothing but what everything else may).
  static SplitLaunch forPortal(const QString& socketPath);
  SplitMode mode() const { return mode_; }

  // In the child: whether skyhopd placed the calling process.
  bool joinFromChild() const noexcept;
  // A child setup for spawning (GLib's, or a fork of one's own): joins, and a process meant for the
  // VPN alone that could not join ends at once instead of running outside the VPN.
  static void childSetup(void* launch) noexcept;

private:
  SplitLaunch(const QString& socketPath, SplitMode mode, const QString& modeName, bool required);
  sockaddr_un address_{};
  QByteArray frame_;
  SplitMode mode_;
  bool required_ = false;
};

} // namespace vpn
