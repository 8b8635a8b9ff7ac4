/*
 * Derives transfer rates from the device's cumulative WiFi and WWAN byte counters: update divides
 * the growth since the previous snapshot by the elapsed seconds and keeps the peaks, and kbps
 * converts a rate.
 */
#include "KPVPNModule/KPNetworkSpeed.h"

#include "KPVPNModule/KPVPNNames.h"

#include "KPCommonModule/NetworkStatistic.h"
#include "platform/Scheduler.h"

using namespace skyhop;

KPNetworkSpeed& KPNetworkSpeed::manager()
{
  static KPNetworkSpeed speed;
  return speed;
}

void KPNetworkSpeed::reset() { *this = KPNetworkSpeed(); }

void KPNetworkSpeed::update()
{
  const NetworkStatisticData snapshot = NetworkStatistic::capture();
  const std::uint64_t sent = snapshot.WiFiSent + snapshot.WWANSent;
  const std::uint64_t received = snapshot.WiFiReceived + snapshot.WWANReceived;
  const double now = scheduler().nowSeconds() - kReferenceDateOffset;
  // The first call, or a clock set back, only stores a baseline, as there is no usable interval
  // yet.
  if (updateTime_ == 0 || now < updateTime_) {
    downSpeed_ = upSpeed_ = highestDownSpeed_ = highestUpSpeed_ = 0;
    updateTime_ = now;
    sentBytes = sent;
    receivedBytes = received;
    return;
  }
  const double elapsed = now - updateTime_;
  // The baseline stays, so these bytes count in the next measurement.
  if (elapsed <= 1.0)
    return;
  // Counters that went back (a reset interface) read as no traffic rather than an absurd rate.
  downSpeed_ = received >= receivedBytes ? static_cast<std::uint64_t>((received - receivedBytes) / elapsed) : 0;
  upSpeed_ = sent >= sentBytes ? static_cast<std::uint64_t>((sent - sentBytes) / elapsed) : 0;
  sentBytes = sent;
  receivedBytes = received;
  updateTime_ = now;
  highestDownSpeed_ = std::max(highestDownSpeed_, downSpeed_);
  highestUpSpeed_ = std::max(highestUpSpeed_, upSpeed_);
}

// 1500000 bytes per second give 11718, the same as times 8 over 1024. A measurement older than 10
// seconds reads as 0.
std::uint64_t KPNetworkSpeed::kbps(std::uint64_t bytesPerSecond) const
{
  const double age = scheduler().nowSeconds() - kReferenceDateOffset - updateTime_;
  if (updateTime_ == 0 || age < 0 || age > 10)
    return 0;
  return bytesPerSecond / 128;
}
