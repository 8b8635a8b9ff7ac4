#include "Daemon.h"

#include "vpnservice/StartOptions.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDaemon, "skyhop.daemon")

using namespace skyhop;

Daemon::Daemon(Options options, Firewall& firewall, SplitRouting& routing, TunnelDns& dns, QObject* parent)
    : QObject(parent), options_(std::move(options)), store_(options_.stateDir), dns_(dns), charon_(options_.stateDir + QStringLiteral("/charon")), ipsec_(charon_, dns_),
      firewall_(firewall), routing_(routing), split_(options_.cgroupName)
{
  connect(&routeChanges_, &skyhop::RouteChanges::changed, this, [this] {
    for (TunnelSession* s : std::as_const(sessions_))
      s->routesChanged();
  });
  connect(&ipsec_, &IPSecSession::statusChanged, this, [this](vpn::Status status) {
    const uid_t uid = ipsec_.owner();
    broadcastStatus(uid, QString(), status);
    if (status == vpn::Status::Connected)
      ipsecOnDemandAttempts_ = 0;
    updateKillSwitch(); // the tunnel's device and DNS servers come and go with it
    if (status != vpn::Status::Disconnected)
      return;
    // Nothing of an ended session stays: charon goes (and with it ipsec0 and its routing rule) unless
    // a start already wants it again. Later, not inside charon's own callback.
    scheduler().after(Seconds(0), [this] {
      if (ipsec_.status() == vpn::Status::Disconnected && charon_.running() && !(pending_ && pending_->identifier.isEmpty()))
        charon_.stop();
      launchPendingWhenIdle();
    });
    // On demand: an IPSec tunnel that ended by itself comes back while the switch is on.
    if (!ipsec_.lastFailure().isEmpty())
      scheduleIPSecOnDemand(uid);
  });
}

// Sets the timer for one automatic IPSec start. The conditions are tested now and again when it
// fires, because the user may remove, switch off or stop the configuration during the delay.
// Without a listening server, as during shutdown(), nothing is scheduled.
void Daemon::scheduleIPSecOnDemand(uid_t uid)
{
  const ConfigStore::User user = store_.users().value(uid);
  if (!user.ipsec || !user.ipsec->onDemandEnabled || user.ipsecUserStopped || !server_.isListening())
    return;
  // The shift gives 1, 2, 4, 8, 16 and 32 seconds, and the last is cut to 30. The inner min keeps
  // the shift at 5 or less, so a long row of failures cannot overflow it.
  const double delay = std::min(30.0, static_cast<double>(1 << std::min(ipsecOnDemandAttempts_, 5)));
  ++ipsecOnDemandAttempts_;
  // Kept for wake(), which has to know whose start to schedule again.
  ipsecOnDemandUid_ = uid;
  qCInfo(lcDaemon).noquote() << "on-demand: IPSec of uid" << uid << "comes back in" << delay << "s";
  ipsecOnDemand_.after(skyhop::Seconds(delay), [this, uid] {
    const ConfigStore::User stored = store_.users().value(uid);
    QString why;
    if (!stored.ipsec || !stored.ipsec->onDemandEnabled || stored.ipsecUserStopped ||
        ipsec_.status() != vpn::Status::Disconnected)
      return;
    // An automatic start gives way to whatever runs or waits. Only a start that goes through
    // endOthers() may take another tunnel down.
    if (anyActive() || pending_) {
      qCInfo(lcDaemon) << "on-demand: another tunnel is active; IPSec stays down";
      return;
    }
    updateKillSwitch();
    if (!ipsec_.start(uid, *stored.ipsec, &why))
      qCWarning(lcDaemon).noquote() << "on-demand IPSec start failed:" << why;
  });
}

Daemon::~Daemon() { shutdown(); }

