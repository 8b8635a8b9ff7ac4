#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <functional>
#include <optional>

namespace obfs {
class SimpleObfsClient;
}

// One parsed plugin description: "scheme://HOST:PORT?plugin=NAME;key=value;...".
struct KPObscurePluginConfig {
  QString name;
  QString host;
  int port = 0;
  QMap<QString, QString> params;
  QString text; // the description exactly as received
  int localPort = 0; // where the engine reaches the running plugin on 127.0.0.1 (drawn per start)
};

// Picks, starts and stops the obfuscation plugin of a tunnel: "simple-obfs" (TCP, its client end in
// process on a 127.0.0.1 port of its own) or "kp-udp-dns" (UDP, the in-process relay).
// Besides the description syntax, hosts must be IPv4 addresses or host names and the simple-obfs
// values plain tokens: nothing from a description reaches a command line unchecked.
class KPTunnelObscureManager {
public:
  static KPTunnelObscureManager& sharedManager();

  // {"plugins": [descriptions], "isTcp": bool}: starts the first plugin that fits; true when one did.
  bool startFakeTunnelWithConfig(const QJsonObject& config);
  static std::optional<KPObscurePluginConfig> parsePluginConfig(const QString& description);
  static bool isSimpleObfsPluginConfig(const KPObscurePluginConfig& config);
  static bool isKPDnsPluginConfig(const KPObscurePluginConfig& config);
  // The start fills in the plugin's local port.
  bool startPlugin(KPObscurePluginConfig& config, bool isTcp);
  void startSimpleObfsWithConfig(KPObscurePluginConfig& config);
  void startDnsWithConfig(KPObscurePluginConfig& config);
  void stopFakeTunnel();
  const std::optional<KPObscurePluginConfig>& selectedPlugin() const { return selected_; }

  // Called when a selected plugin cannot run (the tunnel cannot go on without it).
  void setPluginDiedHandler(std::function<void(const QString& why)> handler) { pluginDied_ = std::move(handler); }
  // For tests: forget the selection and any child.
  void reset();

private:
  KPTunnelObscureManager() = default;
  std::optional<KPObscurePluginConfig> selected_;
  std::function<void(const QString&)> pluginDied_;
  obfs::SimpleObfsClient* obfs_ = nullptr;
};
