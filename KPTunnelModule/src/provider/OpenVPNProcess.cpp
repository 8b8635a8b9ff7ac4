#include "OpenVPNProcess.h"

#include "KPTunnelModule/KPScrambleProxy.h"

#include "platform/BuildSettings.h"
#include "platform/ChildProcess.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>


#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcEngine, "skyhop.engine")

using namespace skyhop;

namespace {

// Limits an unfinished line only: it is checked after the complete lines have been taken out, so a
// large burst of short lines loses nothing.
constexpr int kMaxManagementBuffer = 256 * 1024;

// The IPv4 address of `host` (a dotted address stays as it is).
QString resolveIpv4(const QString& host)
{
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // An empty string tells the caller that the lookup failed. The call blocks this thread until the
  // resolver answers, and only the first result is used.
  if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &result) != 0 || !result)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return QString::fromLatin1(text);
}

} // namespace

OpenVPNProcess::OpenVPNProcess(QObject* parent) : QObject(parent) {}

OpenVPNProcess::~OpenVPNProcess()
{
  if (process_) {
    // Signals are cut first, so the child's end cannot run the lambdas below, and emit exited(),
    // from an object that is being destroyed.
    process_->disconnect(this);
    skyhop::stopChildProcess(*process_, 2000);
  }
  stopProxies();
}

bool OpenVPNProcess::running() const
{
  // A child that is still starting counts as running, so disconnect() can end it too.
  return process_ && process_->state() != QProcess::NotRunning;
}

