// skyhopd: a captive portal's sign-in while the kill switch holds, and skyhopd's own portal check.
#include "Daemon.h"
#include "PortalCheck.h"

#include "platform/BuildSettings.h"

#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

using skyhop::BuildSettings;
using skyhop::Seconds;

void Daemon::handlePortal(Client& c, const QString& op, const QJsonObject& r)
{
  const uid_t uid = c.peer.uid;
  const QJsonValue id = r.value("id");
  QString why;
  if (op == QLatin1String("portal.check")) {
    const QUrl url(BuildSettings::instance().value(QStringLiteral("portal_check_url")));
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty())
      return reply(c, id, {{"result", "unknown"}});
    if (portalChecks_++ == 0)
      portalCheckResolver_ = dns_.networkServer();
    portalCheckUid_ = uid;
    updateKillSwitch();
    QPointer<QLocalSocket> socket = c.socket;
    PortalCheck::run(url, portalCheckResolver_, kPortalCheckMark, this, [this, socket, id](PortalCheck::Result result) {
      if (--portalChecks_ == 0)
        updateKillSwitch();
      qCInfo(lcDaemon).noquote() << "portal check:" << PortalCheck::resultName(result);
      if (const auto it = socket ? clients_.find(socket.data()) : clients_.end(); it != clients_.end())
        reply(it->second, id, {{"result", PortalCheck::resultName(result)}});
    });
    return;
  }
  if (op == QLatin1String("portal.begin")) {
    if (portal_ && portal_->uid != uid)
      return replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("another user is signing in to this network"));
    for (auto it = store_.users().begin(); it != store_.users().end(); ++it)
      if (it.key() != uid && it->killSwitchHold)
        return replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("another user's kill switch holds this network"));
    const QString resolver = portal_ ? portal_->resolver : dns_.networkServer();
    if (!portal_) {
      if (!split_.ensurePortal(uid, &why))
        return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("cannot sign in past the kill switch: %1").arg(why));
      portal_ = std::make_unique<Portal>();
      portal_->uid = uid;
      portal_->resolver = resolver;
      portal_->deadline.after(Seconds(options_.portalSeconds), [this] { endPortal(QStringLiteral("its time is up")); });
      portal_->events = std::make_unique<QFileSystemWatcher>(QStringList{split_.portalPath(uid) + QStringLiteral("/cgroup.events")});
      connect(portal_->events.get(), &QFileSystemWatcher::fileChanged, this, [this] {
        if (portal_ && !split_.isPortalPopulated(portal_->uid))
          endPortal(QStringLiteral("its window was closed"));
      });
      portalCleanup_.cancel();
      qCInfo(lcDaemon).noquote() << "portal: uid" << uid << "signs in to this network for at most" << options_.portalSeconds
                                 << "s; DNS to" << (resolver.isEmpty() ? QStringLiteral("no resolver") : resolver) << "and web traffic pass";
      updateKillSwitch();
      broadcast(uid, QJsonObject{{"event", "portal"}, {"active", true}});
    }
    return reply(c, id, {{"resolvers", resolver.isEmpty() ? QJsonArray{} : QJsonArray{resolver}}, {"seconds", options_.portalSeconds}});
  }
  if (op == QLatin1String("portal.end")) {
    if (portal_ && portal_->uid == uid)
      endPortal(QStringLiteral("its user ended it"));
    return reply(c, id, {});
  }
  if (op == QLatin1String("portal.join")) {
    // The launcher itself, between fork and exec: no other process, and only into a sign-in that runs.
    if (!portal_ || portal_->uid != uid)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("no sign-in to this network runs"));
    PinnedProcess process(c.peer.pid > 1 ? c.peer.pid : 0);
    if (!process.isValid(&why))
      return replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("permission denied: %1").arg(why));
    if (uid != 0 && !process.isOwnedBy(uid))
      return replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("permission denied: not a process of this user"));
    if (!split_.placeInPortal(std::move(process), uid, &why))
      return replyError(c, id, vpn::ErrorConfigurationInvalid, why);
    return reply(c, id, {});
  }
  replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("unknown request"));
}

void Daemon::endPortal(const QString& reason)
{
  if (!portal_)
    return;
  const uid_t uid = portal_->uid;
  portal_.reset();
  qCInfo(lcDaemon).noquote() << "portal: the sign-in of uid" << uid << "ended:" << reason;
  // The permission goes first, then the programs that had it.
  updateKillSwitch();
  removePortalGroup(uid);
  broadcast(uid, QJsonObject{{"event", "portal"}, {"active", false}, {"reason", reason}});
}

void Daemon::removePortalGroup(uid_t uid, int attempt)
{
  if (split_.removePortal(uid) || (portal_ && portal_->uid == uid))
    return;
  if (attempt >= 50) {
    qCWarning(lcDaemon) << "portal: the sign-in's group of uid" << uid << "does not empty";
    return;
  }
  portalCleanup_.after(Seconds(0.1), [this, uid, attempt] { removePortalGroup(uid, attempt + 1); });
}
