#include "Daemon.h"

#include "vpnservice/StartOptions.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcDaemon, "skyhop.daemon")

using namespace skyhop;

namespace {
QJsonObject errorObject(int code, const QString& description)
{
  return QJsonObject{{"domain", vpn::kErrorDomain}, {"code", code}, {"description", description}};
}
} // namespace

Daemon::Daemon(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), store_(options_.stateDir),
      dns_(options_.resolvConf, options_.stateDir), charon_(options_.stateDir + QStringLiteral("/charon")), ipsec_(charon_, dns_)
{
  connect(&ipsec_, &IPSecSession::statusChanged, this, [this](vpn::Status status) {
    const uid_t uid = ipsec_.owner();
    broadcast(uid, QJsonObject{{"event", "status"}, {"kind", "ipsec"}, {"identifier", ""}, {"status", static_cast<int>(status)}});
    if (status == vpn::Status::Connected)
      ipsecOnDemandAttempts_ = 0;
    if (status != vpn::Status::Disconnected || ipsec_.lastFailure().isEmpty())
      return;
    // On demand: an IPSec tunnel that ended by itself comes back while the switch is on.
    const auto users = store_.users();
    const auto config = users.value(uid).ipsec;
    if (!config || !config->onDemandEnabled || !server_.isListening())
      return;
    const double delay = std::min(30.0, static_cast<double>(1 << std::min(ipsecOnDemandAttempts_, 5)));
    ++ipsecOnDemandAttempts_;
    qCInfo(lcDaemon).noquote() << "on-demand: IPSec of uid" << uid << "comes back in" << delay << "s";
    ipsecOnDemand_.after(skyhop::Seconds(delay), [this, uid] {
      const auto stored = store_.users().value(uid).ipsec;
      QString why;
      if (stored && stored->onDemandEnabled && ipsec_.status() == vpn::Status::Disconnected && !ipsec_.start(uid, *stored, &why))
        qCWarning(lcDaemon).noquote() << "on-demand IPSec start failed:" << why;
    });
  });
}

Daemon::~Daemon() { shutdown(); }

bool Daemon::listen(QString* why)
{
  // A crash may have left DNS changed: put it back before anything else.
  dns_.restore();
  store_.load();

  const QString dir = QFileInfo(options_.socketPath).absolutePath();
  if (!QDir().mkpath(dir)) {
    *why = QStringLiteral("cannot create %1").arg(dir);
    return false;
  }
  QLocalServer::removeServer(options_.socketPath);
  // Anyone may connect; what a peer may do is decided by its credentials.
  server_.setSocketOptions(QLocalServer::WorldAccessOption);
  server_.setMaxPendingConnections(kMaxClients);
  if (!server_.listen(options_.socketPath)) {
    *why = server_.errorString();
    return false;
  }
  connect(&server_, &QLocalServer::newConnection, this, &Daemon::onNewConnection);
  qCInfo(lcDaemon).noquote() << "skyhopd listening on" << options_.socketPath;

  // Tunnels with on-demand on that the user had not stopped come back, as they would at boot.
  for (auto it = store_.users().begin(); it != store_.users().end(); ++it)
    for (const ConfigStore::Tunnel& t : it.value().tunnels)
      if (t.config.onDemandEnabled && !t.userStopped && !t.savedOptions.isEmpty())
        scheduleOnDemand(it.key(), t.config.identifier);
  return true;
}

void Daemon::shutdown()
{
  if (!server_.isListening() && sessions_.isEmpty() && !charon_.running())
    return;
  server_.close();
  onDemand_.clear();
  ipsecOnDemand_.cancel();
  ipsec_.stop();
  charon_.stop();
  for (TunnelSession* s : std::as_const(sessions_))
    delete s; // kills the provider, removes its settings, restores DNS
  sessions_.clear();
  dns_.restore();
  auto clients = std::move(clients_);
  clients_.clear();
  for (auto& [socket, client] : clients) {
    socket->disconnect(this);
    socket->abort();
    delete socket;
  }
  QLocalServer::removeServer(options_.socketPath);
}

void Daemon::onNewConnection()
{
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    if (static_cast<int>(clients_.size()) >= kMaxClients) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    Client& c = clients_[socket];
    c.socket = socket;
    c.peer = PeerCredentials::fromSocket(static_cast<int>(socket->socketDescriptor()));
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { dropClient(socket); });
    if (!c.peer.valid) {
      dropClient(socket);
      continue;
    }
  }
}

