#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

// The wake-up and clock shared by the probers' socket threads: poll() blocks until a socket is ready
// or stop() wakes it, so the threads neither spin nor miss a stop.
class ProbeLoop {
public:
  ProbeLoop() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ProbeLoop()
  {
    if (wakeFd_ >= 0)
      close(wakeFd_);
  }
  ProbeLoop(const ProbeLoop&) = delete;
  ProbeLoop& operator=(const ProbeLoop&) = delete;

  int wakeFd() const { return wakeFd_; }
  bool running() const { return running_.load(); }
  void stop()
  {
    running_.store(false);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  static double nowSeconds()
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

private:
  int wakeFd_;
  std::atomic<bool> running_{true};
};
