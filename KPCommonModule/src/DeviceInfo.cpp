#include "KPCommonModule/DeviceInfo.h"

#include "KPCommonModule/KeyChain.h"
#include "KPCommonModule/Reachability.h"

#include "platform/NotificationCenter.h"
#include "vpnservice/VPNService.h"

#include "platform/BuildSettings.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NetDevice.h"
#include "platform/Scheduler.h"
#include "platform/UserDefaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <QFile>
#include <QHash>
#include <net/if.h>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcDevice, "skyhop.device")

using namespace skyhop;

namespace {

// Empty means not known yet. deviceId() fills it, and only with a non-empty identifier.
QString g_deviceIdCache;
// Holds only a successful lookup, so a failed one is tried again at the next call.
QString g_macCache;

QString dataDir()
{
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/skyhop");
}

// The first interface backed by a device (not loopback, bridge, tunnel or other virtual ones),
// by interface name; "en0" when there is none, which then fails like a missing en0.
QString primaryInterface()
{
  // A configured name is returned unchecked; if no such interface exists, macAddress() finds out
  // when the index lookup gives 0.
  const QString configured = BuildSettings::instance().value(QStringLiteral("primary_interface"));
  if (!configured.isEmpty())
    return configured;
  const QDir net(QStringLiteral("/sys/class/net"));
  // Sorting by name makes the choice repeatable: with eth0 and wlan0 both backed by a device, eth0
  // wins.
  for (const QString& name : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
    if (QFile::exists(net.filePath(name + QStringLiteral("/device"))))
      return name;
  }
  return QStringLiteral("en0");
}

} // namespace

QString DeviceInfo::bundleId() { return BuildSettings::instance().bundleIdentifier(); }

QString DeviceInfo::appName() { return BuildSettings::instance().displayName(); }

QString DeviceInfo::appVersion() { return BuildSettings::instance().shortVersion(); }

QString DeviceInfo::appBuildVersion() { return BuildSettings::instance().buildVersion(); }

QDateTime DeviceInfo::appInstallDate()
{
  // The date is written once, into the application's data folder, the first time it is asked for.
  const QString path = dataDir() + QStringLiteral("/installed-at");
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    const QDateTime stored = QDateTime::fromString(QString::fromLatin1(file.readAll().trimmed()), Qt::ISODate);
    if (stored.isValid())
      return stored;
  }
  const QDateTime now = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(scheduler().nowSeconds())).toUTC();
  QDir().mkpath(dataDir());
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(now.toString(Qt::ISODate).toLatin1()) < 0 || !out.commit()) {
    qCWarning(lcDevice) << "cannot record the install date in" << path;
    return {};
  }
  return now;
}

unsigned DeviceInfo::appInstalledDay()
{
  const QDateTime installed = appInstallDate();
  if (!installed.isValid())
    return 1000;
  const double elapsed = scheduler().nowSeconds() - static_cast<double>(installed.toSecsSinceEpoch());
  // Has to come before the cast below: converting a negative double to unsigned is undefined once
  // it reaches -1 or less.
  if (elapsed < 0)
    return 1000;
  // Truncation gives whole days: 86399 seconds give 1, 86400 give 2. After 179 full days n is 180
  // and is returned; one day later it is 181 and becomes 1000.
  const auto n = static_cast<unsigned>(elapsed / 86400.0 + 1.0);
  return n <= 180 ? n : 1000;
}

QString DeviceInfo::getLocalCountryCode()
{
  const QLocale locale;
  if (locale.territory() == QLocale::AnyTerritory)
    return QStringLiteral("??");
  const QString code = QLocale::territoryToCode(locale.territory());
  // Covers a territory that is set but has no code.
  return code.isEmpty() ? QStringLiteral("??") : code;
}

QString DeviceInfo::macAddress()
{
  if (!g_macCache.isEmpty())
    return g_macCache;
  const QByteArray name = primaryInterface().toLocal8Bit();
  // The packet addresses below carry an interface index, so the name is resolved once and entries
  // are matched by number.
  const unsigned index = if_nametoindex(name.constData());
  if (index == 0) {
    qCWarning(lcDevice) << "Error: if_nametoindex error";
    return QString("");
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    qCWarning(lcDevice) << "Error: sysctl, take 1";
    return QString("");
  }
  QString result;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs() lists an interface once per address, and an entry may have no address at all.
    // The AF_PACKET entry is the one that holds the hardware address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET)
      continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The format below prints exactly six bytes, so link types with another address length are
    // passed over.
    if (static_cast<unsigned>(ll->sll_ifindex) != index || ll->sll_halen != 6)
      continue;
    result = QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1],
                               ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    break;
  }
  // Freed before the result is examined, so both exits below have released the list.
  freeifaddrs(list);
  if (result.isEmpty()) {
    qCWarning(lcDevice) << "Error: sysctl, take 2";
    return QString("");
  }
  g_macCache = result;
  return result;
}

QString DeviceInfo::deviceIdKey() { return QStringLiteral("%1.%2").arg(bundleId(), QStringLiteral("deviceId")); }

