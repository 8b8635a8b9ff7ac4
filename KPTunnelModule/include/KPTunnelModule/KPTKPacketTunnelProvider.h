/*
 * Declares the provider for self-managed OpenVPN tunnels and the interface through which it drives
 * the engine. At each start the provider gets a new engine from its factory, hands it the settings
 * and the finished profile, and only then starts it. The engine gets plain pointers back to the
 * provider and reports refused logins and reconnection through them, so calls run in both
 * directions.
 */
#pragma once

#include "KPTunnelModule/KPPacketTunnelProvider.h"

#include "platform/Scheduler.h"

class KPTKPacketTunnelProvider;

// The second engine's provider object: it does the whole tunnel itself (openvpn in self-managed mode
// configures its own device, routes and reconnection); the provider only configures it and passes
// the platform calls on.
class TKEngineProvider {
public:
  virtual ~TKEngineProvider() = default;
  virtual void setAppGroup(const QString& group) = 0;
  virtual void setAppVersion(const QString& version) = 0;
  virtual void setObscureKey(const QString& key) = 0;
  virtual void setErrorHandler(KPTKPacketTunnelProvider* handler) = 0;
  virtual void setProvider(KPTKPacketTunnelProvider* provider, const QByteArray& configuration) = 0;
  virtual void startTunnel(const QJsonObject& options, KPPacketTunnelProvider::StartHandler completion) = 0;
  virtual void stopTunnel(int reason, KPPacketTunnelProvider::StopHandler completion) = 0;
  virtual void handleAppMessage(const QByteArray& message, KPPacketTunnelProvider::ReplyHandler reply) = 0;
  virtual void sleep(std::function<void()> completion) = 0;
  virtual void wake() = 0;
  // Receives the value the provider has already passed to the system; calling the provider's
  // setReasserting from here would recurse without end.
  virtual void setReasserting(bool value) = 0;
};

// The provider engine for "ovType" other than 0.
class KPTKPacketTunnelProvider : public KPPacketTunnelProvider {
public:
  using TKEngineFactory = std::function<std::unique_ptr<TKEngineProvider>()>;

  explicit KPTKPacketTunnelProvider(PacketTunnelSystem& system);
  ~KPTKPacketTunnelProvider() override;

  // Replaces the default factory from the constructor and takes effect at the next start.
  void setTKEngineFactory(TKEngineFactory factory) { factory_ = std::move(factory); }
  void setTemplatePath(const QString& path) { templatePath_ = path; }

  void startTunnelWithOptions(const QJsonObject& options, StartHandler completion) override;
  void stopTunnelWithReason(int reason, StopHandler completion) override;
  void handleAppMessage(const QByteArray& message, ReplyHandler reply) override;
  void sleepWithCompletionHandler(std::function<void()> completion) override;
  void wake() override;
  void setReasserting(bool value) override;
  QByteArray ovpnDataByOptions(const QJsonObject& options) const;
  void handlerServeraAuthenticationError();

  // Null until the first start; the provider keeps ownership, and another start replaces the
  // engine.
  TKEngineProvider* ovProvider() const { return ovProvider_.get(); }
  PacketTunnelSystem& system() { return system_; }

private:
  std::unique_ptr<TKEngineProvider> ovProvider_;
  TKEngineFactory factory_;
  QString templatePath_;
  // Active for 0.5 seconds after a stop; meanwhile another stop is only answered.
  skyhop::TimerGuard stopTimer_;
};

std::unique_ptr<TKEngineProvider> makeSelfManagedOpenVPNEngine();
