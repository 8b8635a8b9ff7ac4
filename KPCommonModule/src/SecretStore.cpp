#include "SecretStore.h"

#include "platform/BuildSettings.h"
#include "platform/MainQueue.h"
#include "platform/Scheduler.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QLoggingCategory>
#include <qt6keychain/keychain.h>

#include <memory>

Q_LOGGING_CATEGORY(lcKeychain, "skyhop.keychain")

namespace skyhop::secretstore {

namespace {

Seconds timeout()
{
  bool ok = false;
  const int ms = BuildSettings::instance().value(QStringLiteral("keychain_timeout_ms")).toInt(&ok);
  return Seconds((ok && ms > 0 ? ms : 5000) / 1000.0);
}

// Finishes one call once: whichever of the job's answer and the timeout comes first wins.
struct Pending {
  Once<const Result&> done;
  Scheduler::TimerId timer = 0;

  void finish(const Result& r)
  {
    if (timer) {
      scheduler().cancel(timer);
      timer = 0;
    }
    done(r);
  }
};

void fail(Completion done, long status, const QString& why)
{
  qCWarning(lcKeychain).noquote() << "keychain unavailable:" << why;
  mainQueue().post([done = std::move(done), status, why] { done(Result{status, {}, why}); });
}

void run(QKeychain::Job* job, Completion done, const QString& what)
{
  job->setAutoDelete(true);
  job->setInsecureFallback(false); // never keep a secret in a plain file

  auto pending = std::make_shared<Pending>();
  pending->done = Once<const Result&>(std::move(done));
  pending->timer = scheduler().after(timeout(), [pending, what] {
    pending->timer = 0;
    const QString why = QStringLiteral("the Secret Service did not answer in time (%1)").arg(what);
    qCWarning(lcKeychain).noquote() << why;
    pending->finish(Result{TimedOut, {}, why});
  });
  QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job* j) {
    Result r;
    r.status = static_cast<long>(j->error());
    r.errorString = j->errorString();
    if (auto* rj = qobject_cast<QKeychain::ReadPasswordJob*>(j); rj && r.status == Success)
      r.data = rj->binaryData();
    pending->finish(r);
  });
  job->start();
}

// The Secret Service lives on the session bus; without one no call can succeed, so say so at once
// instead of letting a library try to start a bus or wait.
bool sessionBusReachable(QString* why)
{
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") && qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    *why = QStringLiteral("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    return false;
  }
  if (!QDBusConnection::sessionBus().isConnected()) {
    *why = QStringLiteral("cannot connect to the D-Bus session bus: ") +
           QDBusConnection::sessionBus().lastError().message();
    return false;
  }
  return true;
}

} // namespace

void read(const QString& service, const QString& key, Completion done)
{
  QString why;
  if (!sessionBusReachable(&why))
    return fail(std::move(done), NoBackend, why);
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setKey(key);
  run(job, std::move(done), QStringLiteral("read"));
}

void write(const QString& service, const QString& key, const QByteArray& value, Completion done)
{
  QString why;
  if (!sessionBusReachable(&why))
    return fail(std::move(done), NoBackend, why);
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(key);
  job->setBinaryData(value);
  run(job, std::move(done), QStringLiteral("write"));
}

void remove(const QString& service, const QString& key, Completion done)
{
  QString why;
  if (!sessionBusReachable(&why))
    return fail(std::move(done), NoBackend, why);
  // The Secret Service reports success for deleting an item that does not exist; callers need to
  // know whether one was deleted, so look first.
  read(service, key, [service, key, done = std::move(done)](const Result& found) mutable {
    if (!found.ok())
      return done(found);
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(key);
    run(job, std::move(done), QStringLiteral("delete"));
  });
}

} // namespace skyhop::secretstore
