#include "DnsManager.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QHostAddress>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QtEndian>

#include <net/if.h>
#include <unistd.h>
#include <sys/socket.h>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

namespace {

// resolved's "a(iay)": address family and address bytes; "a(sb)": domain and routing-only flag.
struct ResolvedAddress {
  int family = 0;
  QByteArray address;
};
struct ResolvedDomain {
  QString domain;
  bool routingOnly = false;
};

} // namespace

Q_DECLARE_METATYPE(ResolvedAddress)
Q_DECLARE_METATYPE(ResolvedDomain)

namespace {

// The order and types written here must give the D-Bus signature (iay): the int becomes i, the
// QByteArray ay. Registering the type with Qt needs the reading operator too.
QDBusArgument& operator<<(QDBusArgument& a, const ResolvedAddress& v)
{
  a.beginStructure();
  a << v.family << v.address;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ResolvedAddress& v)
{
  a.beginStructure();
  a >> v.family >> v.address;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ResolvedDomain& v)
{
  a.beginStructure();
  a << v.domain << v.routingOnly;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ResolvedDomain& v)
{
  a.beginStructure();
  a >> v.domain >> v.routingOnly;
  a.endStructure();
  return a;
}

// resolved on the system bus, and in our network namespace: a daemon running inside a namespace
// (as the tests do) must never hand its links to the host's resolved, whose link numbers differ.
bool resolvedRuns()
{
  const QDBusConnection bus = QDBusConnection::systemBus();
  const QString name = QStringLiteral("org.freedesktop.resolve1");
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(name))
    return false;
  const QDBusReply<uint> pid = bus.interface()->servicePid(name);
  if (!pid.isValid())
    return false;
  // The link's text names the namespace, so equal texts mean the same one. A failed readlink gives
  // an empty array, which the final comparison turns into false.
  const auto netns = [](const QByteArray& path) {
    char buf[64] = {};
    const ssize_t n = readlink(path.constData(), buf, sizeof buf - 1);
    return n > 0 ? QByteArray(buf, n) : QByteArray();
  };
  const QByteArray ours = netns("/proc/self/ns/net");
  return !ours.isEmpty() && ours == netns("/proc/" + QByteArray::number(pid.value()) + "/ns/net");
}

QDBusMessage resolvedCall(const QString& method, const QVariantList& args,
                          const QString& interface = QStringLiteral("org.freedesktop.resolve1.Manager"), int timeoutMs = 5000)
{
  QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.resolve1"), QStringLiteral("/org/freedesktop/resolve1"),
                                                  interface, method);
  m.setArguments(args);
  return QDBusConnection::systemBus().call(m, QDBus::Block, timeoutMs);
}

} // namespace

DnsManager::DnsManager(QString resolvConfPath, QString stateDir)
    : path_(std::move(resolvConfPath)), stateDir_(std::move(stateDir))
{
}

QString DnsManager::backupPath() const { return stateDir_ + QStringLiteral("/resolv.conf.original"); }

// True only for the resolver file route; settings given to resolved leave no copy on disk.
bool DnsManager::isApplied() const { return QFile::exists(backupPath()); }

namespace {
// Truncates and rewrites the existing file instead of renaming a new one over it, so a symlink at
// the path stays a symlink and the file keeps its owner and mode.
bool writeInPlace(const QString& path, const QByteArray& content)
{
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  return f.write(content) == content.size() && f.flush();
}
} // namespace

bool DnsManager::apply(const QString& interfaceName, const QStringList& servers, const QStringList& searchDomains,
                       QString* why)
{
  // Without servers nothing is touched, and this counts as success.
  if (servers.isEmpty())
    return true;
  // The index is 0 when no interface has this name; the resolver file is used then.
  const int link = static_cast<int>(if_nametoindex(interfaceName.toLatin1().constData()));
  if (link > 0 && resolvedRuns()) {
    // Qt can marshal these types only once they are registered; repeating it on each call does no
    // harm.
    qDBusRegisterMetaType<ResolvedAddress>();
    qDBusRegisterMetaType<QList<ResolvedAddress>>();
    qDBusRegisterMetaType<ResolvedDomain>();
    qDBusRegisterMetaType<QList<ResolvedDomain>>();
    QList<ResolvedAddress> addresses;
    for (const QString& s : servers) {
      const quint32 v4 = QHostAddress(s).toIPv4Address();
      QByteArray bytes(4, '\0');
      for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((v4 >> (24 - 8 * i)) & 0xff);
      addresses.append({AF_INET, bytes});
    }
    QList<ResolvedDomain> domains{{QStringLiteral("."), true}}; // every query goes to the tunnel's servers
    for (const QString& d : searchDomains)
      domains.append({d, false});
    const QDBusMessage dns = resolvedCall(QStringLiteral("SetLinkDNS"), {link, QVariant::fromValue(addresses)});
    const QDBusMessage dom = resolvedCall(QStringLiteral("SetLinkDomains"), {link, QVariant::fromValue(domains)});
    if (dns.type() == QDBusMessage::ErrorMessage || dom.type() == QDBusMessage::ErrorMessage) {
      *why = QStringLiteral("systemd-resolved refused the DNS settings: %1").arg(dns.errorMessage() + dom.errorMessage());
      return false;
    }
    // Remembered so that restore() can revert this link.
    resolvedLink_ = link;
    return true;
  }
  return applyResolvConf(servers, searchDomains, why);
}

