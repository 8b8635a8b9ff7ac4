/*
 * Keeps a logind delay lock while the machine is awake and lets it go for each suspend. start()
 * subscribes to PrepareForSleep and sends the first Inhibit call; the answer arrives later and its
 * descriptor, kept in inhibitor_, is the lock itself. The signal then drives the cycle: true emits
 * sleeping() and drops the descriptor, false asks for a new one and emits woke().
 */
#include "SleepMonitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

SleepMonitor::SleepMonitor(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), watcher_(kService, bus_, QDBusServiceWatcher::WatchForRegistration)
{
  connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    // This descriptor came from the logind that went away; while it still counted as valid,
    // takeInhibitor() would return without asking.
    inhibitor_ = {};
    takeInhibitor();
  });
}

bool SleepMonitor::start()
{
  if (!bus_.isConnected())
    return false;
  // Subscribed by the service's name: the subscription holds across a restart of logind.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
  takeInhibitor();
  return true;
}

void SleepMonitor::takeInhibitor()
{
  // asking_ covers the time between call and answer, when inhibitor_ is still empty and a second
  // call would ask twice.
  if (asking_ || inhibitor_.isValid())
    return;
  asking_ = true;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("skyhopd") << QStringLiteral("Telling the VPN tunnel before the machine sleeps")
       << QStringLiteral("delay");
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w] {
    w->deleteLater();
    asking_ = false;
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError()) {
      qCInfo(lcDaemon).noquote() << "logind: no sleep inhibitor:" << reply.error().message();
      return;
    }
    inhibitor_ = reply.value();
  });
}

void SleepMonitor::release()
{
  inhibitor_ = {}; // closing the descriptor lets the suspend go on
}

void SleepMonitor::onPrepareForSleep(bool start)
{
  if (start) {
    qCInfo(lcDaemon) << "logind: the machine is going to sleep";
    // Directly connected slots run inside this emit, so they return before the lock goes.
    emit sleeping();
    release();
  } else {
    qCInfo(lcDaemon) << "logind: the machine woke up";
    takeInhibitor();
    emit woke();
  }
}
