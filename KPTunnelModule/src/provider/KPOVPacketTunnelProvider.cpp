#include "KPTunnelModule/KPOVPacketTunnelProvider.h"

#include "KPTunnelModule/KPTunnel.h"
#include "KPTunnelModule/KPTunnelObscureManager.h"
#include "ProfileTemplate.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "vpnservice/VPNTypes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPlugin)

using namespace skyhop;

namespace {
// openvpn's own limit for a whole outer packet (IP and UDP headers included) with --mssfix's "mtu".
constexpr int kOpenVPNDefaultMssfix = 1492;
const QStringList kSecretOptions{QStringLiteral("password"), QStringLiteral("obscureKey")};
}

KPOVPacketTunnelProvider::KPOVPacketTunnelProvider(PacketTunnelSystem& system) : KPPacketTunnelProvider(system)
{
  engineFactory_ = [] { return makeManagedOpenVPNEngine(); };
  watcherFactory_ = [] { return makeRouteReachabilityWatcher(); };
  KPTunnelObscureManager::sharedManager().setPluginDiedHandler([this](const QString& why) {
    // The plugin carried the tunnel: without it the tunnel ends.
    engineError(makeEngineError(engine_code::TransportFailed, why));
    engineEvent(OVEngine::Disconnected, why);
  });
}

KPOVPacketTunnelProvider::~KPOVPacketTunnelProvider()
{
  *alive_ = false;
  KPTunnelObscureManager::sharedManager().setPluginDiedHandler(nullptr);
  engine_.reset();
  KPTunnelObscureManager::sharedManager().stopFakeTunnel();
}

void KPOVPacketTunnelProvider::startTunnelWithOptions(const QJsonObject& options, StartHandler completion)
{
  system_.log(QStringLiteral("KPOVPacketTunnelProvider startTunnelWithOptions %1")
                  .arg(QString::fromUtf8(QJsonDocument(maskedJson(options, kSecretOptions)).toJson(QJsonDocument::Compact))));
  // Saved options: skyhopd keeps the last options that carried "isNewServer" in its root-only store
  // and hands them over when a start brings none, so what arrives here is what to use.
  storeStartHandler(std::move(completion));
  startOpenVPNWithOptions(options);
}

void KPOVPacketTunnelProvider::startOpenVPNWithOptions(const QJsonObject& options)
{
  const bool tcp = !options.value("tcpPorts").toArray().isEmpty();
  KPTunnelObscureManager::sharedManager().startFakeTunnelWithConfig(
      QJsonObject{{"plugins", options.value("plugins").toArray()}, {"isTcp", tcp}});
  if (options.contains("bypass"))
    bypass_ = QStringList{options.value("bypass").toString()};
  const QString username = options.value("username").toString();
  const QString password = options.value("password").toString();
  const QString obscureKey = options.value("obscureKey").toString();

  OVEngine::Configuration configuration;
  configuration.profile = ovpnDataByOptions(options);
  configuration.tunPersist = options.value("tunPersist").toBool();
  configuration.settings = QJsonObject{{"auth-user-pass", ""}};

  engine_ = engineFactory_();
  if (auto error = engine_->applyConfiguration(configuration)) {
    failStart(*error);
    return;
  }
  engine_->provideObscureKey(obscureKey);
  if (auto error = engine_->provideCredentials(username, password)) {
    failStart(*error);
    return;
  }
  watcher_ = watcherFactory_();
  if (watcher_) {
    std::weak_ptr<bool> alive = alive_;
    watcher_->startTracking([this, alive](int status) {
      if (alive.lock() && status == 1 && engine_ && !stopping_)
        engine_->reconnectAfter(0); // as soon as the new network is there
    });
  }
  engine_->setDelegate(this);
  engine_->connect();
}

void KPOVPacketTunnelProvider::failStart(const EngineError& error)
{
  system_.log(QStringLiteral("error %1").arg(error.error.description));
  if (StartHandler h = takeStartHandler())
    h(error.error);
}

QByteArray KPOVPacketTunnelProvider::ovpnDataByOptions(const QJsonObject& options) const
{
  QByteArray data = profile::templateBytes(templatePath_);
  if (data.isEmpty())
    return data; // no template: no profile at all
  const auto& selected = KPTunnelObscureManager::sharedManager().selectedPlugin();
  if (selected && selected->name == QLatin1String("simple-obfs")) {
    data += QStringLiteral("remote 127.0.0.1 %1 tcp").arg(selected->localPort).toUtf8();
    return data;
  }
  if (selected && selected->name == QLatin1String("kp-udp-dns")) {
    data += QStringLiteral("remote 127.0.0.1 %1 udp").arg(selected->localPort).toUtf8();
    // openvpn sizes its packets for its own overhead only (mssfix 1492 mtu by default); the relay
    // wraps each datagram once more, so a full-size one would leave as IP fragments, which networks
    // drop and which no DNS message looks like. Room is kept for the relay's worst case.
    const int overhead = KPTunnelClientOverhead();
    if (overhead > 0) {
      const int mssfix = kOpenVPNDefaultMssfix - overhead;
      data += QStringLiteral("\nmssfix %1 mtu").arg(mssfix).toUtf8();
      qCInfo(lcPlugin).noquote() << QStringLiteral("the relay adds at most %1 bytes to a datagram: mssfix %2 mtu (outer datagrams of at most %3 bytes)")
                                          .arg(overhead)
                                          .arg(mssfix)
                                          .arg(kOpenVPNDefaultMssfix);
    }
    return data;
  }
  data += profile::remoteLines(options);
  return data;
}

