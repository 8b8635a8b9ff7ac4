#include "PeerCredentials.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <vector>

PeerCredentials PeerCredentials::fromSocket(int fd)
{
  PeerCredentials p;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    p.pid = cred.pid;
    p.uid = cred.uid;
    p.gid = cred.gid;
    p.valid = true;
  }
  return p;
}

bool PeerCredentials::mayManage(const QString& groupName) const
{
  if (!valid)
    return false;
  if (uid == 0)
    return true;
  const QByteArray name = groupName.toLocal8Bit();
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name.constData(), &grp, buf.data(), buf.size(), &found) != 0 || !found)
    return false;
  const gid_t allowed = found->gr_gid;
  if (gid == allowed)
    return true;
  // Supplementary groups of the peer's user.
  passwd pw{};
  passwd* user = nullptr;
  std::vector<char> pbuf(16384);
  if (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &user) != 0 || !user)
    return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
      return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<std::size_t>(i)] == allowed)
      return true;
  return false;
}
