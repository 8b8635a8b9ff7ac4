#include "vpnservice/SplitLaunch.h"

#include "ipc/Frame.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace vpn {

namespace {

constexpr int kAnswerMilliseconds = 1000;

// Reads exactly `size` bytes within the time left.
bool readAll(int fd, char* into, size_t size) noexcept
{
  size_t have = 0;
  while (have < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerMilliseconds) <= 0)
      return false;
    const ssize_t n = ::read(fd, into + have, size - have);
    if (n <= 0 && errno != EINTR)
      return false;
    have += n > 0 ? static_cast<size_t>(n) : 0;
  }
  return true;
}

} // namespace

SplitLaunch::SplitLaunch(const QString& socketPath, SplitMode mode)
    : SplitLaunch(socketPath, mode, splitModeName(mode), mode == SplitMode::VpnOnly)
{
}

SplitLaunch SplitLaunch::forPortal(const QString& socketPath) { return SplitLaunch(socketPath, SplitMode::Bypass, QStringLiteral("portal"), true); }

SplitLaunch::SplitLaunch(const QString& socketPath, SplitMode mode, const QString& modeName, bool required)
    : frame_(ipc::encodeFrame(QJsonObject{{"id", 1}, {"op", "split.join"}, {"mode", modeName}})), mode_(mode), required_(required)
{
  address_.sun_family = AF_UNIX;
  const QByteArray path = socketPath.toLocal8Bit();
  if (path.size() < static_cast<qsizetype>(sizeof address_.sun_path))
    std::memcpy(address_.sun_path, path.constData(), static_cast<size_t>(path.size()));
}

bool SplitLaunch::joinFromChild() const noexcept
{
  if (mode_ == SplitMode::Off || address_.sun_path[0] == '\0')
    return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool placed = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
      ::write(fd, frame_.constData(), static_cast<size_t>(frame_.size())) == frame_.size()) {
    unsigned char header[4];
    char body[512];
    if (readAll(fd, reinterpret_cast<char*>(header), sizeof header)) {
      // The length is big-endian: bytes 0, 0, 1, 2 give 258. It must stay below 512 to leave space
      // for the NUL that strstr needs.
      const size_t length = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
      // A refusal carries its reason; an acceptance is short: {"id":1,"ok":true}.
      if (length < sizeof body && readAll(fd, body, length)) {
        body[length] = '\0';
        placed = std::strstr(body, "\"ok\":true") != nullptr;
      }
    }
  }
  ::close(fd);
  return placed;
}

void SplitLaunch::childSetup(void* launch) noexcept
{
  const auto* self = static_cast<const SplitLaunch*>(launch);
  if (!self->joinFromChild() && self->required_)
    ::_exit(126);
}

} // namespace vpn
