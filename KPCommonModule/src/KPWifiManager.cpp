/*
 * Follows the Wi-Fi network of the machine through NetworkManager on the system bus, posts
 * notifications when it or its availability changes, and keeps a trust list and strategy per uid
 * in UserDefaults. After startMonitorWifiChanges() control runs from attach() through device
 * discovery to the access point reads, whose results meet in deviceRead(), settle() and update().
 * Everything on the bus is asynchronous, so generation counters discard replies that belong to an
 * earlier state, and two counters hold back the first decision until the devices present at start
 * have answered.
 */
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
  // Held by pointer rather than as a plain static object, so resetShared() can destroy the manager
  // and manager() can build a new one.
  static std::unique_ptr<KPWifiManager> m;
  return m;
}

QDBusConnection systemBus() { return QDBusConnection::systemBus(); }

// A property's value (the answer is a variant inside a variant).
QVariant unwrap(QVariant v)
{
  // Loops because the nesting depth varies: values in a GetAll map are wrapped once, the answer to
  // Get may be wrapped again. A value that is not a QDBusVariant passes through unchanged.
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
  // With a limit of 5000 ms, a call that gets no answer ends as an error message. `done` therefore
  // runs for failures as well and must check the reply type before reading arguments.
  auto* watcher = new QDBusPendingCallWatcher(systemBus().asyncCall(call, 5000), owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, [done = std::move(done)](QDBusPendingCallWatcher* w) {
    // The watcher is still emitting its signal here, so it must not be deleted directly.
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

// References obtained from manager() before this call must not be used afterwards.
void KPWifiManager::resetShared() { shared().reset(); }

KPWifiManager::KPWifiManager() { qRegisterMetaType<QDBusVariant>(); }

KPWifiManager::~KPWifiManager() = default;

// ---- monitoring ---------------------------------------------------------------------------------

void KPWifiManager::startMonitorWifiChanges()
{
  if (monitoring_)
    return;
  monitoring_ = true;
  // Makes the first settled result the baseline in update() instead of a change to announce.
  firstRead_ = true;
  if (!systemBus().isConnected()) {
    qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:no system bus";
    setAvailability(Availability::NoNetworkManager);
    return;
  }
  // NetworkManager may start (or restart) later: follow it by its name.
  watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kService), systemBus(),
                                                   QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
                   [this](const QString&, const QString&, const QString& newOwner) {
                     // A new owner is a new process whose object paths and replies have nothing to
                     // do with the old one's. Dropping the old state first applies to a restart as
                     // well as to a stop.
                     detach();
                     if (!newOwner.isEmpty()) {
                       attach();
                     } else {
                       qCInfo(lcWifi) << "NetworkManager went away; waiting for it";
                       setAvailability(Availability::NoNetworkManager);
                     }
                   });
  // Connected once for the whole monitoring period, not in attach(), so they remain in place while
  // NetworkManager restarts; onDeviceAdded() ignores signals that arrive while detached.
  for (const char* name : {"DeviceAdded", "DeviceRemoved"})
    systemBus().connect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface),
                        QString::fromLatin1(name), this,
                        QByteArray(name) == "DeviceAdded" ? SLOT(onDeviceAdded(QDBusMessage)) : SLOT(onDeviceRemoved(QDBusMessage)));
  // The service watcher reports changes of owner only, so whether NetworkManager is already
  // running has to be asked once.
  QDBusMessage hasOwner = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  hasOwner << QString::fromLatin1(kService);
  auto* w = new QDBusPendingCallWatcher(systemBus().asyncCall(hasOwner), this);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<bool> reply = *call;
    // Monitoring may have been stopped while the question was under way; attaching now would bring
    // the subscriptions back.
    if (!monitoring_)
      return;
    if (!reply.isError() && reply.value()) {
      attach();
    } else {
      qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:NetworkManager is not running";
      setAvailability(Availability::NoNetworkManager);
    }
  });
}

void KPWifiManager::stopMonitorWifiChanges()
{
  if (!monitoring_)
    return;
  // Detaching first clears attached_, so dropping the devices neither reports a missing Wi-Fi
  // device nor announces a lost network. The current node and the availability keep their last
  // values.
  detach();
  systemBus().disconnect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface),
                         QStringLiteral("DeviceAdded"), this, SLOT(onDeviceAdded(QDBusMessage)));
  systemBus().disconnect(QString::fromLatin1(kService), QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface),
                         QStringLiteral("DeviceRemoved"), this, SLOT(onDeviceRemoved(QDBusMessage)));
  watcher_.reset();
  monitoring_ = false;
  qCInfo(lcWifi).noquote() << "stopMonitorWifiChanges success:1, error:(null)";
}