bool Daemon::listen(QString* why)
{
  // A daemon that was killed may have left DNS changed, routes, a charon and the processes of its
  // tunnels: all of it goes before anything else.
  dns_.restore();
  if (const int routes = NetworkSettingsApplier::flushStale())
    qCWarning(lcDaemon) << "removed" << routes << "routes a previous run left behind";
  TunnelSession::reapStale(runDir(), options_.providerPath);
  charon_.reapStale();
  managers_ = PeerCredentials::groupId(options_.group);
  store_.load();
  // Split tunnelling's routing rules go with the routes; its groups stay while their user still
  // chooses that mode (their processes keep their place across a restart), the others go.
  if (const int rules = routing_.clear())
    qCWarning(lcDaemon) << "removed" << rules << "routing rules a previous run left behind";
  if (const int groups = split_.removeExcept(wantedSplitGroups()))
    qCInfo(lcDaemon) << "split tunnel: removed" << groups << "groups no one chooses any more";
  if (const int portals = split_.removePortals())
    qCInfo(lcDaemon) << "portal: ended" << portals << "sign-ins a previous run left behind";
  for (const ConfigStore::User& u : store_.users())
    if (u.killSwitchHold)
      holdSequence_ = std::max(holdSequence_, u.killSwitchHold->sequence);
  // A table left by a run that ended (killed, or stopped while the switch held) stays exactly while
  // a configuration still wants it.
  updateKillSwitch(true);

  const QString dir = QFileInfo(options_.socketPath).absolutePath();
  if (!QDir().mkpath(dir)) {
    *why = QStringLiteral("cannot create %1").arg(dir);
    return false;
  }
  QLocalServer::removeServer(options_.socketPath);
  // Anyone may connect; what a peer may do is decided by its credentials.
  server_.setSocketOptions(QLocalServer::WorldAccessOption);
  server_.setMaxPendingConnections(kMaxClients + kRootSlots);
  if (!server_.listen(options_.socketPath)) {
    *why = server_.errorString();
    return false;
  }
  connect(&server_, &QLocalServer::newConnection, this, &Daemon::onNewConnection);
  qCInfo(lcDaemon).noquote() << "skyhopd listening on" << options_.socketPath;

  // Tunnels with on-demand on that the user had not stopped come back, as they would at boot; the
  // IPSec tunnel of one user too (one tunnel runs at a time).
  for (auto it = store_.users().begin(); it != store_.users().end(); ++it)
    for (const ConfigStore::Tunnel& t : it.value().tunnels)
      if (t.config.onDemandEnabled && !t.userStopped && !t.savedOptions.isEmpty())
        scheduleOnDemand(it.key(), t.config.identifier);
  for (auto it = store_.users().begin(); it != store_.users().end() && !ipsecOnDemand_.isActive(); ++it)
    scheduleIPSecOnDemand(it.key());
  return true;
}

void Daemon::shutdown()
{
  if (!server_.isListening() && sessions_.isEmpty() && !charon_.running())
    return;
  server_.close();
  endPortal(QStringLiteral("skyhopd stops"));
  pending_.reset();
  onDemand_.clear();
  ipsecOnDemand_.cancel();
  ipsec_.stop();
  charon_.stop();
  for (TunnelSession* s : std::as_const(sessions_))
    delete s; // kills the provider, removes its settings, restores DNS
  sessions_.clear();
  dns_.restore();
  // Fail closed: while a configuration wants the kill switch, its table stays (without the tunnel's
  // device) after the daemon is gone, through a restart or an upgrade. The split tunnel's routing
  // goes: without a tunnel there is nothing to go around.
  updateKillSwitch();
  routing_.clear();
  splitRoutedFor_.reset();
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
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    PeerCredentials peer = PeerCredentials::fromSocket(static_cast<int>(socket->socketDescriptor()));
    // The answer is stored with the client and holds for as long as the connection lasts.
    const bool manager = peer.mayManage(managers_);
    if (!peer.valid || !admits(peer, manager)) {
      // At most one line in 60 seconds for all peers together, or a client that reconnects in a
      // loop would fill the log. A peer without valid credentials is refused without a line.
      if (peer.valid && scheduler().nowSeconds() - lastLimitLog_ > 60) {
        lastLimitLog_ = scheduler().nowSeconds();
        qCWarning(lcDaemon) << "connection limit reached; refusing a connection of uid" << peer.uid;
      }
      socket->abort();
      socket->deleteLater();
      continue;
    }
    Client& c = clients_[socket];
    c.socket = socket;
    c.peer = std::move(peer);
    c.manager = manager;
    // The handlers keep the socket, not the Client, and look the entry up again, because it may
    // have been erased by the time they run.
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { dropClient(socket); });
    armIdle(c);
  }
}

