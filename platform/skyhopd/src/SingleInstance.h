#pragma once

#include <QString>
#include <optional>

// The one skyhopd of a socket: holds a lock beside the socket for the daemon's life, and is refused
// while another daemon holds it or answers on the socket (one started another way, with another
// lock folder). Taken before the daemon touches any tunnel, route, table or file.
class SingleInstance {
public:
  static std::optional<SingleInstance> acquire(const QString& socketPath, QString* why);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

private:
  explicit SingleInstance(int fd) : fd_(fd) {}
  int fd_ = -1;
};
