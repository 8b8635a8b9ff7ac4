#include "vpnservice/VPNServiceClient.h"

#include "platform/BuildSettings.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QJsonArray>
#include <algorithm>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcVPNService, "skyhop.vpnservice")

namespace vpn {

namespace {
// Not owned: whoever passes an object to setShared must keep it alive until it is replaced or
// cleared.
VPNService* g_override = nullptr;

KPError unavailable(const QString& why)
{
  return KPError{QString::fromLatin1(kErrorDomain), ErrorServiceUnavailable, why};
}

// What went wrong with skyhopd's socket, and what to do: the socket named, and the next step.
QString unreachableText(const QString& socketPath, QLocalSocket::LocalSocketError error, bool wasConnected)
{
  const QString next = QStringLiteral("start it with 'sudo systemctl start skyhopd'; 'systemctl status skyhopd' says why it stopped");
  if (wasConnected)
    return QStringLiteral("skyhopd closed the connection on %1 (%2)").arg(socketPath, next);
  switch (error) {
  case QLocalSocket::ServerNotFoundError:
    return QStringLiteral("skyhopd is not running: there is no socket at %1 (%2)").arg(socketPath, next);
  case QLocalSocket::ConnectionRefusedError:
    return QStringLiteral("skyhopd is not running: nothing answers on %1 (%2)").arg(socketPath, next);
  case QLocalSocket::SocketAccessError:
    return QStringLiteral("skyhopd's socket %1 cannot be opened: permission denied (see 'systemctl status skyhopd')").arg(socketPath);
  default:
    return QStringLiteral("skyhopd does not answer on %1 (%2)").arg(socketPath, next);
  }
}
} // namespace

VPNService& VPNService::shared()
{
  if (g_override)
    return *g_override;
  // Built on the first call that finds no override, so with a fake installed from the start no
  // real client is created. The socket path is read once, at that moment.
  static VPNServiceClient client(skyhop::BuildSettings::instance().value(QStringLiteral("daemon_socket")));
  return client;
}

void VPNService::setShared(VPNService* service) { g_override = service; }

VPNServiceClient::VPNServiceClient(QString socketPath, QObject* parent) : QObject(parent), socketPath_(std::move(socketPath)) {}

VPNServiceClient::~VPNServiceClient()
{
  // The shared client is a static that can outlive the application object: close the socket quietly,
  // without the dropped-connection handling (which posts to the main queue and notifies observers).
  if (socket_) {
    socket_->disconnect(this);
    // Deleted directly, since deleteLater would need an event loop that may no longer run.
    // Requests still in pending_ are dropped without a call to their completions.
    delete socket_;
    socket_ = nullptr;
  }
}

void VPNServiceClient::ensureConnected()
{
  if (socket_)
    return;
  socket_ = new QLocalSocket(this);
  connect(socket_, &QLocalSocket::connected, this, [this] {
    everConnected_ = true;
    connectedNow_ = true;
    reconnectAttempts_ = 0;
    reconnect_.cancel();
    for (const QByteArray& frame : std::as_const(unsent_))
      socket_->write(frame);
    unsent_.clear();
    // Learn the current statuses (events carry only changes).
    request(QStringLiteral("status"), {}, [this](const QJsonObject& r, const std::optional<KPError>& e) {
      if (e)
        return;
      setStatus(QStringLiteral("ipsec"), QString(), static_cast<Status>(r.value("ipsec").toInt(1)));
      const QJsonObject tunnels = r.value("tunnels").toObject();
      for (auto it = tunnels.begin(); it != tunnels.end(); ++it)
        setStatus(QStringLiteral("tunnel"), it.key(), static_cast<Status>(it.value().toInt(1)));
      setKillSwitchHeld(r.value("killSwitchHeld").toBool());
    });
  });
  connect(socket_, &QLocalSocket::readyRead, this, &VPNServiceClient::onBytes);
  connect(socket_, &QLocalSocket::disconnected, this, &VPNServiceClient::onDropped);
  connect(socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
    if (socket_ && socket_->state() != QLocalSocket::ConnectedState)
      onDropped();
  });
  socket_->connectToServer(socketPath_);
}

