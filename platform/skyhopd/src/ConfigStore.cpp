#include "ConfigStore.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>

#include <sys/stat.h>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

ConfigStore::ConfigStore(QString stateDir) : stateDir_(std::move(stateDir)) {}

QString ConfigStore::userFile(uid_t uid) const { return stateDir_ + QStringLiteral("/users/%1.json").arg(uid); }

void ConfigStore::load()
{
  users_.clear();
  QDir dir(stateDir_ + QStringLiteral("/users"));
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
    bool ok = false;
    const uid_t uid = name.chopped(5).toUInt(&ok);
    if (!ok)
      continue;
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::ReadOnly)) {
      qCWarning(lcDaemon) << "cannot read" << f.fileName();
      continue;
    }
    if (f.size() > 4 * kMaxUserBytes) {
      qCWarning(lcDaemon) << "configuration file too large, set aside:" << f.fileName() << f.size() << "bytes";
      f.close();
      f.rename(f.fileName() + QStringLiteral(".too-large"));
      continue;
    }
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    User u;
    QString why;
    if (o.value("ipsec").isObject()) {
      u.ipsec = vpn::ipsecFromJson(o.value("ipsec").toObject(), &why);
      if (!u.ipsec)
        qCWarning(lcDaemon).noquote() << "uid" << uid << ": stored IPSec configuration not used:" << why;
    }
    u.ipsecUserStopped = o.value("ipsecUserStopped").toBool();
    for (const QJsonValue& t : o.value("tunnels").toArray()) {
      const auto config = vpn::tunnelFromJson(t.toObject().value("config").toObject(), &why);
      if (!config || config->identifier.isEmpty()) {
        qCWarning(lcDaemon).noquote() << "uid" << uid << ": a stored tunnel configuration not used:" << why;
        continue;
      }
      u.tunnels.append(Tunnel{*config, t.toObject().value("savedOptions").toObject(),
                              t.toObject().value("userStopped").toBool()});
    }
    if (const QJsonValue hold = o.value("killSwitchHold"); hold.isObject()) {
      u.killSwitchHold = KillSwitchHold{hold.toObject().value("identifier").toString(),
                                        hold.toObject().value("sequence").toInteger(), hold.toObject().value("since").toInteger()};
    } else if (hold.isUndefined()) {
      // Written before holds were kept: a configuration that was started with the switch on and not
      // stopped by its user was holding the firewall.
      if (u.ipsec && u.ipsec->killSwitch && !u.ipsecUserStopped)
        u.killSwitchHold = KillSwitchHold{};
      for (const Tunnel& t : std::as_const(u.tunnels))
        if (t.config.killSwitch && !t.userStopped && !t.savedOptions.isEmpty())
          u.killSwitchHold = KillSwitchHold{t.config.identifier};
    }
    if (const QJsonObject split = o.value("splitTunnel").toObject(); !split.isEmpty()) {
      u.split.mode = vpn::splitModeFromName(split.value("mode").toString()).value_or(SplitTunnelSetting::Mode::Off);
      u.split.bypassPassesKillSwitch = split.value("bypassPassesKillSwitch").toBool();
    }
    if (o.isEmpty()) {
      qCWarning(lcDaemon) << "damaged configuration file set aside:" << f.fileName();
      f.rename(f.fileName() + QStringLiteral(".damaged"));
      continue;
    }
    users_.insert(uid, u);
  }
}

const ConfigStore::Tunnel* ConfigStore::tunnelOf(const User& user, const QString& identifier)
{
  for (const Tunnel& t : user.tunnels)
    if (t.config.identifier == identifier)
      return &t;
  return nullptr;
}

const ConfigStore::Tunnel* ConfigStore::tunnel(uid_t uid, const QString& identifier) const
{
  const auto it = users_.constFind(uid);
  return it == users_.constEnd() ? nullptr : tunnelOf(*it, identifier);
}

// Callers write through this pointer straight into the table. An unknown uid gives null and,
// unlike user(), creates no entry.
ConfigStore::Tunnel* ConfigStore::tunnel(uid_t uid, const QString& identifier)
{
  return const_cast<Tunnel*>(std::as_const(*this).tunnel(uid, identifier));
}

QByteArray ConfigStore::serialize(const User& u)
{
  QJsonObject o;
  if (u.ipsec)
    o.insert("ipsec", vpn::toJson(*u.ipsec));
  if (u.ipsecUserStopped)
    o.insert("ipsecUserStopped", true);
  QJsonArray tunnels;
  for (const Tunnel& t : u.tunnels)
    tunnels.append(QJsonObject{{"config", vpn::toJson(t.config)}, {"savedOptions", t.savedOptions}, {"userStopped", t.userStopped}});
  o.insert("tunnels", tunnels);
  o.insert("killSwitchHold", u.killSwitchHold ? QJsonValue(QJsonObject{{"identifier", u.killSwitchHold->identifier},
                                                                       {"sequence", u.killSwitchHold->sequence},
                                                                       {"since", u.killSwitchHold->since}})
                                              : QJsonValue());
  if (u.split != SplitTunnelSetting{})
    o.insert("splitTunnel", QJsonObject{{"mode", vpn::splitModeName(u.split.mode)},
                                        {"bypassPassesKillSwitch", u.split.bypassPassesKillSwitch}});
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

bool ConfigStore::fits(const User& user) { return serialize(user).size() <= kMaxUserBytes; }

QString ConfigStore::tooLargeText()
{
  return QStringLiteral("the configurations would take more than %1 KiB").arg(kMaxUserBytes / 1024);
}

bool ConfigStore::save(uid_t uid)
{
  const QByteArray bytes = serialize(users_[uid]);

  const QString dir = stateDir_ + QStringLiteral("/users");
  if (!QDir().mkpath(dir)) {
    qCWarning(lcDaemon) << "cannot create" << dir;
    return false;
  }
  ::chmod(QFile::encodeName(stateDir_).constData(), 0700);
  ::chmod(QFile::encodeName(dir).constData(), 0700);
  QSaveFile file(userFile(uid));
  // The umask belongs to the whole process, so it is put back right after open().
  const mode_t old = ::umask(077); // the temporary file is created 0600 from the start
  const bool opened = file.open(QIODevice::WriteOnly);
  ::umask(old);
  if (!opened || file.write(bytes) < 0) {
    qCWarning(lcDaemon) << "cannot write" << userFile(uid);
    return false;
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // Until commit() renames the temporary file, the old one stays in place; a failure before that
  // loses nothing already stored.
  if (!file.commit()) {
    qCWarning(lcDaemon) << "cannot write" << userFile(uid);
    return false;
  }
  return true;
}
