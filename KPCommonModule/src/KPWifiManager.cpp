#include "KPCommonModule/KPWifiManager.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcWifi, "skyhop.wifi")

using namespace skyhop;

namespace {

constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr char kManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kManagerIface[] = "org.freedesktop.NetworkManager";
constexpr char kDeviceIface[] = "org.freedesktop.NetworkManager.Device";
constexpr char kWirelessIface[] = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr char kAccessPointIface[] = "org.freedesktop.NetworkManager.AccessPoint";
constexpr char kPropertiesIface[] = "org.freedesktop.DBus.Properties";
constexpr quint32 kDeviceTypeWifi = 2;

std::unique_ptr<KPWifiManager>& shared()
{
  static std::unique_ptr<KPWifiManager> m;
  return m;
}

QDBusConnection systemBus() { return QDBusConnection::systemBus(); }

// A property's value (the answer is a variant inside a variant).
QVariant unwrap(QVariant v)
{
  while (v.userType() == qMetaTypeId<QDBusVariant>())
    v = v.value<QDBusVariant>().variant();
  return v;
}

// Calls `method` on NetworkManager and hands the answer to `done` (on the main thread), unless
// `owner` is gone by then.
void callAsync(QObject* owner, const QString& path, const QString& iface, const QString& method, const QVariantList& args,
               std::function<void(const QDBusMessage&)> done)
{
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), path, iface, method);
  call.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(systemBus().asyncCall(call, 5000), owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, [done = std::move(done)](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    done(w->reply());
  });
}

QString uidOrDefault(const QString& uid) { return uid.isEmpty() ? QStringLiteral("000000") : uid; }

} // namespace

KPWifiManager& KPWifiManager::manager()
{
  if (!shared())
    shared().reset(new KPWifiManager);
  return *shared();
}

void KPWifiManager::resetShared() { shared().reset(); }

KPWifiManager::KPWifiManager() { qRegisterMetaType<QDBusVariant>(); }

KPWifiManager::~KPWifiManager() = default;

// ---- monitoring ---------------------------------------------------------------------------------

void KPWifiManager::startMonitorWifiChanges()
{
  if (monitoring_)
    return;
  monitoring_ = true;
  firstRead_ = true;
  if (!systemBus().isConnected()) {
    qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:no system bus";
    return;
  }
  // NetworkManager may start (or restart) later: follow it by its name.
  watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kService), systemBus(),
                                                   QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
                   [this](const QString&, const QString&, const QString& newOwner) {
                     detach();
                     if (!newOwner.isEmpty())
                       attach();
                     else
                       qCInfo(lcWifi) << "NetworkManager went away; waiting for it";
                   });
  systemBus().connect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface),
                      QStringLiteral("DeviceAdded"), this, SLOT(onDeviceAdded(QDBusMessage)));
  QDBusMessage hasOwner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  hasOwner << QString::fromLatin1(kService);
  auto* w = new QDBusPendingCallWatcher(systemBus().asyncCall(hasOwner), this);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<bool> reply = *call;
    if (!monitoring_)
      return;
    if (!reply.isError() && reply.value())
      attach();
    else
      qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:NetworkManager is not running";
  });
}

void KPWifiManager::stopMonitorWifiChanges()
{
  if (!monitoring_)
    return;
  detach();
  systemBus().disconnect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface),
                         QStringLiteral("DeviceAdded"), this, SLOT(onDeviceAdded(QDBusMessage)));
  watcher_.reset();
  monitoring_ = false;
  qCInfo(lcWifi).noquote() << "stopMonitorWifiChanges success:1, error:(null)";
}

void KPWifiManager::attach()
{
  attached_ = true;
  findWifiDevice();
}

void KPWifiManager::detach()
{
  ++generation_;
  attached_ = false;
  if (devicePath_.isEmpty())
    return;
  followDevice(false);
  devicePath_.clear();
}

void KPWifiManager::attachDevice(const QString& path, const QString& interfaceName)
{
  devicePath_ = path;
  interface_ = interfaceName;
  followDevice(true);
  qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:1, error:(null)";
  readActiveAccessPoint();
}

