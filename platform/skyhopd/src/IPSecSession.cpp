#include "IPSecSession.h"

#include "Firewall.h"

#include "platform/BuildSettings.h"
#include "platform/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>


Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

using namespace skyhop;

namespace {

// This name ties the pieces together: it is the section loaded by load-conn, the target of
// initiate, terminate and unload-conn, and the filter by which onEvent picks our own IKE SA out of
// charon's events.
constexpr char kConnection[] = "skyhop";
constexpr char kChild[] = "skyhop";

// Builds a strongSwan proposal string. With a group it is for the IKE SA, without one for the
// child SA: aes256 and group 19 give "aes256-sha256-ecp256", while aes256gcm16 gives
// "aes256gcm16-prfsha256-modp2048" for IKE with group 14 and plain "aes256gcm16" for the child. An
// unlisted cipher becomes aes128, an unlisted group modp2048.
QByteArray proposal(const vpn::SecurityAssociation& sa, bool withGroup)
{
  static const QMap<int, QByteArray> groups{{2, "modp1024"}, {5, "modp1536"}, {14, "modp2048"}, {15, "modp3072"},
                                            {16, "modp4096"}, {19, "ecp256"}, {20, "ecp384"}, {21, "ecp521"},
                                            {31, "curve25519"}};
  static const QRegularExpression enc(QStringLiteral("^(aes128|aes192|aes256|aes128gcm16|aes256gcm16|3des)$"));
  const QByteArray cipher = enc.match(sa.encryptionAlgorithm).hasMatch() ? sa.encryptionAlgorithm.toLatin1() : QByteArray("aes128");
  QByteArray p = cipher;
  // GCM authenticates the data itself, so it takes no separate integrity algorithm; IKE still
  // needs a pseudo-random function for its key derivation, which must then be named on its own.
  if (!cipher.contains("gcm"))
    p += "-sha256";
  else if (withGroup)
    p += "-prfsha256";
  if (withGroup)
    p += "-" + groups.value(sa.diffieHellmanGroup, "modp2048");
  return p;
}

// The lifetime is held between one minute and one day: 0 gives "60s", 60 gives "3600s" and 2000
// gives "86400s".
QByteArray seconds(int minutes) { return QByteArray::number(std::clamp(minutes, 1, 24 * 60) * 60) + "s"; }

} // namespace

// ---- ViciConnection ----------------------------------------------------------------------------

ViciConnection::ViciConnection(QObject* parent) : QObject(parent)
{
  socket_ = new QLocalSocket(this);
  connect(socket_, &QLocalSocket::readyRead, this, &ViciConnection::onBytes);
  // Callers still owed an answer get their error before closed() goes out, so a listener on
  // closed() runs after the request callbacks.
  connect(socket_, &QLocalSocket::disconnected, this, [this] {
    failAll(QStringLiteral("charon closed the connection"));
    emit closed();
  });
  // A connect that fails never becomes a connection and so brings no disconnected signal; that
  // case is handled here. An error on a socket that is still connected is left to the disconnected
  // handler.
  connect(socket_, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
    if (socket_->state() != QLocalSocket::ConnectedState) {
      failAll(socket_->errorString());
      emit closed();
    }
  });
  // Requests may be made before the socket is connected. They wait in the queue, and this sends
  // the first of them.
  connect(socket_, &QLocalSocket::connected, this, &ViciConnection::sendNext);
}

void ViciConnection::open(const QString& path) { socket_->connectToServer(path); }

bool ViciConnection::isOpen() const { return socket_->state() == QLocalSocket::ConnectedState; }

// The reply callback gets either a message or nullopt with an error text, and may be null when the
// caller does not care. A message only means that charon answered: whether the command worked is
// in its "success" field, which the caller has to check.
void ViciConnection::request(const QByteArray& command, const vici::Message& message, Reply reply)
{
  queue_.push_back(Pending{vici::Packet{vici::PacketType::CmdRequest, command, message}, std::move(reply), nullptr});
  sendNext();
}

void ViciConnection::registerEvent(const QByteArray& name, std::function<void(bool)> done)
{
  queue_.push_back(Pending{vici::Packet{vici::PacketType::EventRegister, name, {}}, nullptr, std::move(done)});
  sendNext();
}

// Keeps one packet in flight. VICI answers carry no request number, so they can be matched only by
// order; the packet stays at the front of the queue until its answer comes, which also lets
// failAll() reach it if the connection breaks first.
void ViciConnection::sendNext()
{
  if (waiting_ || queue_.empty() || !isOpen())
    return;
  waiting_ = true;
  socket_->write(vici::encodePacket(queue_.front().packet));
}

