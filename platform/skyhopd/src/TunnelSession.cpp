#include "TunnelSession.h"

#include "Firewall.h"
#include "vpnservice/ProviderProtocol.h"

#include "platform/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

using namespace skyhop;

namespace {
constexpr Seconds kStopGrace{5.0};
constexpr Seconds kStartLimit{90.0};
} // namespace

TunnelSession::TunnelSession(QString label, QString providerPath, QString runDir, TunnelDns& dns, QObject* parent)
    : QObject(parent), label_(std::move(label)), providerPath_(std::move(providerPath)), runDir_(std::move(runDir)), dns_(dns)
{
}

TunnelSession::~TunnelSession()
{
  if (process_) {
    // Cut off first, so that the exit awaited on the next line does not run finish() and emit
    // signals from a destructor; the steps below do the cleanup instead.
    process_->disconnect(this);
    stopChildProcess(*process_, 3000); // on SIGTERM the provider ends its engine and helpers
  }
  endLeftovers(true);
  applier_.remove();
  if (ownsDns_)
    dns_.restore();
  for (auto& [id, reply] : pendingReplies_)
    reply(std::nullopt);
}

void TunnelSession::setStatus(vpn::Status s)
{
  if (s == status_)
    return;
  status_ = s;
  qCInfo(lcDaemon).noquote() << label_ << "status" << vpn::statusName(s);
  emit statusChanged(s);
}

bool TunnelSession::start(const QJsonObject& options, QString* why)
{
  if (process_) {
    *why = QStringLiteral("the tunnel is already running");
    return false;
  }
  // pair[0] stays here, pair[1] goes to the provider. Both are close-on-exec, so other programs
  // the daemon starts do not inherit them.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *why = QStringLiteral("cannot create the provider channel");
    return false;
  }
  const int childEnd = pair[1];
  // A private folder per run (the provider's TMPDIR: its engine's profile and management socket),
  // root-only, removed when the run ends, and found again by the next daemon if this one is killed.
  QDir().mkpath(runDir_);
  ::chmod(QFile::encodeName(runDir_).constData(), 0700);
  // mkdtemp() replaces the X's in this buffer, so afterwards it holds the real folder name.
  QByteArray templ = QFile::encodeName(runDir_ + QStringLiteral("/session-XXXXXX"));
  if (!mkdtemp(templ.data())) {
    ::close(pair[0]);
    ::close(childEnd);
    *why = QStringLiteral("cannot make the session's folder");
    return false;
  }
  sessionDir_ = QFile::decodeName(templ);
  process_ = new QProcess(this);
  process_->setProgram(providerPath_);
  // A process group of its own: whatever the provider starts (openvpn drops to another user and so
  // loses any death signal) is ended with the group. The provider itself ends with the daemon.
  skyhop::ChildOptions childOptions;
  childOptions.ownProcessGroup = true;
  // dup2() gives a copy without the close-on-exec flag, but does nothing when both numbers are
  // equal; in that case the flag has to be cleared by hand.
  childOptions.inChild = [childEnd] {
    // The channel becomes descriptor 3 and survives exec.
    if (childEnd == providerproto::kProviderFd)
      fcntl(childEnd, F_SETFD, 0);
    else
      dup2(childEnd, providerproto::kProviderFd);
  };
  prepareChildProcess(*process_, childOptions);
  process_->setProcessChannelMode(QProcess::SeparateChannels); // its log lines come on standard error
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(providerproto::kFdEnvironment), QString::number(providerproto::kProviderFd));
  env.insert(QStringLiteral("TMPDIR"), sessionDir_);
  process_->setProcessEnvironment(env);
  connect(process_, &QProcess::readyReadStandardError, this, [this] {
    for (const QByteArray& line : process_->readAllStandardError().split('\n'))
      if (!line.trimmed().isEmpty())
        qCInfo(lcDaemon).noquote() << label_ << "provider:" << QString::fromUtf8(line.left(500));
  });
  // Read and thrown away, as unread output would pile up in QProcess for the whole run.
  connect(process_, &QProcess::readyReadStandardOutput, this, [this] { process_->readAllStandardOutput(); });
  connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
    qCInfo(lcDaemon).noquote() << label_ << "provider exited" << (how == QProcess::CrashExit ? "by a signal" : "with")
                               << code;
    finish();
  });
  // QProcess emits no finished() for a program that never started, so this case has to end the run
  // itself. Other errors do not end it here.
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) {
      qCWarning(lcDaemon).noquote() << label_ << "provider failed to start:" << process_->errorString();
      finish();
    }
  });

  // Set before start(), so that a failure reported from inside that call, which ends in
  // Disconnected, is not overwritten.
  setStatus(vpn::Status::Connecting);
  process_->start();
  // With this copy left open, the channel would not show end of file when the provider exits.
  close(childEnd);
  // The child has a process group of its own, so its pid is also the group's id. It is written
  // down for reapStale() in a later daemon; 0 means no process was created.
  pgid_ = static_cast<pid_t>(process_->processId());
  if (pgid_ > 0) {
    QFile record(sessionDir_ + QStringLiteral("/pgid"));
    if (record.open(QIODevice::WriteOnly))
      record.write(QByteArray::number(pgid_));
  }
  channel_ = new QLocalSocket(this);
  channel_->setSocketDescriptor(pair[0]);
  connect(channel_, &QLocalSocket::readyRead, this, &TunnelSession::onProviderBytes);
  // The pair is connected from the beginning, so this can be sent before the provider is ready to
  // read; the bytes wait in the channel.
  send(QJsonObject{{"op", "start"}, {"options", options}});
  startTimer_.after(kStartLimit, [this] {
    if (status_ == vpn::Status::Connecting) {
      qCWarning(lcDaemon).noquote() << label_ << "provider did not come up in time";
      stop(0);
    }
  });
  return true;
}

