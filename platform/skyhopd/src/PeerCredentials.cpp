#include "PeerCredentials.h"

#include "platform/ChildProcess.h"

#include <cerrno>
#include <sys/socket.h>

#include <algorithm>

PeerCredentials PeerCredentials::fromSocket(int fd)
{
  PeerCredentials p;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return p;
  p.pid = cred.pid;
  p.uid = cred.uid;
  p.gid = cred.gid;
  // The kernel says how much room it needs when the first guess is too small.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      p.groups = std::move(groups);
      p.valid = true;
      return p;
    }
    if (errno != ERANGE)
      break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return p; // without its groups the peer is not judged at all
}

gid_t PeerCredentials::groupId(const QString& groupName) { return skyhop::lookUpGroup(groupName.toLocal8Bit().constData()); }

bool PeerCredentials::mayManage(gid_t allowed) const
{
  if (!valid)
    return false;
  if (uid == 0)
    return true;
  if (allowed == static_cast<gid_t>(-1))
    return false;
  return gid == allowed || std::find(groups.begin(), groups.end(), allowed) != groups.end();
}

