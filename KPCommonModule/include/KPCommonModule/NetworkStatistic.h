#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

// One snapshot of the physical interfaces' byte counters. "WiFi" covers every interface that
// carries the machine's own traffic (wired, wireless, a container's veth uplink); cellular stays 0.
// Loopback, tunnels, bridges and mirrors are not counted. The per-interface counters are kept too, so differences survive an interface
// that vanished or a counter that was reset.
struct NetworkStatisticData {
  double timestamp = 0; // whole seconds since 1970
  std::uint64_t WiFiSent = 0;
  std::uint64_t WiFiReceived = 0;
  std::uint64_t WWANSent = 0;
  std::uint64_t WWANReceived = 0;
  QHash<QString, std::pair<std::uint64_t, std::uint64_t>> interfaces; // name -> (received, sent)

  QJsonObject archive() const;
  static NetworkStatisticData unarchive(const QJsonObject& o);
};

// Traffic while the VPN is connected, and per-month totals, from the kernel's interface counters.
// Snapshots live in the user defaults under a caller's key K (K + "RceiveThisMonth",
// K + "SendThisMonth", K + "StatisticTime" hold the month).
class NetworkStatistic {
public:
  static NetworkStatisticData capture();
  static std::optional<NetworkStatisticData> networkStatisticDataByKey(const QString& key);
  static void startNetworkStatisticDataByKey(const QString& key);
  static std::uint64_t receiveBytesByKey(const QString& key);
  static std::uint64_t sendBytesByKey(const QString& key);
  static void stopNetworkStatisticDataByKey(const QString& key);
  static std::uint64_t receiveMBytesThisMonthByKey(const QString& key);
  static std::uint64_t sendMBytesThisMonthByKey(const QString& key);

  // Where the counters come from (/sys/class/net); tests point it at a folder of their own.
  static void setSysfsRoot(const QString& root);
  // Bytes gone through since `then`, per interface: a counter that went back (reset or wrapped)
  // counts from 0, an interface that vanished counts nothing, a new one counts fully.
  static std::pair<std::uint64_t, std::uint64_t> difference(const NetworkStatisticData& then,
                                                            const NetworkStatisticData& now);
};
