#include "SplitTunnel.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

QString mountInfo(QTemporaryFile& file, const QByteArray& content)
{
  EXPECT_TRUE(file.open());
  file.write(content);
  // Without the flush the text could still sit in the buffer when the path is opened separately
  // for reading.
  file.flush();
  return file.fileName();
}

} // namespace

TEST(SplitTunnelTest, FindsTheWholeUnifiedHierarchyAndNamesGroupsAsTheFirewallDoes)
{
  struct Case {
    const char* name;
    QByteArray mounts;
    QString hierarchy;
    bool available;
    QString group; // of uid 1000's bypass group, as the firewall names it
  };
  // The type after the dash is cgroup, not cgroup2, so this line must be passed over, even when it
  // comes first as in the hybrid case.
  const QByteArray v1 = "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  for (const Case& c : std::initializer_list<Case>{
           {"unified, with optional fields", "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
            "/sys/fs/cgroup", true, "skyhop/1000/bypass"},
           {"hybrid", v1 + "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/unified",
            true, "unified/skyhop/1000/bypass"},
           {"a part of it bound elsewhere, then the whole", "50 40 0:26 /user.slice /mnt/part rw - cgroup2 cgroup2 rw\n"
                                                         "51 40 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
            "/sys/fs/cgroup", true, "skyhop/1000/bypass"},
           {"outside the firewall's folder", "60 22 0:26 / /mnt/cgroup2 rw - cgroup2 none rw\n", "/mnt/cgroup2", false, {}},
           {"version 1 only", v1, {}, false, {}},
       }) {
    QTemporaryFile file;
    const QString path = mountInfo(file, c.mounts);
    EXPECT_EQ(SplitTunnel::findHierarchy(path), c.hierarchy) << c.name;
    SplitTunnel split(QStringLiteral("skyhop"), path);
    QString why;
    EXPECT_EQ(split.isAvailable(&why), c.available) << c.name;
    EXPECT_EQ(why.isEmpty(), c.available) << c.name;
    if (c.available) {
      // The name is relative to /sys/fs/cgroup: a hierarchy mounted at its unified subfolder gets
      // that prefix, one mounted directly there gets none.
      EXPECT_EQ(split.firewallName(1000, SplitTunnelSetting::Mode::Bypass), c.group) << c.name;
    }
  }
}

TEST(SplitTunnelTest, OnlyAWholeProcessWhoseEveryThreadIsTheUsersIsOwned)
{
  // A thread of this process, by its own id.
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread thread([&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const pid_t threadId = tid.get_future().get();
  struct Case {
    const char* what;
    pid_t pid;
    uid_t uid;
    bool valid;
    bool owned;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"this process, its user", getpid(), geteuid(), true, true},
           {"this process, another user", getpid(), geteuid() + 1, true, false},
           {"init, a user", 1, 60001, true, false},
           {"a thread's id", threadId, geteuid(), false, false},
           {"no pid", 0, geteuid(), false, false},
           {"a negative pid", -5, geteuid(), false, false},
       }) {
    const PinnedProcess process(c.pid);
    QString why;
    EXPECT_EQ(process.isValid(&why), c.valid) << c.what;
    EXPECT_EQ(process.isOwnedBy(c.uid), c.owned) << c.what;
    if (c.pid == threadId) {
      EXPECT_TRUE(why.contains("thread")) << why.toStdString();
    }
  }
  done.set_value();
  thread.join();
}

TEST(SplitTunnelTest, AProcessWithOneThreadOfAnotherUserIsNotThatUsersNorItsOwnersAlone)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to change one thread's user";
  // A raw setresuid changes the calling thread only (glibc's wrapper would change them all).
  std::promise<long> changed;
  std::promise<void> done;
  std::thread thread([&] {
    changed.set_value(::syscall(SYS_setresuid, 60001, 60001, 60001));
    done.get_future().wait();
  });
  ASSERT_EQ(changed.get_future().get(), 0);
  const PinnedProcess process(getpid());
  EXPECT_FALSE(process.isOwnedBy(60001));
  EXPECT_FALSE(process.isOwnedBy(0));
  done.set_value();
  thread.join();
}

TEST(SplitTunnelTest, APinnedProcessThatEndedIsNotAliveAndOwnedByNobody)
{
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const PinnedProcess process(child);
  ASSERT_TRUE(process.isValid());
  EXPECT_TRUE(process.isAlive());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process.isAlive());
  EXPECT_FALSE(process.isOwnedBy(geteuid()));
}
