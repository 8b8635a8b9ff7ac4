#pragma once

#include <QString>
#include <sys/types.h>

// Who is at the other end of a Unix socket, from the kernel (SO_PEERCRED), and whether that peer
// may manage configurations: root, or a member (primary or supplementary) of the service's group.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool valid = false;

  static PeerCredentials fromSocket(int fd);
  bool mayManage(const QString& groupName) const;
};
