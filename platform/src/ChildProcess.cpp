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
    if (options.inChild)
      options.inChild();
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

namespace {

// SIGTERM to `target` (a pid, or minus a process group), SIGKILL after `graceMs` if it is still
// there; blocks until it is gone or 1 s after the SIGKILL. False when there was nothing to signal.
bool terminateAndWait(pid_t target, int graceMs)
{
  if (::kill(target, SIGTERM) != 0)
    return false;
  const auto gone = [target] { return ::kill(target, 0) != 0 && errno == ESRCH; };
  for (int waited = 0; waited < graceMs && !gone(); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (gone())
    return true;
  ::kill(target, SIGKILL);
  for (int waited = 0; waited < 1000 && !gone(); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

} // namespace

bool endProcessGroup(pid_t pgid, int graceMs, bool wait)
{
  if (pgid <= 1)
    return false;
  if (wait)
    return terminateAndWait(-pgid, graceMs);
  if (::kill(-pgid, SIGTERM) != 0)
    return false;
  scheduler().after(Seconds(graceMs / 1000.0), [pgid] { ::kill(-pgid, SIGKILL); });
  return true;
}

bool endProcess(pid_t pid, int graceMs) { return pid > 1 && terminateAndWait(pid, graceMs); }

gid_t lookUpGroup(const char* groupName)
{
  std::vector<char> buf(16384);
  struct group gr{};
  struct group* found = nullptr;
  if (getgrnam_r(groupName, &gr, buf.data(), buf.size(), &found) != 0 || !found)
    return static_cast<gid_t>(-1);
  return found->gr_gid;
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
  *gid = lookUpGroup(groupName);
  if (*gid == static_cast<gid_t>(-1))
    return false;
  *uid = foundUser->pw_uid;
  return true;
}

} // namespace skyhop
