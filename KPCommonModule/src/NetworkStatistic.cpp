/*
 * Measures how many bytes the machine sent and received between two moments, and adds them up per
 * month. startNetworkStatisticDataByKey() stores a snapshot of the kernel's interface counters
 * under a key; receiveBytesByKey() and sendBytesByKey() compare a fresh capture with it;
 * stopNetworkStatisticDataByKey() adds the result to the monthly totals and removes the snapshot.
 * Snapshots and totals live in UserDefaults, so they do not depend on any object staying alive.
 */
#include "KPCommonModule/NetworkStatistic.h"

#include "platform/Scheduler.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QLoggingCategory>

#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTraffic, "skyhop.traffic")

using namespace skyhop;

namespace {

// Shared by the whole process; after setSysfsRoot() later captures read from the new directory.
QString g_root = QStringLiteral("/sys/class/net");

std::uint64_t readCounter(const QString& path)
{
  QFile f(path);
  // An interface can vanish between listing and reading. Its counter then reads as 0, as does text
  // that is no number.
  if (!f.open(QIODevice::ReadOnly))
    return 0;
  return f.readAll().trimmed().toULongLong();
}

QString monthKey(const QString& k, const char* suffix) { return k + QLatin1String(suffix); }

// Whether the interface's driver is one of the virtual uplinks (asked with ethtool's driver query).
bool isVirtualUplink(const QString& name)
{
  // No traffic goes through this socket; the ioctl merely needs a descriptor to work on.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq ifr{};
  const QByteArray n = name.toLocal8Bit();
  // Copies at most IFNAMSIZ - 1 bytes into a zeroed structure, so the name stays terminated even
  // if it is cut.
  std::strncpy(ifr.ifr_name, n.constData(), IFNAMSIZ - 1);
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  const bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0;
  close(fd);
  // A driver that does not answer the query is treated as no uplink, and capture() skips the
  // interface.
  if (!ok)
    return false;
  const QByteArray driver(info.driver);
  return driver == "veth" || driver == "macvlan" || driver == "ipvlan";
}

} // namespace

QJsonObject NetworkStatisticData::archive() const
{
  QJsonObject ifaces;
  // Counters are written as text because JSON numbers are doubles, which are exact only up to 2^53
  // (9007199254740992). The pair is received first, then sent, and unarchive() relies on that
  // order.
  for (auto it = interfaces.begin(); it != interfaces.end(); ++it)
    ifaces.insert(it.key(), QJsonArray{QString::number(it.value().first), QString::number(it.value().second)});
  return QJsonObject{{"timestamp", timestamp},
                     {"WiFiSent", QString::number(WiFiSent)},
                     {"WiFiReceived", QString::number(WiFiReceived)},
                     {"WWANSent", QString::number(WWANSent)},
                     {"WWANReceived", QString::number(WWANReceived)},
                     {"interfaces", ifaces}};
}

NetworkStatisticData NetworkStatisticData::unarchive(const QJsonObject& o)
{
  // Absent or malformed fields become 0. A snapshot without "interfaces" leaves the map empty,
  // which difference() recognises.
  NetworkStatisticData d;
  d.timestamp = o.value("timestamp").toDouble();
  d.WiFiSent = o.value("WiFiSent").toString().toULongLong();
  d.WiFiReceived = o.value("WiFiReceived").toString().toULongLong();
  d.WWANSent = o.value("WWANSent").toString().toULongLong();
  d.WWANReceived = o.value("WWANReceived").toString().toULongLong();
  const QJsonObject ifaces = o.value("interfaces").toObject();
  for (auto it = ifaces.begin(); it != ifaces.end(); ++it) {
    const QJsonArray a = it.value().toArray();
    d.interfaces.insert(it.key(), {a.at(0).toString().toULongLong(), a.at(1).toString().toULongLong()});
  }
  return d;
}

void NetworkStatistic::setSysfsRoot(const QString& root) { g_root = root; }

NetworkStatisticData NetworkStatistic::capture()
{
  NetworkStatisticData d;
  // The inner cast drops the fraction, so timestamps are whole seconds.
  d.timestamp = static_cast<double>(static_cast<qint64>(scheduler().nowSeconds()));
  const QDir net(g_root);
  for (const QString& name : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    // The interfaces that carry the machine's own traffic: those backed by a device, and virtual
    // uplinks (a container's "eth0" is a veth). Tunnels, bridges and mirrors (ifb) would count the
    // same bytes twice.
    const QString base = net.filePath(name) + QLatin1Char('/');
    if (QFile::exists(base + QStringLiteral("tun_flags")) || QFile::exists(base + QStringLiteral("bridge")))
      continue;
    if (!QFile::exists(base + QStringLiteral("device")) && !isVirtualUplink(name))
      continue;
    const std::uint64_t rx = readCounter(net.filePath(name + QStringLiteral("/statistics/rx_bytes")));
    const std::uint64_t tx = readCounter(net.filePath(name + QStringLiteral("/statistics/tx_bytes")));
    d.interfaces.insert(name, {rx, tx});
    // All counted interfaces are added to the WiFi fields, whatever their medium; the WWAN fields
    // stay 0 in a capture.
    d.WiFiReceived += rx;
    d.WiFiSent += tx;
  }
  return d;
}