// One object serves one run: exited_ is never set back to false, and once it is true new
// management connections are refused. On false, `why` holds the reason and no child was launched.
bool OpenVPNProcess::start(const Config& config, QString* why)
{
  // Kept because the credentials are needed later, when openvpn asks for them, and the key is read
  // by startProxies().
  config_ = config;
  if (!dir_.isValid()) {
    *why = QStringLiteral("cannot make a private folder for the engine");
    return false;
  }
  // Both the profile and the management socket are created in this folder, so its owner-only
  // access covers them.
  QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // Counted in UTF-8 bytes, the form command() sends: 200 two-byte letters are 400 bytes and are
  // refused here, before openvpn could echo them in an error.
  if (config.username.toUtf8().size() > kMaxCredentialBytes || config.password.toUtf8().size() > kMaxCredentialBytes) {
    *why = QStringLiteral("the user name or password is longer than %1 bytes").arg(kMaxCredentialBytes);
    return false;
  }
  QByteArray profile = config.profile;
  // Without a key the profile stays unchanged and openvpn connects to the servers directly.
  if (!config.obscureKey.isEmpty() && !startProxies(profile, why))
    return false;
  if (!config.managedNetwork) {
    // openvpn routes by itself here and only knows the proxies on 127.0.0.1: the real servers must
    // go around the tunnel, or a pushed default route would carry the tunnel into itself.
    for (const QString& server : std::as_const(proxiedServers_))
      profile += QStringLiteral("\nroute %1 255.255.255.255 net_gateway\n").arg(server).toLatin1();
  }

  const QString profilePath = dir_.filePath(QStringLiteral("client.ovpn"));
  QFile file(profilePath);
  if (!file.open(QIODevice::WriteOnly) || file.write(profile) != profile.size()) {
    *why = QStringLiteral("cannot write the profile");
    return false;
  }
  file.close();

  const BuildSettings& settings = BuildSettings::instance();
  QStringList args{QStringLiteral("--config"), profilePath};
  if (const QString ca = settings.value("openvpn_ca"); !ca.isEmpty())
    args << QStringLiteral("--ca") << ca;
  // openvpn connects to our socket as soon as it is up (instead of us polling for its socket), in the
  // private folder only this process's user can enter.
  if (!listenForManagement(why))
    return false;
  // The hold keeps openvpn from connecting until handle() sends the release. The poll timeout is
  // kept within 1 to 120 seconds: text that is not a number reads as 0 and becomes 1, while 500
  // becomes 120.
  args << QStringLiteral("--management") << managementServer_->fullServerName() << QStringLiteral("unix")
       << QStringLiteral("--management-client") << QStringLiteral("--management-hold") << QStringLiteral("--management-query-passwords")
       << QStringLiteral("--auth-retry") << QStringLiteral("none")
       // How long a server has to answer (UDP: the hard reset; TCP: the connect) before the attempt
       // counts as failed (the managed engine then gives the server up).
       << QStringLiteral("--server-poll-timeout") << QString::number(std::clamp(settings.value("openvpn_server_poll_timeout").toInt(), 1, 120))
       << QStringLiteral("--disable-dco") << QStringLiteral("--verb") << QStringLiteral("3")
       // After the profile, so it wins: openvpn may run its built-in helpers (ip) but no script, whatever a
       // profile line says.
       << QStringLiteral("--script-security") << QStringLiteral("1");
  // The "up" environment is reported in both modes: with the managed network it describes everything
  // to apply, self-managed only the DNS servers (openvpn applies no DNS by itself).
  args << QStringLiteral("--management-up-down");
  if (config.managedNetwork)
    args << QStringLiteral("--ifconfig-noexec") << QStringLiteral("--route-noexec");
  // Only root can switch to another user, so the options are left out otherwise.
  if (geteuid() == 0 && !settings.value("openvpn_user").isEmpty())
    args << QStringLiteral("--user") << settings.value("openvpn_user") << QStringLiteral("--group") << settings.value("openvpn_group");

  process_ = new QProcess(this);
  process_->setProgram(settings.value("openvpn_program"));
  process_->setArguments(args);
  skyhop::prepareChildProcess(*process_);
  connect(process_, &QProcess::readyReadStandardOutput, this, [this] {
    for (const QByteArray& line : process_->readAllStandardOutput().split('\n'))
      if (!line.trimmed().isEmpty())
        qCInfo(lcEngine).noquote() << "openvpn:" << QString::fromUtf8(line.left(400)).trimmed();
  });
  connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
    killTimer_.cancel();
    exited_ = true; // from here the management socket's end is no reason to reconnect
    // The exit can be noticed before openvpn's last management lines were read (an authentication
    // failure is said just before it exits): read what is left first.
    if (management_) {
      // Each pass waits up to 100 ms for more bytes; the loop ends when none come or the socket
      // has closed.
      while (management_->waitForReadyRead(100))
        onManagementBytes();
      // The wait reports only new bytes, so one last read takes what was already buffered.
      onManagementBytes();
    }
    stopProxies();
    // Comes last, so that signals from the lines just read, such as authenticationFailed(), reach
    // the receiver before exited(). A crash has no useful exit code and is given as -1.
    emit exited(how == QProcess::CrashExit ? -1 : code);
  });
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
    // QProcess emits no finished() for a program that could not start, so the clean-up and
    // exited() are done here. A crash does bring finished() and is left to the handler above.
    if (e == QProcess::FailedToStart && !exited_) {
      exited_ = true;
      stopProxies();
      emit fatal(QStringLiteral("cannot run openvpn: %1").arg(process_->errorString()));
      emit exited(-1);
    }
  });
  process_->start();
  connectTimer_.after(Seconds(10.0), [this] {
    // With no management socket, disconnect() falls back to terminating the process, and exited()
    // follows from the finished handler.
    if (!management_ && !exited_) {
      emit fatal(QStringLiteral("openvpn did not connect to its management socket"));
      disconnect();
    }
  });
  return true;
}

