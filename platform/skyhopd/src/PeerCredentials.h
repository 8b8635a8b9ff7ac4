#pragma once

#include <QString>
#include <sys/types.h>
#include <vector>

// Who is at the other end of a Unix socket, from the kernel: user, effective group (SO_PEERCRED) and
// the supplementary groups the peer process held when it connected (SO_PEERGROUPS). Whether that
// peer may manage configurations is decided from these alone — root, or the service's group among
// the peer's own groups — not from the group database, so a process that dropped its groups has
// dropped its rights too.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  bool valid = false;

  static PeerCredentials fromSocket(int fd);
  // `allowed`: the service group's id (-1: no such group, so only root).
  bool mayManage(gid_t allowed) const;
  // The gid of `groupName`, or -1 when there is none.
  static gid_t groupId(const QString& groupName);
};