void KPWifiManager::setAvailability(Availability availability)
{
  // std::exchange stores the new value and returns the old one, so repeating the same state posts
  // nothing. The notification itself carries no value.
  if (std::exchange(availability_, availability) == availability)
    return;
  mainQueue().post([] { NotificationCenter::defaultCenter().post(QString::fromLatin1(kWifiAvailabilityChangedNotification)); });
}

void KPWifiManager::attach()
{
  attached_ = true;
  findWifiDevices();
}

void KPWifiManager::detach()
{
  // Replies still under way captured the old number and are dropped when they arrive. They will
  // not count down the two counters any more, which is why these are set to zero by hand.
  ++generation_;
  attached_ = false;
  examining_ = 0;
  initialReads_ = 0;
  // attached_ is already false here, so removeDevice() only unsubscribes and erases, without
  // changing availability or the network.
  while (!devices_.isEmpty())
    removeDevice(devices_.first().path);
}

KPWifiManager::Device* KPWifiManager::device(const QString& path)
{
  // The pointer is valid only until devices_ is next changed. Asynchronous callbacks therefore
  // capture the path and look the device up again.
  for (Device& d : devices_)
    if (d.path == path)
      return &d;
  return nullptr;
}

// Unsubscribing has to name the same path, interface and slot as subscribing did, so both
// directions share this one method.
void KPWifiManager::follow(const QString& path, const char* interface, const char* slot, bool on)
{
  QDBusConnection bus = systemBus();
  if (on)
    bus.connect(QString::fromLatin1(kService), path, QString::fromLatin1(interface), QStringLiteral("PropertiesChanged"), this, slot);
  else
    bus.disconnect(QString::fromLatin1(kService), path, QString::fromLatin1(interface), QStringLiteral("PropertiesChanged"), this, slot);
}

void KPWifiManager::findWifiDevices()
{
  const quint64 generation = generation_;
  callAsync(this, QString::fromLatin1(kManagerPath), QString::fromLatin1(kManagerIface), QStringLiteral("GetDevices"), {},
            [this, generation](const QDBusMessage& reply) {
              if (generation != generation_)
                return;
              if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
                qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:" + reply.errorMessage();
                return;
              }
              QList<QDBusObjectPath> paths;
              reply.arguments().first().value<QDBusArgument>() >> paths;
              // Set to the full number before the first examination, so that settle() cannot
              // decide after only some of the devices. With no devices no reply would ever lead to
              // settle(), so it is called directly.
              examining_ = static_cast<int>(paths.size());
              if (paths.isEmpty())
                settle();
              for (const QDBusObjectPath& path : paths)
                examineDevice(path.path(), true);
            });
}

// `initial` marks devices from the GetDevices list, which are counted in examining_. Devices
// announced later pass false and must leave that counter alone.
void KPWifiManager::examineDevice(const QString& path, bool initial)
{
  const quint64 generation = generation_;
  callAsync(this, path, QString::fromLatin1(kPropertiesIface), QStringLiteral("GetAll"), {QString::fromLatin1(kDeviceIface)},
            [this, generation, path, initial](const QDBusMessage& props) {
              if (generation != generation_)
                return;
              if (props.type() != QDBusMessage::ErrorMessage && !props.arguments().isEmpty()) {
                QVariantMap map;
                props.arguments().first().value<QDBusArgument>() >> map;
                // The same path can be under examination twice, from the list and from a
                // DeviceAdded signal; the second reply must not add a duplicate.
                if (unwrap(map.value(QStringLiteral("DeviceType"))).toUInt() == kDeviceTypeWifi && !device(path))
                  addDevice(path, unwrap(map.value(QStringLiteral("Interface"))).toString(), initial);
              }
              if (initial) {
                // Counted down for failed replies and other device types too, or settle() would
                // wait forever. addDevice() has already raised initialReads_ by now: with three
                // devices of which one is Wi-Fi, examining_ goes 3, 2, 1, 0 while initialReads_
                // stays at 1 until that device's network is known.
                --examining_;
                settle();
              }
            });
}

