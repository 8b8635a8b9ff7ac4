#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace skyhop::test {

// Runs the Qt event loop until `done` is true or `timeout` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Delivers everything posted to the main queue so far.
void drainMainQueue();

// The private folder the test process runs in (its XDG folders live below it).
QString testHome();

// Collects the log lines written while it lives.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const QStringList& lines() const;
  bool contains(const QString& text) const;
};

} // namespace skyhop::test