bool OpenVPNProcess::startProxies(QByteArray& profile, QString* why)
{
  static const QRegularExpression remote(QStringLiteral("^remote\\s+(\\S+)\\s+(\\d+)\\s+(udp|tcp)\\s*$"));
  QStringList lines = QString::fromUtf8(profile).split(QLatin1Char('\n'));
  for (QString& line : lines) {
    const QRegularExpressionMatch m = remote.match(line);
    if (!m.hasMatch())
      continue;
    // Resolved once: the proxy and the route around the tunnel use the same address.
    const QString address = resolveIpv4(m.captured(1));
    if (address.isEmpty()) {
      *why = QStringLiteral("cannot resolve the server address");
      return false;
    }
    const bool udp = m.captured(3) == QLatin1String("udp");
    Proxy p;
    p.proxy = std::make_unique<KPScrambleProxy>(KPScrambleProxy::Mode::Client,
                                                 udp ? KPScrambleProxy::Proto::UDP : KPScrambleProxy::Proto::TCP, 0,
                                                 address.toStdString(), m.captured(2).toInt(), config_.obscureKey.toStdString());
    std::string error;
    // Proxies started for earlier lines stay in proxies_ after a failure, and the destructor stops
    // them.
    if (!p.proxy->init(&error)) {
      *why = QStringLiteral("cannot start the scrambling proxy: %1").arg(QString::fromStdString(error));
      return false;
    }
    line = QStringLiteral("remote 127.0.0.1 %1 %2").arg(p.proxy->listenPort()).arg(m.captured(3));
    // The thread keeps a plain pointer: moving the unique_ptr into the vector, or growing the
    // vector, does not move the proxy itself. It stays valid until stopProxies() has joined the
    // thread.
    KPScrambleProxy* raw = p.proxy.get();
    p.thread = std::thread([raw] { raw->run(); });
    proxies_.push_back(std::move(p));
    // One server often has several remotes, for example one per port, but needs a single route.
    if (!proxiedServers_.contains(address))
      proxiedServers_.append(address);
  }
  profile = lines.join(QLatin1Char('\n')).toUtf8();
  return true;
}

// The order matters: stop() makes run() return, join() waits for that, and only then may clear()
// destroy the object the thread was using. A second call finds an empty list and does nothing.
void OpenVPNProcess::stopProxies()
{
  for (Proxy& p : proxies_) {
    p.proxy->stop();
    if (p.thread.joinable())
      p.thread.join();
  }
  proxies_.clear();
}

bool OpenVPNProcess::listenForManagement(QString* why)
{
  managementServer_ = new QLocalServer(this);
  managementServer_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!managementServer_->listen(dir_.filePath(QStringLiteral("management")))) {
    *why = QStringLiteral("cannot open the management socket: %1").arg(managementServer_->errorString());
    return false;
  }
  connect(managementServer_, &QLocalServer::newConnection, this, [this] {
    QLocalSocket* socket = managementServer_->nextPendingConnection();
    // A further connection, or one arriving after the child has ended, is discarded.
    if (!socket || management_ || exited_) {
      delete socket;
      return;
    }
    // One connection, openvpn's: nothing else is taken from here on.
    managementServer_->close();
    connectTimer_.cancel();
    // Must be set before the commands below, because command() writes to it. The reply queue
    // starts empty so that its entries match this connection's answers.
    management_ = socket;
    pendingReplies_.clear();
    connect(management_, &QLocalSocket::readyRead, this, &OpenVPNProcess::onManagementBytes);
    command(QStringLiteral("state on"));
    command(QStringLiteral("log on"));
    // Bytes may have arrived before readyRead was connected, and no signal would come again for
    // them.
    onManagementBytes();
  });
  return true;
}

void OpenVPNProcess::command(const QString& line, bool credential)
{
  // The queue entry is added only when the line is really written, which keeps replies and entries
  // in step. Without a connection the command is dropped, for instance a delayed hold release
  // after openvpn has gone.
  if (management_ && management_->state() == QLocalSocket::ConnectedState) {
    management_->write(line.toUtf8() + '\n');
    pendingReplies_.push_back(credential);
  }
}

void OpenVPNProcess::onManagementBytes()
{
  // A read can end in the middle of a line: from "AB\nC" the line "AB" is handled and "C" waits in
  // buffer_ for the rest.
  buffer_ += management_->readAll();
  int nl;
  while ((nl = buffer_.indexOf('\n')) >= 0) {
    const QByteArray line = buffer_.left(nl);
    buffer_.remove(0, nl + 1);
    handle(ovmgmt::parseLine(QString::fromUtf8(line)));
  }
  if (buffer_.size() > kMaxManagementBuffer) {
    qCWarning(lcEngine) << "management line too long; dropped";
    buffer_.clear();
  }
}