void KPWifiManager::addDevice(const QString& path, const QString& interfaceName, bool initial)
{
  devices_.append(Device{path, interfaceName, {}, {}, 0, initial});
  if (initial)
    ++initialReads_;
  // Property changes are announced in two forms, on the standard Properties interface and on the
  // device's own, and both lead to onDeviceChanged().
  follow(path, kPropertiesIface, SLOT(onDeviceChanged(QDBusMessage)), true);
  follow(path, kWirelessIface, SLOT(onDeviceChanged(QDBusMessage)), true);
  qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:1, error:(null)" << interfaceName;
  setAvailability(Availability::Following);
  // The signals report later changes only, so the present access point is read once, after
  // subscribing, to leave no gap between the two.
  readActiveAccessPoint(path);
}

void KPWifiManager::removeDevice(const QString& path)
{
  Device* d = device(path);
  if (!d)
    return;
  follow(path, kPropertiesIface, SLOT(onDeviceChanged(QDBusMessage)), false);
  follow(path, kWirelessIface, SLOT(onDeviceChanged(QDBusMessage)), false);
  if (!d->accessPoint.isEmpty()) {
    follow(d->accessPoint, kPropertiesIface, SLOT(onAccessPointChanged(QDBusMessage)), false);
    follow(d->accessPoint, kAccessPointIface, SLOT(onAccessPointChanged(QDBusMessage)), false);
  }
  // Taken before the erase, because d points into devices_ and is invalid afterwards.
  const bool hadNetwork = !d->node.ssid.isEmpty();
  devices_.removeIf([&](const Device& x) { return x.path == path; });
  // During detach() the work ends here; what follows is for a single device disappearing while
  // NetworkManager keeps running.
  if (!attached_)
    return;
  if (devices_.isEmpty()) {
    qCInfo(lcWifi) << "no Wi-Fi device any more; waiting for one";
    setAvailability(Availability::NoWifiDevice);
  }
  // The network that device was on is left: another device's, or none, is the network now.
  if (hadNetwork && examining_ == 0 && initialReads_ == 0)
    deviceRead(QString(), {});
}

void KPWifiManager::onDeviceAdded(const QDBusMessage& message)
{
  // The signal may name any kind of device; examineDevice() adds it only if its type is Wi-Fi.
  if (attached_ && !message.arguments().isEmpty())
    examineDevice(message.arguments().first().value<QDBusObjectPath>().path(), false);
}

void KPWifiManager::onDeviceRemoved(const QDBusMessage& message)
{
  // Paths that were never followed, such as a wired device's, are ignored by removeDevice().
  if (!message.arguments().isEmpty())
    removeDevice(message.arguments().first().value<QDBusObjectPath>().path());
}

void KPWifiManager::onDeviceChanged(const QDBusMessage& message)
{
  // Both of NetworkManager's forms: org.freedesktop.DBus.Properties (interface, changed,
  // invalidated) and the older one of the device's own interface (changed).
  const QVariantList args = message.arguments();
  QVariantMap changed;
  QStringList invalidated;
  if (message.interface() == QLatin1String(kPropertiesIface)) {
    // The Properties signal is sent for every interface of the object, and ActiveAccessPoint
    // belongs to the wireless one.
    if (args.value(0).toString() != QLatin1String(kWirelessIface))
      return;
    args.value(1).value<QDBusArgument>() >> changed;
    invalidated = args.value(2).toStringList();
  } else if (!args.isEmpty()) {
    args.first().value<QDBusArgument>() >> changed;
  }
  // An invalidated property comes with its name but no value, so the access point is read afresh
  // in both cases rather than taken from the signal.
  if (changed.contains(QStringLiteral("ActiveAccessPoint")) || invalidated.contains(QStringLiteral("ActiveAccessPoint")))
    readActiveAccessPoint(message.path());
}

void KPWifiManager::onAccessPointChanged(const QDBusMessage& message)
{
  // A hidden network's name arrives after the access point did.
  for (const Device& d : std::as_const(devices_))
    if (d.accessPoint == message.path())
      readAccessPoint(d.path);
}

