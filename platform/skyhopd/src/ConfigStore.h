#pragma once

#include "SplitTunnel.h"
#include "vpnservice/VPNTypes.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <sys/types.h>

// The daemon's persistent state, one JSON file per user id under <state dir>/users/, mode 0600,
// written atomically: the user's IPSec configuration, tunnel-provider configurations, each tunnel's
// saved start options (so an on-demand start reaches the same server) and whether the user stopped
// each, the user's kill-switch hold and split tunnelling. Secrets live here, readable by root only.
class ConfigStore {
public:
  struct Tunnel {
    vpn::TunnelProviderConfiguration config;
    QJsonObject savedOptions;
    bool userStopped = false;
  };
  // The user's kill switch, engaged by a start with the switch on and held until the user releases
  // it: the configuration started last (an empty identifier is the IPSec one) and when.
  struct KillSwitchHold {
    QString identifier;
    qint64 sequence = 0; // a later engagement has a larger number
    qint64 since = 0;    // when it was engaged (seconds since the epoch; 0: not known)
    bool operator==(const KillSwitchHold&) const = default;
  };
  struct User {
    std::optional<vpn::IPSecConfiguration> ipsec;
    bool ipsecUserStopped = false; // the user stopped the IPSec tunnel: on demand leaves it down
    QList<Tunnel> tunnels;
    std::optional<KillSwitchHold> killSwitchHold;
    SplitTunnelSetting split; // which applications the user's tunnels carry
  };

  explicit ConfigStore(QString stateDir);

  // The most one user's file may hold: every reply about one user's configurations stays well within
  // the socket's frame limit. Saves that would exceed it are refused.
  static constexpr qsizetype kMaxUserBytes = 512 * 1024;
  static bool fits(const User& user);
  static QString tooLargeText();

  // Loads every user file (damaged or oversized files are set aside with a log line, not used).
  void load();
  const QHash<uid_t, User>& users() const { return users_; }
  User& user(uid_t uid) { return users_[uid]; }
  Tunnel* tunnel(uid_t uid, const QString& identifier);
  const Tunnel* tunnel(uid_t uid, const QString& identifier) const;
  // The user's tunnel configuration with that identifier, if there is one.
  static const Tunnel* tunnelOf(const User& user, const QString& identifier);
  // Writes the user's file; false (and a log line) when it could not.
  bool save(uid_t uid);
  QString stateDir() const { return stateDir_; }

private:
  static QByteArray serialize(const User& user);
  QString userFile(uid_t uid) const;
  QString stateDir_;
  QHash<uid_t, User> users_;
};
