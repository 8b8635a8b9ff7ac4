#include "KPTunnelModule/KPTunnelObscureManager.h"

#include "KPTunnelModule/KPTunnel.h"

#include "platform/BuildSettings.h"
#include "platform/ChildProcess.h"
#include "vpnservice/VPNTypes.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QProcess>

#include <unistd.h>
#include <QRegularExpression>

#include <QUrl>

Q_LOGGING_CATEGORY(lcPlugin, "skyhop.plugin")

namespace {
constexpr int kSimpleObfsLocalPort = 8080;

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
    const std::optional<KPObscurePluginConfig> plugin = parsePluginConfig(v.toString());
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

bool KPTunnelObscureManager::startPlugin(const KPObscurePluginConfig& config, bool isTcp)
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

void KPTunnelObscureManager::startSimpleObfsWithConfig(const KPObscurePluginConfig& config)
{
  // obfs-local as a supervised child: it listens on 127.0.0.1:8080 and carries each TCP connection to
  // the server with the chosen obfuscation. Its end, unless we asked for it, ends the tunnel.
  stopping_ = false;
  delete obfs_;
  obfs_ = new QProcess;
  QString program = obfsProgram_;
  if (program == QLatin1String("obfs-local"))
    if (const QString fromSettings = skyhop::BuildSettings::instance().value("obfs_local_program"); !fromSettings.isEmpty())
      program = fromSettings;
  obfs_->setProgram(program);
  obfs_->setArguments({QStringLiteral("-s"), config.host, QStringLiteral("-p"), QString::number(config.port),
                       QStringLiteral("-l"), QString::number(kSimpleObfsLocalPort), QStringLiteral("--obfs"),
                       config.params.value("obfs"), QStringLiteral("--obfs-host"), config.params.value("obfs-host")});
  // obfs-local needs no privilege (its port is above 1024): as root it runs as the engine's user.
  skyhop::ChildOptions childOptions;
  if (geteuid() == 0) {
    const auto& settings = skyhop::BuildSettings::instance();
    const QByteArray user = settings.value("openvpn_user").toLocal8Bit();
    const QByteArray group = settings.value("openvpn_group").toLocal8Bit();
    if (user.isEmpty() || !skyhop::lookUpUser(user.constData(), group.constData(), &childOptions.uid, &childOptions.gid)) {
      const QString why = QStringLiteral("simple-obfs: no unprivileged user to run obfs-local as; not started");
      qCWarning(lcPlugin).noquote() << why;
      delete obfs_;
      obfs_ = nullptr;
      if (pluginDied_)
        pluginDied_(why);
      return;
    }
  }
  skyhop::prepareChildProcess(*obfs_, childOptions);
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
  QObject::connect(child, &QProcess::errorOccurred, child, [died, child](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart)
      died(QStringLiteral("cannot run obfs-local: %1").arg(child->errorString()));
  });
  obfs_->start();
  qCInfo(lcPlugin).noquote() << "simple-obfs" << config.params.value("obfs") << "to" << config.host << config.port;
}

void KPTunnelObscureManager::startDnsWithConfig(const KPObscurePluginConfig& config)
{
  if (const QString host = config.params.value("host"); !host.isEmpty())
    KPTunnelSetDnsDomain(host.toUtf8().constData());
  if (const QString key = config.params.value("xor"); !key.isEmpty())
    KPTunnelSetXorKey(key.toUtf8().constData());
  if (const int padding = config.params.value("padding").toInt(); padding > 0)
    KPTunnelSetPadding(padding);
  const int localPort = getGuaranteedLocalPort(config.port);
  KPTunnelStartUdpClient(localPort, config.host.toUtf8().constData(), config.port, true);
  qCInfo(lcPlugin).noquote() << "kp-udp-dns on port" << localPort << "to" << config.host << config.port;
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
