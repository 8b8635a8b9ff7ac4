// skyhopd's socket protocol: each request of a peer, authorised by its credentials, answered once;
// what the requests change goes through the daemon's sessions, holds and policy.
#include "Daemon.h"

#include "vpnservice/StartOptions.h"

#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QUuid>

#include <pwd.h>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

using namespace skyhop;

namespace {
QJsonObject errorObject(int code, const QString& description)
{
  return QJsonObject{{"domain", vpn::kErrorDomain}, {"code", code}, {"description", description}};
}

} // namespace

void Daemon::reply(Client& c, const QJsonValue& id, QJsonObject result)
{
  result.insert("id", id);
  result.insert("ok", true);
  if (c.socket->bytesToWrite() > kMaxPendingOutput) {
    qCWarning(lcDaemon) << "client of uid" << c.peer.uid << "does not read its replies; closing it";
    dropClient(c.socket);
    return;
  }
  const QByteArray frame = ipc::encodeFrame(result);
  if (frame.size() - 4 > static_cast<qsizetype>(ipc::kMaxFrameBytes)) {
    replyError(c, id, vpn::ErrorConfigurationReadWriteFailed, QStringLiteral("the reply is too large to send"));
    return;
  }
  c.socket->write(frame);
}

void Daemon::replyError(Client& c, const QJsonValue& id, int code, const QString& description)
{
  if (c.socket->bytesToWrite() > kMaxPendingOutput) {
    dropClient(c.socket);
    return;
  }
  c.socket->write(ipc::encodeFrame(QJsonObject{{"id", id}, {"ok", false}, {"error", errorObject(code, description)}}));
}

vpn::Status Daemon::tunnelStatus(uid_t uid, const QString& id) const
{
  if (!id.isEmpty() && isPending(uid, id))
    return vpn::Status::Connecting;
  const TunnelSession* s = session(uid, id);
  return s ? s->status() : vpn::Status::Disconnected;
}

QJsonObject Daemon::statusReport(uid_t uid) const
{
  QJsonObject tunnels;
  const auto user = store_.users().value(uid);
  for (const ConfigStore::Tunnel& t : user.tunnels)
    tunnels.insert(t.config.identifier, static_cast<int>(tunnelStatus(uid, t.config.identifier)));
  vpn::Status ipsec = ipsec_.owner() == uid ? ipsec_.status() : vpn::Status::Disconnected;
  if (isPending(uid, QString()))
    ipsec = vpn::Status::Connecting;
  QJsonObject report{{"ipsec", static_cast<int>(ipsec)}, {"tunnels", tunnels}, {"killSwitchHeld", user.killSwitchHold.has_value()}};
  // The hold: since when, and what it lets through besides the tunnel (the held configuration's
  // server, its exceptions, the local network); and the user's split tunnelling.
  if (const auto& hold = user.killSwitchHold) {
    const KillSwitchPolicy::Held passes = KillSwitchPolicy::heldFor(user).value_or(KillSwitchPolicy::Held{});
    report.insert("killSwitch", QJsonObject{{"identifier", hold->identifier},
                                            {"since", hold->since},
                                            {"server", passes.ipsec ? passes.ipsecServer : passes.startOptions.value("host").toString()},
                                            {"exceptions", QJsonArray::fromStringList(passes.exceptions)},
                                            {"localNetwork", passes.allowsLocalNetwork}});
  }
  report.insert("split", QJsonObject{{"mode", vpn::splitModeName(user.split.mode)},
                                     {"bypassPassesKillSwitch", user.split.bypassPassesKillSwitch}});
  if (ipsec_.owner() == uid && !ipsec_.lastFailure().isEmpty())
    report.insert("ipsecFailure", ipsec_.lastFailure());
  return report;
}

QString Daemon::notMemberText(uid_t uid) const
{
  const passwd* account = ::getpwuid(uid);
  const QString name = account ? QString::fromLocal8Bit(account->pw_name) : QString::number(uid);
  return QStringLiteral("permission denied: %1 is not a member of the group %2 (join it with 'sudo usermod -aG %2 %1', "
                        "then log out and in again)")
      .arg(name, options_.group);
}

