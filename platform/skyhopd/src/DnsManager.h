#pragma once

#include <QString>
#include <QStringList>

// Tunnel DNS. When systemd-resolved runs (it is on the system bus), the servers and domains are set
// on the tunnel link through its D-Bus interface and reverted when the tunnel ends (resolved also
// forgets them when the link goes away). Otherwise resolv.conf is managed: the file's original
// content is saved in the daemon's state folder before the first change and written back on
// restore() — also at the next daemon start after a crash. The file is rewritten in place (it may be
// a bind mount, as inside a network namespace, which a rename would fail on).
class DnsManager {
public:
  DnsManager(QString resolvConfPath, QString stateDir);

  bool apply(const QString& interfaceName, const QStringList& servers, const QStringList& searchDomains, QString* why);
  void restore();
  bool isApplied() const;
  // The network's own first IPv4 resolver (from resolv.conf as it was before the tunnel), unless it is
  // on this machine (a local resolver forwards as it was told to); empty when there is none.
  QString networkResolver() const;

private:
  QString backupPath() const;
  bool applyResolvConf(const QStringList& servers, const QStringList& searchDomains, QString* why);
  QString path_;
  QString stateDir_;
  int resolvedLink_ = 0; // the link whose DNS resolved holds for us, 0 for none
};