// Decides from the clients already in the table. The new one is not among them yet, so each "less
// than" leaves room for exactly one more.
bool Daemon::admits(const PeerCredentials& peer, bool manager) const
{
  if (peer.uid == 0)
    return static_cast<int>(clients_.size()) < kMaxClients + kRootSlots;
  // Root's connections are left out of these counts. Other users can fill at most kMaxClients
  // places, and root's higher ceiling lets an administrator in when they have.
  int total = 0, sameUser = 0, unprivileged = 0;
  for (const auto& [socket, c] : clients_) {
    if (c.peer.uid == 0)
      continue;
    ++total;
    sameUser += c.peer.uid == peer.uid;
    unprivileged += !c.manager;
  }
  // Three limits apply together: all users, one user, and peers without management rights. The
  // last keeps places free for managers however many others connect.
  return total < kMaxClients && sameUser < kMaxClientsPerUser && (manager || unprivileged < kMaxUnprivilegedClients);
}

// Starts the idle clock of a peer that may not manage. It is called on connecting and again before
// each request is handled, so the time runs from the last request.
void Daemon::armIdle(Client& c)
{
  // Peers who may manage keep their connection for status events; others only ask and go.
  if (c.manager)
    return;
  QLocalSocket* socket = c.socket;
  c.idle.after(Seconds(options_.unprivilegedIdleSeconds), [this, socket] { dropClient(socket); });
}

// Forgets the client and closes its socket; a second call for the same socket finds nothing and
// returns. The Client is destroyed here, so a caller that holds a reference must not use it
// afterwards.
void Daemon::dropClient(QLocalSocket* socket)
{
  auto it = clients_.find(socket);
  if (it == clients_.end())
    return;
  clients_.erase(it);
  // Comes before abort(), whose disconnected() signal would lead back here. The socket is deleted
  // later because this may run inside one of its own signals.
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
  const bool sound = c.reader.drain(*socket, [&](const QJsonObject& request) {
    armIdle(c);
    handle(c, request);
    updateKillSwitch(); // a saved, removed, started or stopped configuration may change it
    return clients_.find(socket) != clients_.end(); // not dropped while handling
  });
  if (!sound) {
    qCWarning(lcDaemon).noquote() << "closing connection of uid" << c.peer.uid << ":" << c.reader.error();
    dropClient(socket);
  }
}

// Reaches all connections of one user, with or without management rights. A client with too much
// unread output misses the event but stays connected; dropping it here would erase an entry from
// the table this loop walks over.
void Daemon::broadcast(uid_t uid, const QJsonObject& event)
{
  const QByteArray frame = ipc::encodeFrame(event);
  for (auto& [socket, c] : clients_)
    if (c.peer.uid == uid && socket->bytesToWrite() <= kMaxPendingOutput)
      socket->write(frame);
}

void Daemon::broadcastStatus(uid_t uid, const QString& identifier, vpn::Status status)
{
  // The network lets the tunnel through: the sign-in is over.
  if (status == vpn::Status::Connected && portal_ && portal_->uid == uid)
    endPortal(QStringLiteral("the tunnel is up"));
  broadcast(uid, QJsonObject{{"event", "status"},
                             {"kind", identifier.isEmpty() ? "ipsec" : "tunnel"},
                             {"identifier", identifier},
                             {"status", static_cast<int>(status)}});
}

// Names a tunnel in sessions_ and onDemand_: uid 1000 and identifier abc give 1000/abc. The uid
// keeps equal identifiers of two users apart.
QString Daemon::key(uid_t uid, const QString& id) { return QStringLiteral("%1/%2").arg(uid).arg(id); }