void Daemon::dropClient(QLocalSocket* socket)
{
  auto it = clients_.find(socket);
  if (it == clients_.end())
    return;
  clients_.erase(it);
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
}

void Daemon::onReadable(QLocalSocket* socket)
{
  auto it = clients_.find(socket);
  if (it == clients_.end())
    return;
  Client& c = it->second;
  c.reader.append(socket->readAll());
  while (auto request = c.reader.next()) {
    handle(c, *request);
    if (clients_.find(socket) == clients_.end())
      return; // dropped while handling
  }
  if (c.reader.failed()) {
    qCWarning(lcDaemon).noquote() << "closing connection of uid" << c.peer.uid << ":" << c.reader.error();
    dropClient(socket);
  }
}

void Daemon::reply(Client& c, const QJsonValue& id, QJsonObject result)
{
  result.insert("id", id);
  result.insert("ok", true);
  if (c.socket->bytesToWrite() > kMaxPendingOutput) {
    qCWarning(lcDaemon) << "client of uid" << c.peer.uid << "does not read its replies; closing it";
    dropClient(c.socket);
    return;
  }
  c.socket->write(ipc::encodeFrame(result));
}

void Daemon::replyError(Client& c, const QJsonValue& id, int code, const QString& description)
{
  if (c.socket->bytesToWrite() > kMaxPendingOutput) {
    dropClient(c.socket);
    return;
  }
  c.socket->write(ipc::encodeFrame(QJsonObject{{"id", id}, {"ok", false}, {"error", errorObject(code, description)}}));
}

void Daemon::broadcast(uid_t uid, const QJsonObject& event)
{
  const QByteArray frame = ipc::encodeFrame(event);
  for (auto& [socket, c] : clients_)
    if (c.peer.uid == uid && socket->bytesToWrite() <= kMaxPendingOutput)
      socket->write(frame);
}

QString Daemon::key(uid_t uid, const QString& id) { return QStringLiteral("%1/%2").arg(uid).arg(id); }

TunnelSession* Daemon::session(uid_t uid, const QString& id) const { return sessions_.value(key(uid, id)); }

vpn::Status Daemon::tunnelStatus(uid_t uid, const QString& id) const
{
  const TunnelSession* s = session(uid, id);
  return s ? s->status() : vpn::Status::Disconnected;
}

QJsonObject Daemon::statusReport(uid_t uid) const
{
  QJsonObject tunnels;
  const auto users = store_.users();
  for (const ConfigStore::Tunnel& t : users.value(uid).tunnels)
    tunnels.insert(t.config.identifier, static_cast<int>(tunnelStatus(uid, t.config.identifier)));
  const vpn::Status ipsec = ipsec_.owner() == uid ? ipsec_.status() : vpn::Status::Disconnected;
  QJsonObject report{{"ipsec", static_cast<int>(ipsec)}, {"tunnels", tunnels}};
  if (ipsec_.owner() == uid && !ipsec_.lastFailure().isEmpty())
    report.insert("ipsecFailure", ipsec_.lastFailure());
  return report;
}

