#include "platform/ChildProcess.h"

#include <QProcess>

#include <csignal>

namespace skyhop {

void prepareChildProcess(QProcess& process)
{
  process.setStandardInputFile(QProcess::nullDevice());
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setChildProcessModifier([] {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  });
}

void stopChildProcess(QProcess& process, int graceMs)
{
  if (process.state() == QProcess::NotRunning)
    return;
  process.terminate();
  if (!process.waitForFinished(graceMs))
    process.kill();
  process.waitForFinished(1000);
}

} // namespace skyhop