std::pair<uid_t, QString> Daemon::splitKey(const QString& key)
{
  // Cut at the first slash. The uid cannot contain one, so the identifier comes back whole
  // whatever it holds.
  const qsizetype slash = key.indexOf(QLatin1Char('/'));
  return {key.left(slash).toUInt(), key.mid(slash + 1)};
}

TunnelSession* Daemon::session(uid_t uid, const QString& id) const { return sessions_.value(key(uid, id)); }

void Daemon::engageHold(uid_t uid, const QString& identifier, bool killSwitch)
{
  if (!killSwitch)
    releaseHold(uid, std::nullopt); // a start with the switch off: the user turned it off
  else
    setHold(uid, ConfigStore::KillSwitchHold{identifier, ++holdSequence_, QDateTime::currentSecsSinceEpoch()});
}

// Without an identifier any hold of the user goes. With one, only a hold engaged by that
// configuration does: removing tunnel A leaves a hold of tunnel B in place.
void Daemon::releaseHold(uid_t uid, const std::optional<QString>& identifier)
{
  const auto user = store_.users().constFind(uid);
  if (user == store_.users().constEnd() || !user->killSwitchHold ||
      (identifier && user->killSwitchHold->identifier != *identifier))
    return;
  setHold(uid, std::nullopt);
}

void Daemon::setHold(uid_t uid, const std::optional<ConfigStore::KillSwitchHold>& hold)
{
  ConfigStore::User& u = store_.user(uid);
  if (u.killSwitchHold == hold)
    return;
  const bool changed = u.killSwitchHold.has_value() != hold.has_value();
  u.killSwitchHold = hold;
  store_.save(uid);
  if (!changed)
    return;
  qCInfo(lcDaemon) << "kill switch:" << (hold ? "engaged" : "released") << "by uid" << uid;
  if (!hold && portal_ && portal_->uid == uid)
    endPortal(QStringLiteral("the kill switch was released"));
  broadcast(uid, QJsonObject{{"event", "killSwitch"}, {"held", hold.has_value()}});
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
  QJsonObject options = given;
  if (!options.isEmpty() && !vpn::validateStartOptions(options, why))
    return false;
  // A start for another server while this tunnel is still on its way up or down (its on-demand
  // start came first, or a stop has not finished) replaces that run: it ends, and this start waits
  // for its end. Only an established tunnel refuses a second start.
  TunnelSession* running = session(uid, id);
  const bool replaces = running && running->status() != vpn::Status::Disconnected &&
                        running->status() != vpn::Status::Connected && options.value("isNewServer").toBool();
  if (running && running->status() != vpn::Status::Disconnected && !replaces) {
    *why = QStringLiteral("the tunnel is already active");
    return false;
  }
  // The provider's saved options ("kOptionsKey") live here, root-only: options marked "isNewServer"
  // replace them; any other start (on demand, or options without the mark) uses them, so it reaches
  // the same server.
  if (options.value("isNewServer").toBool())
    t->savedOptions = options;
  else
    options = t->savedOptions;
  if (options_.providerPath.isEmpty()) {
    *why = QStringLiteral("no tunnel provider is installed");
    return false;
  }
  t->userStopped = false;
  store_.save(uid);
  onDemand_.remove(key(uid, id));
  // One tunnel at a time: another one that is up ends first, and this start waits for its end (two
  // tunnels would fight over the default route and DNS). So does a start right after this same
  // tunnel's last run said it was down (a retry): its provider is still on its way out.
  const bool previousEnding = running && running->status() == vpn::Status::Disconnected;
  const bool othersEnding = endOthers(key(uid, id));
  if (othersEnding || pending_ || previousEnding || replaces) {
    setPending(PendingStart{uid, id, options});
    if (replaces) {
      qCInfo(lcDaemon).noquote() << "ending tunnel" << id.left(8) << "of uid" << uid << "for a start to another server";
      running->stop(0);
    }
    return true;
  }
  return launchTunnel(uid, id, options, why);
}

