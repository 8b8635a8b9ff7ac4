#pragma once

#include <QString>
#include <QStringList>

// Tunnel DNS through a managed resolv.conf: the file's original content is saved in the daemon's
// state folder before the first change and written back on restore() — also at the next daemon
// start after a crash. The file is rewritten in place (it may be a bind mount, as inside a network
// namespace, which a rename would fail on).
class DnsManager {
public:
  DnsManager(QString resolvConfPath, QString stateDir);

  bool apply(const QStringList& servers, const QStringList& searchDomains, QString* why);
  void restore();
  bool isApplied() const;

private:
  QString backupPath() const;
  QString path_;
  QString stateDir_;
};
