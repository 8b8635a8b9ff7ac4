#include "SplitTunnel.h"

#include "NetworkSettings.h"
#include "RouteSocket.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <linux/fib_rules.h>
#include <netlink/netlink.h>
#include <netlink/route/rule.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

namespace {

constexpr char kFirewallRoot[] = "/sys/fs/cgroup";

// Unbuffered, so that the kernel's refusal of a control file write shows in the result of write()
// and not at a later flush.
bool writeFile(const QString& path, const QByteArray& data)
{
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && f.write(data) == data.size();
}

// The process's group, relative to the hierarchy, from its "0::" line.
QString groupOf(pid_t pid)
{
  QFile f(QStringLiteral("/proc/%1/cgroup").arg(pid));
  if (!f.open(QIODevice::ReadOnly))
    return {};
  // The leading slash stays: "0::/user.slice/a.scope" gives "/user.slice/a.scope", ready to be
  // appended to hierarchy_. Empty means that the process is gone or has no such line.
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("0::"))
      return QString::fromUtf8(line.mid(3));
  return {};
}

// One rule: packets with `mark` look up `table` at `priority`; `suppressPrefix` >= 0 ignores the
// table's routes that short (libnl's rule object cannot say that, so the message is built here).
int addRule(nl_sock* sock, quint32 mark, int table, int priority, int suppressPrefix)
{
  // With NLM_F_EXCL the kernel refuses a rule that already exists, so a repeated set of rules
  // needs the old one cleared first.
  nl_msg* msg = nlmsg_alloc_simple(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  if (!msg)
    return -NLE_NOMEM;
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.action = FR_ACT_TO_TBL;
  // This header field is one byte wide. A table such as 5208 does not fit, so the header says
  // "unspecified" and FRA_TABLE below carries the full number.
  header.table = static_cast<unsigned char>(table < 256 ? table : int(RT_TABLE_UNSPEC));
  int err = nlmsg_append(msg, &header, sizeof header, NLMSG_ALIGNTO);
  if (err == 0)
    err = nla_put_u32(msg, FRA_TABLE, static_cast<uint32_t>(table));
  if (err == 0)
    err = nla_put_u32(msg, FRA_PRIORITY, static_cast<uint32_t>(priority));
  if (err == 0)
    err = nla_put_u32(msg, FRA_FWMARK, mark);
  if (err == 0)
    err = nla_put_u32(msg, FRA_FWMASK, 0xffffffff);
  if (err == 0 && suppressPrefix >= 0)
    err = nla_put_u32(msg, FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(suppressPrefix));
  if (err == 0)
    err = nla_put_u8(msg, FRA_PROTOCOL, NetworkSettingsApplier::kRouteProtocol);
  if (err == 0)
    err = nl_send_auto(sock, msg);
  nlmsg_free(msg);
  // nl_send_auto() returns the number of bytes sent, so only a negative value is an error; the
  // kernel's verdict on the rule comes with the acknowledgement.
  return err < 0 ? err : nl_wait_for_ack(sock);
}

// The ids on a "Uid:" line of a status file: real, effective, saved, filesystem.
bool allIdsAre(const QString& statusFile, uid_t uid)
{
  QFile f(statusFile);
  if (!f.open(QIODevice::ReadOnly))
    return false;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith("Uid:"))
      continue;
    const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
    return ids.size() == 4 && std::all_of(ids.begin(), ids.end(), [uid](const QByteArray& id) {
             bool ok = false;
             return id.toUInt(&ok) == uid && ok;
           });
  }
  return false;
}

} // namespace

PinnedProcess::PinnedProcess(pid_t pid) : pid_(pid)
{
  // Only a thread-group leader has a pidfd (without PIDFD_THREAD): a thread's id is refused here.
  fd_ = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  error_ = fd_ < 0 ? (pid > 0 ? errno : ESRCH) : 0;
}

PinnedProcess::~PinnedProcess()
{
  if (fd_ >= 0)
    ::close(fd_);
}

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

bool PinnedProcess::isValid(QString* why) const
{
  if (fd_ >= 0)
    return true;
  // Kernels refuse a thread's id with EINVAL or ENOENT; /proc still knows the thread.
  const bool thread = pid_ > 0 && error_ != ESRCH && QFileInfo::exists(QStringLiteral("/proc/%1/status").arg(pid_));
  if (why)
    *why = thread ? QStringLiteral("%1 is a thread, not a process").arg(pid_) : QStringLiteral("no such process");
  return false;
}

bool PinnedProcess::isAlive() const
{
  return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0;
}

