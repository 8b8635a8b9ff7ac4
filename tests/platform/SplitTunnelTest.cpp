/*
 * Checks how the cgroup v2 mount point is found, which group name follows from it, and how a
 * process is matched to a user id. The mount tables are written to temporary files in the
 * mountinfo format of /proc rather than read from the machine, whereas the ownership checks use
 * real process ids.
 */
#include "SplitTunnel.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>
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

TEST(SplitTunnelTest, AProcessIsOwnedOnlyWhenEveryIdIsTheUsers)
{
  EXPECT_TRUE(SplitTunnel::isOwnedBy(getpid(), geteuid()));
  EXPECT_FALSE(SplitTunnel::isOwnedBy(getpid(), geteuid() + 1));
  EXPECT_FALSE(SplitTunnel::isOwnedBy(1, 60001));
  // Zero and negative numbers are not ids of a process, so they are refused even with the caller's
  // own uid.
  EXPECT_FALSE(SplitTunnel::isOwnedBy(0, geteuid()));
  EXPECT_FALSE(SplitTunnel::isOwnedBy(-5, geteuid()));
}
