#include "SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

std::optional<SingleInstance> SingleInstance::acquire(const QString& socketPath, QString* why)
{
  const QString lockPath = socketPath + QStringLiteral(".lock");
  const QString dir = QFileInfo(socketPath).absolutePath();
  if (!QDir().mkpath(dir)) {
    *why = QStringLiteral("cannot create %1").arg(dir);
    return std::nullopt;
  }
  const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = QStringLiteral("cannot open %1: %2").arg(lockPath, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
  }
  SingleInstance held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *why = QStringLiteral("another skyhopd is running (it holds %1); see 'systemctl status skyhopd'").arg(lockPath);
    return std::nullopt;
  }
  QLocalSocket probe;
  probe.connectToServer(socketPath);
  if (probe.waitForConnected(1000)) {
    *why = QStringLiteral("another skyhopd answers on %1; see 'systemctl status skyhopd'").arg(socketPath);
    return std::nullopt;
  }
  return held;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SingleInstance::~SingleInstance()
{
  if (fd_ >= 0)
    ::close(fd_);
}