void VPNServiceClient::onDropped()
{
  if (!socket_)
    return;
  const QString why = unreachableText(socketPath_, socket_->error(), socket_->state() == QLocalSocket::ConnectedState || connectedNow_);
  connectedNow_ = false;
  socket_->disconnect(this);
  socket_->deleteLater();
  socket_ = nullptr;
  reader_ = ipc::FrameReader();
  unsent_.clear();
  auto pending = std::make_shared<std::map<qint64, Completion>>(std::move(pending_));
  pending_.clear();
  // Failures are delivered on a later turn, never from inside the call that made the request.
  skyhop::mainQueue().post([pending, why] {
    for (auto& [id, done] : *pending)
      done({}, unavailable(why));
  });
  setStatus(QStringLiteral("ipsec"), QString(), Status::Disconnected);
  for (const QString& id : tunnelStatus_.keys())
    setStatus(QStringLiteral("tunnel"), id, Status::Disconnected);
  scheduleReconnect();
}

void VPNServiceClient::scheduleReconnect()
{
  // Only a daemon that was there is waited for (a client that never reached one connects on use).
  // Quickly at first, then once a second: a restarted daemon is found within a second of its socket.
  if (!everConnected_ || reconnect_.isActive())
    return;
  // Waits run 0.125, 0.25, 0.5 and then 1 second. Capping the shift at 4 keeps it from overflowing
  // during a long outage.
  const double delay = std::min(1.0, 0.125 * (1 << std::min(reconnectAttempts_, 4)));
  ++reconnectAttempts_;
  reconnect_.after(skyhop::Seconds(delay), [this] {
    if (!socket_)
      ensureConnected(); // once connected, it asks for the statuses
  });
}

void VPNServiceClient::onBytes()
{
  if (!reader_.drain(*socket_, [this](const QJsonObject& m) {
        handle(m);
        return true;
      })) {
    qCWarning(lcVPNService).noquote() << "bad frame from the VPN service:" << reader_.error();
    socket_->abort();
  }
}

void VPNServiceClient::handle(const QJsonObject& m)
{
  if (m.value("event").toString() == QLatin1String("status")) {
    setStatus(m.value("kind").toString(), m.value("identifier").toString(), static_cast<Status>(m.value("status").toInt()));
    return;
  }
  if (m.value("event").toString() == QLatin1String("killSwitch")) {
    setKillSwitchHeld(m.value("held").toBool());
    return;
  }
  if (m.value("event").toString() == QLatin1String("portal")) {
    skyhop::NotificationCenter::defaultCenter().post(QString::fromLatin1(kPortalDidChangeNotification),
                                                     QVariantMap{{"active", m.value("active").toBool()}, {"reason", m.value("reason").toString()}});
    return;
  }
  auto it = pending_.find(m.value("id").toInteger());
  if (it == pending_.end())
    return;
  Completion done = std::move(it->second);
  pending_.erase(it);
  if (m.value("ok").toBool()) {
    done(m, std::nullopt);
    return;
  }
  const QJsonObject e = m.value("error").toObject();
  done(m, KPError{e.value("domain").toString(QString::fromLatin1(kErrorDomain)), e.value("code").toInt(),
                  e.value("description").toString()});
}

void VPNServiceClient::setStatus(const QString& kind, const QString& identifier, Status status)
{
  // A kind other than "ipsec" is taken as a tunnel, and an identifier not seen before gets an
  // entry here.
  Status& current = kind == QLatin1String("ipsec") ? ipsecStatus_ : tunnelStatus_[identifier];
  if (current == status)
    return;
  // Stored before the post, so an observer that asks for the status gets the new one. Repeats were
  // filtered out above, which lets the status reply and the events overlap without double
  // notifications.
  current = status;
  skyhop::NotificationCenter::defaultCenter().post(
      QString::fromLatin1(kStatusDidChangeNotification),
      QVariantMap{{"kind", kind}, {"identifier", identifier}, {"status", static_cast<int>(status)}});
}

