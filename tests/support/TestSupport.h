#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <vector>

namespace skyhop::test {

// Runs the Qt event loop until `done` is true or `timeout` passes; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts `program` with `arguments(port)` on a random loopback port below the ephemeral range, and
// again on another port while the one drawn is taken (by a test running beside this one); true once
// its output contains `ready`. `output` collects what it printed.
bool startOnFreePort(QProcess& process, const QString& program, const std::function<QStringList(int port)>& arguments,
                     const QByteArray& ready, int* port, QByteArray* output);

// Delivers everything posted to the main queue so far.
void drainMainQueue();

// The private folder the test process runs in (its XDG folders live below it).
QString testHome();

// Holds descriptors open (on /dev/null) until the next one opened is numbered above `above`, so code
// under test gets descriptors select() could not watch. `ok()` is false when the process may not
// open that many; the test then skips.
class DescriptorFiller {
public:
  explicit DescriptorFiller(int above = 1100);
  ~DescriptorFiller();
  DescriptorFiller(const DescriptorFiller&) = delete;
  DescriptorFiller& operator=(const DescriptorFiller&) = delete;
  bool ok() const { return ok_; }

private:
  bool ok_ = false;
  std::vector<int> fds_;
};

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
