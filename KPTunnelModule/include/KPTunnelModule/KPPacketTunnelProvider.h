#pragma once

#include "platform/KPError.h"
#include "platform/Scheduler.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// What the provider process gets from, and gives to, the VPN service that started it (skyhopd over
// the provider channel in the real process, a recorder in tests).
class PacketTunnelSystem {
public:
  using SettingsDone = std::function<void(const std::optional<QString>& error)>;
  virtual ~PacketTunnelSystem() = default;

  // The tunnel ended on the provider's side (no error: a normal end).
  virtual void cancelTunnelWithError(const std::optional<KPError>& error) = 0;
  virtual void setReasserting(bool value) = 0;
  virtual bool reasserting() const = 0;
  // Asks the service to apply tunnel network settings (the JSON form skyhopd validates); `done` gets
  // no error when they are in place.
  virtual void setTunnelNetworkSettings(const QJsonObject& settings, SettingsDone done) = 0;
  // Ends the provider process with `status` (children stopped, pending replies flushed).
  virtual void exitProcess(int status) = 0;
  virtual void log(const QString& line) = 0;
};

// An error of an OpenVPN engine: the error plus its information dictionary, which carries the numeric
// code under vpn::kEngineErrorMessageKey.
struct EngineError {
  KPError error;
  QJsonObject userInfo;
};

// Engine error codes (under vpn::kEngineErrorMessageKey).
namespace engine_code {
inline constexpr int SessionRefused = 2001;       // credentials the engine will not use
inline constexpr int ProfileRejected = 2002;      // the profile or its options were not accepted
inline constexpr int AuthenticationFailed = 2003; // the server refused the user name and password
inline constexpr int EngineFailed = 2004;         // the engine could not run or died
inline constexpr int TransportFailed = 2005;      // the plugin or proxy in front of the engine failed
} // namespace engine_code

EngineError makeEngineError(int code, const QString& description);

// The tunnel provider. This base class does no tunnel work itself: the first start picks the engine
// by the "ovType" start option (0 or absent: the managed engine; any other value: the self-managed
// engine), makes it once, and forwards every later call to it.
class KPPacketTunnelProvider {
public:
  using StartHandler = std::function<void(const std::optional<KPError>&)>;
  using StopHandler = std::function<void()>;
  using ReplyHandler = std::function<void(const std::optional<QByteArray>&)>;
  using EngineFactory = std::function<std::unique_ptr<KPPacketTunnelProvider>(bool selfManaged, PacketTunnelSystem&)>;

  explicit KPPacketTunnelProvider(PacketTunnelSystem& system);
  virtual ~KPPacketTunnelProvider();
  KPPacketTunnelProvider(const KPPacketTunnelProvider&) = delete;
  KPPacketTunnelProvider& operator=(const KPPacketTunnelProvider&) = delete;

  // Replaces the engine maker (tests); the default makes KPOVPacketTunnelProvider and
  // KPTKPacketTunnelProvider.
  void setEngineFactory(EngineFactory factory) { factory_ = std::move(factory); }

  virtual void startTunnelWithOptions(const QJsonObject& options, StartHandler completion);
  virtual void stopTunnelWithReason(int reason, StopHandler completion);
  virtual void handleAppMessage(const QByteArray& message, ReplyHandler reply);
  virtual void sleepWithCompletionHandler(std::function<void()> completion);
  virtual void wake();
  virtual void setReasserting(bool value);
  // Schedules the end of the process, status 0, 0.2 s later.
  virtual void exitProcess();

  KPPacketTunnelProvider* engine() const { return engine_.get(); }

protected:
  // Slot access: store replaces (the replaced callback is never called); take empties the slot and
  // returns what it held, so a callback runs at most once.
  void storeStartHandler(StartHandler h);
  StartHandler takeStartHandler();
  void storeStopHandler(StopHandler h);
  StopHandler takeStopHandler();
  void storeServerErrorHandler(ReplyHandler h);
  ReplyHandler takeServerErrorHandler();
  void clearServerErrorHandler() { takeServerErrorHandler(); }
  bool hasStartHandler() const;

  // "exit": logs, answers "exit ok", ends the process at once. Shared by both engines.
  void answerExit(const ReplyHandler& reply);
  // Answers a pending "serverError" with a pretty-printed JSON document; false when none waits.
  bool answerServerError(const QJsonObject& document);

  PacketTunnelSystem& system_;

private:
  mutable std::mutex slotsLock_;
  StartHandler startHandler_;
  StopHandler stopHandler_;
  ReplyHandler serverErrorHandler_;
  std::unique_ptr<KPPacketTunnelProvider> engine_;
  EngineFactory factory_;
  skyhop::TimerGuard exitTimer_;
  bool exitScheduled_ = false;
};
