#include "DnsManager.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

Q_DECLARE_LOGGING_CATEGORY(lcDaemon)

DnsManager::DnsManager(QString resolvConfPath, QString stateDir)
    : path_(std::move(resolvConfPath)), stateDir_(std::move(stateDir))
{
}

QString DnsManager::backupPath() const { return stateDir_ + QStringLiteral("/resolv.conf.original"); }

bool DnsManager::isApplied() const { return QFile::exists(backupPath()); }

namespace {
bool writeInPlace(const QString& path, const QByteArray& content)
{
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  return f.write(content) == content.size() && f.flush();
}
} // namespace

bool DnsManager::apply(const QStringList& servers, const QStringList& searchDomains, QString* why)
{
  if (servers.isEmpty())
    return true;
  if (!isApplied()) {
    QFile original(path_);
    const QByteArray content = original.open(QIODevice::ReadOnly) ? original.readAll() : QByteArray();
    QDir().mkpath(stateDir_);
    QSaveFile backup(backupPath());
    if (!backup.open(QIODevice::WriteOnly) || backup.write(content) < 0 || !backup.commit()) {
      *why = QStringLiteral("cannot keep a copy of %1").arg(path_);
      return false;
    }
  }
  QByteArray content = "# Written by skyhopd while a VPN tunnel is up; restored when it goes down.\n";
  for (const QString& s : servers)
    content += "nameserver " + s.toLatin1() + "\n";
  if (!searchDomains.isEmpty())
    content += "search " + searchDomains.join(QLatin1Char(' ')).toLatin1() + "\n";
  if (!writeInPlace(path_, content)) {
    *why = QStringLiteral("cannot write %1").arg(path_);
    return false;
  }
  return true;
}

void DnsManager::restore()
{
  QFile backup(backupPath());
  if (!backup.exists())
    return;
  if (!backup.open(QIODevice::ReadOnly) || !writeInPlace(path_, backup.readAll())) {
    qCWarning(lcDaemon) << "cannot restore" << path_;
    return;
  }
  backup.close();
  backup.remove();
  qCInfo(lcDaemon) << "DNS restored in" << path_;
}