void ViciConnection::onBytes()
{
  reader_.append(socket_->readAll());
  while (auto p = reader_.next()) {
    // Events come unasked and may arrive between a request and its answer, so they must not take
    // an entry from the queue.
    if (p->type == vici::PacketType::Event) {
      emit eventReceived(p->name, p->message);
      continue;
    }
    if (!waiting_ || queue_.empty())
      continue; // nothing asked: ignore
    // The entry is taken out and waiting_ cleared before the callback runs, because the callback
    // may make a request itself. That request is then sent at once if it is next in line, and the
    // sendNext() after the switch finds waiting_ set and does nothing.
    Pending done = std::move(queue_.front());
    queue_.pop_front();
    waiting_ = false;
    switch (p->type) {
    case vici::PacketType::CmdResponse:
      if (done.reply)
        done.reply(p->message, {});
      break;
    case vici::PacketType::CmdUnknown:
      if (done.reply)
        done.reply(std::nullopt, QStringLiteral("charon does not know this command"));
      break;
    case vici::PacketType::EventConfirm:
      if (done.confirm)
        done.confirm(true);
      break;
    case vici::PacketType::EventUnknown:
      if (done.confirm)
        done.confirm(false);
      break;
    default:
      break;
    }
    sendNext();
  }
  // After a malformed packet there is no telling where the next one begins, so the stream is given
  // up instead of being read further.
  if (reader_.failed()) {
    qCWarning(lcDaemon).noquote() << "charon sent a malformed VICI packet:" << reader_.error();
    socket_->abort();
  }
}

// The queue is moved out first: a callback may queue a new request, which must neither change the
// list being walked nor be failed along with the old ones.
void ViciConnection::failAll(const QString& error)
{
  auto pending = std::move(queue_);
  queue_.clear();
  waiting_ = false;
  for (Pending& p : pending) {
    if (p.reply)
      p.reply(std::nullopt, error);
    if (p.confirm)
      p.confirm(false);
  }
}

// ---- Charon ------------------------------------------------------------------------------------

Charon::Charon(QString dir, QObject* parent) : QObject(parent), dir_(std::move(dir)) {}

Charon::~Charon() { stop(); }

QString Charon::viciPath() const { return dir_ + QStringLiteral("/charon.vici"); }
QString Charon::resolvPath() const { return dir_ + QStringLiteral("/resolv.conf"); }
// True from the moment the process is being started. That charon also answers requests is a
// separate fact, kept in ready_.
bool Charon::running() const { return process_ && process_->state() != QProcess::NotRunning; }