void VPNServiceClient::setKillSwitchHeld(bool held)
{
  if (killSwitchHeld_ == held)
    return;
  killSwitchHeld_ = held;
  skyhop::NotificationCenter::defaultCenter().post(QString::fromLatin1(kKillSwitchDidChangeNotification), held);
}

// Overwrites "id" and "op" in the arguments, so callers must not use those names for their own
// values.
void VPNServiceClient::request(const QString& op, QJsonObject arguments, Completion done)
{
  const qint64 id = nextId_++;
  arguments.insert("id", id);
  arguments.insert("op", op);
  // Registered before connecting, because a connection that fails at once runs onDropped inside
  // ensureConnected, and that fails just the requests it finds here.
  pending_.emplace(id, std::move(done));
  const QByteArray frame = ipc::encodeFrame(arguments);
  ensureConnected();
  if (!socket_)
    return; // the connection failed at once; the request has been failed with it
  // If the connection came up inside ensureConnected, the queue has been flushed already and the
  // frame has to be written directly; otherwise it waits for the connected handler.
  if (socket_->state() == QLocalSocket::ConnectedState)
    socket_->write(frame);
  else
    unsent_.append(frame);
}

void VPNServiceClient::loadIPSec(IPSecCompletion done)
{
  request(QStringLiteral("ipsec.load"), {}, [done = std::move(done)](const QJsonObject& r, const std::optional<KPError>& e) {
    if (e)
      return done(std::nullopt, e);
    QString why;
    // Having no configuration is not an error: both arguments are then nullopt.
    done(r.contains("configuration") ? ipsecFromJson(r.value("configuration").toObject(), &why) : std::nullopt, std::nullopt);
  });
}

