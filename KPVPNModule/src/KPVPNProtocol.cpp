#include "KPVPNModule/KPVPNProtocol.h"

#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNStatisticTool.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/SysUtil.h"
#include "platform/BuildSettings.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "vpnservice/VPNService.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRandomGenerator>

Q_LOGGING_CATEGORY(lcDriver, "skyhop.driver")

using namespace skyhop;

namespace {
// Returns a reference to the one stored provider, so the setter assigns through it and the readers
// see the change. Being a local static, it exists from the first call on, whatever order other
// globals are built in.
std::function<VPNAccount()>& accountProvider()
{
  static std::function<VPNAccount()> provider;
  return provider;
}
constexpr char kAuthorizationKey[] = "authorization_key";
} // namespace

namespace {
// The user's kill switch and what it lets through outside the tunnel travel with every configuration
// the app saves; skyhopd holds it from a start until the user releases it, whatever on demand is.
template <class Configuration>
void applyKillSwitch(Configuration& c, const KillSwitchChoice& choice)
{
  c.killSwitch = choice.killSwitch;
  c.killSwitchExceptions = choice.exceptions;
  c.killSwitchAllowsLocalNetwork = choice.allowsLocalNetwork;
}

// The configuration's on-demand rule: one connect rule while on.
template <class Configuration>
void applyOnDemand(Configuration& c, bool on)
{
  c.onDemandRules = on ? QList<vpn::OnDemandRule>{vpn::OnDemandRule{}} : QList<vpn::OnDemandRule>{};
  c.onDemandEnabled = on;
}
} // namespace

// ---- KPVPNProtocol -----------------------------------------------------------------------------

void KPVPNProtocol::connectWithServer(const KPVPNServerPtr& s, Success, Fail)
{
  server = s;
  choice = KillSwitchChoice::current();
}

// The connect methods here do not call this. The ID stays the same until a caller refreshes it,
// and it becomes the prefix of the user name or identifier sent for an accessible account.
void KPVPNProtocol::refreshConnSID() { connSID = SysUtil::genUUIDStringWithoutEndash().left(16); }

void KPVPNProtocol::setAccountProvider(std::function<VPNAccount()> provider) { accountProvider() = std::move(provider); }
bool KPVPNProtocol::hasAccountProvider() { return static_cast<bool>(accountProvider()); }

// An installed provider takes precedence and is asked on each call, so account changes show up at
// the next connect. Without one, the name and password come from KPVPNConfig and the flag is
// false, which means no connSID prefix is added.
VPNAccount KPVPNProtocol::account()
{
  if (accountProvider())
    return accountProvider()();
  const KPVPNConfig& c = KPVPNConfig::config();
  return VPNAccount{c.username(), c.password(), false};
}

// ---- KPVPNIPSec --------------------------------------------------------------------------------

vpn::IPSecConfiguration KPVPNIPSec::setupVPNPreferences() const
{
  vpn::IPSecConfiguration c;
  c.protocol = setupProtocol();
  c.localizedDescription = vpnName;
  c.enabled = true;
  applyKillSwitch(c, choice);
  if (choice.onDemand)
    applyOnDemand(c, true);
  return c;
}

void KPVPNIPSec::createOrSaveVPNProfileWithFinishBlock(ErrorDone done)
{
  vpn::VPNService::shared().saveIPSec(setupVPNPreferences(), [done](const std::optional<KPError>& saveError) {
    if (!saveError)
      UserDefaults::standard().setObject(true, kAuthorizationKey);
    done(saveError);
  });
}