bool Charon::writeConfig(QString* why)
{
  if (!QDir().mkpath(dir_) ||
      !QFile::setPermissions(dir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    *why = QStringLiteral("cannot make charon's folder");
    return false;
  }
  const bool userspace = BuildSettings::instance().value("charon_userspace_esp") != QLatin1String("false");
  // kernel-libipsec (userspace ESP) must load before kernel-netlink; kdf must be listed explicitly.
  const QString plugins = QStringLiteral("random nonce openssl pem pkcs1 pkcs8 x509 revocation constraints pubkey kdf hmac "
                                         "sha1 sha2 aes gcm curve25519 %1kernel-netlink socket-default vici "
                                         "eap-identity eap-mschapv2 xauth-generic attr resolve")
                              .arg(userspace ? QStringLiteral("kernel-libipsec ") : QString());
  // No log file and no journal: charon's lines reach skyhopd over VICI only, where secrets are
  // masked (the IKE identities carry the account password in their text).
  const QString conf = QStringLiteral(R"(# Written by skyhopd for its own charon; not the system's strongSwan.
charon-systemd {
  load = %1
  # A request unanswered is sent again after 0.5 and 0.7 s and given up 1 s after the last: a dead
  # peer found by its check costs 2.2 s, not charon's default 165 s. (skyhopd gives a server that
  # never answers a connect up sooner still.)
  retransmit_tries = 2
  retransmit_timeout = 0.5
  retransmit_base = 1.4
  # Ports of the kernel's choice: the system's own charon (Debian's charon-systemd service, running
  # wherever its package is installed) holds 500 and 4500. The server sees a NAT and answers on
  # 4500 with UDP encapsulation.
  port = 0
  port_nat_t = 0
  install_virtual_ip = yes
  install_routes = yes
  journal {
    default = -1
  }
  plugins {
    vici {
      socket = unix://%2/charon.vici
    }
    resolve {
      file = %2/resolv.conf
    }
  }
}
)").arg(plugins, dir_);
  QFile file(dir_ + QStringLiteral("/strongswan.conf"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf.toUtf8()) < 0) {
    *why = QStringLiteral("cannot write charon's configuration");
    return false;
  }
  return true;
}

// Calls ready with an empty string once charon answers, or with an error text. The call can come
// before this method returns, when charon is ready already or its configuration cannot be written,
// so callers must set their own state first.
void Charon::ensureRunning(std::function<void(const QString&)> ready)
{
  if (running() && ready_) {
    ready({});
    return;
  }
  // Callers that arrive during a start join this list and share the one process.
  waiting_.push_back(std::move(ready));
  if (running())
    return; // starting: the socket wait answers
  QString why;
  if (!writeConfig(&why)) {
    answerWaiting(why);
    return;
  }
  // Leftovers of an earlier run would mislead: waitForSocket() takes the socket file as the first
  // sign of life, and IPSecSession::connected() would read old DNS servers from resolv.conf.
  QFile::remove(viciPath());
  QFile::remove(resolvPath());
  delete process_;
  process_ = new QProcess(this);
  process_->setProgram(BuildSettings::instance().value("charon_program"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("STRONGSWAN_CONF"), dir_ + QStringLiteral("/strongswan.conf"));
  process_->setProcessEnvironment(env);
  skyhop::prepareChildProcess(*process_);
  // The output is read and dropped so that it does not pile up in QProcess's buffer.
  connect(process_, &QProcess::readyReadStandardOutput, process_, [p = process_] { p->readAllStandardOutput(); });
  // The state is reset before anyone is told, so a callback that asks for charon again gets a new
  // start. Waiting callers hear of it before died() does, so a session that was still waiting has
  // already ended with this error when died() reaches it.
  connect(process_, &QProcess::finished, this, [this](int code) {
    qCWarning(lcDaemon) << "charon ended with" << code;
    ready_ = false;
    poll_.cancel();
    dropProbe();
    answerWaiting(QStringLiteral("charon ended"));
    emit died();
  });
  // A program that cannot be started gives no finished signal, so its waiting callers are answered
  // here. A crash also gives finished and is left to that handler.
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart)
      return;
    qCWarning(lcDaemon).noquote() << "cannot run charon:" << process_->errorString();
    answerWaiting(QStringLiteral("cannot run charon"));
  });
  ready_ = false;
  process_->start();
  // The recorded process id is what reapStale() goes by after a daemon was killed and could not
  // stop its charon.
  if (QFile pid(pidPath()); process_->processId() > 0 && pid.open(QIODevice::WriteOnly | QIODevice::Truncate))
    pid.write(QByteArray::number(process_->processId()));
  qCInfo(lcDaemon).noquote() << "charon started in" << dir_;
  waitForSocket(0);
}

// Polls every 50 ms. Attempts 0 to 200 look for the socket; the next one gives up and calls
// stop(), which answers the waiting callers with an error. If the process has ended meanwhile, its
// own handlers give the answer.
void Charon::waitForSocket(int attempt)
{
  if (!running())
    return;
  if (attempt > 200) { // 10 s
    qCWarning(lcDaemon) << "charon did not answer on its VICI socket; stopping it";
    stop();
    return;
  }
  auto again = [this, attempt] { poll_.after(Seconds(0.05), [this, attempt] { waitForSocket(attempt + 1); }); };
  if (!QFile::exists(viciPath())) {
    again();
    return;
  }
  // The socket file is there a moment before charon listens on it, and a connection made in that
  // moment is refused: ready only once charon answers a request.
  dropProbe();
  probe_ = new ViciConnection(this);
  ViciConnection* probe = probe_;
  probe_->open(viciPath());
  probe_->request("version", {}, [this, probe, again](const std::optional<vici::Message>& reply, const QString&) {
    // An answer to a probe that was dropped or replaced meanwhile says nothing about the current
    // one; without this check it could mark charon ready or start a second round of polling.
    if (probe != probe_)
      return;
    dropProbe();
    if (!reply) {
      again();
      return;
    }
    ready_ = true;
    answerWaiting(QString());
  });
}

void Charon::dropProbe()
{
  if (probe_)
    probe_->deleteLater(); // also from within its own reply
  probe_ = nullptr;
}

// The list is emptied before the calls, so each waiting caller is answered once, and one that
// calls ensureRunning() again from its callback lands in the new list.
void Charon::answerWaiting(const QString& error)
{
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting)
    w(error);
}

QString Charon::pidPath() const { return dir_ + QStringLiteral("/charon.pid"); }

