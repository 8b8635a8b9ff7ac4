#pragma once

#include "KPVPNModule/KPVPNServer.h"
#include "KPVPNModule/KPVPNUtil.h"

#include "platform/KPError.h"
#include "platform/Scheduler.h"
#include "vpnservice/VPNTypes.h"

#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

// The account the drivers connect with: the OpenVPN user name and password, and whether the account
// record is accessible (then the session id prefixes the identities).
struct VPNAccount {
  QString username;
  QString password;
  bool accessible = false;
};

// The driver contract of the connection controller: one driver per protocol, one server per attempt.
// Completions run on the main thread.
class KPVPNProtocol {
public:
  using Success = std::function<void()>;
  using Fail = std::function<void(const KPError&)>;
  using ErrorDone = std::function<void(const std::optional<KPError>&)>;

  explicit KPVPNProtocol(QString name) : vpnName(std::move(name)) {}
  virtual ~KPVPNProtocol() = default;
  KPVPNProtocol(const KPVPNProtocol&) = delete;
  KPVPNProtocol& operator=(const KPVPNProtocol&) = delete;

  QString vpnName;
  QString connSID;
  KPVPNServerPtr server;
  // The user's kill switch as it was when this attempt started.
  KillSwitchChoice choice;

  // Stores the server and reads the user's kill switch; drivers call it first.
  virtual void connectWithServer(const KPVPNServerPtr& s, Success success, Fail fail);
  virtual void disconnect() = 0;
  virtual void closeOnDemand(ErrorDone done) = 0;
  virtual void onConnected() = 0;
  virtual void onDisconnected() = 0;
  virtual void connectFailFromServer() = 0;
  virtual void installProfileWithSuccess(Success success, Fail fail) = 0;
  // The first 16 characters of a new UUID without dashes.
  void refreshConnSID();
  virtual int protocolType() const { return 1000; }
  virtual QString protocolTypeDescription() const { return QStringLiteral("base vpn protocol"); }

  // Where the account comes from (the app's start-up installs the account's; tests set their own).
  static void setAccountProvider(std::function<VPNAccount()> provider);
  static bool hasAccountProvider();
  static VPNAccount account();
};

// What IKEv2 and IKEv1 share: the one IPSec configuration of the platform VPN service.
class KPVPNIPSec : public KPVPNProtocol {
public:
  using KPVPNProtocol::KPVPNProtocol;
  void connectWithServer(const KPVPNServerPtr& s, Success success, Fail fail) override;
  void disconnect() override;
  void closeOnDemand(ErrorDone done) override;
  void onConnected() override {}
  void onDisconnected() override {}
  void connectFailFromServer() override {}
  void installProfileWithSuccess(Success success, Fail fail) override;
  int protocolType() const override { return 1000; }
  QString protocolTypeDescription() const override { return {}; }

  void createOrSaveVPNProfileWithFinishBlock(ErrorDone done);
  vpn::IPSecConfiguration setupVPNPreferences() const;
  virtual std::optional<vpn::IPSecProtocol> setupProtocol() const { return std::nullopt; }

private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

protected:
  std::weak_ptr<bool> weakAlive() const { return alive_; }
};

class KPVPNIKEv2 : public KPVPNIPSec {
public:
  using KPVPNIPSec::KPVPNIPSec;
  std::optional<vpn::IPSecProtocol> setupProtocol() const override;
  int protocolType() const override { return 4; }
  QString protocolTypeDescription() const override { return QStringLiteral("IKEv2"); }
};

class KPVPNIKEv1 : public KPVPNIPSec {
public:
  using KPVPNIPSec::KPVPNIPSec;
  std::optional<vpn::IPSecProtocol> setupProtocol() const override;
  int protocolType() const override { return 8; }
  QString protocolTypeDescription() const override { return QStringLiteral("IKEv1"); }
};

// The OpenVPN driver: the tunnel-provider configuration, the start options, at least 6 s between a
// stop and the next start (Connecting is made up meanwhile), and the give-up after 12 s.
class KPVPNOpenVPN : public KPVPNProtocol {
public:
  explicit KPVPNOpenVPN(QString name);
  ~KPVPNOpenVPN() override;

  void connectWithServer(const KPVPNServerPtr& s, Success success, Fail fail) override;
  void disconnect() override;
  void closeOnDemand(ErrorDone done) override;
  void onConnected() override;
  void onDisconnected() override;
  void connectFailFromServer() override;
  void installProfileWithSuccess(Success success, Fail fail) override;
  int protocolType() const override { return 3; }
  QString protocolTypeDescription() const override { return QStringLiteral("openVPN"); }

  void loadPreference();
  void createOrConfigTunnelProviderManagerWithSuccess(Success success, Fail fail);
  void connectWithSuccess(Success success, Fail fail);
  void connectWithOptions(const QJsonObject& options, Success success, Fail fail);
  // The start options for the current server (also chooses a port when the server has none);
  // none with `why` when the transport has no port at all.
  std::optional<QJsonObject> startOptions(QString* why);

  const std::optional<vpn::TunnelProviderConfiguration>& tunnelManager() const { return tunnelManager_; }
  // How long the whole attempt may take before it is given up (a server that does not answer the
  // handshake at all is left by openvpn itself after its poll timeout).
  static constexpr double kConnectTimeoutSeconds = 12.0;

private:
  // A start that did not happen: the on-demand rule saved for it goes off before `fail` hears.
  void failed(const KPError& error, Fail fail);
  void disconnectTimeout();
  vpn::Status tunnelStatus() const;
  QString providerBundleIdentifier() const;

  std::optional<vpn::TunnelProviderConfiguration> tunnelManager_;
  skyhop::TimerGuard disconnectTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