void KPVPNIPSec::connectWithServer(const KPVPNServerPtr& s, Success success, Fail fail)
{
  KPVPNProtocol::connectWithServer(s, success, fail);
  // The platform's completions chain the steps; nothing here waits on the main thread.
  auto finish = [success, fail](const std::optional<KPError>& error) {
    if (error) {
      qCInfo(lcDriver).noquote() << "VPN failed:" << error->description;
      fail(*error);
    } else {
      success();
    }
  };
  qCInfo(lcDriver) << "VPN creating profile...";
  // One save: the stored configuration is then the one just made from setupVPNPreferences().
  createOrSaveVPNProfileWithFinishBlock([this, finish, alive = weakAlive()](const std::optional<KPError>& error) {
    if (!alive.lock())
      return;
    if (error) {
      qCInfo(lcDriver).noquote() << "VPN profile failed:" << error->description;
      finish(error);
      return;
    }
    qCInfo(lcDriver).noquote() << QStringLiteral("Connect IP: %1 %2(%3 %4)")
                                      .arg(protocolTypeDescription(), server ? server->address : QString(),
                                           server ? server->countryAlias : QString(), server ? server->city : QString());
    vpn::VPNService::shared().startIPSec(finish);
  });
}

void KPVPNIPSec::closeOnDemand(ErrorDone done)
{
  vpn::VPNService::shared().loadIPSec([done](const std::optional<vpn::IPSecConfiguration>& config, const std::optional<KPError>& error) {
    if (error || !config || !config->onDemandEnabled) {
      done(std::nullopt);
      return;
    }
    vpn::IPSecConfiguration changed = *config;
    applyOnDemand(changed, false);
    vpn::VPNService::shared().saveIPSec(changed, done);
  });
}

void KPVPNIPSec::disconnect()
{
  // The stop waits for the on-demand save, because an active rule could start the connection again
  // right after it. The save error is ignored so that the user's disconnect still goes through.
  closeOnDemand([](const std::optional<KPError>&) { vpn::VPNService::shared().stopIPSec(); });
}

// Clears the IPSec profile and the app's tunnel configurations, then saves a placeholder. Errors
// from the removals and from listing the tunnels are ignored, as there may be nothing to remove;
// only the load and the save can end in fail. The tunnel removals are started but not waited for.
// No step uses the object, so nothing here checks that it is alive.
void KPVPNIPSec::installProfileWithSuccess(Success success, Fail fail)
{
  vpn::VPNService& service = vpn::VPNService::shared();
  service.removeIPSec([success, fail](const std::optional<KPError>&) {
    vpn::VPNService::shared().loadAllTunnels([success, fail](const QList<vpn::TunnelProviderConfiguration>& tunnels, const auto&) {
      for (const auto& t : tunnels)
        vpn::VPNService::shared().removeTunnel(t.identifier, [](const auto&) {});
      vpn::VPNService::shared().loadIPSec([success, fail](const auto&, const std::optional<KPError>& error) {
        if (error) {
          fail(*error);
          return;
        }
        // A placeholder: saving it is what asks the user for permission.
        vpn::IPSecConfiguration placeholder;
        vpn::IPSecProtocol p;
        p.kind = QStringLiteral("ikev2");
        p.serverAddress = QStringLiteral("test");
        p.authenticationMethod = QStringLiteral("sharedSecret");
        placeholder.protocol = p;
        placeholder.localizedDescription = BuildSettings::instance().displayName();
        placeholder.enabled = true;
        vpn::VPNService::shared().saveIPSec(placeholder, [success, fail](const std::optional<KPError>& saveError) {
          if (saveError) {
            fail(*saveError);
            return;
          }
          vpn::VPNService::shared().loadIPSec([](const auto&, const auto&) {});
          success();
        });
      });
    });
  });
}