void TunnelSession::stop(int reason)
{
  const bool again = stopRequested_;
  stopRequested_ = true;
  // With nothing running there is nobody to ask and no exit to wait for, so only the status
  // changes; ended() is not emitted from here.
  if (!process_ || finished_) {
    setStatus(vpn::Status::Disconnected);
    return;
  }
  if (again)
    return; // one stop request per run: the provider's own cancel must not start another
  setStatus(vpn::Status::Disconnecting);
  send(QJsonObject{{"op", "stop"}, {"reason", reason}});
  // The kill leads to QProcess::finished and so to finish(), the same way out as an orderly exit.
  killTimer_.after(kStopGrace, [this] {
    if (process_ && process_->state() != QProcess::NotRunning) {
      qCWarning(lcDaemon).noquote() << label_ << "provider did not stop in time, killing it";
      process_->kill();
    }
  });
}

// False means the message was turned away and `reply` is not called. Otherwise the result is true,
// and `reply` is either called at once with nothing or kept until an answer or the end of the
// session.
bool TunnelSession::sendAppMessage(const QByteArray& data, Reply reply)
{
  if (!process_ || finished_ || !channel_) {
    reply(std::nullopt); // nobody to answer
    return true;
  }
  // A provider answers some messages only when something happens ("serverError") and others never:
  // without a limit, every message sent would be kept until the session ends.
  if (pendingReplies_.size() >= kMaxPendingReplies)
    return false;
  const qint64 id = nextMessageId_++;
  pendingReplies_.emplace(id, std::move(reply));
  send(QJsonObject{{"op", "appMessage"}, {"id", id}, {"data", QString::fromLatin1(data.toBase64())}});
  return true;
}

void TunnelSession::send(const QJsonObject& message)
{
  // Without a connected channel the message is dropped silently; callers waiting for an answer are
  // then served by finish() or the destructor.
  if (channel_ && channel_->state() == QLocalSocket::ConnectedState)
    channel_->write(ipc::encodeFrame(message));
}