void KPWifiManager::followDevice(bool follow)
{
  // The active access point's changes, in both of NetworkManager's signal forms.
  const auto change = [this, follow](const char* iface, const char* slot) {
    QDBusConnection bus = systemBus();
    if (follow)
      bus.connect(QString::fromLatin1(kService), devicePath_, QString::fromLatin1(iface), QStringLiteral("PropertiesChanged"), this, slot);
    else
      bus.disconnect(QString::fromLatin1(kService), devicePath_, QString::fromLatin1(iface), QStringLiteral("PropertiesChanged"), this, slot);
  };
  change(kPropertiesIface, SLOT(onDevicePropertiesChanged(QString, QVariantMap, QStringList)));
  change(kWirelessIface, SLOT(onLegacyPropertiesChanged(QVariantMap)));
}

void KPWifiManager::onDeviceAdded(const QDBusMessage&)
{
  if (attached_ && devicePath_.isEmpty())
    findWifiDevice();
}

void KPWifiManager::findWifiDevice()
{
  const quint64 generation = generation_;
  callAsync(this, QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface), QStringLiteral("GetDevices"), {},
            [this, generation](const QDBusMessage& reply) {
              if (generation != generation_ || !devicePath_.isEmpty())
                return;
              if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
                qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:" + reply.errorMessage();
                return;
              }
              QList<QDBusObjectPath> devices;
              reply.arguments().first().value<QDBusArgument>() >> devices;
              auto remaining = std::make_shared<int>(static_cast<int>(devices.size()));
              if (devices.isEmpty())
                qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:no Wi-Fi device";
              // The first device (in NetworkManager's order) that is a Wi-Fi device.
              auto found = std::make_shared<QMap<int, std::pair<QString, QString>>>(); // order: path, interface
              for (int i = 0; i < devices.size(); ++i) {
                const QString path = devices.at(i).path();
                callAsync(this, path, QString::fromLatin1(kPropertiesIface), QStringLiteral("GetAll"), {QString::fromLatin1(kDeviceIface)},
                          [this, generation, path, i, remaining, found](const QDBusMessage& props) {
                            if (generation != generation_)
                              return;
                            if (props.type() != QDBusMessage::ErrorMessage && !props.arguments().isEmpty()) {
                              QVariantMap map;
                              props.arguments().first().value<QDBusArgument>() >> map;
                              if (unwrap(map.value(QStringLiteral("DeviceType"))).toUInt() == kDeviceTypeWifi)
                                found->insert(i, {path, unwrap(map.value(QStringLiteral("Interface"))).toString()});
                            }
                            if (--*remaining > 0 || !devicePath_.isEmpty())
                              return;
                            if (found->isEmpty()) {
                              qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:no Wi-Fi device";
                              return;
                            }
                            attachDevice(found->first().first, found->first().second);
                          });
              }
            });
}

void KPWifiManager::onDevicePropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
{
  if (interface == QLatin1String(kWirelessIface) &&
      (changed.contains(QStringLiteral("ActiveAccessPoint")) || invalidated.contains(QStringLiteral("ActiveAccessPoint"))))
    readActiveAccessPoint();
}

void KPWifiManager::onLegacyPropertiesChanged(const QVariantMap& changed)
{
  if (changed.contains(QStringLiteral("ActiveAccessPoint")))
    readActiveAccessPoint();
}

void KPWifiManager::readActiveAccessPoint()
{
  const quint64 generation = ++generation_;
  callAsync(this, devicePath_, QString::fromLatin1(kPropertiesIface), QStringLiteral("Get"),
            {QString::fromLatin1(kWirelessIface), QStringLiteral("ActiveAccessPoint")},
            [this, generation](const QDBusMessage& reply) {
              if (generation != generation_)
                return;
              const QString ap = reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()
                                     ? QString()
                                     : unwrap(reply.arguments().first()).value<QDBusObjectPath>().path();
              if (ap.isEmpty() || ap == QLatin1String("/"))
                update({});
              else
                readAccessPoint(ap);
            });
}

