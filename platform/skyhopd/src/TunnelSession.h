#pragma once

#include "NetworkSettings.h"
#include "ipc/Frame.h"
#include "vpnservice/VPNTypes.h"

#include "platform/Scheduler.h"

#include <QJsonObject>
#include <QObject>
#include <functional>
#include <map>
#include <optional>

class TunnelDns;
class QLocalSocket;
class QProcess;

// One run of a tunnel provider: spawns the provider process with its socket pair, speaks the
// provider protocol, applies the network settings it asks for, relays app messages, and reports the
// status. The provider process never outlives the session; when it ends, for whatever reason,
// every setting it caused is removed and the status is Disconnected.
class TunnelSession : public QObject {
  Q_OBJECT
public:
  using Reply = std::function<void(const std::optional<QByteArray>&)>;

  // `runDir`: where the session keeps its private folder (the provider's TMPDIR and the record of
  // its process group), removed when the session ends.
  TunnelSession(QString label, QString providerPath, QString runDir, TunnelDns& dns, QObject* parent = nullptr);
  ~TunnelSession() override;

  vpn::Status status() const { return status_; }
  // Before start(): the tunnel carries only chosen applications. Its routes go to `table`, which only
  // their marked packets look up, and the machine's DNS stays the network's.
  void carryOnlyChosen(int table) { chosenOnlyTable_ = table; }
  bool carriesOnlyChosen() const { return chosenOnlyTable_ != 0; }
  bool start(const QJsonObject& options, QString* why);
  void stop(int reason);
  // Sends an app message to the provider; false (and no call of `reply`) when the provider has not
  // answered kMaxPendingReplies earlier ones yet.
  bool sendAppMessage(const QByteArray& data, Reply reply);
  static constexpr std::size_t kMaxPendingReplies = 64;
  // Whether it ended because somebody asked (a provider whose start failed did not: on demand may
  // try again).
  bool stoppedByRequest() const { return stopRequested_ && !startFailed_; }
  // The machine goes to sleep or woke up: the provider hears it.
  void sleep();
  void wake();
  // The network settings in place (none before the provider asked or after they were refused).
  const std::optional<NetworkSettings>& settings() const { return settings_; }
  // The machine's routes changed: the routes around the tunnel are put back if they went.
  void routesChanged();

  // Ends what earlier runs left behind in `runDir` (a daemon that was killed): every process of
  // their providers' process groups (when they still are the provider's or its helpers'), and their
  // folders.
  static void reapStale(const QString& runDir, const QString& providerPath);

signals:
  void statusChanged(vpn::Status status);
  // The provider process is gone; the session is finished.
  void ended();
  // The settings in place changed; emitted before the provider hears that its settings are in.
  void settingsChanged();

private:
  void setStatus(vpn::Status s);
  void send(const QJsonObject& message);
  void onProviderBytes();
  void handle(const QJsonObject& message);
  void applySettings(qint64 id, const QJsonObject& settings);
  void finish();
  void endLeftovers(bool wait);

  QString label_;
  QString providerPath_;
  QString runDir_;
  QString sessionDir_;
  pid_t pgid_ = 0;
  TunnelDns& dns_;
  QProcess* process_ = nullptr;
  QLocalSocket* channel_ = nullptr;
  ipc::FrameReader reader_;
  vpn::Status status_ = vpn::Status::Disconnected;
  bool stopRequested_ = false;
  bool startFailed_ = false;
  bool ownsDns_ = false;
  bool finished_ = false;
  int chosenOnlyTable_ = 0;
  NetworkSettingsApplier applier_;
  std::optional<NetworkSettings> settings_;
  qint64 nextMessageId_ = 1;
  std::map<qint64, Reply> pendingReplies_;
  skyhop::TimerGuard killTimer_;
  skyhop::TimerGuard startTimer_;
};