// Ends a charon that outlived its daemon, going by the recorded process id. The record is removed
// whatever the outcome, so a stale id is looked at once.
void Charon::reapStale()
{
  QFile record(pidPath());
  bool ok = false;
  const pid_t pid = record.open(QIODevice::ReadOnly) ? record.readAll().trimmed().toInt(&ok) : 0;
  record.close();
  QFile::remove(pidPath());
  // A missing or unreadable record leaves ok false. Ids 0 and 1 are refused as well: 0 addresses a
  // whole process group in kill(), and 1 is init.
  if (!ok || pid <= 1)
    return;
  // Only if that process still is a charon (the id may have been reused).
  const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath();
  // Both paths are resolved through symbolic links, so a configured link still matches the real
  // binary that /proc shows.
  const QString program = QFileInfo(BuildSettings::instance().value("charon_program")).canonicalFilePath();
  if (exe.isEmpty() || exe != program)
    return;
  qCWarning(lcDaemon) << "ending the charon a killed daemon left running";
  endProcess(pid, 3000);
}

// Ends charon on purpose, without died() being emitted. Waiting callers are answered last, when
// process_ is null and ready_ false, so that they find a consistent state and may start charon
// anew.
void Charon::stop()
{
  poll_.cancel();
  dropProbe();
  if (!process_)
    return;
  // Cuts the finished and error handlers before the process is ended; otherwise they would run
  // during the wait and report a death. The connection that drains the output has the process
  // itself as receiver and stays.
  process_->disconnect(this);
  stopChildProcess(*process_, 3000);
  QFile::remove(pidPath());
  delete process_;
  process_ = nullptr;
  ready_ = false;
  answerWaiting(QStringLiteral("charon stopped"));
}

// ---- IPSecSession ------------------------------------------------------------------------------

IPSecSession::IPSecSession(Charon& charon, TunnelDns& dns, QObject* parent) : QObject(parent), charon_(charon), dns_(dns)
{
  connect(&charon_, &Charon::died, this, [this] {
    if (status_ != vpn::Status::Disconnected)
      ended(stopRequested_ ? QString() : QStringLiteral("charon ended"));
  });
}

IPSecSession::~IPSecSession() { cleanUp(); }

void IPSecSession::setStatus(vpn::Status s)
{
  if (s == status_)
    return;
  status_ = s;
  qCInfo(lcDaemon).noquote() << QStringLiteral("ipsec (uid %1) status %2").arg(owner_).arg(vpn::statusName(s));
  emit statusChanged(s);
}

// Checks the configuration and turns it into the load-conn message, or returns nullopt with the
// reason in why. start() calls it only for the check and load() for the message, so its verdict
// has to depend on the protocol alone.
std::optional<vici::Message> IPSecSession::connectionFor(const vpn::IPSecProtocol& p, QString* why)
{
  if (!vpn::isValidHost(p.serverAddress)) {
    *why = QStringLiteral("invalid server address");
    return std::nullopt;
  }
  auto plain = [](const QString& s) { return !s.isEmpty() && vpn::isValidIdentifier(s); };
  vici::Message conn;
  vici::Message local, remote, child, children;
  const bool v2 = p.kind == QLatin1String("ikev2");
  if (!plain(p.username) || p.password.isEmpty() || (p.sharedSecret.isEmpty() && p.authenticationMethod != QLatin1String("certificate"))) {
    *why = QStringLiteral("the configuration lacks credentials");
    return std::nullopt;
  }
  conn.add("version", v2 ? "2" : "1")
      .addList("remote_addrs", {p.serverAddress.toUtf8()})
      .addList("vips", {"0.0.0.0"})
      .add("dpd_delay", QByteArray::number(std::clamp(BuildSettings::instance().value("ipsec_dpd_seconds").toInt(), 0, 3600)) + "s")
      .add("send_certreq", v2 && p.authenticationMethod == QLatin1String("certificate") ? "yes" : "no");
  if (v2) {
    // In IKEv2 the user logs in with EAP-MSCHAPv2, while the server proves itself by certificate
    // or shared secret. Both identities are needed, since they also select the shared secret in
    // secretsFor().
    if (!plain(p.localIdentifier) || !plain(p.remoteIdentifier)) {
      *why = QStringLiteral("the configuration lacks its identifiers");
      return std::nullopt;
    }
    conn.addList("proposals", {proposal(p.ikeSA, true)}).add("rekey_time", seconds(p.ikeSA.lifetimeMinutes));
    local.add("auth", "eap-mschapv2").add("eap_id", p.username.toUtf8()).add("id", p.localIdentifier.toUtf8());
    remote.add("auth", p.authenticationMethod == QLatin1String("certificate") ? "pubkey" : "psk")
        .add("id", p.remoteIdentifier.toUtf8());
    conn.addSection("local-1", local).addSection("remote-1", remote);
    child.addList("esp_proposals", {proposal(p.childSA, false)}).add("rekey_time", seconds(p.childSA.lifetimeMinutes));
  } else {
    // IKEv1 uses fixed proposals and two local rounds: local-1 proves the shared secret, then
    // local-2 sends the user's name and password through XAuth. The server's identity is pinned
    // only when the configuration has a usable one.
    conn.addList("proposals", {"aes128-sha256-modp2048", "aes128-sha1-modp2048"});
    local.add("auth", "psk");
    vici::Message xauth;
    xauth.add("auth", "xauth").add("xauth_id", p.username.toUtf8());
    remote.add("auth", "psk");
    if (plain(p.remoteIdentifier))
      remote.add("id", p.remoteIdentifier.toUtf8());
    conn.addSection("local-1", local).addSection("local-2", xauth).addSection("remote-1", remote);
    child.addList("esp_proposals", {"aes128-sha256", "aes128-sha1"});
  }
  // All IPv4 traffic goes into the tunnel. The actions keep charon from bringing the child up or
  // back by itself, so the tunnel starts only through initiate().
  child.addList("remote_ts", {"0.0.0.0/0"}).add("start_action", "none").add("close_action", "none").add("dpd_action", "clear");
  children.addSection(kChild, child);
  conn.addSection("children", children);
  vici::Message top;
  top.addSection(kConnection, conn);
  return top;
}

