// The managed engine (openvpn with its network left to skyhopd) and the route watcher of the
// managed provider.
#include "KPTunnelModule/KPOVPacketTunnelProvider.h"
#include "OpenVPNProcess.h"

#include <QFile>
#include <climits>
#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Turns the signals of an OpenVPNProcess into Delegate events. Configuration, key and credentials
// only fill config_, which is handed over when connect() starts the process, so they have to be
// set before that call. Connected needs two facts that may arrive in either order: openvpn's
// CONNECTED state and the delegate's word that the network settings are applied.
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
    // The handlers are attached before start(), so that a signal emitted while the process starts
    // is not missed.
    QObject::connect(process_.get(), &OpenVPNProcess::stateChanged, this, [this](const QString& state, const QString&) {
      if (state == QLatin1String("CONNECTED")) {
        connectedPending_ = true;
        reportConnectedWhenReady();
      } else if (state == QLatin1String("RECONNECTING")) {
        // The device persists across reconnections and keeps its settings; a new "up" environment,
        // if one comes, replaces them before the engine counts as connected again.
        connectedPending_ = false;
        if (delegate_)
          delegate_->engineEvent(Reconnecting, state);
      }
    });
    QObject::connect(process_.get(), &OpenVPNProcess::tunnelUp, this, [this](const ovmgmt::TunnelEnvironment& environment) {
      // The proxied servers are passed along so that they get routes outside the tunnel.
      const QJsonObject settings = ovmgmt::networkSettingsFor(environment, process_->proxiedServers());
      if (settings.isEmpty()) {
        fail(engine_code::EngineFailed, QStringLiteral("the engine reported no usable tunnel address"));
        return;
      }
      if (!delegate_)
        return;
      // Cleared before the request, so a CONNECTED that arrives while the delegate is still at
      // work waits for the callback instead of being reported early.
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
      // Set before the delegate is told: the fatal and exited signals that may follow then add no
      // second error.
      authFailed_ = true;
      if (delegate_)
        delegate_->engineError(makeEngineError(engine_code::AuthenticationFailed, QStringLiteral("authentication failed")));
    });
    QObject::connect(process_.get(), &OpenVPNProcess::fatal, this, [this](const QString& text) {
      if (!authFailed_)
        fail(engine_code::EngineFailed, text.left(200));
    });
    QObject::connect(process_.get(), &OpenVPNProcess::exited, this, [this](int code) {
      // An exit is an error only when nobody asked for it and no error went out before.
      // Disconnected follows in either case, so a delegate sees the error first and the end after
      // it.
      if (!stopRequested_ && !authFailed_ && !errorReported_)
        reportError(engine_code::EngineFailed, QStringLiteral("openvpn ended (status %1)").arg(code));
      if (delegate_)
        delegate_->engineEvent(Disconnected, QStringLiteral("disconnected"));
    });
    QString why;
    // With no process running there is nothing to disconnect, so reportError() is used rather than
    // fail(), and Disconnected is sent from here in the same order as after an exit.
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
    // Set before the process is told, so that its exit counts as requested.
    stopRequested_ = true;
    if (process_)
      process_->disconnect();
  }

private:
  void reportConnectedWhenReady()
  {
    // Clearing connectedPending_ gives one Connected per CONNECTED state. settingsApplied_ stays
    // true, so after RECONNECTING a new CONNECTED without a new "up" is reported at once.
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
  // Reports first and disconnects second; the exit that results then brings only Disconnected, not
  // another error.
  void fail(int code, const QString& text)
  {
    reportError(code, text);
    disconnect();
  }

  OpenVPNProcess::Config config_;
  std::unique_ptr<OpenVPNProcess> process_;
  Delegate* delegate_ = nullptr;
  bool connectedPending_ = false;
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
    // The notifier goes before its descriptor is closed, since Qt must not watch a closed
    // descriptor.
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
    // Link changes are watched as well as IPv4 routes; both lead to the same comparison of default
    // routes.
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_LINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return;
    // Read after bind(), so a change that happens in between is still queued on the socket and
    // compared later.
    route_ = defaultRoute();
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] {
      char buffer[8192];
      // The messages serve only as a wake-up, and their content is dropped. The socket is
      // non-blocking, so recv() fails once the queue is empty and ends the loop; unread data would
      // make the notifier fire again.
      while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
      }
      // Reachable again, or reachable another way (another network): the tunnel's connection is
      // made anew rather than left to time out on a path that is gone.
      const QString now = defaultRoute();
      if (!now.isEmpty() && now != route_ && callback_)
        callback_(1);
      // Stored even when empty: if the route vanishes and the same one returns, the comparison is
      // against "" and the callback runs.
      route_ = now;
    });
  }

private:
  // The default route in use ("device gateway" of the one with the lowest metric), "" for none.
  static QString defaultRoute()
  {
    QFile f(QStringLiteral("/proc/net/route"));
    if (!f.open(QIODevice::ReadOnly))
      return {};
    // The first line holds the column titles.
    f.readLine();
    QString best;
    int bestMetric = INT_MAX;
    while (!f.atEnd()) {
      const QList<QByteArray> cols = f.readLine().simplified().split(' ');
      if (cols.size() >= 8 && cols[1] == "00000000" && cols[7] == "00000000" && cols[6].toInt() < bestMetric) {
        bestMetric = cols[6].toInt();
        // The device is part of the value, so the same gateway address on another interface counts
        // as another network.
        best = QString::fromLatin1(cols[0] + ' ' + cols[2]);
      }
    }
    return best;
  }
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
