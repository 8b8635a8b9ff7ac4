/*
 * Moves processes into per-user cgroup v2 groups and installs the IPv4 rules that route packets by
 * their mark; the marks themselves are set elsewhere. The two halves share no state. Placing works
 * on folders below hierarchy_ and notes in origins_ where a process came from, which
 * removeExcept() uses to send it back. Routing is static and finds its own rules again in the
 * kernel by protocol number, so applyRouting() can clear what an earlier run left before it adds
 * anything.
 */
#include "SplitTunnel.h"

#include "NetworkSettings.h"
#include "RouteSocket.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <linux/fib_rules.h>
#include <netlink/netlink.h>
#include <netlink/route/rule.h>
#include <sys/stat.h>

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

} // namespace

SplitTunnel::SplitTunnel(QString name, QString mountInfo) : name_(std::move(name)), hierarchy_(findHierarchy(mountInfo)) {}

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

QString SplitTunnel::groupPath(uid_t uid, Mode mode) const
{
  return QStringLiteral("%1/%2/%3").arg(topPath()).arg(uid).arg(vpn::splitModeName(mode));
}

QString SplitTunnel::firewallName(uid_t uid, Mode mode) const
{
  // sizeof counts the terminating NUL: 15 for a 14-character root, and the extra one covers the
  // slash. Mounted at /sys/fs/cgroup/unified, user 1000's group becomes unified/skyhop/1000/ and
  // the mode's name.
  return groupPath(uid, mode).mid(qsizetype(sizeof kFirewallRoot)); // past "/sys/fs/cgroup/"
}

bool SplitTunnel::ensureGroup(uid_t uid, Mode mode, QString* why)
{
  if (!isAvailable(why))
    return false;
  const QString path = groupPath(uid, mode);
  if (QFileInfo::exists(path + QStringLiteral("/cgroup.procs")))
    return true;
  const QString user = QFileInfo(path).absolutePath();
  // Parents come first. EEXIST is normal here, as the top folder is shared by all users and the
  // user's folder by both modes.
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

bool SplitTunnel::place(pid_t pid, uid_t uid, Mode mode, QString* why)
{
  if (!ensureGroup(uid, mode, why))
    return false;
  // Read before the move, because afterwards /proc names the new group.
  const QString from = groupOf(pid);
  if (from.isEmpty()) {
    *why = QStringLiteral("no such process");
    return false;
  }
  const QString to = groupPath(uid, mode);
  if (!writeFile(to + QStringLiteral("/cgroup.procs"), QByteArray::number(pid))) {
    *why = QStringLiteral("cannot move the process: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  // Where it came from, unless that is one of our own groups (it changes modes). Processes that are
  // gone are forgotten now and then.
  if (!from.startsWith(QStringLiteral("/%1/").arg(name_)))
    origins_.insert(pid, from);
  // The sweep looks up every entry in /proc, so it waits until the table is large; entries of
  // living processes stay.
  if (origins_.size() > 4096)
    origins_.removeIf([](const auto& entry) { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(entry.key())); });
  return true;
}

QList<pid_t> SplitTunnel::members(uid_t uid, Mode mode) const
{
  QList<pid_t> pids;
  QFile f(groupPath(uid, mode) + QStringLiteral("/cgroup.procs"));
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
      // A group with live processes cannot be removed, so they are moved out first. take() also
      // forgets the origin, so a later place() records it afresh.
      for (pid_t pid : members(uid, mode)) {
        const QString origin = origins_.take(pid);
        const bool back = !origin.isEmpty() && writeFile(hierarchy_ + origin + QStringLiteral("/cgroup.procs"), QByteArray::number(pid));
        if (!back && !writeFile(hierarchy_ + QStringLiteral("/cgroup.procs"), QByteArray::number(pid)))
          qCWarning(lcDaemon) << "split tunnel: cannot move process" << pid << "out of its group";
      }
      // Plain rmdir is enough although the folder shows control files: the kernel lets a group go
      // once it has no live process and no child group.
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

bool SplitTunnel::isOwnedBy(pid_t pid, uid_t uid)
{
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (pid <= 0 || !f.open(QIODevice::ReadOnly))
    return false;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith("Uid:"))
      continue;
    // simplified() turns the tabs into single spaces. An ordinary process of user 1000 reads "1000
    // 1000 1000 1000"; one running a setuid-root program reads "1000 0 0 0" and is turned down.
    const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
    if (ids.size() != 4)
      return false;
    for (const QByteArray& id : ids)
      if (id.toUInt() != uid)
        return false;
    return true;
  }
  return false;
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
