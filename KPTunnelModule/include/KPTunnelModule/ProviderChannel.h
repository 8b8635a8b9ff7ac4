#pragma once

#include "KPTunnelModule/KPPacketTunnelProvider.h"

#include "ipc/Frame.h"

#include <QObject>
#include <map>

class QLocalSocket;

// The provider process's side of the channel to skyhopd (the socket pair inherited as descriptor 3):
// turns skyhopd's messages into provider calls and the provider's system calls into messages. When
// skyhopd goes away the tunnel is stopped and the process ends.
class ProviderChannel : public QObject, public PacketTunnelSystem {
  Q_OBJECT
public:
  explicit ProviderChannel(int descriptor, QObject* parent = nullptr);
  ~ProviderChannel() override;

  void setProvider(KPPacketTunnelProvider* provider) { provider_ = provider; }

  void cancelTunnelWithError(const std::optional<KPError>& error) override;
  void setReasserting(bool value) override;
  bool reasserting() const override { return reasserting_; }
  void setTunnelNetworkSettings(const QJsonObject& settings, SettingsDone done) override;
  void exitProcess(int status) override;
  void log(const QString& line) override;

signals:
  // The process should end with this status (main() quits its event loop).
  void exitRequested(int status);

private:
  void onBytes();
  void handle(const QJsonObject& message);
  void send(const QJsonObject& message);

  QLocalSocket* socket_ = nullptr;
  ipc::FrameReader reader_;
  KPPacketTunnelProvider* provider_ = nullptr;
  bool reasserting_ = false;
  bool exiting_ = false;
  qint64 nextSettingsId_ = 1;
  std::map<qint64, SettingsDone> pendingSettings_;
};