bool Daemon::launchTunnel(uid_t uid, const QString& id, const QJsonObject& options, QString* why)
{
  delete sessions_.take(key(uid, id));
  auto* s = new TunnelSession(QStringLiteral("tunnel %1 (uid %2)").arg(id.left(8)).arg(uid), options_.providerPath,
                              runDir(), dns_, this);
  sessions_.insert(key(uid, id), s);
  // The device is let through before the provider hears that its settings are in.
  connect(s, &TunnelSession::settingsChanged, this, [this] { updateKillSwitch(); });
  connect(s, &TunnelSession::statusChanged, this, [this, uid, id](vpn::Status status) {
    if (isPending(uid, id))
      return; // a start that replaces this run waits for its end: the tunnel is connecting again
    broadcastStatus(uid, id, status);
    if (status == vpn::Status::Connected)
      if (auto od = onDemand_.value(key(uid, id)))
        od->attempts = 0;
  });
  connect(s, &TunnelSession::ended, this, [this, uid, id] { sessionEnded(uid, id); });
  QString unavailable;
  if (store_.users().value(uid).split.mode == SplitTunnelSetting::Mode::VpnOnly && split_.isAvailable(&unavailable))
    s->carryOnlyChosen(SplitTunnel::kVpnOnlyTable);
  updateKillSwitch(); // the server is reachable before the provider starts
  return s->start(options, why);
}

void Daemon::sessionEnded(uid_t uid, const QString& id)
{
  TunnelSession* s = sessions_.take(key(uid, id));
  const bool byRequest = s && s->stoppedByRequest();
  if (s)
    s->deleteLater();
  ConfigStore::Tunnel* t = store_.tunnel(uid, id);
  if (t && t->config.onDemandEnabled && !t->userStopped && !byRequest && !t->savedOptions.isEmpty() && !isPending(uid, id))
    scheduleOnDemand(uid, id);
  launchPendingWhenIdle();
  updateKillSwitch();
}

bool Daemon::startIPSec(uid_t uid, QString* why)
{
  const auto config = store_.users().value(uid).ipsec; // the caller checked that there is one
  // Must come before endOthers(), which would take down the very tunnel the user is asking for.
  if (ipsec_.status() != vpn::Status::Disconnected && ipsec_.owner() == uid)
    return ipsec_.start(uid, *config, why); // says it is already active
  if (store_.users().value(uid).ipsecUserStopped) {
    store_.user(uid).ipsecUserStopped = false;
    store_.save(uid);
  }
  ipsecOnDemandAttempts_ = 0;
  // Keys contain a slash, so the empty one matches none of them and every provider tunnel is
  // ended.
  if (endOthers(QString()) || pending_) {
    setPending(PendingStart{uid, QString(), {}});
    return true;
  }
  updateKillSwitch();
  return ipsec_.start(uid, *config, why);
}

bool Daemon::isPending(uid_t uid, const QString& identifier) const
{
  return pending_ && pending_->uid == uid && pending_->identifier == identifier;
}

// A session counts until sessionEnded() takes it out, whatever its status, so the next tunnel
// waits for the real end of the last.
bool Daemon::anyActive() const
{
  return !sessions_.isEmpty() || ipsec_.status() != vpn::Status::Disconnected;
}

// Stops everything except the session under keepKey and says whether the caller has to wait. An
// IPSec tunnel is stopped whatever the key.
bool Daemon::endOthers(const QString& keepKey)
{
  bool ending = false;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it.key() == keepKey)
      continue;
    // The user chose another configuration: the one it replaces does not come back by itself.
    const auto [owner, id] = splitKey(it.key());
    onDemand_.remove(it.key());
    // Saved as well, so listen() does not bring the replaced tunnel back after a restart either.
    if (ConfigStore::Tunnel* t = store_.tunnel(owner, id); t && !t->userStopped) {
      t->userStopped = true;
      store_.save(owner);
    }
    qCInfo(lcDaemon).noquote() << "ending tunnel" << id.left(8) << "of uid" << owner << "for another start";
    it.value()->stop(0);
    ending = true;
  }
  if (ipsec_.status() != vpn::Status::Disconnected) {
    qCInfo(lcDaemon) << "ending the IPSec tunnel of uid" << ipsec_.owner() << "for another start";
    if (ConfigStore::User& owner = store_.user(ipsec_.owner()); owner.ipsec && !owner.ipsecUserStopped) {
      owner.ipsecUserStopped = true;
      store_.save(ipsec_.owner());
    }
    ipsecOnDemand_.cancel();
    ipsec_.stop();
    // stop() may have finished at once. Then the IPSec tunnel gives no cause to wait and the new
    // start can go ahead.
    ending = ending || ipsec_.status() != vpn::Status::Disconnected;
  }
  return ending;
}

