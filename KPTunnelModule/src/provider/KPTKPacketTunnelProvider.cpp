/*
 * Runs a tunnel in which openvpn manages its own device, address, routes and reconnection. The
 * provider builds the profile, hands it with the settings to a SelfManagedOpenVPN and starts it;
 * that class follows the openvpn process through its signals and turns them into the answer to the
 * start, the reasserting state, the DNS settings and the end of the tunnel. Stopping runs on two
 * tracks: the engine asks openvpn to disconnect, while the provider's timer ends the tunnel
 * whether or not openvpn has finished.
 */
#include "KPTunnelModule/KPTKPacketTunnelProvider.h"

#include "OpenVPNProcess.h"
#include "ProfileTemplate.h"

#include "platform/BuildSettings.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "vpnservice/VPNTypes.h"

#include <QJsonDocument>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcTKEngine, "skyhop.engine.self-managed")

using namespace skyhop;

KPTKPacketTunnelProvider::KPTKPacketTunnelProvider(PacketTunnelSystem& system) : KPPacketTunnelProvider(system)
{
  factory_ = [] { return makeSelfManagedOpenVPNEngine(); };
}

KPTKPacketTunnelProvider::~KPTKPacketTunnelProvider() = default;

void KPTKPacketTunnelProvider::startTunnelWithOptions(const QJsonObject& options, StartHandler completion)
{
  system_.log(QStringLiteral("KPTKPacketTunnelProvider startTunnelWithOptions %1")
                  .arg(QString::fromUtf8(QJsonDocument(maskedJson(options, {QStringLiteral("password"), QStringLiteral("obscureKey")}))
                                             .toJson(QJsonDocument::Compact))));
  const BuildSettings& settings = BuildSettings::instance();
  ovProvider_ = factory_();
  ovProvider_->setAppGroup(settings.bundleIdentifier());
  ovProvider_->setAppVersion(settings.shortVersion());
  ovProvider_->setObscureKey(options.value("obscureKey").toString());
  ovProvider_->setErrorHandler(this);
  // The profile and the obscure key have to be in place before startTunnel, which checks the
  // profile and launches openvpn with both. The completion goes to the engine, not into the base
  // class's start slot.
  ovProvider_->setProvider(this, ovpnDataByOptions(options));
  ovProvider_->startTunnel(options, std::move(completion));
}

QByteArray KPTKPacketTunnelProvider::ovpnDataByOptions(const QJsonObject& options) const
{
  QByteArray data = profile::templateBytes(templatePath_);
  // An empty template gives an empty profile without remote lines, which startTunnel refuses as
  // ProfileRejected instead of running openvpn on server addresses alone.
  if (data.isEmpty())
    return data;
  return data + profile::remoteLines(options);
}

void KPTKPacketTunnelProvider::stopTunnelWithReason(int reason, StopHandler completion)
{
  if (stopTimer_.isActive()) { // already stopping
    if (completion)
      completion();
    return;
  }
  if (ovProvider_)
    ovProvider_->stopTunnel(reason, std::move(completion));
  else if (completion)
    completion();
  // Does not wait for openvpn: 0.5 seconds after the stop the tunnel is reported as ended, and
  // exitProcess adds its 0.2, so the process is asked to end after about 0.7 seconds.
  stopTimer_.after(Seconds(0.5), [this] {
    system_.cancelTunnelWithError(std::nullopt);
    exitProcess();
  });
}

void KPTKPacketTunnelProvider::handleAppMessage(const QByteArray& message, ReplyHandler reply)
{
  if (message == "exit")
    answerExit(reply);
  else if (message == "serverError")
    storeServerErrorHandler(std::move(reply));
  else if (message == "getPlugin")
    reply(std::nullopt); // this engine never runs a plugin
  else if (ovProvider_)
    ovProvider_->handleAppMessage(message, std::move(reply));
}

// Called by the engine on a refused login; sends just the error code, without a description, and
// has no effect when no "serverError" request is waiting.
void KPTKPacketTunnelProvider::handlerServeraAuthenticationError()
{
  answerServerError(QJsonObject{{QString::fromLatin1(vpn::kEngineErrorMessageKey), engine_code::AuthenticationFailed}});
}

void KPTKPacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completion)
{
  if (ovProvider_)
    ovProvider_->sleep(std::move(completion));
  else if (completion)
    completion();
}

void KPTKPacketTunnelProvider::wake()
{
  if (ovProvider_)
    ovProvider_->wake();
}

// The engine calls this for its own state changes too: the value goes to the system and then back
// to the engine, whose reasserting_ is set only this way.
void KPTKPacketTunnelProvider::setReasserting(bool value)
{
  system_.setReasserting(value);
  if (ovProvider_)
    ovProvider_->setReasserting(value);
}

namespace {

// openvpn in self-managed mode: it configures its own tun device, address, routes and reconnection.
class SelfManagedOpenVPN final : public QObject, public TKEngineProvider {
public:
  void setAppGroup(const QString& group) override { appGroup_ = group; }
  void setAppVersion(const QString& version) override { appVersion_ = version; }
  void setObscureKey(const QString& key) override { config_.obscureKey = key; }
  void setErrorHandler(KPTKPacketTunnelProvider* handler) override { errorHandler_ = handler; }
  void setProvider(KPTKPacketTunnelProvider* provider, const QByteArray& configuration) override
  {
    provider_ = provider;
    config_.profile = configuration;
  }