// Builds the IKEv2 settings, or returns nothing when the server or any of the required texts is
// missing. For an accessible account the connection ID goes in front of the local identifier:
// connSID "0123456789abcdef" with identifier "client" gives "0123456789abcdef_client". The user
// name is sent without a prefix.
std::optional<vpn::IPSecProtocol> KPVPNIKEv2::setupProtocol() const
{
  const KPVPNConfig& c = KPVPNConfig::config();
  if (c.password().isEmpty() || c.IKEv2SharedSecret().isEmpty() || !server || server->address.isEmpty() ||
      c.username().isEmpty() || c.IKEv2LocalIdentifier().isEmpty() || c.IKEv2RemoteIdentifier().isEmpty())
    return std::nullopt;
  vpn::IPSecProtocol p;
  p.kind = QStringLiteral("ikev2");
  p.username = c.username();
  p.password = c.password();
  p.serverAddress = server->address;
  p.authenticationMethod = QStringLiteral("sharedSecret");
  p.sharedSecret = c.IKEv2SharedSecret();
  p.localIdentifier = account().accessible ? QStringLiteral("%1_%2").arg(connSID, c.IKEv2LocalIdentifier()) : c.IKEv2LocalIdentifier();
  p.remoteIdentifier = c.IKEv2RemoteIdentifier();
  p.useExtendedAuthentication = true;
  p.disconnectOnSleep = false;
  p.ikeSA = vpn::SecurityAssociation{QStringLiteral("aes128"), 14, 120};
  p.childSA = vpn::SecurityAssociation{QStringLiteral("aes128"), 14, 120};
  return p;
}

// IKEv1 has its own user name and shared secret in the configuration. With no local identifier set
// here, the connSID prefix for an accessible account goes on the user name instead.
std::optional<vpn::IPSecProtocol> KPVPNIKEv1::setupProtocol() const
{
  const KPVPNConfig& c = KPVPNConfig::config();
  if (c.IKEv1SharedSecret().isEmpty() || c.password().isEmpty() || !server || server->address.isEmpty() ||
      c.IKEv1Username().isEmpty())
    return std::nullopt;
  vpn::IPSecProtocol p;
  p.kind = QStringLiteral("ikev1");
  p.username = account().accessible ? QStringLiteral("%1_%2").arg(connSID, c.IKEv1Username()) : c.IKEv1Username();
  p.password = c.password();
  p.serverAddress = server->address;
  p.authenticationMethod = QStringLiteral("sharedSecret");
  p.sharedSecret = c.IKEv1SharedSecret();
  p.disconnectOnSleep = false;
  return p;
}

// ---- KPVPNOpenVPN ------------------------------------------------------------------------------

KPVPNOpenVPN::KPVPNOpenVPN(QString name) : KPVPNProtocol(std::move(name)) { loadPreference(); }

KPVPNOpenVPN::~KPVPNOpenVPN() { *alive_ = false; }

// Serves both to stamp new configurations and to recognise existing ones in loadPreference(). An
// app identifier of "a.b" gives "a.b.tunnel"; it has to match the tunnel provider's own
// identifier.
QString KPVPNOpenVPN::providerBundleIdentifier() const
{
  return QStringLiteral("%1.tunnel").arg(BuildSettings::instance().bundleIdentifier());
}

vpn::Status KPVPNOpenVPN::tunnelStatus() const
{
  // Invalid stands for having no configuration yet, which callers treat like any other state that
  // is not Connected.
  return tunnelManager_ ? vpn::VPNService::shared().tunnelStatus(tunnelManager_->identifier) : vpn::Status::Invalid;
}

// Runs from the constructor, but the result comes through a completion, so tunnelManager_ may
// still be empty when the constructor returns. The first configuration with this app's provider
// identifier is kept and further ones are removed, leaving a single one to start and stop.
// Configurations with another identifier are left alone.
void KPVPNOpenVPN::loadPreference()
{
  vpn::VPNService::shared().loadAllTunnels([this, alive = std::weak_ptr<bool>(alive_)](const QList<vpn::TunnelProviderConfiguration>& all, const auto&) {
    if (!alive.lock())
      return;
    for (const vpn::TunnelProviderConfiguration& t : all) {
      qCInfo(lcDriver).noquote() << QStringLiteral("config = %1 id = %2 ").arg(t.serverAddress, t.providerBundleIdentifier);
      if (t.providerBundleIdentifier != providerBundleIdentifier())
        continue;
      if (!tunnelManager_) {
        tunnelManager_ = t;
        tunnelManager_->enabled = true;
      } else {
        vpn::VPNService::shared().removeTunnel(t.identifier, [](const std::optional<KPError>& e) {
          if (e)
            qCInfo(lcDriver).noquote() << e->description;
        });
      }
    }
  });
}