void VPNServiceClient::saveIPSec(const IPSecConfiguration& c, ErrorCompletion done)
{
  request(QStringLiteral("ipsec.save"), QJsonObject{{"configuration", toJson(c)}},
          [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

void VPNServiceClient::removeIPSec(ErrorCompletion done)
{
  request(QStringLiteral("ipsec.remove"), {}, [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

void VPNServiceClient::startIPSec(ErrorCompletion done)
{
  request(QStringLiteral("ipsec.start"), {}, [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

void VPNServiceClient::stopIPSec()
{
  request(QStringLiteral("ipsec.stop"), {}, [](const QJsonObject&, const std::optional<KPError>&) {});
}

void VPNServiceClient::loadAllTunnels(TunnelsCompletion done)
{
  request(QStringLiteral("tunnel.loadAll"), {}, [done = std::move(done)](const QJsonObject& r, const std::optional<KPError>& e) {
    QList<TunnelProviderConfiguration> list;
    QString why;
    // Entries that do not parse are left out. After a failed connection the reply is empty, so the
    // list is empty and e tells why.
    for (const QJsonValue& v : r.value("configurations").toArray())
      if (auto c = tunnelFromJson(v.toObject(), &why))
        list.append(*c);
    done(list, e);
  });
}

void VPNServiceClient::saveTunnel(const TunnelProviderConfiguration& c, TunnelCompletion done)
{
  // The result is read from the reply, not from c, so a caller should take the identifier from
  // what it is handed.
  request(QStringLiteral("tunnel.save"), QJsonObject{{"configuration", toJson(c)}},
          [done = std::move(done)](const QJsonObject& r, const std::optional<KPError>& e) {
            QString why;
            done(e ? std::nullopt : tunnelFromJson(r.value("configuration").toObject(), &why), e);
          });
}

void VPNServiceClient::removeTunnel(const QString& identifier, ErrorCompletion done)
{
  request(QStringLiteral("tunnel.remove"), QJsonObject{{"identifier", identifier}},
          [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

void VPNServiceClient::startTunnel(const QString& identifier, const QJsonObject& options, ErrorCompletion done)
{
  request(QStringLiteral("tunnel.start"), QJsonObject{{"identifier", identifier}, {"options", options}},
          [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

// No completion is offered; the effect shows as a status change.
void VPNServiceClient::stopTunnel(const QString& identifier)
{
  request(QStringLiteral("tunnel.stop"), QJsonObject{{"identifier", identifier}},
          [](const QJsonObject&, const std::optional<KPError>&) {});
}

void VPNServiceClient::sendProviderMessage(const QString& identifier, const QByteArray& data, MessageReply reply)
{
  request(QStringLiteral("tunnel.message"),
          QJsonObject{{"identifier", identifier}, {"data", QString::fromLatin1(data.toBase64())}},
          [reply = std::move(reply)](const QJsonObject& r, const std::optional<KPError>& e) {
            // The bytes travel as base64 because a JSON string cannot hold arbitrary data: 1, 2, 3
            // is sent as "AQID". An error and a missing reply both give nullopt.
            const QJsonValue v = r.value("reply");
            reply(!e && v.isString() ? std::optional<QByteArray>(QByteArray::fromBase64(v.toString().toLatin1()))
                                     : std::nullopt);
          });
}

void VPNServiceClient::releaseKillSwitch(ErrorCompletion done)
{
  request(QStringLiteral("killswitch.release"), {}, [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

void VPNServiceClient::loadSplitTunnel(SplitCompletion done)
{
  request(QStringLiteral("split.get"), {}, [done = std::move(done)](const QJsonObject& r, const std::optional<KPError>& e) {
    if (e)
      return done(std::nullopt, e);
    SplitTunnelState state;
    // A mode name this client does not know counts as Off.
    state.mode = splitModeFromName(r.value("mode").toString()).value_or(SplitMode::Off);
    state.bypassPassesKillSwitch = r.value("bypassPassesKillSwitch").toBool();
    state.available = r.value("available").toBool();
    state.unavailableReason = r.value("unavailableReason").toString();
    done(state, std::nullopt);
  });
}

void VPNServiceClient::saveSplitTunnel(SplitMode mode, bool bypassPassesKillSwitch, ErrorCompletion done)
{
  request(QStringLiteral("split.set"), QJsonObject{{"mode", splitModeName(mode)}, {"bypassPassesKillSwitch", bypassPassesKillSwitch}},
          [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

// SplitLaunch sends the same operation, but from the child itself and without a pid.
void VPNServiceClient::moveToSplitTunnel(SplitMode mode, qint64 pid, ErrorCompletion done)
{
  request(QStringLiteral("split.join"), QJsonObject{{"mode", splitModeName(mode)}, {"pid", pid}},
          [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

void VPNServiceClient::checkPortal(PortalCheckCompletion done)
{
  request(QStringLiteral("portal.check"), {}, [done = std::move(done)](const QJsonObject& r, const std::optional<KPError>& e) {
    done(e ? QString() : r.value("result").toString(), e);
  });
}

void VPNServiceClient::beginPortalSignIn(PortalCompletion done)
{
  request(QStringLiteral("portal.begin"), {}, [done = std::move(done)](const QJsonObject& r, const std::optional<KPError>& e) {
    QStringList resolvers;
    for (const QJsonValue& v : r.value("resolvers").toArray())
      resolvers << v.toString();
    done(resolvers, r.value("seconds").toDouble(), e);
  });
}

void VPNServiceClient::endPortalSignIn(ErrorCompletion done)
{
  request(QStringLiteral("portal.end"), {}, [done = std::move(done)](const QJsonObject&, const std::optional<KPError>& e) { done(e); });
}

} // namespace vpn