void TunnelSession::onProviderBytes()
{
  if (!reader_.drain(*channel_, [this](const QJsonObject& m) {
        handle(m);
        return true;
      })) {
    qCWarning(lcDaemon).noquote() << label_ << "provider sent a bad frame:" << reader_.error();
    if (process_)
      process_->kill();
  }
}

void TunnelSession::handle(const QJsonObject& m)
{
  const QString op = m.value("op").toString();
  if (op == QLatin1String("startCompleted")) {
    startTimer_.cancel();
    if (m.value("error").isObject()) {
      qCInfo(lcDaemon).noquote() << label_ << "start failed:"
                                 << m.value("error").toObject().value("description").toString().left(300);
      startFailed_ = true;
      stop(0);
    } else if (status_ == vpn::Status::Connecting || status_ == vpn::Status::Reasserting) {
      setStatus(vpn::Status::Connected);
    }
  } else if (op == QLatin1String("reasserting")) {
    if (status_ == vpn::Status::Connected || status_ == vpn::Status::Reasserting)
      setStatus(m.value("value").toBool() ? vpn::Status::Reasserting : vpn::Status::Connected);
  } else if (op == QLatin1String("cancel")) {
    stop(0);
  } else if (op == QLatin1String("setNetworkSettings")) {
    applySettings(m.value("id").toInteger(), m.value("settings").toObject());
  } else if (op == QLatin1String("appMessageReply")) {
    auto it = pendingReplies_.find(m.value("id").toInteger());
    if (it == pendingReplies_.end())
      return;
    Reply reply = std::move(it->second);
    pendingReplies_.erase(it);
    const QJsonValue data = m.value("data");
    reply(data.isString() ? std::optional<QByteArray>(QByteArray::fromBase64(data.toString().toLatin1()))
                          : std::nullopt);
  } else if (op == QLatin1String("log")) {
    qCInfo(lcDaemon).noquote() << label_ << "provider:" << m.value("line").toString().left(500);
  }
}

void TunnelSession::sleep()
{
  send(QJsonObject{{"op", "sleep"}});
  if (channel_)
    channel_->flush(); // before the suspend goes on
}

void TunnelSession::wake() { send(QJsonObject{{"op", "wake"}}); }

void TunnelSession::routesChanged()
{
  if (!settings_)
    return;
  if (const int restored = applier_.restoreExcluded(*settings_))
    qCInfo(lcDaemon).noquote() << label_ << "put back" << restored << "route(s) around the tunnel";
}

void TunnelSession::applySettings(qint64 id, const QJsonObject& json)
{
  QString why;
  const std::optional<NetworkSettings> settings = NetworkSettings::fromJson(json, &why);
  bool ok = settings.has_value();
  if (ok) {
    // Reached only with settings that parsed, so a malformed request removes no routes.
    applier_.remove(); // a second request replaces the first
    // A chosenOnlyTable_ of 0 means no separate table, and apply() falls back to the main one.
    // With a separate table the DNS step below is skipped too.
    ok = chosenOnlyTable_ ? applier_.apply(*settings, &why, chosenOnlyTable_) : applier_.apply(*settings, &why);
  }
  if (ok && !settings->dnsServers.isEmpty() && !chosenOnlyTable_) {
    ok = dns_.apply(settings->interfaceName, settings->dnsServers, settings->searchDomains, &why);
    // Stays true when a later request fails, so that finish() still restores what an earlier one
    // changed.
    ownsDns_ = ownsDns_ || ok;
  }
  if (!ok)
    qCWarning(lcDaemon).noquote() << label_ << "network settings refused:" << why;
  else
    qCInfo(lcDaemon).noquote() << label_ << "network settings applied on" << settings->interfaceName;
  settings_ = ok ? settings : std::nullopt;
  emit settingsChanged();
  send(QJsonObject{{"op", "networkSettingsResult"}, {"id", id}, {"error", ok ? QJsonValue() : QJsonValue(why)}});
}