void OpenVPNProcess::handle(const ovmgmt::Message& m)
{
  using K = ovmgmt::Message::Kind;
  switch (m.kind) {
  case K::Hold:
    // N is openvpn's reconnect back-off: releasing at once would turn a dead server into a busy loop.
    holdTimer_.after(Seconds(m.seconds), [this] { command(QStringLiteral("hold release")); });
    break;
  case K::NeedAuth:
    // Both are marked as credentials, so that an error reply to either is kept out of the log.
    command(QStringLiteral("username \"Auth\" %1").arg(ovmgmt::quote(config_.username)), true);
    command(QStringLiteral("password \"Auth\" %1").arg(ovmgmt::quote(config_.password)), true);
    break;
  case K::CommandSuccess:
    if (!pendingReplies_.empty())
      pendingReplies_.pop_front();
    break;
  case K::AuthFailed:
    qCInfo(lcEngine) << "the server refused the user name and password";
    emit authenticationFailed();
    break;
  case K::State:
    qCInfo(lcEngine).noquote() << "state" << m.state << m.detail;
    emit stateChanged(m.state, m.detail);
    break;
  case K::PushReply:
    // Kept until the "up" block is complete, since tunnelUp() hands over the pushed options and
    // the variables together.
    environment_.pushed = m.pushed;
    break;
  case K::UpDown:
    // A new "up" drops the variables of the connection before it. For other events inUp_ is false,
    // so the variables that follow are ignored.
    inUp_ = m.text == QLatin1String("UP");
    if (inUp_)
      environment_.env.clear();
    break;
  case K::UpDownEnv:
    // At most 512 variables are stored; further ones are dropped.
    if (inUp_ && environment_.env.size() < 512)
      environment_.env.insert(m.key, m.text);
    break;
  case K::UpDownEnvEnd:
    if (inUp_) {
      inUp_ = false;
      emit tunnelUp(environment_);
    }
    break;
  case K::Fatal:
    qCWarning(lcEngine).noquote() << "openvpn fatal:" << m.detail.left(300);
    emit fatal(m.detail);
    break;
  case K::CommandError: {
    // The oldest entry belongs to this reply. After "state on", "log on" and both credentials the
    // queue is false, false, true, true; two successes remove the first two, so an error now is
    // known to concern the user name.
    const bool credential = !pendingReplies_.empty() && pendingReplies_.front();
    if (!pendingReplies_.empty())
      pendingReplies_.pop_front();
    if (!credential) {
      qCInfo(lcEngine).noquote() << "management:" << m.detail.left(200);
      break;
    }
    // The error repeats the value it refused: never logged.
    qCWarning(lcEngine) << "openvpn refused the user name or password";
    emit fatal(QStringLiteral("openvpn refused the user name or password"));
    disconnect();
    break;
  }
  default:
    break;
  }
}

void OpenVPNProcess::reconnect(double seconds)
{
  // openvpn holds again after this restart, and handle() releases it once the wait it asks for is
  // over.
  reconnectTimer_.after(Seconds(seconds), [this] { command(QStringLiteral("signal SIGUSR1")); });
}

void OpenVPNProcess::disconnect()
{
  // Cancelled first, so that no release or restart is sent to an openvpn that is being ended.
  holdTimer_.cancel();
  reconnectTimer_.cancel();
  connectTimer_.cancel();
  if (!running())
    return;
  if (management_ && management_->state() == QLocalSocket::ConnectedState)
    command(QStringLiteral("signal SIGTERM"));
  else
    process_->terminate();
  // Gives openvpn three seconds to close by itself; the finished handler cancels this timer when
  // it does.
  killTimer_.after(Seconds(3.0), [this] {
    if (running())
      process_->kill();
  });
}
