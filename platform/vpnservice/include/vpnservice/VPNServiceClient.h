#pragma once

#include "vpnservice/VPNService.h"

#include "ipc/Frame.h"
#include "platform/Scheduler.h"

#include <QHash>
#include <QObject>
#include <map>

class QLocalSocket;

namespace vpn {

// The app's side of skyhopd's socket. Connects on first use and again after the daemon went away;
// requests made while not connected are sent once connected, or fail with code 8 (service
// unavailable) when the daemon cannot be reached. When the connection drops, every pending request
// fails and every known connection is reported Disconnected; the client then keeps trying to reach
// the daemon again (a restarted skyhopd may bring the tunnel back) and, once it answers, reports
// the statuses it has.
class VPNServiceClient : public QObject, public VPNService {
  Q_OBJECT
public:
  explicit VPNServiceClient(QString socketPath, QObject* parent = nullptr);
  ~VPNServiceClient() override;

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
  void releaseKillSwitch(ErrorCompletion done) override;
  bool killSwitchHeld() const override { return killSwitchHeld_; }
  void loadSplitTunnel(SplitCompletion done) override;
  void saveSplitTunnel(SplitMode mode, bool bypassPassesKillSwitch, ErrorCompletion done) override;
  void moveToSplitTunnel(SplitMode mode, qint64 pid, ErrorCompletion done) override;
  void checkPortal(PortalCheckCompletion done) override;
  void beginPortalSignIn(PortalCompletion done) override;
  void endPortalSignIn(ErrorCompletion done) override;

  // Generic request, for tools (skyhopctl): the reply object, or the error.
  using Completion = std::function<void(const QJsonObject& reply, const std::optional<KPError>& error)>;
  void request(const QString& op, QJsonObject arguments, Completion done);

private:
  void ensureConnected();
  void onBytes();
  void onDropped();
  void handle(const QJsonObject& message);
  void setStatus(const QString& kind, const QString& identifier, Status status);
  void setKillSwitchHeld(bool held);
  void scheduleReconnect();

  QString socketPath_;
  QLocalSocket* socket_ = nullptr;
  ipc::FrameReader reader_;
  qint64 nextId_ = 1;
  std::map<qint64, Completion> pending_;
  QList<QByteArray> unsent_;
  Status ipsecStatus_ = Status::Disconnected;
  QHash<QString, Status> tunnelStatus_;
  bool killSwitchHeld_ = false;
  bool everConnected_ = false;
  bool connectedNow_ = false; // the socket of now reached the daemon (so its end is a drop, not a failure)
  int reconnectAttempts_ = 0;
  skyhop::TimerGuard reconnect_;
};

} // namespace vpn
