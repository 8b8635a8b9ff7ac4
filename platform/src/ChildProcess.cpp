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

} // namespace skyhop