void KPVPNOpenVPN::createOrConfigTunnelProviderManagerWithSuccess(Success success, Fail fail)
{
  vpn::TunnelProviderConfiguration config = tunnelManager_.value_or(vpn::TunnelProviderConfiguration{});
  config.providerBundleIdentifier = providerBundleIdentifier();
  config.serverAddress = vpnName;
  config.providerConfiguration = QJsonObject{{"description", vpnName}};
  config.enabled = true;
  applyKillSwitch(config, choice);
  // The on-demand rule goes with the same save: skyhopd acts on it only when a started tunnel ends
  // without being asked to, and a start refused here switches it off again (failed()).
  applyOnDemand(config, choice.onDemand);
  vpn::VPNService::shared().saveTunnel(config, [this, success, fail, alive = std::weak_ptr<bool>(alive_)](
                                                   const std::optional<vpn::TunnelProviderConfiguration>& saved, const std::optional<KPError>& error) {
    if (!alive.lock())
      return;
    if (error || !saved) {
      fail(error.value_or(KPError{QString::fromLatin1(vpn::kErrorDomain), vpn::ErrorConfigurationInvalid, QStringLiteral("not saved")}));
      return;
    }
    // The reply is the stored configuration: nothing to load again.
    tunnelManager_ = *saved;
    tunnelManager_->enabled = true;
    success();
  });
}

void KPVPNOpenVPN::failed(const KPError& error, Fail fail)
{
  // Nothing runs that skyhopd could bring back.
  closeOnDemand([error, fail](const std::optional<KPError>&) { fail(error); });
}

void KPVPNOpenVPN::installProfileWithSuccess(Success success, Fail fail)
{
  tunnelManager_.reset(); // the permission step removed every tunnel configuration
  choice = KillSwitchChoice::current();
  createOrConfigTunnelProviderManagerWithSuccess(std::move(success), std::move(fail));
}

void KPVPNOpenVPN::connectWithServer(const KPVPNServerPtr& s, Success success, Fail fail)
{
  KPVPNProtocol::connectWithServer(s, success, fail);
  // The server is stored first because connectWithSuccess() reads it once the configuration is
  // saved.
  createOrConfigTunnelProviderManagerWithSuccess([this, success, fail] { connectWithSuccess(success, fail); }, fail);
}

std::optional<QJsonObject> KPVPNOpenVPN::startOptions(QString* why)
{
  const KPVPNConfig& c = KPVPNConfig::config();
  const bool tcp = server->currentProtocolType == 2;
  int& port = tcp ? server->tcpPort : server->udpPort;
  if (port == 0) {
    const QList<int> ports = tcp ? c.tcpPorts() : c.udpPorts();
    if (ports.isEmpty()) {
      // Nothing to choose from: a clear failure instead of a start without a server port.
      *why = QStringLiteral("no %1 port is known for this server").arg(tcp ? QStringLiteral("TCP") : QStringLiteral("UDP"));
      return std::nullopt;
    }
    port = ports.at(static_cast<int>(QRandomGenerator::system()->generate() % static_cast<quint32>(ports.size())));
  }
  const VPNAccount a = account();
  return QJsonObject{{"isNewServer", true},
                     {"host", server->address},
                     {"udpPorts", tcp ? QJsonArray{} : QJsonArray{server->udpPort}},
                     {"tcpPorts", tcp ? QJsonArray{server->tcpPort} : QJsonArray{}},
                     {"username", a.accessible ? QStringLiteral("%1_%2").arg(connSID, a.username) : a.username},
                     {"password", a.password},
                     {"plugins", QJsonArray::fromStringList(server->plugins)},
                     {"obscureKey", c.obscureKey()},
                     {"ovType", static_cast<qint64>(c.ovType())},
                     {"tunPersist", choice.persistTun}};
}

