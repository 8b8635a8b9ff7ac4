#pragma once

#include "Vici.h"
#include "vpnservice/VPNTypes.h"

#include "platform/Scheduler.h"

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>

class TunnelDns;
class QLocalSocket;
class QProcess;

// One VICI connection to charon: requests go out one at a time (VICI has no request ids), events the
// connection registered for arrive as event(). closed() when the socket ends.
class ViciConnection : public QObject {
  Q_OBJECT
public:
  using Reply = std::function<void(const std::optional<vici::Message>& reply, const QString& error)>;
  explicit ViciConnection(QObject* parent = nullptr);
  void open(const QString& path);
  bool isOpen() const;
  void request(const QByteArray& command, const vici::Message& message, Reply reply);
  void registerEvent(const QByteArray& event, std::function<void(bool ok)> done);

signals:
  void eventReceived(const QByteArray& name, const vici::Message& message);
  void closed();

private:
  struct Pending {
    vici::Packet packet;
    Reply reply;           // for a command
    std::function<void(bool)> confirm; // for an event registration
  };
  void sendNext();
  void onBytes();
  void failAll(const QString& error);

  QLocalSocket* socket_ = nullptr;
  vici::PacketReader reader_;
  std::deque<Pending> queue_;
  bool waiting_ = false;
};

// charon-systemd run by skyhopd: its own strongswan.conf and VICI socket in `dir`, never
// the system's strongswan service. Started when an IPSec session needs it and stopped when none does
// (a stopped charon takes its ipsec0 device and routing rule along); died() when it ends by itself.
// It ends with the daemon, and its PID is kept so a daemon that was killed finds it again.
class Charon : public QObject {
  Q_OBJECT
public:
  explicit Charon(QString dir, QObject* parent = nullptr);
  ~Charon() override;
  // Calls `ready` once charon answers on its VICI socket (or with an error).
  void ensureRunning(std::function<void(const QString& error)> ready);
  void stop();
  bool running() const;
  // Ends a charon that a killed daemon left running (found by its recorded PID).
  void reapStale();
  QString viciPath() const;
  QString resolvPath() const;

signals:
  void died();

private:
  bool writeConfig(QString* why);
  void waitForSocket(int attempt);
  void dropProbe();
  // Calls and forgets everything waiting in ensureRunning(), with `error` (empty: ready).
  void answerWaiting(const QString& error);
  QString pidPath() const;

  QString dir_;
  QProcess* process_ = nullptr;
  bool ready_ = false;
  std::vector<std::function<void(const QString&)>> waiting_;
  skyhop::TimerGuard poll_;
  ViciConnection* probe_ = nullptr; // asks charon for its version until it answers
};

// The IPSec tunnel of one user: the stored configuration becomes a charon connection, start maps to
// initiate and stop to terminate; the status follows charon's events. The DNS servers of the
// configuration payload go through skyhopd's DNS manager and are restored at the end.
class IPSecSession : public QObject {
  Q_OBJECT
public:
  IPSecSession(Charon& charon, TunnelDns& dns, QObject* parent = nullptr);
  ~IPSecSession() override;

  vpn::Status status() const { return status_; }
  uid_t owner() const { return owner_; }
  // Why the last attempt ended ("" when it ended by request or has not ended).
  QString lastFailure() const { return lastFailure_; }
  // The server the tunnel talks to and, while connected, the DNS servers it gave.
  QString serverAddress() const { return protocol_.serverAddress; }
  QStringList dnsServers() const
  {
    return status_ == vpn::Status::Connected || status_ == vpn::Status::Reasserting ? dnsServers_ : QStringList();
  }

  bool start(uid_t owner, const vpn::IPSecConfiguration& configuration, QString* why);
  void stop();

  // The charon connection for a configuration (also used by the tests). Secrets are loaded separately.
  static std::optional<vici::Message> connectionFor(const vpn::IPSecProtocol& protocol, QString* why);
  // The shared secrets (IKE PSK, EAP or XAUTH password) to load for it.
  static QList<vici::Message> secretsFor(const vpn::IPSecProtocol& protocol);
  // A readable reason from charon's log lines of a failed attempt.
  static QString failureReason(const QStringList& logLines);

signals:
  void statusChanged(vpn::Status status);

private:
  void setStatus(vpn::Status s);
  void load();
  void initiate();
  void onEvent(const QByteArray& name, const vici::Message& message);
  void connected();
  void ended(const QString& failure);
  void cleanUp();
  void restoreDns();
  // The line with the password and shared secret masked.
  QString masked(QString line) const;

  Charon& charon_;
  TunnelDns& dns_;
  vpn::Status status_ = vpn::Status::Disconnected;
  uid_t owner_ = 0;
  vpn::IPSecProtocol protocol_;
  ViciConnection* events_ = nullptr;
  ViciConnection* commands_ = nullptr;
  ViciConnection* initiator_ = nullptr;
  QStringList attemptLog_;
  QStringList dnsServers_;
  QString lastFailure_;
  bool stopRequested_ = false;
  bool initiating_ = false;
  bool ownsDns_ = false;
  quint64 attempt_ = 0;
  skyhop::TimerGuard settle_;
  skyhop::TimerGuard answer_; // a server that does not answer the first packet is given up early
  bool answered_ = false;
};