void Daemon::setPending(std::optional<PendingStart> pending)
{
  if (pending_ && !(pending && isPending(pending->uid, pending->identifier)))
    broadcastStatus(pending_->uid, pending_->identifier, vpn::Status::Disconnected);
  pending_.reset();
  if (pending)
    pending_.emplace(std::move(*pending));
  if (pending_)
    broadcastStatus(pending_->uid, pending_->identifier, vpn::Status::Connecting);
}

void Daemon::launchPendingWhenIdle()
{
  if (!pending_ || anyActive() || !server_.isListening())
    return;
  const PendingStart next = std::move(*pending_);
  pending_.reset();
  QString why;
  bool started = false;
  updateKillSwitch();
  if (next.identifier.isEmpty()) {
    const auto config = store_.users().value(next.uid).ipsec; // removed while it waited: none
    started = config && ipsec_.start(next.uid, *config, &why);
  } else {
    started = store_.tunnel(next.uid, next.identifier) && launchTunnel(next.uid, next.identifier, next.options, &why);
  }
  if (started)
    return;
  qCWarning(lcDaemon).noquote() << "a waiting start failed:" << why;
  broadcastStatus(next.uid, next.identifier, vpn::Status::Disconnected);
}

// Creates or reuses the tunnel's entry in onDemand_, which owns the timer. Removing that entry is
// how other methods call the start off.
void Daemon::scheduleOnDemand(uid_t uid, const QString& id)
{
  auto& od = onDemand_[key(uid, id)];
  if (!od)
    od = std::make_shared<OnDemand>();
  // Back-off: 1, 2, 4, ... seconds, at most 30.
  const double delay = std::min(30.0, static_cast<double>(1 << std::min(od->attempts, 5)));
  ++od->attempts;
  qCInfo(lcDaemon).noquote() << "on-demand: tunnel" << id.left(8) << "of uid" << uid << "comes back in" << delay << "s";
  // The callback must not own the entry that owns its timer, or the two would keep each other
  // alive.
  std::weak_ptr<OnDemand> weak = od;
  od->timer.after(Seconds(delay), [this, uid, id, weak] {
    // Holds the entry until the callback returns. startTunnel() removes it from onDemand_, which
    // could otherwise destroy the timer while it is running this code.
    auto keep = weak.lock();
    if (!keep)
      return;
    QString why;
    const int attempts = keep->attempts;
    // A leftover session of this same tunnel does not count as another one. Anything else that
    // runs or waits goes first, and the entry is dropped without a new try.
    if ((anyActive() && !session(uid, id)) || pending_) {
      qCInfo(lcDaemon).noquote() << "on-demand: another tunnel is active; tunnel" << id.left(8) << "stays down";
      onDemand_.remove(key(uid, id));
      return;
    }
    if (!startTunnel(uid, id, {}, &why)) {
      qCWarning(lcDaemon).noquote() << "on-demand start failed:" << why;
      return;
    }
    // startTunnel() cleared the entry; keep counting attempts until the tunnel is up.
    auto& again = onDemand_[key(uid, id)];
    again = std::make_shared<OnDemand>();
    // After the first wait of 1 s the count is 1. If the tunnel ends before it connects,
    // sessionEnded() finds that 1 here and the next wait is 2 s.
    again->attempts = attempts;
  });
}