void KPWifiManager::readActiveAccessPoint(const QString& devicePath)
{
  Device* d = device(devicePath);
  if (!d)
    return;
  // Numbers this request for the device. If request 5 is issued while 4 is pending, the reply to 4
  // no longer matches and is dropped, so an older answer cannot overwrite a newer one.
  const quint64 generation = ++d->generation;
  const quint64 managerGeneration = generation_;
  callAsync(this, devicePath, QString::fromLatin1(kPropertiesIface), QStringLiteral("Get"),
            {QString::fromLatin1(kWirelessIface), QStringLiteral("ActiveAccessPoint")},
            [this, devicePath, generation, managerGeneration](const QDBusMessage& reply) {
              // Looked up again because the device may have been removed, or devices_ reallocated,
              // since the request was sent.
              Device* dev = device(devicePath);
              if (!dev || dev->generation != generation || managerGeneration != generation_)
                return;
              // An error or an empty reply is treated like having no access point, so the device
              // still counts as answered.
              QString ap = reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()
                               ? QString()
                               : unwrap(reply.arguments().first()).value<QDBusObjectPath>().path();
              // D-Bus has no null object path; NetworkManager uses "/" to say that there is none.
              if (ap == QLatin1String("/"))
                ap.clear();
              // Subscriptions move only when the access point really changed; otherwise a repeated
              // read would subscribe to the same signals a second time.
              if (ap != dev->accessPoint) {
                if (!dev->accessPoint.isEmpty()) {
                  follow(dev->accessPoint, kPropertiesIface, SLOT(onAccessPointChanged(QDBusMessage)), false);
                  follow(dev->accessPoint, kAccessPointIface, SLOT(onAccessPointChanged(QDBusMessage)), false);
                }
                dev->accessPoint = ap;
                if (!ap.isEmpty()) {
                  follow(ap, kPropertiesIface, SLOT(onAccessPointChanged(QDBusMessage)), true);
                  follow(ap, kAccessPointIface, SLOT(onAccessPointChanged(QDBusMessage)), true);
                }
              }
              // With no access point there is nothing further to read, so an empty node is
              // reported at once. This also completes an initial read.
              if (ap.isEmpty())
                deviceRead(devicePath, {});
              else
                readAccessPoint(devicePath);
            });
}

void KPWifiManager::readAccessPoint(const QString& devicePath)
{
  Device* d = device(devicePath);
  if (!d || d->accessPoint.isEmpty())
    return;
  // Takes its number from the same per-device counter as readActiveAccessPoint().
  const quint64 generation = ++d->generation;
  const quint64 managerGeneration = generation_;
  callAsync(this, d->accessPoint, QString::fromLatin1(kPropertiesIface), QStringLiteral("GetAll"), {QString::fromLatin1(kAccessPointIface)},
            [this, devicePath, generation, managerGeneration](const QDBusMessage& reply) {
              Device* dev = device(devicePath);
              if (!dev || dev->generation != generation || managerGeneration != generation_)
                return;
              // Stays empty when the call failed. The values below then come out as an empty name
              // and zero flags, which deviceRead() takes as being on no network.
              QVariantMap map;
              if (reply.type() != QDBusMessage::ErrorMessage && !reply.arguments().isEmpty())
                reply.arguments().first().value<QDBusArgument>() >> map;
              // An SSID arrives as raw bytes; they are interpreted as UTF-8 for the node's name.
              const QByteArray ssid = unwrap(map.value(QStringLiteral("Ssid"))).toByteArray();
              deviceRead(devicePath, {QString::fromUtf8(ssid),
                                      KPWifiNode::securityFromFlags(unwrap(map.value(QStringLiteral("Flags"))).toUInt(),
                                                                    unwrap(map.value(QStringLiteral("WpaFlags"))).toUInt(),
                                                                    unwrap(map.value(QStringLiteral("RsnFlags"))).toUInt())});
            });
}

void KPWifiManager::deviceRead(const QString& devicePath, const KPWifiNode& node)
{
  if (Device* d = device(devicePath)) {
    d->node = node;
    // Clears the flag while testing it, so a device lowers initialReads_ once, however many reads
    // follow.
    if (std::exchange(d->initial, false))
      --initialReads_;
    // Leaving a network does not change lastDevice_; settle() notices the empty name and looks for
    // another device.
    if (!node.ssid.isEmpty())
      lastDevice_ = devicePath;
  }
  settle();
}

void KPWifiManager::settle()
{
  // Until every device found at start has answered, nothing is decided.
  if (examining_ > 0 || initialReads_ > 0)
    return;
  if (devices_.isEmpty()) {
    // Tested before setAvailability() below, so the message is logged when the state is entered
    // and not on each later settle.
    if (attached_ && availability_ != Availability::NoWifiDevice)
      qCInfo(lcWifi).noquote() << "startMonitorWifiChanges success:0, error:no Wi-Fi device";
    if (attached_)
      setAvailability(Availability::NoWifiDevice);
  }
  // The network of the device that joined one last, else of any device on one, else none.
  KPWifiNode network;
  // Say wlan0 is on A and wlan1 then joins B: lastDevice_ is wlan1 and B is the network. When
  // wlan1 leaves, its name is empty, the loop finds wlan0, and A becomes the network again.
  if (const Device* last = device(lastDevice_); last && !last->node.ssid.isEmpty())
    network = last->node;
  else
    for (const Device& d : std::as_const(devices_))
      if (!d.node.ssid.isEmpty()) {
        network = d.node;
        // Remembered so that update() names the interface the chosen network belongs to, and the
        // next settle stays with it.
        lastDevice_ = d.path;
        break;
      }
  update(network);
}

