// The managed engine (openvpn with its network left to skyhopd) and the route watcher of the
// managed provider.
#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "OpenVPNProcess.h"

#include <QFile>
#include <climits>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The default route in use ("device gateway" of the one with the lowest metric), "" for none.
QString defaultRoute()
{
  QFile f(QStringLiteral("/proc/net/route"));
  if (!f.open(QIODevice::ReadOnly))
    return {};
  f.readLine();
  QString best;
  int bestMetric = INT_MAX;
  while (!f.atEnd()) {
    const QList<QByteArray> cols = f.readLine().simplified().split(' ');
    if (cols.size() >= 8 && cols[1] == "00000000" && cols[7] == "00000000" && cols[6].toInt() < bestMetric) {
      bestMetric = cols[6].toInt();
      best = QString::fromLatin1(cols[0] + ' ' + cols[2]);
    }
  }
  return best;
}

// The way out: the default route and the IPv4 addresses of its device ("" while there is none).
QString uplink()
{
  const QString route = defaultRoute();
  if (route.isEmpty())
    return {};
  const QByteArray device = route.section(QLatin1Char(' '), 0, 0).toLatin1();
  QStringList addresses;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) == 0) {
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || device != a->ifa_name)
        continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      addresses << QString::fromLatin1(text);
    }
    freeifaddrs(all);
  }
  addresses.sort();
  return route + QLatin1Char(' ') + addresses.join(QLatin1Char(','));
}

class ManagedOpenVPNEngine final : public QObject, public OVEngine {
public:
  std::optional<EngineError> applyConfiguration(const Configuration& configuration) override
  {
    if (configuration.profile.isEmpty())
      return makeEngineError(engine_code::ProfileRejected, QStringLiteral("the profile is empty"));
    if (!configuration.profile.contains("\nremote ") && !configuration.profile.startsWith("remote "))
      return makeEngineError(engine_code::ProfileRejected, QStringLiteral("the profile names no server"));
    config_.profile = configuration.profile;
    config_.managedNetwork = true;
    return std::nullopt;
  }

  void provideObscureKey(const QString& key) override { config_.obscureKey = key; }

  std::optional<EngineError> provideCredentials(const QString& username, const QString& password) override
  {
    auto hasBreak = [](const QString& s) { return s.contains(QLatin1Char('\n')) || s.contains(QLatin1Char('\r')) || s.contains(QChar(0)); };
    if (hasBreak(username) || hasBreak(password))
      return makeEngineError(engine_code::SessionRefused, QStringLiteral("the credentials hold line breaks"));
    config_.username = username;
    config_.password = password;
    return std::nullopt;
  }

  void setDelegate(Delegate* delegate) override { delegate_ = delegate; }