  void startTunnel(const QJsonObject& options, KPPacketTunnelProvider::StartHandler completion) override
  {
    start_ = std::move(completion);
    config_.managedNetwork = false;
    config_.username = options.value("username").toString();
    config_.password = options.value("password").toString();
    // Credentials with a line break are refused because the management interface takes one command
    // per line, so the rest of the value would be read as another command.
    if (config_.profile.isEmpty() || config_.username.contains(QLatin1Char('\n')) || config_.password.contains(QLatin1Char('\n'))) {
      finishStart(makeEngineError(engine_code::ProfileRejected, QStringLiteral("the profile or credentials were not accepted")).error);
      return;
    }
    process_ = std::make_unique<OpenVPNProcess>();
    // While start_ still waits, RECONNECTING is ignored, as the tunnel has not been up yet.
    // CONNECTED then answers the start, a later RECONNECTING sets reasserting to true, and the
    // next CONNECTED sets it back to false.
    QObject::connect(process_.get(), &OpenVPNProcess::stateChanged, this, [this](const QString& state, const QString&) {
      if (state == QLatin1String("CONNECTED")) {
        if (reasserting_ && provider_)
          provider_->setReasserting(false);
        finishStart(std::nullopt);
      } else if (state == QLatin1String("RECONNECTING") && !start_ && provider_) {
        provider_->setReasserting(true);
      }
    });
    QObject::connect(process_.get(), &OpenVPNProcess::tunnelUp, this, [this](const ovmgmt::TunnelEnvironment& environment) {
      // openvpn set up the device and routes itself; the pushed DNS servers are the system's to apply.
      const QJsonObject settings = ovmgmt::networkSettingsFor(environment, {});
      // networkSettingsFor gives an empty object when the device or local address is missing, so
      // there is no "dns" key and nothing is applied.
      if (!settings.contains("dns") || !provider_)
        return;
      const QJsonObject dnsOnly{{"interfaceName", settings.value("interfaceName")}, {"dns", settings.value("dns")}};
      provider_->system().setTunnelNetworkSettings(dnsOnly, [](const std::optional<QString>& error) {
        if (error)
          qCWarning(lcTKEngine).noquote() << "the tunnel's DNS servers were not applied:" << *error;
      });
    });
    QObject::connect(process_.get(), &OpenVPNProcess::authenticationFailed, this, [this] {
      if (errorHandler_)
        errorHandler_->handlerServeraAuthenticationError();
      finishStart(makeEngineError(engine_code::AuthenticationFailed, QStringLiteral("authentication failed")).error);
    });
    QObject::connect(process_.get(), &OpenVPNProcess::exited, this, [this](int code) {
      finishStart(makeEngineError(engine_code::EngineFailed, QStringLiteral("openvpn ended (status %1)").arg(code)).error);
      // A stored stop completion marks an end that was asked for; the provider's stop timer then
      // takes care of ending the process.
      if (auto stop = std::exchange(stop_, nullptr)) {
        stop();
      } else if (provider_) {
        // The engine ended by itself: so does the tunnel.
        provider_->system().cancelTunnelWithError(std::nullopt);
        provider_->exitProcess();
      }
    });
    QString why;
    if (!process_->start(config_, &why))
      finishStart(makeEngineError(engine_code::EngineFailed, why).error);
  }

  void stopTunnel(int, KPPacketTunnelProvider::StopHandler completion) override
  {
    // With no process running, no exited signal would come to answer the stop, so it is answered
    // here.
    if (!process_ || !process_->running()) {
      if (completion)
        completion();
      return;
    }
    stop_ = std::move(completion);
    process_->disconnect();
  }

  void handleAppMessage(const QByteArray&, KPPacketTunnelProvider::ReplyHandler reply) override
  {
    // The engine knows no other messages: an empty answer.
    if (reply)
      reply(std::nullopt);
  }

  void sleep(std::function<void()> completion) override
  {
    if (completion)
      completion();
  }
  void wake() override {}
  void setReasserting(bool value) override { reasserting_ = value; }

private:
  // Answers the start once: whichever of connection, refused login, failed launch or openvpn's
  // exit comes first gets start_, and later results find it empty. It is emptied before the call,
  // so a handler that leads back here cannot run twice.
  void finishStart(const std::optional<KPError>& error)
  {
    if (auto start = std::exchange(start_, nullptr))
      start(error);
  }

  QString appGroup_;
  QString appVersion_;
  OpenVPNProcess::Config config_;
  KPTKPacketTunnelProvider* errorHandler_ = nullptr;
  KPTKPacketTunnelProvider* provider_ = nullptr;
  std::unique_ptr<OpenVPNProcess> process_;
  KPPacketTunnelProvider::StartHandler start_;
  KPPacketTunnelProvider::StopHandler stop_;
  bool reasserting_ = false;
};

} // namespace

std::unique_ptr<TKEngineProvider> makeSelfManagedOpenVPNEngine()
{
  return std::make_unique<SelfManagedOpenVPN>();
}
