#include "platform/ChildProcess.h"

#include "platform/Scheduler.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace skyhop {

void prepareChildProcess(QProcess& process, const ChildOptions& options)
{
  process.setStandardInputFile(QProcess::nullDevice());
  process.setProcessChannelMode(QProcess::MergedChannels);
  const pid_t parent = getpid();
  process.setChildProcessModifier([options, parent] {
    // Only async-signal-safe calls here: this runs between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.ownProcessGroup)
      setpgid(0, 0);
    if (options.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0))
      _exit(127);
    if (options.uid != static_cast<uid_t>(-1) && setuid(options.uid) != 0)
      _exit(127);
    // After any change of user: the kernel clears the death signal on such a change.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(127); // the parent died before the death signal was armed
  });
}

void stopChildProcess(QProcess& process, int graceMs)
{
  if (process.state() == QProcess::NotRunning)
    return;
  process.terminate();
  if (!process.waitForFinished(graceMs))
    process.kill();
  process.waitForFinished(1000);
}

bool endProcessGroup(pid_t pgid, int graceMs, bool wait)
{
  if (pgid <= 1 || ::kill(-pgid, SIGTERM) != 0)
    return false;
  if (!wait) {
    scheduler().after(Seconds(graceMs / 1000.0), [pgid] { ::kill(-pgid, SIGKILL); });
    return true;
  }
  for (int waited = 0; waited < graceMs; waited += 20) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pgid, SIGKILL);
  for (int waited = 0; waited < 1000 && ::kill(-pgid, 0) == 0; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

bool lookUpUser(const char* user, const char* groupName, uid_t* uid, gid_t* gid)
{
  *uid = static_cast<uid_t>(-1);
  *gid = static_cast<gid_t>(-1);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* foundUser = nullptr;
  if (getpwnam_r(user, &pw, buf.data(), buf.size(), &foundUser) != 0 || !foundUser)
    return false;
  *uid = foundUser->pw_uid;
  struct group gr{};
  struct group* foundGroup = nullptr;
  if (getgrnam_r(groupName, &gr, buf.data(), buf.size(), &foundGroup) != 0 || !foundGroup) {
    *uid = static_cast<uid_t>(-1);
    return false;
  }
  *gid = foundGroup->gr_gid;
  return true;
}

} // namespace skyhop