// Lists the secrets to load: the shared secret where one is used, then the user's password. The
// owners must be the same identities that connectionFor() sets, or charon finds no secret for the
// connection.
QList<vici::Message> IPSecSession::secretsFor(const vpn::IPSecProtocol& p)
{
  QList<vici::Message> out;
  const bool v2 = p.kind == QLatin1String("ikev2");
  if (p.authenticationMethod != QLatin1String("certificate") || !v2) {
    // Exactly one PSK for this connection, owned by its identities.
    QList<QByteArray> owners;
    // IKEv1 without a remote identifier falls back to the server address, which charon then takes
    // as the server's identity.
    if (v2)
      owners = {p.localIdentifier.toUtf8(), p.remoteIdentifier.toUtf8()};
    else
      owners = {(p.remoteIdentifier.isEmpty() ? p.serverAddress : p.remoteIdentifier).toUtf8()};
    vici::Message psk;
    psk.add("id", "skyhop-psk").add("type", "IKE").add("data", p.sharedSecret.toUtf8()).addList("owners", owners);
    out.append(psk);
  }
  vici::Message user;
  user.add("id", "skyhop-user").add("type", v2 ? "EAP" : "XAUTH").add("data", p.password.toUtf8()).addList("owners", {p.username.toUtf8()});
  out.append(user);
  return out;
}

QString IPSecSession::masked(QString line) const
{
  // The IKE and EAP identities carry the account password in their text: each is masked whole, like
  // the secrets, longest first so a value inside another is not left half-shown.
  QStringList values{protocol_.password, protocol_.sharedSecret, protocol_.username, protocol_.localIdentifier,
                     protocol_.remoteIdentifier};
  // With the values "abc" and "abcdef", replacing the shorter first would turn "abcdef" into
  // "******def".
  std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
  for (const QString& value : values)
    if (value.size() >= 3)
      line.replace(value, QStringLiteral("******"));
  return line;
}

// Turns charon's log lines into one short reason. The first match wins, from the specific to the
// general: a log with both "received EAP_FAILURE" and "AUTHENTICATION_FAILED" gives "wrong
// password".
QString IPSecSession::failureReason(const QStringList& lines)
{
  // The lines are joined by newlines, which the dot in the patterns does not match, so a pattern
  // with ".*" cannot span two log lines.
  const QString all = lines.join(QLatin1Char('\n'));
  struct Rule {
    const char* pattern;
    const char* reason;
  } rules[] = {
      {"MAC mismatched|verification of AUTH payload .* failed|tried \\d+ shared key", "wrong shared secret"},
      // The server refusing our first IKE_AUTH outright: it has no connection for the identities asked for.
      {"constraint check failed|no shared key found|identity .* required|IDr payload missing|does not match|"
       "IKE_AUTH response 1 \\[ N\\(AUTH_FAILED\\) \\]", "identity mismatch"},
      {"giving up after \\d+ retransmits|peer not responding", "peer not responding"},
  };
  // EAP/XAUTH failures first: the server says the user's password is wrong.
  if (QRegularExpression(QStringLiteral("EAP-MS-CHAPv2 failed|EAP_\\w+ method failed|received EAP_FAILURE|XAuth status FAIL|"
                                        "XAuth authentication of .* failed"))
          .match(all)
          .hasMatch())
    return QStringLiteral("wrong password");
  for (const Rule& r : rules) {
    if (QRegularExpression(QString::fromLatin1(r.pattern)).match(all).hasMatch())
      return QString::fromLatin1(r.reason);
  }
  if (all.contains(QLatin1String("AUTHENTICATION_FAILED")))
    return QStringLiteral("authentication failed");
  if (all.contains(QLatin1String("NO_PROPOSAL_CHOSEN")))
    return QStringLiteral("no acceptable proposal");
  return QStringLiteral("the connection failed");
}