  void connect() override
  {
    process_ = std::make_unique<OpenVPNProcess>();
    QObject::connect(process_.get(), &OpenVPNProcess::stateChanged, this, [this](const QString& state, const QString& detail) {
      if (state == QLatin1String("CONNECTED")) {
        everConnected_ = true;
        reconnecting_ = false;
        connectedPending_ = true;
        reportConnectedWhenReady();
      } else if (state == QLatin1String("RECONNECTING")) {
        // The device persists across reconnections and keeps its settings; a new "up" environment,
        // if one comes, replaces them before the engine counts as connected again.
        connectedPending_ = false;
        // A restart we asked for (a new network, a wake-up) is no failed attempt; openvpn's own are.
        const bool ours = detail.compare(QLatin1String("SIGUSR1"), Qt::CaseInsensitive) == 0;
        if (!everConnected_ && !ours) {
          // The first attempt did not get through (no answer within the poll timeout, a refused
          // connection, a failed handshake): the app goes on with the next server at once.
          fail(engine_code::EngineFailed, QStringLiteral("the server did not answer (%1)").arg(detail.left(40)));
          return;
        }
        if (!ours && std::exchange(reconnecting_, true) && !defaultRoute().isEmpty()) {
          // Up once, lost, and the attempt to get this server back failed while the network is there.
          fail(engine_code::EngineFailed, QStringLiteral("the server no longer answers (%1)").arg(detail.left(40)));
          return;
        }
        if (delegate_)
          delegate_->engineEvent(Reconnecting, state);
      }
    });
    QObject::connect(process_.get(), &OpenVPNProcess::tunnelUp, this, [this](const ovmgmt::TunnelEnvironment& environment) {
      const QJsonObject settings = ovmgmt::networkSettingsFor(environment, process_->proxiedServers());
      if (settings.isEmpty()) {
        fail(engine_code::EngineFailed, QStringLiteral("the engine reported no usable tunnel address"));
        return;
      }
      if (!delegate_)
        return;
      settingsApplied_ = false;
      delegate_->engineRequestsNetworkSettings(settings, [this](bool applied) {
        if (!applied) {
          fail(engine_code::EngineFailed, QStringLiteral("the tunnel network settings were refused"));
          return;
        }
        settingsApplied_ = true;
        reportConnectedWhenReady();
      });
    });
    QObject::connect(process_.get(), &OpenVPNProcess::authenticationFailed, this, [this] {
      authFailed_ = true;
      if (delegate_)
        delegate_->engineError(makeEngineError(engine_code::AuthenticationFailed, QStringLiteral("authentication failed")));
    });
    QObject::connect(process_.get(), &OpenVPNProcess::fatal, this, [this](const QString& text) {
      if (!authFailed_)
        fail(engine_code::EngineFailed, text.left(200));
    });
    QObject::connect(process_.get(), &OpenVPNProcess::exited, this, [this](int code) {
      if (!stopRequested_ && !authFailed_ && !errorReported_)
        reportError(engine_code::EngineFailed, QStringLiteral("openvpn ended (status %1)").arg(code));
      if (delegate_)
        delegate_->engineEvent(Disconnected, QStringLiteral("disconnected"));
    });
    QString why;
    if (!process_->start(config_, &why)) {
      reportError(engine_code::EngineFailed, why);
      if (delegate_)
        delegate_->engineEvent(Disconnected, why);
    }
  }

  void reconnectAfter(double seconds) override
  {
    if (process_)
      process_->reconnect(seconds);
  }

  void disconnect() override
  {
    stopRequested_ = true;
    if (process_)
      process_->disconnect();
  }

private:
  void reportConnectedWhenReady()
  {
    if (connectedPending_ && settingsApplied_ && delegate_) {
      connectedPending_ = false;
      delegate_->engineEvent(Connected, QStringLiteral("connected"));
    }
  }
  void reportError(int code, const QString& text)
  {
    errorReported_ = true;
    if (delegate_)
      delegate_->engineError(makeEngineError(code, text));
  }
  void fail(int code, const QString& text)
  {
    reportError(code, text);
    disconnect();
  }

  OpenVPNProcess::Config config_;
  std::unique_ptr<OpenVPNProcess> process_;
  Delegate* delegate_ = nullptr;
  bool connectedPending_ = false;
  bool everConnected_ = false;
  bool reconnecting_ = false; // lost after being up, getting the server back
  bool settingsApplied_ = false;
  bool authFailed_ = false;
  bool errorReported_ = false;
  bool stopRequested_ = false;
};

// Reachable = a default route exists (read from /proc/net/route after each rtnetlink route change).
class RouteReachabilityWatcher final : public ReachabilityWatcher {
public:
  ~RouteReachabilityWatcher() override
  {
    delete notifier_;
    if (fd_ >= 0)
      close(fd_);
  }
  void startTracking(std::function<void(int)> callback) override
  {
    callback_ = std::move(callback);
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0)
      return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return;
    route_ = uplink();
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
      char buffer[8192];
      while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
      }
      // Reachable again, or reachable another way (another network, another address on it): the
      // tunnel's connection is made anew rather than left to time out on a path that is gone.
      const QString now = uplink();
      if (!now.isEmpty() && now != route_ && callback_)
        callback_(1);
      route_ = now;
    });
  }
  bool isReachable() const override { return !defaultRoute().isEmpty(); }

private:
  int fd_ = -1;
  QString route_;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(int)> callback_;
};

} // namespace

std::unique_ptr<OVEngine> makeManagedOpenVPNEngine()
{
  return std::make_unique<ManagedOpenVPNEngine>();
}

std::unique_ptr<ReachabilityWatcher> makeRouteReachabilityWatcher()
{
  return std::make_unique<RouteReachabilityWatcher>();
}
