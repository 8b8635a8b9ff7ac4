/*
 * Chooses one of two engines at the first start and passes the platform's calls on to it. The
 * engines derive from this same class, so they also inherit the helpers here: the handler slots,
 * the delayed exit and the answers to app messages. Calls that come before any start are answered
 * by the base itself. Each slot keeps one pending callback under a lock, and taking it empties the
 * slot.
 */
#include "KPTunnelModule/KPPacketTunnelProvider.h"

#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "KPTunnelModule/KPTKPacketTunnelProvider.h"

#include "vpnservice/VPNTypes.h"

#include <QJsonDocument>

using namespace skyhop;

// Puts the code and description in two places: the KPError that answers a start, and the user
// info, which can go to the app as the JSON answer to "serverError".
EngineError makeEngineError(int code, const QString& description)
{
  return EngineError{KPError{QStringLiteral("SkyhopOpenVPNEngine"), code, description},
                     QJsonObject{{QString::fromLatin1(vpn::kEngineErrorMessageKey), code},
                                 {QStringLiteral("NSLocalizedDescription"), description}}};
}

KPPacketTunnelProvider::KPPacketTunnelProvider(PacketTunnelSystem& system) : system_(system)
{
  factory_ = [](bool selfManaged, PacketTunnelSystem& s) -> std::unique_ptr<KPPacketTunnelProvider> {
    if (selfManaged)
      return std::make_unique<KPTKPacketTunnelProvider>(s);
    return std::make_unique<KPOVPacketTunnelProvider>(s);
  };
}

KPPacketTunnelProvider::~KPPacketTunnelProvider() = default;

void KPPacketTunnelProvider::startTunnelWithOptions(const QJsonObject& options, StartHandler completion)
{
  system_.log(QStringLiteral("Base class startTunnelWithOptions"));
  // The first start fixes the engine; a later one with another "ovType" still goes to the same
  // engine.
  if (!engine_) {
    // Only a whole number other than 0 picks the self-managed engine: {"ovType": 1} does, while a
    // missing key, 0 or the string "1" (toInt gives 0) picks the managed one.
    const bool selfManaged = options.contains("ovType") && options.value("ovType").toInt() != 0;
    engine_ = factory_(selfManaged, system_);
  }
  engine_->startTunnelWithOptions(options, std::move(completion));
}

void KPPacketTunnelProvider::stopTunnelWithReason(int reason, StopHandler completion)
{
  if (engine_) {
    engine_->stopTunnelWithReason(reason, std::move(completion));
    return;
  }
  // Stopped before any start: nothing runs; answer and end.
  if (completion)
    completion();
  exitProcess();
}

void KPPacketTunnelProvider::handleAppMessage(const QByteArray& message, ReplyHandler reply)
{
  if (engine_) {
    engine_->handleAppMessage(message, std::move(reply));
    return;
  }
  // No engine yet: the base answers what it can.
  if (message == "exit")
    answerExit(reply);
  else if (message == "serverError")
    storeServerErrorHandler(std::move(reply));
  else if (message == "getPlugin")
    reply(std::nullopt);
}

void KPPacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completion)
{
  if (engine_)
    engine_->sleepWithCompletionHandler(std::move(completion));
  else if (completion)
    completion();
}

void KPPacketTunnelProvider::wake()
{
  if (engine_)
    engine_->wake();
}

void KPPacketTunnelProvider::setReasserting(bool value)
{
  if (engine_)
    engine_->setReasserting(value);
  else
    system_.setReasserting(value);
}

// Schedules the end instead of asking for it at once, so the caller still returns to the event
// loop and a stop completion called just before has 0.2 seconds to take effect.
void KPPacketTunnelProvider::exitProcess()
{
  if (exitScheduled_)
    return; // once: the process ends at the first scheduled time
  exitScheduled_ = true;
  exitTimer_.after(Seconds(0.2), [this] { system_.exitProcess(0); });
}

void KPPacketTunnelProvider::storeStartHandler(StartHandler h)
{
  std::lock_guard lock(slotsLock_);
  startHandler_ = std::move(h);
}

// Reads and empties the slot in one locked step, so of two competing results only one gets the
// handler. The caller runs it after the lock is released, so the handler may use the slots itself.
KPPacketTunnelProvider::StartHandler KPPacketTunnelProvider::takeStartHandler()
{
  std::lock_guard lock(slotsLock_);
  return std::exchange(startHandler_, nullptr);
}

bool KPPacketTunnelProvider::hasStartHandler() const
{
  std::lock_guard lock(slotsLock_);
  return static_cast<bool>(startHandler_);
}

void KPPacketTunnelProvider::storeStopHandler(StopHandler h)
{
  std::lock_guard lock(slotsLock_);
  stopHandler_ = std::move(h);
}

KPPacketTunnelProvider::StopHandler KPPacketTunnelProvider::takeStopHandler()
{
  std::lock_guard lock(slotsLock_);
  return std::exchange(stopHandler_, nullptr);
}

// Holds the app's "serverError" request open until an error arrives; a newer request replaces one
// that is still waiting.
void KPPacketTunnelProvider::storeServerErrorHandler(ReplyHandler h)
{
  std::lock_guard lock(slotsLock_);
  serverErrorHandler_ = std::move(h);
}

KPPacketTunnelProvider::ReplyHandler KPPacketTunnelProvider::takeServerErrorHandler()
{
  std::lock_guard lock(slotsLock_);
  return std::exchange(serverErrorHandler_, nullptr);
}

// Unlike exitProcess, this asks for the end without a delay, so the reply has to go first.
void KPPacketTunnelProvider::answerExit(const ReplyHandler& reply)
{
  system_.log(QStringLiteral("exit by app message"));
  if (reply)
    reply(QByteArray("exit ok"));
  system_.exitProcess(0);
}

// Returns false, and drops the document, when no "serverError" request is waiting. Otherwise the
// request is used up, and the app must ask again to hear of the next error.
bool KPPacketTunnelProvider::answerServerError(const QJsonObject& document)
{
  ReplyHandler handler = takeServerErrorHandler();
  if (!handler)
    return false;
  handler(QJsonDocument(document).toJson(QJsonDocument::Indented));
  return true;
}
