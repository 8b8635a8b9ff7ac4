#include "KPTunnelModule/KPTunnelObscureManager.h"

#include "KPTunnelModule/KPTunnel.h"

#include "platform/BuildSettings.h"
#include "platform/ChildProcess.h"
#include "vpnservice/VPNTypes.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QProcess>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPlugin, "skyhop.plugin")

namespace {
// How long obfs-local may take to listen, and how often a port is drawn again when someone else
// took it first.
constexpr int kObfsListenWaitMs = 3000;
constexpr int kObfsPortAttempts = 3;

// A TCP port on 127.0.0.1 that nobody listens on now.
int drawFreeLocalPort()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Who listens on 127.0.0.1:port over TCP: none, the process `pid` itself, or someone else.
enum class Listener { None, Ours, Other };
Listener listenerOf(int port, qint64 pid)
{
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly))
    return Listener::None;
  const QByteArray local = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
  QByteArray inode;
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() > 9 && f[1] == local && f[3] == "0A") // 0A: listening
      inode = f[9];
  }
  if (inode.isEmpty())
    return Listener::None;
  const QByteArray wanted = "socket:[" + inode + "]";
  QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
    if (QFile::symLinkTarget(fds.filePath(fd)).endsWith(QString::fromLatin1(wanted)))
      return Listener::Ours;
  return Listener::Other;
}

bool isHostToken(const QString& text)
{
  return vpn::isHostText(text) && text.front().isLetterOrNumber();
}
} // namespace

KPTunnelObscureManager& KPTunnelObscureManager::sharedManager()
{
  static KPTunnelObscureManager manager;
  return manager;
}

void KPTunnelObscureManager::reset()
{
  stopFakeTunnel();
  selected_.reset();
}

bool KPTunnelObscureManager::startFakeTunnelWithConfig(const QJsonObject& config)
{
  selected_.reset();
  const bool isTcp = config.value("isTcp").toBool();
  for (const QJsonValue& v : config.value("plugins").toArray()) {
    std::optional<KPObscurePluginConfig> plugin = parsePluginConfig(v.toString());
    if (plugin && startPlugin(*plugin, isTcp)) {
      selected_ = plugin;
      return true;
    }
  }
  return false;
}

std::optional<KPObscurePluginConfig> KPTunnelObscureManager::parsePluginConfig(const QString& description)
{
  const std::optional<QUrl> parsed = vpn::pluginUrl(description);
  if (!parsed)
    return std::nullopt;
  const QUrl& url = *parsed;
  KPObscurePluginConfig config;
  config.host = url.host();
  config.port = url.port();
  QString name;
  QMap<QString, QString> params;
  for (const QString& piece : url.query(QUrl::FullyDecoded).split(QLatin1Char(';'))) {
    const QStringList kv = piece.split(QLatin1Char('='));
    if (kv.size() != 2 || kv[0].isEmpty() || kv[1].isEmpty())
      continue;
    if (kv[0] == QLatin1String("plugin"))
      name = kv[1];
    else
      params.insert(kv[0], kv[1]);
  }
  if (name.isEmpty())
    return std::nullopt;
  config.name = name;
  config.params = params;
  config.text = description;
  return config;
}

bool KPTunnelObscureManager::isSimpleObfsPluginConfig(const KPObscurePluginConfig& c)
{
  if (c.name != QLatin1String("simple-obfs") || !c.params.contains("obfs") || !c.params.contains("obfs-host"))
    return false;
  const QString obfs = c.params.value("obfs");
  // Every value ends up as an argument of obfs-local: only plain host names and addresses.
  return (obfs == QLatin1String("http") || obfs == QLatin1String("tls")) && vpn::isValidHost(c.host) &&
         isHostToken(c.params.value("obfs-host"));
}

bool KPTunnelObscureManager::isKPDnsPluginConfig(const KPObscurePluginConfig& c)
{
  if (c.name != QLatin1String("kp-udp-dns"))
    return false;
  for (auto it = c.params.begin(); it != c.params.end(); ++it)
    if (it.key() != QLatin1String("host") && it.key() != QLatin1String("xor") && it.key() != QLatin1String("padding"))
      return false;
  return true;
}

bool KPTunnelObscureManager::startPlugin(KPObscurePluginConfig& config, bool isTcp)
{
  if (isTcp && isSimpleObfsPluginConfig(config)) {
    startSimpleObfsWithConfig(config);
    return true;
  }
  if (!isTcp && isKPDnsPluginConfig(config)) {
    startDnsWithConfig(config);
    return true;
  }
  return false;
}