void Daemon::handle(Client& c, const QJsonObject& r)
{
  const QJsonValue id = r.value("id");
  const QString op = r.value("op").toString();
  const uid_t uid = c.peer.uid;
  const bool manager = c.peer.mayManage(options_.group);
  static const QStringList managing{"ipsec.save", "ipsec.remove", "ipsec.start", "ipsec.stop", "tunnel.save",
                                    "tunnel.remove", "tunnel.start", "tunnel.stop", "tunnel.message"};
  if (!id.isDouble()) {
    replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("a request needs a numeric id"));
    return;
  }
  if (managing.contains(op) && !manager) {
    qCInfo(lcDaemon).noquote() << "refused" << op << "for uid" << uid << "(not root and not in group" << options_.group << ")";
    replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("permission denied: not a member of %1").arg(options_.group));
    return;
  }
  QString why;
  ConfigStore::User& user = store_.user(uid);

  if (op == QLatin1String("status")) {
    QJsonObject report = statusReport(uid);
    if (uid == 0 && r.value("all").toBool()) {
      QJsonObject all;
      for (auto it = store_.users().begin(); it != store_.users().end(); ++it)
        all.insert(QString::number(it.key()), statusReport(it.key()));
      report.insert("users", all);
    }
    reply(c, id, report);
  } else if (op == QLatin1String("ipsec.load")) {
    reply(c, id, user.ipsec ? QJsonObject{{"configuration", vpn::toJson(*user.ipsec)}} : QJsonObject{});
  } else if (op == QLatin1String("ipsec.save")) {
    const auto config = vpn::ipsecFromJson(r.value("configuration").toObject(), &why);
    if (!config)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, why);
    user.ipsec = config;
    if (!store_.save(uid))
      return replyError(c, id, vpn::ErrorConfigurationReadWriteFailed, QStringLiteral("cannot store the configuration"));
    reply(c, id, {});
  } else if (op == QLatin1String("ipsec.remove")) {
    user.ipsec.reset();
    store_.save(uid);
    reply(c, id, {});
  } else if (op == QLatin1String("ipsec.start")) {
    if (!user.ipsec)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("no IPSec configuration"));
    if (!user.ipsec->enabled)
      return replyError(c, id, vpn::ErrorConfigurationDisabled, QStringLiteral("the configuration is disabled"));
    if (ipsec_.status() != vpn::Status::Disconnected && ipsec_.owner() != uid)
      return replyError(c, id, vpn::ErrorConnectionFailed, QStringLiteral("another user's IPSec tunnel is active"));
    if (!ipsec_.start(uid, *user.ipsec, &why))
      return replyError(c, id, vpn::ErrorConnectionFailed, why);
    reply(c, id, {});
  } else if (op == QLatin1String("ipsec.stop")) {
    if (ipsec_.owner() == uid) {
      ipsecOnDemand_.cancel();
      ipsec_.stop();
    }
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.loadAll") || op == QLatin1String("list")) {
    QJsonArray list;
    for (const ConfigStore::Tunnel& t : user.tunnels)
      list.append(vpn::toJson(t.config));
    QJsonObject result{{"configurations", list}};
    if (op == QLatin1String("list") && uid == 0 && r.value("all").toBool()) {
      QJsonObject all;
      for (auto it = store_.users().begin(); it != store_.users().end(); ++it) {
        QJsonArray tunnels;
        for (const ConfigStore::Tunnel& t : it.value().tunnels)
          tunnels.append(vpn::toJson(t.config));
        QJsonObject u{{"tunnels", tunnels}};
        if (it.value().ipsec)
          u.insert("ipsec", vpn::toJson(*it.value().ipsec, false));
        all.insert(QString::number(it.key()), u);
      }
      result.insert("users", all);
    }
    reply(c, id, result);
  } else if (op == QLatin1String("tunnel.save")) {
    auto config = vpn::tunnelFromJson(r.value("configuration").toObject(), &why);
    if (!config)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, why);
    ConfigStore::Tunnel* existing = config->identifier.isEmpty() ? nullptr : store_.tunnel(uid, config->identifier);
    if (!config->identifier.isEmpty() && !existing)
      return replyError(c, id, vpn::ErrorConfigurationStale, QStringLiteral("no such configuration"));
    if (!existing && user.tunnels.size() >= 16)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("too many configurations"));
    if (existing) {
      existing->config = *config;
    } else {
      config->identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
      user.tunnels.append(ConfigStore::Tunnel{*config, {}, false});
    }
    if (!config->onDemandEnabled)
      onDemand_.remove(key(uid, config->identifier)); // switched off: no more automatic starts
    if (!store_.save(uid))
      return replyError(c, id, vpn::ErrorConfigurationReadWriteFailed, QStringLiteral("cannot store the configuration"));
    reply(c, id, QJsonObject{{"configuration", vpn::toJson(*config)}});
  } else if (op == QLatin1String("tunnel.remove")) {
    const QString tid = r.value("identifier").toString();
    if (TunnelSession* s = session(uid, tid))
      s->stop(0);
    onDemand_.remove(key(uid, tid));
    user.tunnels.removeIf([&](const ConfigStore::Tunnel& t) { return t.config.identifier == tid; });
    store_.save(uid);
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.start")) {
    const QString tid = r.value("identifier").toString();
    if (!startTunnel(uid, tid, r.value("options").toObject(), &why))
      return replyError(c, id, vpn::ErrorConnectionFailed, why);
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.stop")) {
    const uid_t owner = (uid == 0 && r.contains("uid")) ? static_cast<uid_t>(r.value("uid").toInt()) : uid;
    const QString tid = r.value("identifier").toString();
    onDemand_.remove(key(owner, tid));
    if (ConfigStore::Tunnel* t = store_.tunnel(owner, tid)) {
      t->userStopped = true;
      store_.save(owner);
    }
    if (TunnelSession* s = session(owner, tid))
      s->stop(1);
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.message")) {
    TunnelSession* s = session(uid, r.value("identifier").toString());
    const QByteArray data = QByteArray::fromBase64(r.value("data").toString().toLatin1());
    if (!s || data.size() > 64 * 1024) {
      reply(c, id, QJsonObject{{"reply", QJsonValue()}}); // no provider: no reply
      return;
    }
    QLocalSocket* socket = c.socket;
    s->sendAppMessage(data, [this, socket, id](const std::optional<QByteArray>& answer) {
      auto it = clients_.find(socket);
      if (it == clients_.end())
        return;
      reply(it->second, id, QJsonObject{{"reply", answer ? QJsonValue(QString::fromLatin1(answer->toBase64())) : QJsonValue()}});
    });
  } else {
    replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("unknown request"));
  }
}

