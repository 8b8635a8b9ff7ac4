/*
 * Keeps one instance per session by owning a bus name or, when no session bus is connected, by
 * holding a lock file. claim() must succeed before the app goes on, and the object must outlive
 * the run, since it holds the lock and answers Show(). isRunning() checks the same two places
 * without claiming either.
 */
#include "SkyhopSession/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace {

constexpr char kBusName[] = "org.skyhop.Skyhop";
constexpr char kObjectPath[] = "/org/skyhop/Skyhop";

QString lockPath()
{
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(runtime.isEmpty() ? QDir::tempPath() : runtime).filePath(QStringLiteral("skyhop.lock"));
}

} // namespace

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim(std::function<void()> showRequested)
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // Registering fails when another process owns the name; that process is then asked to show
    // itself.
    if (!bus.registerService(QString::fromLatin1(kBusName))) {
      bus.call(QDBusMessage::createMethodCall(QString::fromLatin1(kBusName), QString::fromLatin1(kObjectPath),
                                              QString::fromLatin1(kBusName), QStringLiteral("Show")));
      return false;
    }
    // Stored before the object is exported, so a Show() from the bus finds the callback in place.
    showRequested_ = std::move(showRequested);
    bus.registerObject(QString::fromLatin1(kObjectPath), this, QDBusConnection::ExportAllSlots);
    return true;
  }
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Zero means a lock never expires by age, however long the app runs; QLockFile still clears one
  // whose process has died.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock()) {
    lock_.reset();
    return false;
  }
  showRequested_ = std::move(showRequested);
  return true;
}

bool SingleInstance::isRunning()
{
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface())
    return bus.interface()->isServiceRegistered(QString::fromLatin1(kBusName)).value();
  QLockFile probe(lockPath());
  probe.setStaleLockTime(0);
  // The probe takes the lock for a moment and gives it back, so a later claim() can succeed.
  if (!probe.tryLock())
    return true;
  probe.unlock();
  return false;
}

void SingleInstance::Show()
{
  if (showRequested_)
    showRequested_();
}
