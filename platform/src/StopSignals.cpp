/*
 * Turns SIGTERM and SIGINT into event-loop callbacks: the signals are blocked, then read from a
 * signalfd by a socket notifier, so the handler escapes the limits on code in a signal handler.
 */
#include "platform/StopSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace skyhop {

namespace {
sigset_t stopSet()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
} // namespace

// Call before starting threads, which inherit this mask; a thread without it could still take the
// signal's default action.
void blockStopSignals()
{
  const sigset_t set = stopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> handler)
{
  const sigset_t set = stopSet();
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0)
    return;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [fd = fd_, handler = std::move(handler)] {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      handler(static_cast<int>(info.ssi_signo));
  });
}

StopSignalWatcher::~StopSignalWatcher()
{
  // The notifier must go before the descriptor it watches is closed.
  delete notifier_;
  if (fd_ >= 0)
    close(fd_);
}

} // namespace skyhop