bool PinnedProcess::isOwnedBy(uid_t uid) const
{
  if (fd_ < 0)
    return false;
  // Every thread: a raw setresuid changes the ids of one thread only.
  const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid_));
  const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  const bool owned = !threads.isEmpty() && std::all_of(threads.begin(), threads.end(), [&](const QString& tid) {
    return allIdsAre(tasks.filePath(tid) + QStringLiteral("/status"), uid);
  });
  // Still the pinned process: what was read is its, not a later one's under the same pid.
  return owned && isAlive();
}

// Where a placed process came from, until it ends: its pidfd tells when (it becomes readable), and
// until then that the pid is still this process's.
class SplitTunnel::Origin {
public:
  Origin(PinnedProcess process, QString group, std::function<void()> gone)
      : process(std::move(process)), group(std::move(group)), watch_(this->process.fd(), QSocketNotifier::Read)
  {
    QObject::connect(&watch_, &QSocketNotifier::activated, &watch_, [this, gone = std::move(gone)] {
      watch_.setEnabled(false);
      // Not from within the notifier's own signal: the entry goes once the event loop is back.
      QMetaObject::invokeMethod(&watch_, gone, Qt::QueuedConnection);
    });
  }
  const PinnedProcess process;
  const QString group;

private:
  QSocketNotifier watch_;
};

SplitTunnel::SplitTunnel(QString name, QString mountInfo) : name_(std::move(name)), hierarchy_(findHierarchy(mountInfo)) {}

SplitTunnel::~SplitTunnel() = default;