// Returns false, with the reason in why, only when the attempt cannot begin; nothing has been
// changed then. True means that it has begun: how it goes on shows in the status and in
// lastFailure_.
bool IPSecSession::start(uid_t owner, const vpn::IPSecConfiguration& configuration, QString* why)
{
  if (status_ != vpn::Status::Disconnected) {
    *why = QStringLiteral("the IPSec tunnel is already active");
    return false;
  }
  if (!configuration.protocol) {
    *why = QStringLiteral("the IPSec configuration has no protocol");
    return false;
  }
  QString invalid;
  if (!connectionFor(*configuration.protocol, &invalid)) {
    *why = invalid;
    return false;
  }
  owner_ = owner;
  protocol_ = *configuration.protocol;
  stopRequested_ = false;
  lastFailure_.clear();
  attemptLog_.clear();
  const quint64 attempt = ++attempt_;
  // Must come before ensureRunning(), whose callback may run at once and drops out unless the
  // status is Connecting.
  setStatus(vpn::Status::Connecting);
  charon_.ensureRunning([this, attempt](const QString& error) {
    if (attempt != attempt_ || status_ != vpn::Status::Connecting)
      return;
    if (!error.isEmpty()) {
      ended(error);
      return;
    }
    load();
  });
  return true;
}

void IPSecSession::load()
{
  // ended() leaves its connections open so that its last commands can still go out; they are
  // closed here, before new ones take their place.
  cleanUp();
  events_ = new ViciConnection(this);
  commands_ = new ViciConnection(this);
  connect(events_, &ViciConnection::eventReceived, this, &IPSecSession::onEvent);
  connect(events_, &ViciConnection::closed, this, [this] {
    if (status_ != vpn::Status::Disconnected)
      ended(stopRequested_ ? QString() : QStringLiteral("charon's event connection ended"));
  });
  events_->open(charon_.viciPath());
  commands_->open(charon_.viciPath());
  events_->registerEvent("ike-updown", nullptr);
  events_->registerEvent("child-updown", nullptr);
  events_->registerEvent("log", nullptr); // our IKE SA's lines tell why a running tunnel ended

  const quint64 attempt = attempt_;
  auto failed = [this, attempt](const char* step) {
    return [this, attempt, step](const std::optional<vici::Message>& reply, const QString& error) {
      if (attempt != attempt_)
        return;
      // The first refused step ends the attempt and so raises attempt_, which silences the answers
      // to the steps queued behind it. Charon's own text goes to the log only; the caller gets,
      // for example, "charon refused the secret".
      if (!reply || reply->value("success") != "yes") {
        const QString detail = reply ? QString::fromUtf8(reply->value("errmsg").value_or("")) : error;
        qCWarning(lcDaemon).noquote() << "ipsec:" << step << "failed:" << detail.left(200);
        ended(QStringLiteral("charon refused the %1").arg(QString::fromLatin1(step)));
      }
    };
  };
  QString why;
  // These commands share one connection, which sends each only after the answer to the one before.
  // Old secrets are thus gone before new ones arrive, and the secrets are in place before the
  // connection is loaded.
  commands_->request("clear-creds", {}, nullptr);
  commands_->request("unload-conn", vici::Message().add("name", kConnection), nullptr);
  if (protocol_.authenticationMethod == QLatin1String("certificate")) {
    QFile ca(BuildSettings::instance().value("ipsec_ca"));
    // At most 64 KiB of the file are read. A file that cannot be opened is only logged, and the
    // attempt goes on.
    if (ca.open(QIODevice::ReadOnly))
      commands_->request("load-cert", vici::Message().add("type", "X509").add("flag", "CA").add("data", ca.read(64 * 1024)),
                         failed("CA certificate"));
    else
      qCWarning(lcDaemon) << "ipsec: no CA certificate (setting ipsec_ca) for server authentication by certificate";
  }
  for (const vici::Message& secret : secretsFor(protocol_))
    commands_->request("load-shared", secret, failed("secret"));
  // The result is dereferenced unchecked: start() has run the same check on this protocol and
  // refused the attempt if it failed.
  commands_->request("load-conn", *connectionFor(protocol_, &why), [this, attempt, failed](const std::optional<vici::Message>& reply, const QString& error) {
    if (attempt != attempt_)
      return;
    if (!reply || reply->value("success") != "yes") {
      failed("connection")(reply, error);
      return;
    }
    initiate();
  });
}