void Daemon::handle(Client& c, const QJsonObject& r)
{
  const QJsonValue id = r.value("id");
  const QString op = r.value("op").toString();
  const uid_t uid = c.peer.uid;
  const bool manager = c.manager;
  static const QStringList managing{"ipsec.save", "ipsec.remove", "ipsec.start", "ipsec.stop", "tunnel.save",
                                    "tunnel.remove", "tunnel.start", "tunnel.stop", "tunnel.message",
                                    "killswitch.release", "split.set", "split.join",
                                    "portal.begin", "portal.end", "portal.check"};
  if (!id.isDouble()) {
    replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("a request needs a numeric id"));
    return;
  }
  if (managing.contains(op) && !manager) {
    if (!std::exchange(c.refusalLogged, true)) // once per connection, not per request
      qCInfo(lcDaemon).noquote() << "refused" << op << "for uid" << uid << "(not root and not in group" << options_.group << ")";
    replyError(c, id, vpn::ErrorPermissionDenied, notMemberText(uid));
    return;
  }
  QString why;
  // Reads never create an entry for the peer; only managing requests (checked above) may.
  const ConfigStore::User known = store_.users().value(uid);

  if (op == QLatin1String("status")) {
    QJsonObject report = statusReport(uid);
    // Whether this peer may connect at all, and what to do when not (tools say it before anything else).
    report.insert("mayManage", manager);
    if (!manager)
      report.insert("mayManageHint", notMemberText(uid));
    if (uid == 0 && r.value("all").toBool()) {
      QJsonObject all;
      for (auto it = store_.users().begin(); it != store_.users().end(); ++it)
        all.insert(QString::number(it.key()), statusReport(it.key()));
      report.insert("users", all);
    }
    reply(c, id, report);
  } else if (op == QLatin1String("ipsec.load")) {
    reply(c, id, known.ipsec ? QJsonObject{{"configuration", vpn::toJson(*known.ipsec)}} : QJsonObject{});
  } else if (op == QLatin1String("ipsec.save")) {
    const auto config = vpn::ipsecFromJson(r.value("configuration").toObject(), &why);
    if (!config)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, why);
    ConfigStore::User changed = known;
    changed.ipsec = config;
    if (!ConfigStore::fits(changed))
      return replyError(c, id, vpn::ErrorConfigurationInvalid, ConfigStore::tooLargeText());
    store_.user(uid) = changed;
    if (!config->killSwitch)
      releaseHold(uid, QString()); // the user switched the kill switch off
    if (!store_.save(uid))
      return replyError(c, id, vpn::ErrorConfigurationReadWriteFailed, QStringLiteral("cannot store the configuration"));
    reply(c, id, {});
  } else if (op == QLatin1String("ipsec.remove")) {
    store_.user(uid).ipsec.reset();
    store_.user(uid).ipsecUserStopped = false;
    releaseHold(uid, QString());
    store_.save(uid);
    reply(c, id, {});
  } else if (op == QLatin1String("ipsec.start")) {
    if (!known.ipsec)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("no IPSec configuration"));
    if (!known.ipsec->enabled)
      return replyError(c, id, vpn::ErrorConfigurationDisabled, QStringLiteral("the configuration is disabled"));
    // The user's kill switch holds before anything of the tunnel runs.
    const auto before = known.killSwitchHold;
    engageHold(uid, QString(), known.ipsec->killSwitch);
    if (!startIPSec(uid, &why)) {
      setHold(uid, before);
      return replyError(c, id, vpn::ErrorConnectionFailed, why);
    }
    reply(c, id, {});
  } else if (op == QLatin1String("ipsec.stop")) {
    if (isPending(uid, QString()))
      setPending(std::nullopt);
    if (known.ipsec && !known.ipsecUserStopped) {
      store_.user(uid).ipsecUserStopped = true;
      store_.save(uid);
    }
    if (ipsec_.owner() == uid) {
      ipsecOnDemand_.cancel();
      ipsec_.stop();
    }
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.loadAll") || op == QLatin1String("list")) {
    QJsonArray list;
    for (const ConfigStore::Tunnel& t : known.tunnels)
      list.append(vpn::toJson(t.config));
    QJsonObject result{{"configurations", list}};
    if (op == QLatin1String("list") && uid == 0 && r.value("all").toBool()) {
      QJsonObject all;
      for (auto it = store_.users().begin(); it != store_.users().end(); ++it) {
        QJsonArray tunnels;
        for (const ConfigStore::Tunnel& t : it.value().tunnels) {
          // Everyone's list stays small: the providers' own dictionaries are left out.
          QJsonObject summary = vpn::toJson(t.config);
          summary.remove("providerConfiguration");
          tunnels.append(summary);
        }
        QJsonObject u{{"tunnels", tunnels}};
        if (it.value().ipsec)
          u.insert("ipsec", vpn::toJson(*it.value().ipsec, false));
        all.insert(QString::number(it.key()), u);
      }
      result.insert("users", all);
    }
    reply(c, id, result);
  } else if (op == QLatin1String("tunnel.save")) {
    auto config = vpn::tunnelFromJson(r.value("configuration").toObject(), &why);
    if (!config)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, why);
    ConfigStore::User changed = known;
    ConfigStore::Tunnel* existing = nullptr;
    for (ConfigStore::Tunnel& t : changed.tunnels)
      if (!config->identifier.isEmpty() && t.config.identifier == config->identifier)
        existing = &t;
    if (!config->identifier.isEmpty() && !existing)
      return replyError(c, id, vpn::ErrorConfigurationStale, QStringLiteral("no such configuration"));
    if (!existing && changed.tunnels.size() >= 16)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("too many configurations"));
    if (existing) {
      existing->config = *config;
    } else {
      config->identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
      changed.tunnels.append(ConfigStore::Tunnel{*config, {}, false});
    }
    if (!ConfigStore::fits(changed))
      return replyError(c, id, vpn::ErrorConfigurationInvalid, ConfigStore::tooLargeText());
    store_.user(uid) = changed;
    if (!config->onDemandEnabled)
      onDemand_.remove(key(uid, config->identifier)); // switched off: no more automatic starts
    if (!config->killSwitch)
      releaseHold(uid, config->identifier); // the user switched the kill switch off
    if (!store_.save(uid))
      return replyError(c, id, vpn::ErrorConfigurationReadWriteFailed, QStringLiteral("cannot store the configuration"));
    reply(c, id, QJsonObject{{"configuration", vpn::toJson(*config)}});
  } else if (op == QLatin1String("tunnel.remove")) {
    const QString tid = r.value("identifier").toString();
    if (TunnelSession* s = session(uid, tid))
      s->stop(0);
    onDemand_.remove(key(uid, tid));
    if (isPending(uid, tid))
      setPending(std::nullopt);
    store_.user(uid).tunnels.removeIf([&](const ConfigStore::Tunnel& t) { return t.config.identifier == tid; });
    releaseHold(uid, tid);
    store_.save(uid);
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.start")) {
    const QString tid = r.value("identifier").toString();
    // The user's kill switch holds before anything of the tunnel runs.
    const auto before = known.killSwitchHold;
    if (const ConfigStore::Tunnel* t = store_.tunnel(uid, tid))
      engageHold(uid, tid, t->config.killSwitch);
    if (!startTunnel(uid, tid, r.value("options").toObject(), &why)) {
      setHold(uid, before);
      return replyError(c, id, vpn::ErrorConnectionFailed, why);
    }
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.stop")) {
    const uid_t owner = (uid == 0 && r.contains("uid")) ? static_cast<uid_t>(r.value("uid").toInt()) : uid;
    const QString tid = r.value("identifier").toString();
    onDemand_.remove(key(owner, tid));
    if (isPending(owner, tid))
      setPending(std::nullopt);
    if (ConfigStore::Tunnel* t = store_.tunnel(owner, tid)) {
      t->userStopped = true;
      store_.save(owner);
    }
    if (TunnelSession* s = session(owner, tid))
      s->stop(1);
    reply(c, id, {});
  } else if (op == QLatin1String("tunnel.message")) {
    TunnelSession* s = session(uid, r.value("identifier").toString());
    const QByteArray data = QByteArray::fromBase64(r.value("data").toString().toLatin1());
    if (!s || data.size() > 64 * 1024) {
      reply(c, id, QJsonObject{{"reply", QJsonValue()}}); // no provider: no reply
      return;
    }
    QLocalSocket* socket = c.socket;
    const bool sent = s->sendAppMessage(data, [this, socket, id](const std::optional<QByteArray>& answer) {
      auto it = clients_.find(socket);
      if (it == clients_.end())
        return;
      reply(it->second, id, QJsonObject{{"reply", answer ? QJsonValue(QString::fromLatin1(answer->toBase64())) : QJsonValue()}});
    });
    if (!sent)
      replyError(c, id, vpn::ErrorConnectionFailed, QStringLiteral("too many messages wait for the provider's answer"));
  } else if (op.startsWith(QLatin1String("portal.")) && op != QLatin1String("portal.join")) {
    handlePortal(c, op, r); // (joining is a launcher's split.join, below)
  } else if (op == QLatin1String("split.join") && r.value("mode").toString() == QLatin1String("portal")) {
    handlePortal(c, QStringLiteral("portal.join"), r);
  } else if (op.startsWith(QLatin1String("split."))) {
    handleSplit(c, op, r);
  } else if (op == QLatin1String("killswitch.release")) {
    // The user's disconnect or quit: what this user holds goes. Root may release anyone's, or all.
    QList<uid_t> owners{uid};
    if (uid == 0 && r.value("all").toBool())
      owners = store_.users().keys();
    else if (uid == 0 && r.contains("uid"))
      owners = {static_cast<uid_t>(r.value("uid").toInteger())};
    for (uid_t owner : std::as_const(owners))
      if (store_.users().contains(owner))
        releaseHold(owner, std::nullopt);
    reply(c, id, {});
  } else {
    replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("unknown request"));
  }
}

