#pragma once

#include "KPTunnelModule/OpenVPNManagement.h"

#include "platform/Scheduler.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

class KPScrambleProxy;
class QLocalServer;
class QLocalSocket;
class QProcess;

// One run of Debian's openvpn as a child, driven over its management socket. The profile goes to a
// private file; the user name and password only ever cross the management socket. With
// `managedNetwork` openvpn leaves the tun device and routes alone (--ifconfig-noexec --route-noexec)
// and reports its "up" environment, which the caller turns into network settings; without it openvpn
// configures its own device and routes. Runs as an unprivileged user when started as root.
//
// With an obscure key, each remote of the profile is reached through a scrambling proxy on
// 127.0.0.1 that disguises every packet; the profile openvpn reads points at the proxies.
class OpenVPNProcess : public QObject {
  Q_OBJECT
public:
  // The longest user name or password openvpn's management interface takes (longer ones are refused
  // with an error that echoes them).
  static constexpr int kMaxCredentialBytes = 255;

  struct Config {
    QByteArray profile;
    bool managedNetwork = true;
    QString username;
    QString password;
    QString obscureKey;
  };

  explicit OpenVPNProcess(QObject* parent = nullptr);
  ~OpenVPNProcess() override;

  bool start(const Config& config, QString* why);
  // Restarts the connection (SIGUSR1) after `seconds`.
  void reconnect(double seconds);
  // Ends openvpn (SIGTERM over the socket, killed if it lingers); exited() follows.
  void disconnect();
  bool running() const;
  // The real servers behind the scrambling proxies (they must be routed around the tunnel).
  QStringList proxiedServers() const { return proxiedServers_; }

signals:
  void stateChanged(const QString& state, const QString& detail);
  void tunnelUp(const ovmgmt::TunnelEnvironment& environment);
  void authenticationFailed();
  void fatal(const QString& text);
  void exited(int code);

private:
  bool startProxies(QByteArray& profile, QString* why);
  void stopProxies();
  bool listenForManagement(QString* why);
  void onManagementBytes();
  void handle(const ovmgmt::Message& m);
  void command(const QString& line, bool credential = false);

  Config config_;
  // One entry per command sent, in order, true for the credential commands: openvpn answers every
  // command with one SUCCESS or ERROR line, and an error about a credential echoes the value.
  std::deque<bool> pendingReplies_;
  QTemporaryDir dir_;
  QProcess* process_ = nullptr;
  QLocalServer* managementServer_ = nullptr;
  QLocalSocket* management_ = nullptr;
  QByteArray buffer_;
  ovmgmt::TunnelEnvironment environment_;
  bool inUp_ = false;
  bool exited_ = false;
  skyhop::TimerGuard connectTimer_;
  skyhop::TimerGuard holdTimer_;
  skyhop::TimerGuard reconnectTimer_;
  skyhop::TimerGuard killTimer_;
  struct Proxy {
    std::unique_ptr<KPScrambleProxy> proxy;
    std::thread thread;
  };
  std::vector<Proxy> proxies_;
  QStringList proxiedServers_;
};
