#include "KillSwitchBoot.h"

#include "ConfigStore.h"
#include "KillSwitch.h"
#include "KillSwitchPolicy.h"
#include "ipc/Frame.h"

#include <QLocalSocket>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

namespace KillSwitchBoot {

bool restore(const QString& stateDir)
{
  ConfigStore store(stateDir);
  store.load();
  // Nothing runs yet: only the holds count, with the held configurations' servers let through so
  // the daemon can connect once it starts.
  const std::optional<KillSwitchPolicy> policy = KillSwitchPolicy::decide(store.users(), {});
  KillSwitch killSwitch;
  QString why;
  if (!policy) {
    if (!killSwitch.release(&why)) {
      qCCritical(lcDaemon).noquote() << "kill switch: cannot remove its table:" << why;
      return false;
    }
    return true;
  }
  if (!killSwitch.apply(*policy, &why)) {
    qCCritical(lcDaemon).noquote() << "kill switch: cannot block traffic:" << why;
    return false;
  }
  qCInfo(lcDaemon).noquote() << "kill switch: holding from boot;" << policy->endpoints.size() << "addresses outside the tunnel";
  return true;
}

namespace {
// Asks the running daemon to release everyone's kill switch; false when it does not answer.
bool releaseThroughDaemon(const QString& socketPath)
{
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(1000))
    return false;
  socket.write(ipc::encodeFrame(QJsonObject{{"id", 1}, {"op", "killswitch.release"}, {"all", true}}));
  ipc::FrameReader reader;
  std::optional<bool> released;
  while (!released && socket.waitForReadyRead(3000)) {
    const bool sound = reader.drain(socket, [&](const QJsonObject& m) {
      if (m.value("id").toInt() == 1)
        released = m.value("ok").toBool();
      return !released;
    });
    if (!sound)
      return false;
  }
  return released.value_or(false);
}
} // namespace

bool releaseAll(const QString& socketPath, const QString& stateDir)
{
  if (!releaseThroughDaemon(socketPath)) {
    // No daemon: the holds go from its stored state, or the next start would put the table back.
    ConfigStore store(stateDir);
    store.load();
    QList<uid_t> holders;
    for (auto it = store.users().constBegin(); it != store.users().constEnd(); ++it)
      if (it->killSwitchHold)
        holders << it.key();
    for (uid_t uid : std::as_const(holders)) {
      store.user(uid).killSwitchHold.reset();
      if (!store.save(uid))
        return false;
    }
  }
  KillSwitch killSwitch;
  QString why;
  if (!killSwitch.release(&why)) {
    qCCritical(lcDaemon).noquote() << "kill switch: cannot remove its table:" << why;
    return false;
  }
  return true;
}

} // namespace KillSwitchBoot
