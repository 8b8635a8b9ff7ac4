#pragma once

#include <cstdint>

// Current and highest download and upload rates from the physical interfaces' byte counters.
class KPNetworkSpeed {
public:
  static KPNetworkSpeed& manager();

  // Takes a new measurement (at most one per second counts).
  void update();
  // Kilobits per second; 0 when the last measurement is older than 10 seconds.
  std::uint64_t downloadSpeed() const { return kbps(downSpeed_); }
  std::uint64_t uploadSpeed() const { return kbps(upSpeed_); }
  std::uint64_t highestDownloadSpeed() const { return highestDownSpeed_ / 128; }
  std::uint64_t highestUploadSpeed() const { return highestUpSpeed_ / 128; }
  std::uint64_t kbps(std::uint64_t bytesPerSecond) const;
  void reset();

  std::uint64_t sentBytes = 0, receivedBytes = 0;

private:
  std::uint64_t downSpeed_ = 0, upSpeed_ = 0, highestDownSpeed_ = 0, highestUpSpeed_ = 0;
  double updateTime_ = 0; // reference-date seconds, 0 before the first update
};