void Daemon::sleep()
{
  for (TunnelSession* s : std::as_const(sessions_))
    s->sleep();
}

void Daemon::wake()
{
  for (TunnelSession* s : std::as_const(sessions_))
    s->wake();
  // Back-offs that grew while the network was gone start over.
  for (const QString& k : onDemand_.keys()) {
    // keys() returned a copy, so scheduleOnDemand() may change the table while the loop runs. With
    // the count at 0 the next wait is 1 s.
    onDemand_.value(k)->attempts = 0;
    const auto [owner, id] = splitKey(k);
    scheduleOnDemand(owner, id);
  }
  if (ipsecOnDemand_.isActive()) {
    ipsecOnDemandAttempts_ = 0;
    scheduleIPSecOnDemand(ipsecOnDemandUid_);
  }
}

std::optional<KillSwitchPolicy> Daemon::killSwitchPolicy() const
{
  KillSwitchPolicy::Activity now;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const auto [owner, id] = splitKey(it.key());
    now.owner = owner;
    if (const ConfigStore::Tunnel* t = store_.tunnel(owner, id))
      now.serverOptions << t->savedOptions;
    if (const auto& settings = it.value()->settings()) {
      now.tunnelDevices << settings->interfaceName;
      now.tunnelDns << settings->dnsServers;
    }
  }
  if (pending_) {
    now.owner = pending_->uid;
    if (!pending_->identifier.isEmpty())
      now.serverOptions << pending_->options;
  }
  if (ipsec_.status() != vpn::Status::Disconnected) {
    now.owner = ipsec_.owner();
    now.ipsecOwner = ipsec_.owner();
  }
  // Reasserting too: while the tunnel comes back, what it guarded stays guarded.
  if (ipsec_.status() == vpn::Status::Connected || ipsec_.status() == vpn::Status::Reasserting) {
    now.tunnelDevices << QStringLiteral("ipsec0"); // charon's userspace IPsec device
    now.ipsecPolicies = true;                      // the kernel's IPsec, without a device
    now.tunnelDns << ipsec_.dnsServers();
  }
  if (const std::optional<uid_t> owner = splitOwner()) {
    const SplitTunnelSetting setting = store_.users().value(*owner).split;
    const bool vpnOnly = setting.mode == SplitTunnelSetting::Mode::VpnOnly;
    // The group exists once updateKillSwitch() made it; a tunnel that carries only the chosen
    // applications was started so (its routes are not in the main table).
    const auto sessionFits = [&] {
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it.value()->carriesOnlyChosen() != vpnOnly)
          return false;
      return true;
    };
    if (split_.hasGroup(*owner, setting.mode) && sessionFits()) {
      KillSwitchPolicy::Split split;
      split.vpnOnly = vpnOnly;
      split.group = split_.firewallName(*owner, setting.mode);
      split.level = SplitTunnel::kGroupLevel;
      split.mark = vpnOnly ? SplitTunnel::kVpnOnlyMark : SplitTunnel::kBypassMark;
      split.passesKillSwitch = setting.bypassPassesKillSwitch;
      split.dns = vpnOnly ? now.tunnelDns.value(0) : dns_.networkResolver();
      now.split = split;
      now.splitOwner = *owner;
    }
  }
  if (portal_ || portalChecks_ > 0) {
    KillSwitchPolicy::Portal portal;
    if (portal_ && split_.hasPortal(portal_->uid)) {
      portal.group = split_.portalFirewallName(portal_->uid);
      portal.level = SplitTunnel::kGroupLevel;
    }
    const QString resolver = portal_ ? portal_->resolver : portalCheckResolver_;
    if (!resolver.isEmpty())
      portal.resolvers << resolver;
    portal.checkMark = portalChecks_ > 0 ? kPortalCheckMark : 0;
    now.portal = portal;
    now.portalOwner = portal_ ? portal_->uid : portalCheckUid_;
  }
  return KillSwitchPolicy::decide(store_.users(), now);
}