QString DeviceInfo::generatedDeviceId()
{
  // Derived from the machine id, so it is stable for the machine without exposing the machine id.
  QFile file(QStringLiteral("/etc/machine-id"));
  QByteArray machineId;
  if (file.open(QIODevice::ReadOnly))
    machineId = file.readAll().trimmed();
  if (machineId.isEmpty()) {
    // 20 random bytes give the same 40 characters as a SHA-1 digest. This value differs at each
    // call, so it stays stable only because newDeviceID() stores it.
    QByteArray random(20, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return QString::fromLatin1(random.toHex());
  }
  // The prefix is part of the identifier: changing it gives a different one to any machine that
  // has none stored.
  return QString::fromLatin1(
      QCryptographicHash::hash("skyhop-device-id:" + machineId, QCryptographicHash::Sha1).toHex());
}

QString DeviceInfo::newDeviceID()
{
  UserDefaults& defaults = UserDefaults::standard();
  QString id = defaults.string(deviceIdKey());
  if (id.isEmpty()) {
    id = generatedDeviceId();
    defaults.setObject(id, deviceIdKey());
    // Flushed at once, so that the identifier survives if the process ends soon after.
    defaults.synchronize();
  }
  return id;
}

QString DeviceInfo::cachedDeviceId() { return g_deviceIdCache; }

void DeviceInfo::deviceId(std::function<void(const QString&)> done)
{
  // Posted even though the value is known, so `done` does not run inside this call.
  if (!g_deviceIdCache.isEmpty())
    return mainQueue().post([done = std::move(done)] { done(g_deviceIdCache); });
  KeyChain::getData(deviceIdKey(), 0, [done = std::move(done)](const std::optional<QJsonValue>& stored) mutable {
    // Calls made before the first answer each query the keychain; this check makes the later ones
    // take the identifier already settled.
    if (!g_deviceIdCache.isEmpty())
      return done(g_deviceIdCache); // another call finished first
    const QString fromKeychain = stored ? stored->toString() : QString();
    if (!fromKeychain.isEmpty()) {
      g_deviceIdCache = fromKeychain;
      return done(fromKeychain);
    }
    const QString id = newDeviceID();
    if (id.isEmpty()) {
      qCWarning(lcDevice) << "failed to create deviceID";
      return done(id);
    }
    // A failed save is only logged: the identifier is already in the user defaults, and it is
    // cached and delivered either way.
    KeyChain::saveData(id, deviceIdKey(), 0, [id, done = std::move(done)](bool saved) {
      if (!saved)
        qCWarning(lcDevice).noquote() << QStringLiteral("failed to save deviceID '%1'").arg(maskSecret(id));
      g_deviceIdCache = id;
      done(id);
    });
  });
}

QString DeviceInfo::getNetType()
{
  const auto probe = Reachability::reachabilityForInternetConnection();
  // A missing probe counts as not reachable.
  switch (probe ? probe->currentReachabilityStatus() : Reachability::NotReachable) {
  case Reachability::ReachableViaWiFi:
    return QStringLiteral("WiFi");
  case Reachability::NotReachable:
    return QStringLiteral("no_network");
  default:
    return QString("");
  }
}

bool DeviceInfo::isNetworkConnected()
{
  const auto probe = Reachability::reachabilityForInternetConnection();
  return probe && probe->currentReachabilityStatus() != Reachability::NotReachable;
}

namespace {
// The last status the VPN service reported for each connection (empty until it reported one).
QHash<QString, int> g_vpnStatuses;

// A TUN device that is up and has an IPv4 address: what a running tunnel looks like.
bool tunnelInterfaceUp()
{
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool up = false;
  for (ifaddrs* a = list; a && !up; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP))
      continue;
    up = skyhop::isTunDevice(QString::fromLocal8Bit(a->ifa_name));
  }
  freeifaddrs(list);
  return up;
}
} // namespace

void DeviceInfo::isVPNConnected(std::function<void(bool)> done)
{
  // The static initialiser registers the observer once, at the first call. Until a status arrives
  // the map is empty and the tunnel interfaces decide.
  static const bool observing = [] {
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(vpn::kStatusDidChangeNotification), &g_vpnStatuses,
                                                    [](const Notification& n) {
                                                      const QVariantMap m = n.object.toMap();
                                                      // Keyed by kind and identifier, so a new status
                                                      // replaces the old one of the same connection only.
                                                      g_vpnStatuses.insert(m.value("kind").toString() + QLatin1Char('/') +
                                                                               m.value("identifier").toString(),
                                                                           m.value("status").toInt());
                                                    });
    return true;
  }();
  (void)observing;
  // One connected configuration is enough; a Disconnected of another one does not end it.
  const bool connected = !g_vpnStatuses.isEmpty() ? std::find(g_vpnStatuses.begin(), g_vpnStatuses.end(), 3) != g_vpnStatuses.end()
                                                  : tunnelInterfaceUp();
  // The answer is worked out at the time of the call; only its delivery is deferred.
  mainQueue().post([done = std::move(done), connected] { done(connected); });
}

// The stores and the VPN statuses are left alone, so the next deviceId() reads the identifier from
// the keychain again.
void DeviceInfo::resetCaches()
{
  g_deviceIdCache.clear();
  g_macCache.clear();
}
