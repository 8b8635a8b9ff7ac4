/*
 * Helpers for tests that wait on events, run server programs, need high descriptor numbers or read
 * the log. Waiting is done by polling a condition while the Qt event loop runs, and the start of a
 * server is built on that. Log capture goes through file-level pointers shared with the message
 * handler, so captures must not overlap.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QThread>
#include <QtGlobal>

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace skyhop::test {

namespace {
QStringList* g_lines = nullptr;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
  if (g_lines)
    g_lines->append(msg);
  if (g_previous)
    g_previous(type, ctx, msg);
}
} // namespace

bool startOnFreePort(QProcess& process, const QString& program, const std::function<QStringList(int port)>& arguments,
                     const QByteArray& ready, int* port, QByteArray* output)
{
  process.setProcessChannelMode(QProcess::MergedChannels);
  for (int attempt = 0; attempt < 8; ++attempt) {
    *port = 20000 + QRandomGenerator::global()->bounded(12000);
    output->clear();
    process.start(program, arguments(*port));
    if (!process.waitForStarted(5000))
      return false;
    // Ends on the ready text, on exit or after waitUntil's default 10 seconds. An exit counts as a
    // taken port and leads to another draw, up to eight in all; a program that runs on without the
    // text is a failure.
    waitUntil([&] { return (*output += process.readAll()).contains(ready) || process.state() != QProcess::Running; });
    if (process.state() == QProcess::Running)
      return output->contains(ready);
    process.waitForFinished(3000);
  }
  return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    QThread::usleep(200);
  }
  return true;
}

void drainMainQueue()
{
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

QString testHome() { return qEnvironmentVariable("SKYHOP_TEST_HOME"); }

DescriptorFiller::DescriptorFiller(int above)
{
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t needed = static_cast<rlim_t>(above) + 300;
  if (lim.rlim_max < needed)
    return;
  lim.rlim_cur = std::max(lim.rlim_cur, needed);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    return;
  // The system hands out the lowest free number, so this fills every gap until one reaches
  // `above`; with 1100, the next is at least 1101, past select()'s usual 1024.
  while (fds_.empty() || fds_.back() < above) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    fds_.push_back(fd);
  }
  ok_ = true;
}

DescriptorFiller::~DescriptorFiller()
{
  for (int fd : fds_)
    close(fd);
}

LogCapture::LogCapture()
{
  g_lines = new QStringList;
  g_previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture()
{
  // The handler is put back before the list is deleted, so later messages cannot reach freed
  // memory.
  qInstallMessageHandler(g_previous);
  delete g_lines;
  g_lines = nullptr;
}

const QStringList& LogCapture::lines() const { return *g_lines; }

bool LogCapture::contains(const QString& text) const
{
  for (const QString& l : *g_lines)
    if (l.contains(text))
      return true;
  return false;
}

} // namespace skyhop::test