void KPVPNOpenVPN::connectWithSuccess(Success success, Fail fail)
{
  QString why;
  const std::optional<QJsonObject> options = startOptions(&why);
  if (!options) {
    failed(KPError{QString::fromLatin1(vpn::kErrorDomain), vpn::ErrorConfigurationInvalid, why}, fail);
    return;
  }
  // No pause between a stop and the next start: skyhopd starts a tunnel only once its previous run
  // has ended (the provider exits a moment after its stop), so the next server is tried at once.
  if (tunnelStatus() != vpn::Status::Connected)
    connectWithOptions(*options, success, fail);
}

void KPVPNOpenVPN::connectWithOptions(const QJsonObject& options, Success success, Fail fail)
{
  if (!tunnelManager_) {
    failed(KPError{QString::fromLatin1(vpn::kErrorDomain), vpn::ErrorConfigurationInvalid, QStringLiteral("no tunnel configuration")}, fail);
    return;
  }
  vpn::VPNService::shared().startTunnel(tunnelManager_->identifier, options,
                                        [this, success, fail, alive = std::weak_ptr<bool>(alive_)](const std::optional<KPError>& error) {
                                          if (!alive.lock())
                                            return;
                                          if (error) {
                                            qCInfo(lcDriver).noquote() << QStringLiteral("启动VPN错误: %1").arg(error->description);
                                            failed(*error, fail);
                                            return;
                                          }
                                          success();
                                          disconnectTimer_.after(Seconds(kConnectTimeoutSeconds), [this] { disconnectTimeout(); });
                                        });
}

// Ends a start that is still not connected after 12 seconds: it records the failure for the
// statistics and then disconnects, which also turns on demand off.
void KPVPNOpenVPN::disconnectTimeout()
{
  const vpn::Status s = tunnelStatus();
  qCInfo(lcDriver).noquote() << QStringLiteral("disconnectTimeout, status:%1").arg(static_cast<int>(s));
  if (s != vpn::Status::Connected) {
    KPVPNStatisticTool::trackConnectOPENVPNFail({{"NSLocalizedDescription", "connect timeout,auto disconnect"},
                                                 {"NSLocalizedFailureReason", "connect timeout,auto disconnect"},
                                                 {QString::fromLatin1(kEngineErrorMessageKey), ""}},
                                                server ? server->countryAlias : QString(), connSID);
    disconnect();
  }
  disconnectTimer_.cancel();
}

void KPVPNOpenVPN::disconnect()
{
  qCInfo(lcDriver) << "disconnect OpenVPN";
  disconnectTimer_.cancel();
  qCInfo(lcDriver) << "disconnect OpenVPN-closeOnDemand";
  closeOnDemand([this, alive = std::weak_ptr<bool>(alive_)](const auto&) {
    if (!alive.lock())
      return;
    qCInfo(lcDriver) << "disconnect OpenVPN-stopVPNTunnel";
    if (tunnelManager_)
      vpn::VPNService::shared().stopTunnel(tunnelManager_->identifier);
  });
}

// Without this the 12-second check would still run, and could end a session that happens to be
// reconnecting at that moment.
void KPVPNOpenVPN::onConnected() { disconnectTimer_.cancel(); }

void KPVPNOpenVPN::onDisconnected() { disconnectTimer_.cancel(); }

void KPVPNOpenVPN::connectFailFromServer() { onDisconnected(); }

void KPVPNOpenVPN::closeOnDemand(ErrorDone done)
{
  if (!tunnelManager_ || !tunnelManager_->onDemandEnabled) {
    done(std::nullopt);
    return;
  }
  vpn::TunnelProviderConfiguration changed = *tunnelManager_;
  applyOnDemand(changed, false);
  vpn::VPNService::shared().saveTunnel(changed, [this, done, alive = std::weak_ptr<bool>(alive_)](const auto& saved, const std::optional<KPError>& error) {
    if (alive.lock() && saved)
      tunnelManager_ = *saved;
    done(error);
  });
}