void KPTunnelObscureManager::startSimpleObfsWithConfig(KPObscurePluginConfig& config)
{
  // obfs-local as a supervised child: it listens on a free local port drawn for this start and
  // carries each TCP connection to the server with the chosen obfuscation. The port is checked to be
  // obfs-local's own before the engine is pointed at it: a local user who got there first would
  // otherwise receive the engine's connection. Its end, unless we asked for it, ends the tunnel.
  stopping_ = false;
  QString program = obfsProgram_;
  if (program == QLatin1String("obfs-local"))
    if (const QString fromSettings = skyhop::BuildSettings::instance().value("obfs_local_program"); !fromSettings.isEmpty())
      program = fromSettings;
  // obfs-local needs no privilege (its port is above 1024): as root it runs as the engine's user.
  skyhop::ChildOptions childOptions;
  auto fail = [this](const QString& why) {
    qCWarning(lcPlugin).noquote() << why;
    if (pluginDied_)
      pluginDied_(why);
  };
  if (geteuid() == 0) {
    const auto& settings = skyhop::BuildSettings::instance();
    const QByteArray user = settings.value("openvpn_user").toLocal8Bit();
    const QByteArray group = settings.value("openvpn_group").toLocal8Bit();
    if (user.isEmpty() || !skyhop::lookUpUser(user.constData(), group.constData(), &childOptions.uid, &childOptions.gid))
      return fail(QStringLiteral("simple-obfs: no unprivileged user to run obfs-local as; not started"));
  }
  for (int attempt = 0; attempt < kObfsPortAttempts; ++attempt) {
    const int port = drawFreeLocalPort();
    delete obfs_;
    obfs_ = new QProcess;
    obfs_->setProgram(program);
    obfs_->setArguments({QStringLiteral("-s"), config.host, QStringLiteral("-p"), QString::number(config.port),
                         QStringLiteral("-b"), QStringLiteral("127.0.0.1"), QStringLiteral("-l"), QString::number(port),
                         QStringLiteral("--obfs"), config.params.value("obfs"), QStringLiteral("--obfs-host"),
                         config.params.value("obfs-host")});
    skyhop::prepareChildProcess(*obfs_, childOptions);
    obfs_->start();
    if (!obfs_->waitForStarted(kObfsListenWaitMs)) {
      const QString why = QStringLiteral("cannot run obfs-local: %1").arg(obfs_->errorString());
      delete obfs_;
      obfs_ = nullptr;
      return fail(why);
    }
    // A short, bounded wait in the provider: the engine starts right after and must find it there.
    Listener listener = Listener::None;
    QElapsedTimer waited;
    waited.start();
    while ((listener = listenerOf(port, obfs_->processId())) == Listener::None && obfs_->state() == QProcess::Running &&
           waited.elapsed() < kObfsListenWaitMs)
      obfs_->waitForFinished(10);
    if (listener == Listener::Ours) {
      config.localPort = port;
      superviseObfs(config);
      return;
    }
    qCWarning(lcPlugin).noquote() << "obfs-local could not take local port" << port
                                  << (listener == Listener::Other ? "(another process holds it)" : "") << "; drawing another";
    skyhop::stopChildProcess(*obfs_, 1000);
  }
  delete obfs_;
  obfs_ = nullptr;
  fail(QStringLiteral("obfs-local could not listen on a local port of its own"));
}

void KPTunnelObscureManager::superviseObfs(const KPObscurePluginConfig& config)
{
  QProcess* child = obfs_;
  QObject::connect(child, &QProcess::readyReadStandardOutput, child, [child] {
    for (const QByteArray& line : child->readAllStandardOutput().split('\n'))
      if (!line.trimmed().isEmpty())
        qCInfo(lcPlugin).noquote() << "obfs-local:" << QString::fromUtf8(line.left(300)).trimmed();
  });
  auto died = [this, child](const QString& why) {
    if (stopping_ || child != obfs_)
      return;
    qCWarning(lcPlugin).noquote() << why;
    if (pluginDied_)
      pluginDied_(why);
  };
  QObject::connect(child, &QProcess::finished, child, [died](int code) {
    died(QStringLiteral("obfs-local ended (status %1)").arg(code));
  });
  if (child->state() != QProcess::Running)
    died(QStringLiteral("obfs-local ended"));
  qCInfo(lcPlugin).noquote() << "simple-obfs" << config.params.value("obfs") << "to" << config.host << config.port
                             << "on local port" << config.localPort;
}

void KPTunnelObscureManager::startDnsWithConfig(KPObscurePluginConfig& config)
{
  if (const QString host = config.params.value("host"); !host.isEmpty())
    KPTunnelSetDnsDomain(host.toUtf8().constData());
  if (const QString key = config.params.value("xor"); !key.isEmpty())
    KPTunnelSetXorKey(key.toUtf8().constData());
  if (const int padding = config.params.value("padding").toInt(); padding > 0)
    KPTunnelSetPadding(padding);
  // A free port of the kernel's choice, bound before anyone else can take it.
  if (KPTunnelStartUdpClient(0, config.host.toUtf8().constData(), config.port, true))
    config.localPort = KPTunnelClientPort();
  qCInfo(lcPlugin).noquote() << "kp-udp-dns on port" << config.localPort << "to" << config.host << config.port;
}

void KPTunnelObscureManager::stopFakeTunnel()
{
  stopping_ = true;
  if (obfs_) {
    // Stopped by its PID; the provider exits after every stop anyway.
    skyhop::stopChildProcess(*obfs_, 1000);
    delete obfs_;
    obfs_ = nullptr;
  }
  KPTunnelStop();
}
