// skyhop-tunnel: the tunnel provider process. skyhopd starts one per tunnel start, with the provider
// channel as an inherited descriptor; the process ends after every stop.
#include "KPTunnelModule/KPPacketTunnelProvider.h"
#include "KPTunnelModule/ProviderChannel.h"

#include "vpnservice/ProviderProtocol.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv)
{
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("skyhop-tunnel"));
  qSetMessagePattern(QStringLiteral("%{category}: %{message}"));

  bool ok = false;
  const int fd = qEnvironmentVariableIntValue(providerproto::kFdEnvironment, &ok);
  if (!ok || fd < 0 || fcntl(fd, F_GETFD) < 0) {
    fprintf(stderr, "skyhop-tunnel is started by skyhopd (no provider channel)\n");
    return 2;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC); // openvpn and obfs-local must not inherit it

  int status = 0;
  {
    ProviderChannel channel(fd);
    KPPacketTunnelProvider provider(channel);
    channel.setProvider(&provider);
    QObject::connect(&channel, &ProviderChannel::exitRequested, &app, [&](int s) {
      status = s;
      app.exit(s);
    });

    // A signal stops the tunnel like a stop request: children stopped, process ends.
    const int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier notifier(sfd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t n = read(sfd, &info, sizeof info);
      provider.stopTunnelWithReason(0, nullptr);
    });
    app.exec();
    close(sfd);
    channel.setProvider(nullptr);
  } // the provider and its engine end here: openvpn, proxies, relay and obfs-local are stopped
  return status;
}