void KPWifiManager::update(const KPWifiNode& node)
{
  current_ = node;
  if (std::exchange(firstRead_, false)) {
    // Later results are compared with this baseline, so a first change from it is announced.
    lastNode_ = node; // the network present at start causes nothing
    return;
  }
  if (node.ssid.isEmpty() && lastNode_.ssid.isEmpty())
    return; // still on no network (the same network again is for the change below to drop)
  const Device* d = device(lastDevice_);
  ssidDidChangeForWiFiInterfaceWithName(d ? d->interface : QString(), node);
}

void KPWifiManager::ssidDidChangeForWiFiInterfaceWithName(const QString&, const KPWifiNode& node)
{
  current_ = node;
  qCInfo(lcWifi).noquote() << QStringLiteral("ssidDidChangeForWiFiInterfaceWithName:%1").arg(node.ssid);
  // current_ holds the latest result, lastNode_ the baseline or the last one announced. Signal
  // updates that leave the node equal end here, without a notification.
  if (node.isEqualTo(lastNode_))
    return;
  lastNode_ = node;
  // The node is captured by value, so the notification describes this change even if another
  // follows before the queue runs.
  mainQueue().post([node] {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kWifiSSIDChangedNotification), QVariant::fromValue(node));
  });
}

// ---- trust list and strategy --------------------------------------------------------------------

QString KPWifiManager::trustListUserDefaultsKeyForUid(const QString& uid)
{
  // An empty uid gives "kWifiTrustListKey_000000", so callers without a user share one list.
  return QStringLiteral("%1_%2").arg(QStringLiteral("kWifiTrustListKey"), uidOrDefault(uid));
}

QString KPWifiManager::trustStrategyUserDefaultsKeyForUid(const QString& uid)
{
  return QStringLiteral("%1_%2").arg(QStringLiteral("kWifiTrustStrategyKey"), uidOrDefault(uid));
}

void KPWifiManager::addCurrentWifiNodeToTrustListForUid(const QString& uid)
{
  const KPWifiNode node = currentWifiNode();
  // Without a network there is nothing to trust, and the stored list stays untouched.
  if (node.ssid.isEmpty())
    return;
  UserDefaults& d = UserDefaults::standard();
  QJsonObject list = d.json(trustListUserDefaultsKeyForUid(uid)).toObject();
  // The list is an object keyed by identifier(), so adding a known network again replaces its
  // entry instead of duplicating it. The value is the node's JSON as text, which trustListForUid()
  // parses back.
  list.insert(node.identifier(), node.toJSONString());
  d.setJson(list, trustListUserDefaultsKeyForUid(uid));
  d.synchronize();
}

void KPWifiManager::removeWifiNodeFromTrustList(const KPWifiNode& node, const QString& uid)
{
  UserDefaults& d = UserDefaults::standard();
  QJsonObject list = d.json(trustListUserDefaultsKeyForUid(uid)).toObject();
  // Nothing can be removed from a missing or empty list, so the write is avoided.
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
  // Entries that do not parse are left out rather than failing the whole list. The order follows
  // the sorted keys, not the order of adding.
  for (auto it = list.begin(); it != list.end(); ++it)
    if (const std::optional<KPWifiNode> node = KPWifiNode::fromJSONString(it.value().toString()))
      nodes.append(*node);
  return nodes;
}

std::optional<KPWifiTrustStrategy> KPWifiManager::trustStrategyForUid(const QString& uid) const
{
  const QString text = UserDefaults::standard().string(trustStrategyUserDefaultsKeyForUid(uid));
  // nullopt stands both for no stored strategy and for text that does not parse; the caller cannot
  // tell these apart.
  return text.isEmpty() ? std::nullopt : KPWifiTrustStrategy::fromJSONString(text);
}

void KPWifiManager::saveTrustStrategy(const KPWifiTrustStrategy& strategy, const QString& uid)
{
  UserDefaults::standard().setObject(strategy.toJSONString(), trustStrategyUserDefaultsKeyForUid(uid));
  UserDefaults::standard().synchronize();
}
