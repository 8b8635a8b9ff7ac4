#pragma once

#include "Firewall.h"

#include <QString>
#include <QStringList>

// Tunnel DNS. When systemd-resolved runs (it is on the system bus), the servers and domains are set
// on the tunnel link through its D-Bus interface and reverted when the tunnel ends (resolved also
// forgets them when the link goes away). Otherwise resolv.conf is managed: the file's original
// content is saved in the daemon's state folder before the first change and written back on
// restore() — also at the next daemon start after a crash. The file is rewritten in place (it may be
// a bind mount, as inside a network namespace, which a rename would fail on).
class DnsManager : public TunnelDns {
public:
  DnsManager(QString resolvConfPath, QString stateDir);

  bool apply(const QString& interfaceName, const QStringList& servers, const QStringList& searchDomains, QString* why) override;
  void restore() override;
  bool isApplied() const;
  // From resolv.conf as it was before the tunnel; one on this machine (a local resolver forwards as
  // it was told to) is none.
  QString networkResolver() const override;
  // The network's DNS server itself: resolv.conf's, or the one systemd-resolved asks for the
  // network's links.
  QString networkServer() const override;

private:
  QString backupPath() const;
  bool applyResolvConf(const QStringList& servers, const QStringList& searchDomains, QString* why);
  QString path_;
  QString stateDir_;
  int resolvedLink_ = 0; // the link whose DNS resolved holds for us, 0 for none
};