void TunnelSession::endLeftovers(bool wait)
{
  // A provider that was killed leaves its engine running (openvpn keeps the device and, self-managed,
  // its routes): the group goes with it.
  if (pgid_ > 0 && endProcessGroup(pgid_, 2000, wait))
    qCInfo(lcDaemon).noquote() << label_ << "ended what the provider left running";
  // Cleared so that a second call cannot signal an id the system has since given to other
  // processes.
  pgid_ = 0;
  if (!sessionDir_.isEmpty()) {
    QDir(sessionDir_).removeRecursively();
    sessionDir_.clear();
  }
}

namespace {
// The processes of process group `pgid`, from /proc.
QList<pid_t> groupMembers(pid_t pgid)
{
  QList<pid_t> members;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric)
      continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // Processes may end between the listing and this open; they are skipped.
    if (!stat.open(QIODevice::ReadOnly))
      continue;
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses; fields follow the last ')'.
    const QByteArray text = stat.readAll();
    // For "812 (a (b) c) S 1 812 ..." the cut two past the last ')' leaves "S 1 812 ...", so index
    // 2 is the process group.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 2 && fields[2].toInt() == pgid)
      members.append(pid);
  }
  return members;
}
} // namespace

// Has to run before this daemon starts a tunnel in the same runDir: a live session's folder and
// processes would match as well.
void TunnelSession::reapStale(const QString& runDir, const QString& providerPath)
{
  // (obfs-local: what versions before the in-process simple-obfs ran, after an upgrade.)
  const QStringList names{QFileInfo(providerPath).canonicalFilePath().section(QLatin1Char('/'), -1), QStringLiteral("openvpn"),
                          QStringLiteral("obfs-local")};
  const QDir dir(runDir);
  for (const QString& name : dir.entryList({QStringLiteral("session-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile record(dir.filePath(name) + QStringLiteral("/pgid"));
    bool ok = false;
    // A missing or unreadable record leaves ok false, so no group is signalled, yet the folder is
    // still removed. Ids 0 and 1 are excluded too, since kill() gives 0 and -1 the special
    // meanings of own group and every process.
    const pid_t pgid = record.open(QIODevice::ReadOnly) ? record.readAll().trimmed().toInt(&ok) : 0;
    // Only a group whose members are still a provider's processes is signalled (the id may have been
    // reused since).
    const QList<pid_t> members = ok && pgid > 1 ? groupMembers(pgid) : QList<pid_t>{};
    // all_of() is true for an empty list, hence the separate test. One member with another
    // program's name is enough to leave the whole group alone.
    const bool ours = !members.isEmpty() && std::all_of(members.begin(), members.end(), [&names](pid_t pid) {
      return names.contains(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath().section(QLatin1Char('/'), -1));
    });
    if (ours) {
      qCWarning(lcDaemon) << "ending the processes a killed daemon's tunnel left running (group" << pgid << ")";
      endProcessGroup(pgid, 2000, true);
    }
    QDir(dir.filePath(name)).removeRecursively();
  }
}

void TunnelSession::finish()
{
  if (finished_)
    return;
  finished_ = true;
  killTimer_.cancel();
  startTimer_.cancel();
  endLeftovers(false);
  applier_.remove();
  settings_.reset();
  if (ownsDns_) {
    dns_.restore();
    ownsDns_ = false;
  }
  // Moved out first because a callback may call back into the session. finished_ is already set,
  // so a message sent from there is answered at once and not stored.
  auto replies = std::move(pendingReplies_);
  pendingReplies_.clear();
  for (auto& [id, reply] : replies)
    reply(std::nullopt);
  if (channel_)
    channel_->abort();
  setStatus(vpn::Status::Disconnected);
  // Comes last, so that listeners find routes and DNS already handled and the status at
  // Disconnected.
  emit ended();
}
