#pragma once

#include <functional>

class QSocketNotifier;

namespace skyhop {

// For the daemons: call blockStopSignals() first in main(), before any thread exists. SIGTERM and
// SIGINT are then blocked and read through a signalfd, and SIGPIPE is ignored (children get a clean
// mask: prepareChildProcess()).
void blockStopSignals();

// While it lives, calls `handler(signal number)` on the main thread for each SIGTERM or SIGINT.
class StopSignalWatcher {
public:
  explicit StopSignalWatcher(std::function<void(int signal)> handler);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};

} // namespace skyhop
