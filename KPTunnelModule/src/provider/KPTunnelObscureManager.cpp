#include "KPTunnelModule/KPTunnelObscureManager.h"

#include "KPTunnelModule/KPTunnel.h"

#include "SimpleObfsClient.h"

#include "vpnservice/VPNTypes.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcPlugin, "skyhop.plugin")

namespace {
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
  // The server and the disguise's host name: only plain host names and addresses.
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
  // The client end in process, on a 127.0.0.1 port the kernel picks for it (bound before anyone
  // else can take it): each TCP connection the engine makes there goes to the server disguised.
  delete obfs_;
  obfs_ = new obfs::SimpleObfsClient(config.params.value("obfs") == QLatin1String("tls") ? obfs::Mode::Tls : obfs::Mode::Http,
                                     config.host, static_cast<quint16>(config.port), config.params.value("obfs-host"));
  QString why;
  if (!obfs_->listen(&why)) {
    delete obfs_;
    obfs_ = nullptr;
    qCWarning(lcPlugin).noquote() << why;
    if (pluginDied_)
      pluginDied_(why);
    return;
  }
  config.localPort = obfs_->localPort();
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
  delete obfs_; // its connections with it
  obfs_ = nullptr;
  KPTunnelStop();
}
