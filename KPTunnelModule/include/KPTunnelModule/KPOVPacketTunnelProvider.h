#pragma once

#include "KPTunnelModule/KPPacketTunnelProvider.h"

#include <QStringList>

// The OpenVPN client engine as the managed provider sees it: configure, give the obscure key and
// credentials, connect, reconnect, disconnect; it reports network-settings requests, events and errors
// to its delegate. The real one drives openvpn over its management interface.
class OVEngine {
public:
  enum Event { Disconnected = 0, Connected = 1, Reconnecting = 2 };
  class Delegate {
  public:
    virtual ~Delegate() = default;
    // The engine needs these settings in place; `done(true)` once they are (false: they were refused).
    virtual void engineRequestsNetworkSettings(const QJsonObject& settings, std::function<void(bool applied)> done) = 0;
    virtual void engineEvent(int code, const QString& message) = 0;
    virtual void engineError(const EngineError& error) = 0;
  };
  struct Configuration {
    QByteArray profile;
    bool tunPersist = false;
    QJsonObject settings; // {"auth-user-pass": ""}
  };
  virtual ~OVEngine() = default;
  virtual std::optional<EngineError> applyConfiguration(const Configuration& configuration) = 0;
  virtual void provideObscureKey(const QString& key) = 0;
  virtual std::optional<EngineError> provideCredentials(const QString& username, const QString& password) = 0;
  virtual void setDelegate(Delegate* delegate) = 0;
  virtual void connect() = 0;
  virtual void reconnectAfter(double seconds) = 0;
  virtual void disconnect() = 0;
};

// Watches the network and reports reachability changes (1: reachable again after a loss, or
// reachable another way).
class ReachabilityWatcher {
public:
  virtual ~ReachabilityWatcher() = default;
  virtual void startTracking(std::function<void(int status)> callback) = 0;
  // Whether there is a way out now.
  virtual bool isReachable() const { return true; }
};

// The provider engine on the OpenVPN client: builds the profile from the template and the start
// options, starts the obfuscation plugin, hands profile, obscure key and credentials to the engine,
// asks skyhopd for the tunnel network settings, and maps events and errors onto the pending
// completions. The process ends 0.2 s after every stop.
class KPOVPacketTunnelProvider : public KPPacketTunnelProvider, private OVEngine::Delegate {
public:
  using OVEngineFactory = std::function<std::unique_ptr<OVEngine>()>;
  using WatcherFactory = std::function<std::unique_ptr<ReachabilityWatcher>()>;

  explicit KPOVPacketTunnelProvider(PacketTunnelSystem& system);
  ~KPOVPacketTunnelProvider() override;

  void setOVEngineFactory(OVEngineFactory factory) { engineFactory_ = std::move(factory); }
  void setWatcherFactory(WatcherFactory factory) { watcherFactory_ = std::move(factory); }
  // The template's location (tests); defaults to the module's resource, or the "openvpn_template"
  // setting when that names a file.
  void setTemplatePath(const QString& path) { templatePath_ = path; }

  void startTunnelWithOptions(const QJsonObject& options, StartHandler completion) override;
  void startOpenVPNWithOptions(const QJsonObject& options);
  QByteArray ovpnDataByOptions(const QJsonObject& options) const;
  void stopTunnelWithReason(int reason, StopHandler completion) override;
  void stopOpenVPN();
  void stopOpenVPNImediatly();
  void handleAppMessage(const QByteArray& message, ReplyHandler reply) override;
  void sleepWithCompletionHandler(std::function<void()> completion) override;
  void wake() override;

  const QStringList& bypassList() const { return bypass_; }
  OVEngine* ovEngine() const { return engine_.get(); }

private:
  void engineRequestsNetworkSettings(const QJsonObject& settings, std::function<void(bool)> done) override;
  void engineEvent(int code, const QString& message) override;
  void engineError(const EngineError& error) override;
  void failStart(const EngineError& error);

  std::unique_ptr<OVEngine> engine_;
  std::unique_ptr<ReachabilityWatcher> watcher_;
  OVEngineFactory engineFactory_;
  WatcherFactory watcherFactory_;
  QStringList bypass_;
  QString templatePath_;
  bool stopping_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The real engine: openvpn over its management interface.
std::unique_ptr<OVEngine> makeManagedOpenVPNEngine();
// The real watcher: rtnetlink route changes in the provider's namespace.
std::unique_ptr<ReachabilityWatcher> makeRouteReachabilityWatcher();