void Daemon::handleSplit(Client& c, const QString& op, const QJsonObject& r)
{
  using Mode = SplitTunnelSetting::Mode;
  const QJsonValue id = r.value("id");
  const uid_t uid = c.peer.uid;
  const SplitTunnelSetting current = store_.users().value(uid).split;
  QString why;
  if (op == QLatin1String("split.get")) {
    QJsonObject members;
    for (Mode mode : {Mode::Bypass, Mode::VpnOnly}) {
      QJsonArray pids;
      for (pid_t pid : split_.members(uid, mode))
        pids.append(pid);
      if (!pids.isEmpty())
        members.insert(vpn::splitModeName(mode), pids);
    }
    QJsonObject result{{"mode", vpn::splitModeName(current.mode)},
                       {"bypassPassesKillSwitch", current.bypassPassesKillSwitch},
                       {"available", split_.isAvailable(&why)},
                       {"members", members}};
    if (!why.isEmpty())
      result.insert("unavailableReason", why);
    return reply(c, id, result);
  }
  if (op == QLatin1String("split.set")) {
    const std::optional<Mode> mode = vpn::splitModeFromName(r.value("mode").toString());
    if (!mode)
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("the mode is one of off, bypass, vpn-only"));
    // A tunnel that carries only the chosen applications has its routes elsewhere: the mode from or
    // to that one changes with the next connection, not under a running tunnel.
    if (*mode != current.mode && (*mode == Mode::VpnOnly || current.mode == Mode::VpnOnly) && hasActiveTunnel(uid))
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("disconnect before changing the split tunnelling mode"));
    if (*mode != Mode::Off && !split_.isAvailable(&why))
      return replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("split tunnelling is not available: %1").arg(why));
    store_.user(uid).split = SplitTunnelSetting{*mode, r.value("bypassPassesKillSwitch").toBool()};
    if (!store_.save(uid))
      return replyError(c, id, vpn::ErrorConfigurationReadWriteFailed, QStringLiteral("cannot store the configuration"));
    split_.removeExcept(wantedSplitGroups());
    qCInfo(lcDaemon).noquote() << "split tunnel of uid" << uid << ":" << vpn::splitModeName(*mode);
    return reply(c, id, {});
  }
  if (op == QLatin1String("split.join")) {
    const std::optional<Mode> mode = vpn::splitModeFromName(r.value("mode").toString());
    if (!mode || *mode == Mode::Off || *mode != current.mode)
      return replyError(c, id, vpn::ErrorConfigurationInvalid,
                        QStringLiteral("split tunnelling is not in %1 mode").arg(r.value("mode").toString().left(16)));
    // The peer itself (a launcher between fork and exec), or a process of the peer's own.
    // A process, not a thread (a thread's id would move its whole process), pinned so that a pid
    // reused meanwhile cannot stand in for it.
    const pid_t pid = r.contains("pid") ? static_cast<pid_t>(r.value("pid").toInteger()) : c.peer.pid;
    PinnedProcess process(pid > 1 ? pid : 0);
    if (!process.isValid(&why))
      return replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("permission denied: %1").arg(why));
    if (uid != 0 && !process.isOwnedBy(uid))
      return replyError(c, id, vpn::ErrorPermissionDenied, QStringLiteral("permission denied: not a process of this user"));
    if (!split_.place(std::move(process), uid, *mode, &why))
      return replyError(c, id, vpn::ErrorConfigurationInvalid, why);
    return reply(c, id, {});
  }
  replyError(c, id, vpn::ErrorConfigurationInvalid, QStringLiteral("unknown request"));
}
