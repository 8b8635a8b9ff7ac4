// The managed engine (openvpn with its network left to skyhopd) and the route watcher of the
// managed provider.
#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "OpenVPNProcess.h"

#include "platform/RouteChanges.h"
#include "platform/Scheduler.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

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

// Whether the tunnel still carries traffic, seen by the provider itself (a server's keepalive may be
// a minute long, and it only sends; it never answers the client's): while nothing came in on the
// device for half a second, an ICMP echo goes to the server's end of the tunnel every quarter
// second, and 1.5 s without an answer and without a packet in means the tunnel is dead (a tunnel
// that carries nothing for that long, pings included, is of no use to anyone at that moment). The check arms
// itself once the server's end has answered once, so a server that ignores pings is left to
// openvpn's keepalive.
class TunnelLiveness {
public:
  TunnelLiveness(const QString& device, const QString& gateway, std::function<void()> dead)
      : device_(device), dead_(std::move(dead))
  {
    if (inet_pton(AF_INET, gateway.toLatin1().constData(), &gateway_) != 1)
      return;
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) {
      qCInfo(lcEngine) << "cannot ping through the tunnel:" << strerror(errno);
      return; // openvpn's keepalive alone
    }
    const QByteArray name = device.toLatin1();
    if (setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, name.constData(), static_cast<socklen_t>(name.size())) != 0) {
      qCInfo(lcEngine) << "cannot ping through the tunnel:" << strerror(errno);
      close(fd_);
      fd_ = -1;
      return;
    }
    id_ = static_cast<quint16>(getpid());
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readReplies(); });
    lastRx_ = rxPackets();
    lastAlive_ = skyhop::scheduler().nowSeconds();
    sendEcho();
    ticks_.every(skyhop::Seconds(0.25), [this] { tick(); });
  }
  ~TunnelLiveness()
  {
    notifier_.reset();
    if (fd_ >= 0)
      close(fd_);
  }

private:
  quint64 rxPackets() const
  {
    QFile f(QStringLiteral("/sys/class/net/%1/statistics/rx_packets").arg(device_));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toULongLong() : 0;
  }
  void tick()
  {
    const double now = skyhop::scheduler().nowSeconds();
    if (const quint64 rx = rxPackets(); rx != lastRx_) {
      lastRx_ = rx;
      lastAlive_ = now;
    }
    if (armed_ && now - lastAlive_ >= kDeadAfter) {
      ticks_.cancel();
      if (dead_)
        dead_();
      return;
    }
    if (!armed_ && sequence_ >= kTriesToArm) {
      ticks_.cancel(); // the server's end does not answer pings
      return;
    }
    if (!armed_ || now - lastAlive_ >= 0.5)
      sendEcho();
  }
  void sendEcho()
  {
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.un.echo.id = htons(id_);
    echo.un.echo.sequence = htons(++sequence_);
    echo.checksum = checksum(&echo, sizeof echo);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = gateway_;
    if (sendto(fd_, &echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && !std::exchange(sendFailed_, true))
      qCInfo(lcEngine) << "a ping through the tunnel did not go out:" << strerror(errno);
  }
  void readReplies()
  {
    char buffer[1500];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n;
    while ((n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length)) > 0) {
      length = sizeof from;
      const auto* ip = reinterpret_cast<const iphdr*>(buffer);
      const std::size_t header = static_cast<std::size_t>(ip->ihl) * 4;
      if (static_cast<std::size_t>(n) < header + sizeof(icmphdr) || from.sin_addr.s_addr != gateway_.s_addr)
        continue;
      const auto* reply = reinterpret_cast<const icmphdr*>(buffer + header);
      if (reply->type != ICMP_ECHOREPLY || ntohs(reply->un.echo.id) != id_)
        continue;
      if (!std::exchange(armed_, true))
        qCInfo(lcEngine) << "the server's end of the tunnel answers pings: its silence will count";
      lastAlive_ = skyhop::scheduler().nowSeconds();
    }
  }
  static quint16 checksum(const void* data, std::size_t size)
  {
    quint32 sum = 0;
    const auto* words = static_cast<const quint16*>(data);
    for (std::size_t i = 0; i < size / 2; ++i)
      sum += words[i];
    while (sum >> 16)
      sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<quint16>(~sum);
  }

  static constexpr double kDeadAfter = 1.5;
  static constexpr int kTriesToArm = 10;
  QString device_;
  in_addr gateway_{};
  std::function<void()> dead_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  skyhop::TimerGuard ticks_;
  quint64 lastRx_ = 0;
  double lastAlive_ = 0;
  bool armed_ = false;
  bool sendFailed_ = false;
  quint16 id_ = 0;
  quint16 sequence_ = 0;
};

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
    // The trailing space matters: "remote-cert-tls server" does not count as a server line, and
    // neither does "# remote host 1194", since the word has to begin its line.
    if (!configuration.profile.contains("\nremote ") && !configuration.profile.startsWith("remote "))
      return makeEngineError(engine_code::ProfileRejected, QStringLiteral("the profile names no server"));
    config_.profile = configuration.profile;
    config_.managedNetwork = true;
    return std::nullopt;
  }

  void provideObscureKey(const QString& key) override { config_.obscureKey = key; }

  std::optional<EngineError> provideCredentials(const QString& username, const QString& password) override
  {
    // Both values are checked before either is stored, so a refused pair leaves the earlier
    // credentials untouched.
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
        liveness_.reset();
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
      device_ = environment.env.value(QStringLiteral("dev"));
      gateway_ = environment.env.value(QStringLiteral("route_vpn_gateway"), environment.env.value(QStringLiteral("ifconfig_remote")));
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
    liveness_.reset();
    if (process_)
      process_->disconnect();
  }

private:
  void reportConnectedWhenReady()
  {
    if (connectedPending_ && settingsApplied_ && delegate_) {
      connectedPending_ = false;
      watchLiveness();
      delegate_->engineEvent(Connected, QStringLiteral("connected"));
    }
  }
  void watchLiveness()
  {
    if (device_.isEmpty() || gateway_.isEmpty())
      return; // nothing to ping: openvpn's keepalive alone
    liveness_ = std::make_unique<TunnelLiveness>(device_, gateway_, [this] {
      // Dead: openvpn starts over with this server at once, and a further failure leaves it.
      qCInfo(lcEngine) << "the tunnel carries nothing any more: reconnecting";
      reconnecting_ = true;
      if (delegate_)
        delegate_->engineEvent(Reconnecting, QStringLiteral("RECONNECTING"));
      if (process_)
        process_->reconnect(0);
      QMetaObject::invokeMethod(this, [this] { liveness_.reset(); }, Qt::QueuedConnection);
    });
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
  QString device_;
  QString gateway_; // the server's end of the tunnel
  std::unique_ptr<TunnelLiveness> liveness_;
  bool settingsApplied_ = false;
  bool authFailed_ = false;
  bool errorReported_ = false;
  bool stopRequested_ = false;
};

// Reachable = a default route exists (read from /proc/net/route after each change of the routes,
// addresses or links).
class RouteReachabilityWatcher final : public ReachabilityWatcher {
public:
  void startTracking(std::function<void(int)> callback) override
  {
    callback_ = std::move(callback);
    route_ = uplink();
    changes_ = std::make_unique<skyhop::RouteChanges>();
    QObject::connect(changes_.get(), &skyhop::RouteChanges::changed, changes_.get(), [this] {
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
  QString route_;
  std::unique_ptr<skyhop::RouteChanges> changes_;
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
