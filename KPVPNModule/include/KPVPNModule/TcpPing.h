#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Times a plain TCP connection (port 80) to each host: the IKE servers' latency. A refused
// connection counts too (it also takes one round trip). Hosts are dotted IPv4 addresses; after the
// 3-second window each host gets its milliseconds, or 9999 when nothing came back. The result block
// runs once, on the main thread.
class TcpPing {
public:
  using Result = QMap<QString, int>;
  using Block = std::function<void(const std::optional<Result>&)>;

  static void pingHosts(const QStringList& hosts, Block block);
  // The port the probe connects to (80; tests move it to a port of their own).
  static void setPort(int port);
};