std::pair<std::uint64_t, std::uint64_t> NetworkStatistic::difference(const NetworkStatisticData& then,
                                                                     const NetworkStatisticData& now)
{
  // Nonzero totals are required too, so an empty default snapshot does not come this way but takes
  // the loop below.
  if (then.interfaces.isEmpty() && (then.WiFiReceived || then.WiFiSent)) {
    // A snapshot without interfaces (older form): totals only, never negative.
    const auto sub = [](std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a; };
    return {sub(now.WiFiReceived + now.WWANReceived, then.WiFiReceived + then.WWANReceived),
            sub(now.WiFiSent + now.WWANSent, then.WiFiSent + then.WWANSent)};
  }
  std::uint64_t rx = 0, tx = 0;
  for (auto it = now.interfaces.begin(); it != now.interfaces.end(); ++it) {
    // An interface that appeared after the snapshot starts from {0, 0} and counts in full; one
    // that has gone since adds nothing.
    const auto before = then.interfaces.value(it.key(), {0, 0});
    // A counter below its old value has restarted, so its present value is what was counted since.
    // From 1000 to 1500 adds 500; from 1000 to 200 adds 200. Comparing per interface keeps one
    // restart from distorting the others.
    rx += it.value().first >= before.first ? it.value().first - before.first : it.value().first;
    tx += it.value().second >= before.second ? it.value().second - before.second : it.value().second;
  }
  return {rx, tx};
}

std::optional<NetworkStatisticData> NetworkStatistic::networkStatisticDataByKey(const QString& key)
{
  const QJsonValue v = UserDefaults::standard().json(key);
  if (!v.isObject())
    return std::nullopt;
  return NetworkStatisticData::unarchive(v.toObject());
}

void NetworkStatistic::startNetworkStatisticDataByKey(const QString& key)
{
  // Replaces a snapshot already stored under the key, so measuring begins again from now.
  UserDefaults::standard().setJson(capture().archive(), key);
  UserDefaults::standard().synchronize();
}

std::uint64_t NetworkStatistic::receiveBytesByKey(const QString& key)
{
  // Without a stored snapshot the comparison is with zero, and the result is the full present
  // value of the counters.
  const auto [rx, tx] = difference(networkStatisticDataByKey(key).value_or(NetworkStatisticData{}), capture());
  qCInfo(lcTraffic, "WiFiReceived: %lluB", static_cast<unsigned long long>(rx));
  qCInfo(lcTraffic, "WWANReceived: %lluB", 0ULL);
  return rx;
}

std::uint64_t NetworkStatistic::sendBytesByKey(const QString& key)
{
  const auto [rx, tx] = difference(networkStatisticDataByKey(key).value_or(NetworkStatisticData{}), capture());
  qCInfo(lcTraffic, "WiFiSent: %lluB", static_cast<unsigned long long>(tx));
  qCInfo(lcTraffic, "WWANSent: %lluB", 0ULL);
  return tx;
}

void NetworkStatistic::stopNetworkStatisticDataByKey(const QString& key)
{
  UserDefaults& d = UserDefaults::standard();
  // The suffix must stay spelled exactly like this, since receiveMBytesThisMonthByKey() reads the
  // same key and existing totals are stored under it.
  std::uint64_t received = static_cast<std::uint64_t>(d.integer(monthKey(key, "RceiveThisMonth")));
  std::uint64_t sent = static_cast<std::uint64_t>(d.integer(monthKey(key, "SendThisMonth")));
  double periodStart = d.doubleValue(monthKey(key, "StatisticTime"));
  const double now = scheduler().nowSeconds();
  const int thisMonth = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(now)).date().month();
  // A start of 0 means that no period is stored yet. In that case, or when the month number
  // differs from the present one, the totals begin again at zero before this session is added.
  if (periodStart == 0 || QDateTime::fromSecsSinceEpoch(static_cast<qint64>(periodStart)).date().month() != thisMonth) {
    periodStart = now;
    received = 0;
    sent = 0;
  }
  // Both calls read the snapshot under `key`, so they have to come before its removal below.
  received += receiveBytesByKey(key);
  sent += sendBytesByKey(key);
  qCInfo(lcTraffic, "received this month: %lluB", static_cast<unsigned long long>(received));
  qCInfo(lcTraffic, "send this month: %lluB", static_cast<unsigned long long>(sent));
  d.setObject(static_cast<qint64>(received), monthKey(key, "RceiveThisMonth"));
  d.setObject(static_cast<qint64>(sent), monthKey(key, "SendThisMonth"));
  d.setObject(periodStart, monthKey(key, "StatisticTime"));
  d.remove(key);
  d.synchronize();
}

std::uint64_t NetworkStatistic::receiveMBytesThisMonthByKey(const QString& key)
{
  // Whole units of 1048576 bytes, rounded down: 5242879 bytes give 4, one byte more gives 5. The
  // figure covers finished sessions, as the total is written on stop.
  return static_cast<std::uint64_t>(UserDefaults::standard().integer(monthKey(key, "RceiveThisMonth"))) / 1048576;
}

std::uint64_t NetworkStatistic::sendMBytesThisMonthByKey(const QString& key)
{
  // No stored total reads as 0. The value is not reset here when a month ends; that happens at the
  // next stop.
  return static_cast<std::uint64_t>(UserDefaults::standard().integer(monthKey(key, "SendThisMonth"))) / 1048576;
}
