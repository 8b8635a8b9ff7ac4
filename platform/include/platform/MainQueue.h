#pragma once

#include <functional>
#include <memory>

namespace skyhop {

// Hands work to the main thread ("the main queue"). Safe to call from any thread; the function runs
// on a later turn of the main event loop, in posting order.
class MainQueue {
public:
  void post(std::function<void()> fn);
  // True when called on the main thread.
  static bool isMainThread();
};

MainQueue& mainQueue();

// A completion that runs at most once: moving the holder moves the duty, calling it a second time
// does nothing. Use it where several paths (reply, timeout, cancel) race to finish one operation.
template <typename... Args>
class Once {
public:
  Once() = default;
  Once(std::function<void(Args...)> fn) : fn_(std::move(fn)) {}
  Once(Once&& o) noexcept : fn_(std::move(o.fn_)) { o.fn_ = nullptr; }
  Once& operator=(Once&& o) noexcept
  {
    fn_ = std::move(o.fn_);
    o.fn_ = nullptr;
    return *this;
  }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(Args... args)
  {
    if (!fn_)
      return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::forward<Args>(args)...);
  }

private:
  std::function<void(Args...)> fn_;
};

// One completion for `count` steps that run side by side: call the returned function once per step
// that ends; `done` runs with the last of them.
inline std::function<void()> afterAll(int count, std::function<void()> done)
{
  auto left = std::make_shared<int>(count);
  auto last = std::make_shared<std::function<void()>>(std::move(done));
  return [left, last] {
    if (--*left == 0 && *last)
      (*last)();
  };
}

} // namespace skyhop
