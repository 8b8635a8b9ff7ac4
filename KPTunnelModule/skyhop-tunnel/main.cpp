// skyhop-tunnel: the tunnel provider process. skyhopd starts one per tunnel start, with the provider
// channel as an inherited descriptor; the process ends after every stop.
#include "KPTunnelModule/KPPacketTunnelProvider.h"
#include "KPTunnelModule/ProviderChannel.h"

#include "platform/CommandLine.h"
#include "platform/StopSignals.h"
#include "vpnservice/ProviderProtocol.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>
#include <fcntl.h>

int main(int argc, char** argv)
{
  skyhop::blockStopSignals();

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Skyhop's tunnel provider. skyhopd starts it for every OpenVPN tunnel, with the provider channel as an "
      "inherited descriptor; it is not meant to be run by hand."));
  if (const auto rc = skyhop::parseCommandLine(parser, argc, argv, QStringLiteral("skyhop-tunnel")))
    return *rc;

  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("skyhop-tunnel"));
  qSetMessagePattern(QStringLiteral("%{category}: %{message}"));

  bool ok = false;
  const int fd = qEnvironmentVariableIntValue(providerproto::kFdEnvironment, &ok);
  if (!ok || fd < 0 || fcntl(fd, F_GETFD) < 0) {
    fprintf(stderr, "skyhop-tunnel is started by skyhopd (no provider channel)\n");
    return 2;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC); // openvpn must not inherit it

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
    skyhop::StopSignalWatcher stopSignals([&](int) { provider.stopTunnelWithReason(0, nullptr); });
    app.exec();
    channel.setProvider(nullptr);
  } // the provider and its engine end here: openvpn, proxies, relay and simple-obfs are stopped
  return status;
}