void IPSecSession::initiate()
{
  // A connection of its own: initiate blocks it until the attempt ends, and streams the attempt's
  // log lines, which say why it failed.
  if (initiator_) {
    initiator_->disconnect(this);
    initiator_->deleteLater();
  }
  initiator_ = new ViciConnection(this);
  const quint64 attempt = attempt_;
  connect(initiator_, &ViciConnection::eventReceived, this, [this, attempt](const QByteArray& name, const vici::Message& m) {
    if (attempt == attempt_ && name == "control-log") {
      const QByteArray msg = m.value("msg").value_or("");
      if (!answered_ && msg.startsWith("received packet")) {
        answered_ = true;
        answer_.cancel();
      }
      attemptLog_.append(masked(QString::fromUtf8(msg).left(300)));
      if (attemptLog_.size() > 400)
        attemptLog_.removeFirst();
    }
  });
  initiator_->open(charon_.viciPath());
  initiator_->registerEvent("control-log", nullptr);
  qCInfo(lcDaemon).noquote() << "ipsec: initiating" << protocol_.kind << "to" << protocol_.serverAddress;
  initiating_ = true;
  // The server's first answer comes within a round trip; one that has not come within the bound
  // (a dead or unreachable server) ends the attempt without waiting out charon's retransmits.
  answered_ = false;
  if (const int bound = std::clamp(BuildSettings::instance().value("ipsec_answer_timeout").toInt(), 0, 120); bound > 0)
    answer_.after(Seconds(bound), [this, attempt, bound] {
      if (attempt != attempt_ || !initiating_ || answered_)
        return;
      qCInfo(lcDaemon).noquote() << "ipsec: no answer from" << protocol_.serverAddress << "within" << bound << "s";
      ended(QStringLiteral("peer not responding"));
    });
  initiator_->request("initiate", vici::Message().add("child", kChild).add("ike", kConnection).add("timeout", "0").add("init-limits", "no"),
                      [this, attempt](const std::optional<vici::Message>& reply, const QString& error) {
                        if (attempt != attempt_)
                          return;
                        initiating_ = false;
                        if (reply && reply->value("success") == "yes")
                          return; // child-updown reports Connected
                        if (status_ == vpn::Status::Disconnected)
                          return;
                        if (stopRequested_) {
                          ended({});
                          return;
                        }
                        const QString reason = reply ? failureReason(attemptLog_) : error;
                        ended(reason);
                      });
}

void IPSecSession::onEvent(const QByteArray& name, const vici::Message& m)
{
  if (name == "log") {
    // While initiate runs, its own stream carries the same lines.
    if (m.value("ikesa-name") == kConnection && !initiating_) {
      attemptLog_.append(masked(QString::fromUtf8(m.value("msg").value_or("")).left(300)));
      if (attemptLog_.size() > 400)
        attemptLog_.removeFirst();
    }
    return;
  }
  const vici::Message* sa = m.section(kConnection);
  if (!sa)
    return; // another connection's event
  const bool up = m.value("up") == "yes";
  if (name == "child-updown" && up) {
    connected();
  } else if (name == "ike-updown" && !up && status_ != vpn::Status::Disconnected && !initiating_) {
    // (While initiate runs, its answer ends the attempt, with the attempt's log lines complete.)
    if (stopRequested_) {
      ended({});
      return;
    }
    // charon's log lines and its events come from different threads: give the last lines a moment.
    const quint64 attempt = attempt_;
    settle_.after(Seconds(0.3), [this, attempt] {
      if (attempt != attempt_)
        return;
      const QString reason = attemptLog_.isEmpty() ? QStringLiteral("the server ended the connection") : failureReason(attemptLog_);
      if (status_ == vpn::Status::Connected && !stopRequested_) {
        // A running tunnel that was lost tries the same server once more (the connection and its
        // secrets are still loaded); only when that fails does the session end and the app move on.
        qCInfo(lcDaemon).noquote() << "ipsec: the tunnel was lost (" + reason + "); once more to" << protocol_.serverAddress;
        attemptLog_.clear();
        setStatus(vpn::Status::Reasserting);
        initiate();
        return;
      }
      ended(reason);
    });
  }
}