bool DnsManager::applyResolvConf(const QStringList& servers, const QStringList& searchDomains, QString* why)
{
  // Only the first apply makes the copy. A second one before restore() would otherwise save the
  // tunnel's own servers as the original.
  if (!isApplied()) {
    QFile original(path_);
    const QByteArray content = original.open(QIODevice::ReadOnly) ? original.readAll() : QByteArray();
    QDir().mkpath(stateDir_);
    // QSaveFile renames the finished file into place on commit, so a half-written copy never
    // passes for a valid one in isApplied().
    QSaveFile backup(backupPath());
    if (!backup.open(QIODevice::WriteOnly) || backup.write(content) < 0 || !backup.commit()) {
      *why = QStringLiteral("cannot keep a copy of %1").arg(path_);
      return false;
    }
  }
  QByteArray content = "# Written by skyhopd while a VPN tunnel is up; restored when it goes down.\n";
  for (const QString& s : servers)
    content += "nameserver " + s.toLatin1() + "\n";
  if (!searchDomains.isEmpty())
    content += "search " + searchDomains.join(QLatin1Char(' ')).toLatin1() + "\n";
  if (!writeInPlace(path_, content)) {
    *why = QStringLiteral("cannot write %1").arg(path_);
    return false;
  }
  return true;
}

QString DnsManager::networkResolver() const
{
  // While the file is replaced it lists the tunnel's servers, so the network's own resolver has to
  // come from the copy.
  QFile f(isApplied() ? backupPath() : path_);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 2 || fields[0] != "nameserver")
      continue;
    const QHostAddress address(QString::fromLatin1(fields[1]));
    if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
      return address.toString();
  }
  return {};
}

QString DnsManager::networkServer() const
{
  if (const QString resolver = networkResolver(); !resolver.isEmpty())
    return resolver;
  // A local resolver: systemd-resolved says which servers it asks (those of the network's links,
  // not the tunnel's).
  if (!resolvedRuns())
    return {};
  const QDBusMessage reply = resolvedCall(QStringLiteral("Get"), {QStringLiteral("org.freedesktop.resolve1.Manager"), QStringLiteral("DNS")},
                                          QStringLiteral("org.freedesktop.DBus.Properties"), 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return {};
  // "a(iiay)": link, address family, address bytes
  const QDBusArgument servers = reply.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusArgument>();
  QString found;
  servers.beginArray();
  while (!servers.atEnd()) {
    int link = 0, family = 0;
    QByteArray bytes;
    servers.beginStructure();
    servers >> link >> family >> bytes;
    servers.endStructure();
    if (!found.isEmpty() || family != AF_INET || bytes.size() != 4 || (resolvedLink_ > 0 && link == resolvedLink_))
      continue;
    const QHostAddress address(qFromBigEndian<quint32>(bytes.constData()));
    if (!address.isLoopback())
      found = address.toString();
  }
  servers.endArray();
  return found;
}

void DnsManager::restore()
{
  if (resolvedLink_ > 0) {
    resolvedCall(QStringLiteral("RevertLink"), {resolvedLink_}); // fails harmlessly when the link is gone
    resolvedLink_ = 0;
  }
  // Goes by the copy on disk and not by memory, so a file left replaced by an earlier run of the
  // daemon is restored as well.
  QFile backup(backupPath());
  if (!backup.exists())
    return;
  if (!backup.open(QIODevice::ReadOnly) || !writeInPlace(path_, backup.readAll())) {
    qCWarning(lcDaemon) << "cannot restore" << path_;
    // The copy stays, so a later restore() can try again.
    return;
  }
  backup.close();
  backup.remove();
  qCInfo(lcDaemon) << "DNS restored in" << path_;
}