void Daemon::updateKillSwitch(bool force)
{
  QString why;
  if (const std::optional<uid_t> owner = splitOwner(); owner && !split_.ensureGroup(*owner, store_.users().value(*owner).split.mode, &why)) {
    if (std::exchange(splitTrouble_, why) != why) // once, not at every request
      qCWarning(lcDaemon).noquote() << "split tunnel: every application goes through the tunnel:" << why;
  } else {
    splitTrouble_.clear();
  }
  why.clear();
  const std::optional<KillSwitchPolicy> policy = killSwitchPolicy();
  updateSplitRouting(policy);
  if (!force && policy == killSwitchApplied_)
    return;
  if (policy) {
    if (!firewall_.apply(*policy, &why)) {
      qCWarning(lcDaemon).noquote() << "kill switch: cannot block traffic outside the tunnel:" << why;
      return;
    }
    qCInfo(lcDaemon).noquote() << "kill switch: holding;" << policy->endpoints.size() << "addresses outside the tunnel, tunnel devices"
                               << (policy->tunnelDevices.isEmpty() ? QStringLiteral("none") : policy->tunnelDevices.join(QLatin1Char(',')));
  } else {
    const bool wasInPlace = killSwitchApplied_.has_value() || (force && firewall_.isInPlace());
    if (!firewall_.release(&why)) {
      qCWarning(lcDaemon).noquote() << "kill switch: cannot remove its table:" << why;
      return;
    }
    if (wasInPlace)
      qCInfo(lcDaemon) << "kill switch: released";
  }
  killSwitchApplied_ = policy;
}

std::optional<uid_t> Daemon::splitOwner() const
{
  // The IPSec tunnel carries everything: only a provider's tunnel splits.
  std::optional<uid_t> owner;
  if (!sessions_.isEmpty())
    owner = splitKey(sessions_.begin().key()).first;
  else if (pending_ && !pending_->identifier.isEmpty())
    owner = pending_->uid;
  else if (ipsec_.status() == vpn::Status::Disconnected) {
    // Nothing runs: the holder's, when what it holds for is a provider's tunnel.
    if (const std::optional<uid_t> holder = KillSwitchPolicy::holder(store_.users(), std::nullopt);
        holder && !store_.users().value(*holder).killSwitchHold->identifier.isEmpty())
      owner = holder;
  }
  if (owner && store_.users().value(*owner).split.mode == SplitTunnelSetting::Mode::Off)
    owner.reset();
  return owner;
}

// Each user appears with the present mode alone. After a change from Bypass to VpnOnly the old
// pair is missing, and removeExcept() drops its group.
QSet<QPair<uid_t, SplitTunnelSetting::Mode>> Daemon::wantedSplitGroups() const
{
  QSet<QPair<uid_t, SplitTunnelSetting::Mode>> wanted;
  for (auto it = store_.users().begin(); it != store_.users().end(); ++it)
    if (it->split.mode != SplitTunnelSetting::Mode::Off)
      wanted.insert({it.key(), it->split.mode});
  return wanted;
}

bool Daemon::hasActiveTunnel(uid_t uid) const
{
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (splitKey(it.key()).first == uid)
      return true;
  // A waiting start counts as active because its launch will read the split mode. A waiting IPSec
  // start does not.
  return pending_ && pending_->uid == uid && !pending_->identifier.isEmpty();
}

void Daemon::updateSplitRouting(const std::optional<KillSwitchPolicy>& policy)
{
  const bool wanted = policy && policy->split;
  if (!wanted && !splitRoutedFor_)
    return;
  if (wanted && splitRoutedFor_ == policy)
    return;
  if (!wanted) {
    routing_.clear();
    splitRoutedFor_.reset();
    return;
  }
  // Again on every change of the policy: the network's default route may have changed with it.
  QString why;
  const auto mode = policy->split->vpnOnly ? SplitTunnelSetting::Mode::VpnOnly : SplitTunnelSetting::Mode::Bypass;
  if (!routing_.apply(mode, &why))
    qCWarning(lcDaemon).noquote() << "split tunnel: the chosen applications cannot be routed:" << why;
  splitRoutedFor_ = policy;
}