void IPSecSession::connected()
{
  if (status_ == vpn::Status::Connected)
    return;
  // The configuration payload's DNS servers, as charon's resolve plugin wrote them.
  QFile resolv(charon_.resolvPath());
  QStringList servers;
  if (resolv.open(QIODevice::ReadOnly)) {
    static const QRegularExpression line(QStringLiteral("^nameserver\\s+(\\d+\\.\\d+\\.\\d+\\.\\d+)"));
    for (const QByteArray& l : resolv.readAll().split('\n')) {
      const auto match = line.match(QString::fromLatin1(l));
      if (match.hasMatch() && servers.size() < 3 && vpn::isValidIPv4(match.captured(1)))
        servers.append(match.captured(1));
    }
  }
  dnsServers_ = servers;
  if (!servers.isEmpty() && !ownsDns_) { // (after a reassert, the tunnel's DNS is still in place)
    QString why;
    if (dns_.apply(QStringLiteral("ipsec0"), servers, {}, &why))
      ownsDns_ = true;
    else
      qCWarning(lcDaemon).noquote() << "ipsec: DNS not applied:" << why;
  }
  setStatus(vpn::Status::Connected);
}

void IPSecSession::stop()
{
  if (status_ == vpn::Status::Disconnected)
    return;
  stopRequested_ = true;
  // Nothing can be asked of charon here, for instance because it is still starting and load() has
  // not run, so the session ends at once.
  if (!commands_ || !commands_->isOpen() || !charon_.running()) {
    ended({});
    return;
  }
  setStatus(vpn::Status::Disconnecting);
  const quint64 attempt = attempt_;
  // force: a dead peer would otherwise hold the terminate until the retransmits end.
  commands_->request("terminate", vici::Message().add("ike", kConnection).add("force", "yes").add("timeout", "-1"),
                     [this, attempt](const std::optional<vici::Message>&, const QString&) {
                       // The answer's content does not matter: a refusal or a broken connection
                       // ends the session just as well. The check skips it if something else has
                       // ended the session first.
                       if (attempt == attempt_ && status_ != vpn::Status::Disconnected)
                         ended({});
                     });
}

// The one way to Disconnected. The first caller wins and later ones return at once, so the first
// reason is kept; an empty failure means a requested end.
void IPSecSession::ended(const QString& failure)
{
  if (status_ == vpn::Status::Disconnected)
    return;
  // Makes the callbacks of this attempt that are still pending drop out.
  ++attempt_;
  initiating_ = false;
  lastFailure_ = failure;
  if (!failure.isEmpty()) {
    // charon's last lines about our connection say what happened (secrets masked on arrival).
    for (const QString& line : attemptLog_.mid(std::max<qsizetype>(0, attemptLog_.size() - 6)))
      qCInfo(lcDaemon).noquote() << "ipsec: charon:" << line;
    qCWarning(lcDaemon).noquote() << QStringLiteral("ipsec (uid %1) ended: %2").arg(owner_).arg(failure);
  }
  if (commands_ && commands_->isOpen()) {
    if (!stopRequested_) // a requested stop has sent its terminate already
      commands_->request("terminate", vici::Message().add("ike", kConnection).add("force", "yes").add("timeout", "-1"), nullptr);
    commands_->request("unload-conn", vici::Message().add("name", kConnection), nullptr);
    commands_->request("clear-creds", {}, nullptr);
  }
  // DNS is put back and lastFailure_ set before the status changes, so a listener may read the
  // reason or start a new tunnel straight from the signal.
  restoreDns();
  setStatus(vpn::Status::Disconnected);
}

void IPSecSession::restoreDns()
{
  // Restores only what this session applied, and only once; DNS settings made through the same
  // manager by others are left alone.
  if (ownsDns_) {
    dns_.restore();
    ownsDns_ = false;
  }
}

// The connections are deleted later, not at once, since this may run inside one of their own
// callbacks. Cutting the signals first keeps their closing from being taken for the end of a new
// attempt.
void IPSecSession::cleanUp()
{
  for (ViciConnection** c : {&events_, &commands_, &initiator_}) {
    if (*c) {
      (*c)->disconnect(this);
      (*c)->deleteLater();
      *c = nullptr;
    }
  }
  restoreDns();
}