bool Daemon::startTunnel(uid_t uid, const QString& id, const QJsonObject& given, QString* why)
{
  ConfigStore::Tunnel* t = store_.tunnel(uid, id);
  if (!t) {
    *why = QStringLiteral("no such configuration");
    return false;
  }
  if (!t->config.enabled) {
    *why = QStringLiteral("the configuration is disabled");
    return false;
  }
  if (TunnelSession* running = session(uid, id); running && running->status() != vpn::Status::Disconnected) {
    *why = QStringLiteral("the tunnel is already active");
    return false;
  }
  // The provider's saved options ("kOptionsKey") live here, root-only: options marked "isNewServer"
  // replace them; any other start (on demand, or options without the mark) uses them, so it reaches
  // the same server.
  QJsonObject options = given;
  if (!options.isEmpty() && !vpn::validateStartOptions(options, why))
    return false;
  if (options.value("isNewServer").toBool())
    t->savedOptions = options;
  else
    options = t->savedOptions;
  t->userStopped = false;
  store_.save(uid);
  onDemand_.remove(key(uid, id));

  if (options_.providerPath.isEmpty()) {
    *why = QStringLiteral("no tunnel provider is installed");
    return false;
  }
  delete sessions_.take(key(uid, id));
  auto* s = new TunnelSession(QStringLiteral("tunnel %1 (uid %2)").arg(id.left(8)).arg(uid), options_.providerPath, dns_, this);
  sessions_.insert(key(uid, id), s);
  connect(s, &TunnelSession::statusChanged, this, [this, uid, id](vpn::Status status) {
    broadcast(uid, QJsonObject{{"event", "status"}, {"kind", "tunnel"}, {"identifier", id}, {"status", static_cast<int>(status)}});
    if (status == vpn::Status::Connected)
      if (auto od = onDemand_.value(key(uid, id)))
        od->attempts = 0;
  });
  connect(s, &TunnelSession::ended, this, [this, uid, id] { sessionEnded(uid, id); });
  return s->start(options, why);
}

void Daemon::sessionEnded(uid_t uid, const QString& id)
{
  TunnelSession* s = sessions_.take(key(uid, id));
  const bool byRequest = s && s->stoppedByRequest();
  if (s)
    s->deleteLater();
  ConfigStore::Tunnel* t = store_.tunnel(uid, id);
  if (t && t->config.onDemandEnabled && !t->userStopped && !byRequest && !t->savedOptions.isEmpty())
    scheduleOnDemand(uid, id);
}

void Daemon::scheduleOnDemand(uid_t uid, const QString& id)
{
  auto& od = onDemand_[key(uid, id)];
  if (!od)
    od = std::make_shared<OnDemand>();
  // Back-off: 1, 2, 4, ... seconds, at most 30.
  const double delay = std::min(30.0, static_cast<double>(1 << std::min(od->attempts, 5)));
  ++od->attempts;
  qCInfo(lcDaemon).noquote() << "on-demand: tunnel" << id.left(8) << "of uid" << uid << "comes back in" << delay << "s";
  std::weak_ptr<OnDemand> weak = od;
  od->timer.after(Seconds(delay), [this, uid, id, weak] {
    auto keep = weak.lock();
    if (!keep)
      return;
    QString why;
    const int attempts = keep->attempts;
    if (!startTunnel(uid, id, {}, &why)) {
      qCWarning(lcDaemon).noquote() << "on-demand start failed:" << why;
      return;
    }
    // startTunnel() cleared the entry; keep counting attempts until the tunnel is up.
    auto& again = onDemand_[key(uid, id)];
    again = std::make_shared<OnDemand>();
    again->attempts = attempts;
  });
}
