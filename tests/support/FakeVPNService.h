#pragma once

#include "vpnservice/VPNService.h"

#include <QHash>
#include <QStringList>
#include <functional>
#include <memory>

namespace vpn {

// An in-process VPN service for the unit tests of the controller and the drivers. It stores
// configurations in memory, completes on the main queue like the real one, records every call, and
// lets the test decide what happens: a refused save (code 5), a start error, statuses posted when
// the test says, provider replies.
class FakeVPNService : public VPNService {
public:
  // Install it as VPNService::shared() while it lives.
  FakeVPNService();
  ~FakeVPNService() override;

  void loadIPSec(IPSecCompletion done) override;
  void saveIPSec(const IPSecConfiguration& configuration, ErrorCompletion done) override;
  void removeIPSec(ErrorCompletion done) override;
  void startIPSec(ErrorCompletion done) override;
  void stopIPSec() override;
  Status ipsecStatus() const override { return ipsecStatus_; }

  void loadAllTunnels(TunnelsCompletion done) override;
  void saveTunnel(const TunnelProviderConfiguration& configuration, TunnelCompletion done) override;
  void removeTunnel(const QString& identifier, ErrorCompletion done) override;
  void startTunnel(const QString& identifier, const QJsonObject& options, ErrorCompletion done) override;
  void stopTunnel(const QString& identifier) override;
  Status tunnelStatus(const QString& identifier) const override { return tunnelStatus_.value(identifier, Status::Disconnected); }
  void sendProviderMessage(const QString& identifier, const QByteArray& data, MessageReply reply) override;
  // Like skyhopd: a start of a configuration with the kill switch on holds it until released.
  void releaseKillSwitch(ErrorCompletion done) override;
  bool killSwitchHeld() const override { return killSwitchHeld_; }
  // Like skyhopd: the mode from or to vpn-only stays while a tunnel runs.
  void loadSplitTunnel(SplitCompletion done) override;
  void saveSplitTunnel(SplitMode mode, bool bypassPassesKillSwitch, ErrorCompletion done) override;
  void moveToSplitTunnel(SplitMode mode, qint64 pid, ErrorCompletion done) override;
  void checkPortal(PortalCheckCompletion done) override;
  void beginPortalSignIn(PortalCompletion done) override;
  void endPortalSignIn(ErrorCompletion done) override;
  // What checkPortal answers; whether a sign-in runs.
  QString portalCheck = QStringLiteral("unknown");
  bool portalSignIn = false;

  // Test controls.
  bool denyPermission = false;               // saves fail with code 5
  std::optional<KPError> startError;         // the next starts fail with this
  bool autoConnect = false;                  // a start goes Connecting then Connected
  bool stopIPSecIgnored = false;             // an IPSec stop never ends the tunnel
  std::function<std::optional<QByteArray>(const QByteArray&)> providerReply; // none: no reply
  void setIPSecStatus(Status s);
  void setTunnelStatus(const QString& identifier, Status s);

  // What happened.
  QStringList calls;
  std::optional<IPSecConfiguration> ipsec;
  QList<TunnelProviderConfiguration> tunnels;
  QList<QJsonObject> startOptions;
  QList<QByteArray> providerMessages;
  SplitTunnelState split{SplitMode::Off, false, true, {}};
  QList<QPair<SplitMode, qint64>> moved;

private:
  KPError permissionError() const;
  Status ipsecStatus_ = Status::Disconnected;
  QHash<QString, Status> tunnelStatus_;
  int nextId_ = 1;
  bool killSwitchHeld_ = false;
  void setKillSwitchHeld(bool held);
  void later(std::function<void()> step);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vpn