void KPOVPacketTunnelProvider::engineRequestsNetworkSettings(const QJsonObject& requested, std::function<void(bool)> done)
{
  QJsonObject settings = requested;
  QJsonObject ipv4 = settings.value("ipv4").toObject();
  QJsonArray excluded = ipv4.value("excludedRoutes").toArray();
  auto exclude = [&excluded](const QString& address) {
    const QJsonObject route{{"destination", address}, {"prefixLength", 32}};
    if (vpn::isValidIPv4(address) && !excluded.contains(route))
      excluded.append(route);
  };
  for (const QString& address : bypass_)
    exclude(address);
  // Through a local plugin openvpn talks to 127.0.0.1: the real server must stay outside the tunnel,
  // or a pushed default route would send the tunnel's own packets into itself.
  if (const auto& selected = KPTunnelObscureManager::sharedManager().selectedPlugin())
    exclude(selected->host);
  ipv4.insert("excludedRoutes", excluded);
  settings.insert("ipv4", ipv4);

  std::weak_ptr<bool> alive = alive_;
  system_.setTunnelNetworkSettings(settings, [alive, done = std::move(done)](const std::optional<QString>& error) {
    if (!alive.lock())
      return;
    done(!error.has_value());
  });
}

void KPOVPacketTunnelProvider::engineEvent(int code, const QString&)
{
  switch (code) {
  case OVEngine::Disconnected:
    mainQueue().post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock())
        stopOpenVPNImediatly();
    });
    break;
  case OVEngine::Connected:
    if (system_.reasserting())
      system_.setReasserting(false);
    if (StartHandler h = takeStartHandler()) {
      clearServerErrorHandler();
      h(std::nullopt);
    }
    break;
  case OVEngine::Reconnecting:
    system_.setReasserting(true);
    break;
  default:
    break;
  }
}

void KPOVPacketTunnelProvider::engineError(const EngineError& error)
{
  system_.log(QStringLiteral("engine error %1: %2").arg(error.error.code).arg(error.error.description));
  answerServerError(error.userInfo);
  if (StartHandler h = takeStartHandler())
    h(error.error);
}

void KPOVPacketTunnelProvider::stopTunnelWithReason(int, StopHandler completion)
{
  system_.log(QStringLiteral("stopTunnelWithReason"));
  storeStopHandler(std::move(completion));
  if (stopping_)
    return; // already on its way out; the stored completion is answered there
  stopping_ = true;
  stopOpenVPN();
}

void KPOVPacketTunnelProvider::stopOpenVPN()
{
  if (engine_)
    engine_->disconnect();
  KPTunnelObscureManager::sharedManager().stopFakeTunnel();
  mainQueue().post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock())
      return;
    system_.cancelTunnelWithError(std::nullopt);
    stopOpenVPNImediatly();
  });
}

void KPOVPacketTunnelProvider::stopOpenVPNImediatly()
{
  if (StopHandler h = takeStopHandler())
    h();
  KPTunnelObscureManager::sharedManager().stopFakeTunnel();
  exitProcess();
}

void KPOVPacketTunnelProvider::handleAppMessage(const QByteArray& message, ReplyHandler reply)
{
  if (message == "exit") {
    answerExit(reply);
  } else if (message == "serverError") {
    storeServerErrorHandler(std::move(reply));
  } else if (message == "getPlugin") {
    const auto& selected = KPTunnelObscureManager::sharedManager().selectedPlugin();
    reply(selected ? std::optional<QByteArray>(selected->text.toUtf8()) : std::nullopt);
  }
  // Anything else gets no reply at all.
}

void KPOVPacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completion)
{
  if (completion)
    completion();
}

void KPOVPacketTunnelProvider::wake()
{
  // After a suspend the server has long forgotten the connection and the network may be another:
  // connect anew as soon as there is a way out (at once, or when the watcher sees one come up)
  // instead of waiting for openvpn's keepalive to time out.
  if (engine_ && !stopping_ && (!watcher_ || watcher_->isReachable()))
    engine_->reconnectAfter(0);
}