QString SplitTunnel::findHierarchy(const QString& mountInfo)
{
  QFile f(mountInfo);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"; a mount of
  // the whole hierarchy has the root "/".
  for (const QByteArray& line : f.readAll().split('\n')) {
    // The number of optional fields varies, so the type is located from the lone "-". In "36 25
    // 0:31 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw" the dash is field 7, the type field
    // 8, and root and mount point are fields 3 and 4.
    const QList<QByteArray> fields = line.split(' ');
    const qsizetype dash = fields.indexOf("-");
    if (dash < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2" || fields[3] != "/")
      continue;
    // Spaces and other specials in the mount point are octal escapes; a hierarchy has none.
    const QString point = QString::fromUtf8(fields[4]);
    if (!point.contains(QLatin1Char('\\')))
      return point;
  }
  return {};
}

bool SplitTunnel::isAvailable(QString* why) const
{
  if (hierarchy_.isEmpty()) {
    *why = QStringLiteral("the cgroup v2 hierarchy is not mounted");
    return false;
  }
  // The slash in the prefix keeps a sibling such as /sys/fs/cgroup2 from counting as below the
  // root. firewallName() cuts this prefix by length and so relies on the check.
  if (hierarchy_ != QLatin1String(kFirewallRoot) && !hierarchy_.startsWith(QLatin1String(kFirewallRoot) + QLatin1Char('/'))) {
    *why = QStringLiteral("the cgroup v2 hierarchy is mounted at %1, not below %2").arg(hierarchy_, QLatin1String(kFirewallRoot));
    return false;
  }
  return true;
}

QString SplitTunnel::topPath() const { return hierarchy_ + QLatin1Char('/') + name_; }

QString SplitTunnel::groupPath(uid_t uid, const QString& folder) const
{
  return QStringLiteral("%1/%2/%3").arg(topPath()).arg(uid).arg(folder);
}

QString SplitTunnel::groupPath(uid_t uid, Mode mode) const { return groupPath(uid, vpn::splitModeName(mode)); }

QString SplitTunnel::firewallName(uid_t uid, Mode mode) const { return firewallName(groupPath(uid, mode)); }

QString SplitTunnel::firewallName(const QString& path)
{
  return path.mid(qsizetype(sizeof kFirewallRoot)); // past "/sys/fs/cgroup/"
}

bool SplitTunnel::ensureGroup(uid_t uid, Mode mode, QString* why) { return ensureGroup(groupPath(uid, mode), why); }

bool SplitTunnel::ensureGroup(const QString& path, QString* why)
{
  if (!isAvailable(why))
    return false;
  if (QFileInfo::exists(path + QStringLiteral("/cgroup.procs")))
    return true;
  const QString user = QFileInfo(path).absolutePath();
  for (const QString& dir : {topPath(), user, path}) {
    if (::mkdir(QFile::encodeName(dir).constData(), 0755) != 0 && errno != EEXIST) {
      *why = QStringLiteral("cannot create the group %1: %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
      return false;
    }
  }
  // Who is in a user's groups is the user's business alone.
  ::chmod(QFile::encodeName(user).constData(), 0700);
  return true;
}

bool SplitTunnel::hasGroup(uid_t uid, Mode mode) const
{
  QString why;
  return isAvailable(&why) && QFileInfo::exists(groupPath(uid, mode) + QStringLiteral("/cgroup.procs"));
}

bool SplitTunnel::place(PinnedProcess process, uid_t uid, Mode mode, QString* why)
{
  return place(std::move(process), groupPath(uid, mode), why);
}

bool SplitTunnel::place(PinnedProcess process, const QString& to, QString* why)
{
  if (!process.isValid(why) || !ensureGroup(to, why))
    return false;
  const pid_t pid = process.pid();
  const QString from = groupOf(pid);
  if (from.isEmpty() || !process.isAlive()) {
    *why = QStringLiteral("no such process");
    return false;
  }
  if (!writeFile(to + QStringLiteral("/cgroup.procs"), QByteArray::number(pid))) {
    *why = QStringLiteral("cannot move the process: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  if (!process.isAlive()) {
    // It ended between the check and the move, and a new process may have its pid now: that one was
    // not asked for. It goes to the top of the hierarchy, where no user has a say.
    writeFile(hierarchy_ + QStringLiteral("/cgroup.procs"), QByteArray::number(pid));
    forget(pid);
    *why = QStringLiteral("no such process");
    return false;
  }
  // Where it came from, unless that is one of our own groups (it changes modes: where it came from
  // first stays, as long as it is that process).
  if (!from.startsWith(QStringLiteral("/%1/").arg(name_)))
    origins_[pid] = std::make_unique<Origin>(std::move(process), from, [this, pid] { forget(pid); });
  return true;
}

void SplitTunnel::forget(pid_t pid) { origins_.erase(pid); }

QString SplitTunnel::originOf(pid_t pid)
{
  const auto it = origins_.find(pid);
  if (it == origins_.end())
    return {};
  if (!it->second->process.isAlive()) {
    origins_.erase(it); // the pid is another process's now, or nobody's
    return {};
  }
  return it->second->group;
}

QList<pid_t> SplitTunnel::members(uid_t uid, Mode mode) const { return members(groupPath(uid, mode)); }

QList<pid_t> SplitTunnel::members(const QString& path)
{
  QList<pid_t> pids;
  QFile f(path + QStringLiteral("/cgroup.procs"));
  if (f.open(QIODevice::ReadOnly))
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty())
        pids.append(static_cast<pid_t>(line.toInt()));
  return pids;
}

int SplitTunnel::removeExcept(const QSet<QPair<uid_t, Mode>>& keep)
{
  if (hierarchy_.isEmpty() || !QFileInfo(topPath()).isDir())
    return 0;
  int removed = 0;
  const QDir top(topPath());
  for (const QString& user : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool isUid = false;
    const uid_t uid = user.toUInt(&isUid);
    for (Mode mode : {Mode::Bypass, Mode::VpnOnly}) {
      const QString path = groupPath(uid, mode);
      if ((isUid && keep.contains({uid, mode})) || !QFileInfo(path).isDir())
        continue;
      for (pid_t pid : members(uid, mode)) {
        const QString origin = originOf(pid);
        forget(pid);
        const bool back = !origin.isEmpty() && writeFile(hierarchy_ + origin + QStringLiteral("/cgroup.procs"), QByteArray::number(pid));
        if (!back && !writeFile(hierarchy_ + QStringLiteral("/cgroup.procs"), QByteArray::number(pid)))
          qCWarning(lcDaemon) << "split tunnel: cannot move process" << pid << "out of its group";
      }
      if (::rmdir(QFile::encodeName(path).constData()) == 0)
        ++removed;
      else
        qCWarning(lcDaemon).noquote() << "split tunnel: cannot remove" << path << ":" << strerror(errno);
    }
    ::rmdir(QFile::encodeName(top.filePath(user)).constData()); // only when it is empty
  }
  ::rmdir(QFile::encodeName(topPath()).constData());
  return removed;
}

QString SplitTunnel::portalPath(uid_t uid) const { return groupPath(uid, QStringLiteral("portal")); }

bool SplitTunnel::ensurePortal(uid_t uid, QString* why) { return ensureGroup(portalPath(uid), why); }

bool SplitTunnel::hasPortal(uid_t uid) const
{
  QString why;
  return isAvailable(&why) && QFileInfo::exists(portalPath(uid) + QStringLiteral("/cgroup.procs"));
}

QString SplitTunnel::portalFirewallName(uid_t uid) const { return firewallName(portalPath(uid)); }

bool SplitTunnel::placeInPortal(PinnedProcess process, uid_t uid, QString* why)
{
  return place(std::move(process), portalPath(uid), why);
}

bool SplitTunnel::isPortalPopulated(uid_t uid) const
{
  QFile f(portalPath(uid) + QStringLiteral("/cgroup.events"));
  return f.open(QIODevice::ReadOnly) && f.readAll().contains("populated 1");
}

bool SplitTunnel::removePortal(uid_t uid)
{
  const QString path = portalPath(uid);
  if (hierarchy_.isEmpty() || !QFileInfo(path).isDir())
    return true;
  // Everything in it ends (the kernel's cgroup.kill where there is one, every member otherwise): a
  // sign-in window left open would otherwise go on without its permission, or go on with it.
  if (!writeFile(path + QStringLiteral("/cgroup.kill"), "1"))
    for (pid_t pid : members(path))
      ::kill(pid, SIGKILL);
  for (pid_t pid : members(path))
    forget(pid);
  // The folder can go once its last process has gone, a moment after the kill: the caller asks again.
  if (::rmdir(QFile::encodeName(path).constData()) != 0)
    return false;
  // The user's folder and ours, when nothing else is in them.
  ::rmdir(QFile::encodeName(QFileInfo(path).absolutePath()).constData());
  ::rmdir(QFile::encodeName(topPath()).constData());
  return true;
}

int SplitTunnel::removePortals()
{
  if (hierarchy_.isEmpty() || !QFileInfo(topPath()).isDir())
    return 0;
  int found = 0;
  for (const QString& user : QDir(topPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool isUid = false;
    const uid_t uid = user.toUInt(&isUid);
    if (isUid && QFileInfo(portalPath(uid)).isDir()) {
      ++found;
      removePortal(uid);
    }
  }
  return found;
}

bool SplitTunnel::applyRouting(Mode mode, QString* why)
{
  // Runs for Off as well, which makes switching off the same as clearing.
  clearRouting();
  if (mode == Mode::Off)
    return true;
  RouteSocket sock = openRouteSocket();
  if (!sock) {
    *why = QStringLiteral("netlink is not available");
    return false;
  }
  int err = 0;
  if (mode == Mode::Bypass) {
    // The main table without its default routes (the tunnel's two halves and the network's own),
    // so the local network stays on its link; then the network's default route.
    if (!NetworkSettingsApplier::copyDefaultRoute(kBypassTable, why))
      return false;
    // Suppressing prefix lengths up to 1 hides the /0 default and the tunnel's two /1 halves,
    // while a local /24 still matches here at priority 5208. Whatever finds no route goes on to
    // the next rule, 5209, and the copied default route.
    err = addRule(sock.get(), kBypassMark, RT_TABLE_MAIN, kBypassTable, 1);
    if (err == 0)
      err = addRule(sock.get(), kBypassMark, kBypassTable, kBypassTable + 1, -1);
  } else {
    err = addRule(sock.get(), kVpnOnlyMark, kVpnOnlyTable, kVpnOnlyTable, -1);
  }
  // Answers to marked connections come back with the connection's mark (the firewall restores it),
  // and the source check must route them by it.
  if (err == 0)
    writeFile(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1");
  if (err != 0) {
    *why = QStringLiteral("cannot add a routing rule: %1").arg(QString::fromLatin1(nl_geterror(err)));
    // The first rule or the copied route may already be in place when a later step fails, so both
    // are taken out again.
    clearRouting();
    return false;
  }
  return true;
}

int SplitTunnel::clearRouting()
{
  RouteSocket sock = openRouteSocket();
  if (!sock)
    return 0;
  nl_cache* cache = nullptr;
  if (rtnl_rule_alloc_cache(sock.get(), AF_INET, &cache) != 0)
    return 0;
  std::vector<rtnl_rule*> ours;
  for (nl_object* obj = nl_cache_get_first(cache); obj; obj = nl_cache_get_next(obj)) {
    auto* rule = reinterpret_cast<rtnl_rule*>(obj);
    uint8_t protocol = 0;
    if (rtnl_rule_get_protocol(rule, &protocol) == 0 && protocol == NetworkSettingsApplier::kRouteProtocol) {
      // The cache owns its objects; this extra reference keeps the rule alive past
      // nl_cache_free(), and rtnl_rule_put() gives it back.
      nl_object_get(obj);
      ours.push_back(rule);
    }
  }
  nl_cache_free(cache);
  int removed = 0;
  for (rtnl_rule* rule : ours) {
    removed += rtnl_rule_delete(sock.get(), rule, 0) == 0;
    rtnl_rule_put(rule);
  }
  // Only the bypass table is flushed; the vpn-only table is not touched here, and the routes
  // removed are not part of the returned count.
  NetworkSettingsApplier::flushStale(kBypassTable);
  return removed;
}