void KPWifiManager::readAccessPoint(const QString& path)
{
  const quint64 generation = generation_;
  callAsync(this, path, QString::fromLatin1(kPropertiesIface), QStringLiteral("GetAll"), {QString::fromLatin1(kAccessPointIface)},
            [this, generation](const QDBusMessage& reply) {
              if (generation != generation_)
                return;
              QVariantMap map;
              if (reply.type() != QDBusMessage::ErrorMessage && !reply.arguments().isEmpty())
                reply.arguments().first().value<QDBusArgument>() >> map;
              const QByteArray ssid = unwrap(map.value(QStringLiteral("Ssid"))).toByteArray();
              update({QString::fromUtf8(ssid),
                      KPWifiNode::securityFromFlags(unwrap(map.value(QStringLiteral("Flags"))).toUInt(),
                                                    unwrap(map.value(QStringLiteral("WpaFlags"))).toUInt(),
                                                    unwrap(map.value(QStringLiteral("RsnFlags"))).toUInt())});
            });
}

void KPWifiManager::update(const KPWifiNode& node)
{
  current_ = node;
  if (std::exchange(firstRead_, false)) {
    lastNode_ = node; // the network present at start causes nothing
    return;
  }
  ssidDidChangeForWiFiInterfaceWithName(interface_, node);
}

void KPWifiManager::ssidDidChangeForWiFiInterfaceWithName(const QString&, const KPWifiNode& node)
{
  current_ = node;
  qCInfo(lcWifi).noquote() << QStringLiteral("ssidDidChangeForWiFiInterfaceWithName:%1").arg(node.ssid);
  if (node.isEqualTo(lastNode_))
    return;
  lastNode_ = node;
  mainQueue().post([node] {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kWifiSSIDChangedNotification), QVariant::fromValue(node));
  });
}

// ---- trust list and strategy --------------------------------------------------------------------

QString KPWifiManager::trustListUserDefaultsKeyForUid(const QString& uid)
{
  return QStringLiteral("%1_%2").arg(QStringLiteral("kWifiTrustListKey"), uidOrDefault(uid));
}

QString KPWifiManager::trustStrategyUserDefaultsKeyForUid(const QString& uid)
{
  return QStringLiteral("%1_%2").arg(QStringLiteral("kWifiTrustStrategyKey"), uidOrDefault(uid));
}

void KPWifiManager::addCurrentWifiNodeToTrustListForUid(const QString& uid)
{
  const KPWifiNode node = currentWifiNode();
  if (node.ssid.isEmpty())
    return;
  UserDefaults& d = UserDefaults::standard();
  QJsonObject list = d.json(trustListUserDefaultsKeyForUid(uid)).toObject();
  list.insert(node.identifier(), node.toJSONString());
  d.setJson(list, trustListUserDefaultsKeyForUid(uid));
  d.synchronize();
}

void KPWifiManager::removeWifiNodeFromTrustList(const KPWifiNode& node, const QString& uid)
{
  UserDefaults& d = UserDefaults::standard();
  QJsonObject list = d.json(trustListUserDefaultsKeyForUid(uid)).toObject();
  if (list.isEmpty())
    return;
  list.remove(node.identifier());
  d.setJson(list, trustListUserDefaultsKeyForUid(uid));
  d.synchronize();
}

QList<KPWifiNode> KPWifiManager::trustListForUid(const QString& uid) const
{
  QList<KPWifiNode> nodes;
  const QJsonObject list = UserDefaults::standard().json(trustListUserDefaultsKeyForUid(uid)).toObject();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (const std::optional<KPWifiNode> node = KPWifiNode::fromJSONString(it.value().toString()))
      nodes.append(*node);
  return nodes;
}

std::optional<KPWifiTrustStrategy> KPWifiManager::trustStrategyForUid(const QString& uid) const
{
  const QString text = UserDefaults::standard().string(trustStrategyUserDefaultsKeyForUid(uid));
  return text.isEmpty() ? std::nullopt : KPWifiTrustStrategy::fromJSONString(text);
}

void KPWifiManager::saveTrustStrategy(const KPWifiTrustStrategy& strategy, const QString& uid)
{
  UserDefaults::standard().setObject(strategy.toJSONString(), trustStrategyUserDefaultsKeyForUid(uid));
  UserDefaults::standard().synchronize();
}
