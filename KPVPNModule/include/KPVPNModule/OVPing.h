#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Sends a real OpenVPN session-start packet over UDP and TCP to every given port of each host
// (disguised with the obscure key when there is one) and reports, per host and transport, the port
// that answered fastest. Hosts are dotted IPv4 addresses. The result block runs once, on the main
// thread, 3 seconds after the start.
class OVPing {
public:
  struct HostResult {
    QMap<int, int> udp; // at most one entry: port -> milliseconds
    QMap<int, int> tcp;
  };
  using Result = QMap<QString, HostResult>;
  using Block = std::function<void(const std::optional<Result>&)>;

  static void pingHosts(const QStringList& hosts, const QList<int>& udpPorts, const QList<int>& tcpPorts,
                        const QString& obscureKey, Block block);
};
