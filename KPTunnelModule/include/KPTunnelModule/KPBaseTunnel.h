#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// Transport of a relay; only UDP forwards anything.
enum TunnelProto { TunnelProtoUDP = 1, TunnelProtoTCP = 2 };

// Base of both ends of the obfuscating UDP relay: owns the obfuscator chain and the stop machinery.
// A relay is made, init()ed, run() on one thread until stop() (from any thread) or an error, and then
// deleted; it is never restarted.
class KPBaseTunnel {
public:
  KPBaseTunnel();
  virtual ~KPBaseTunnel();
  KPBaseTunnel(const KPBaseTunnel&) = delete;
  KPBaseTunnel& operator=(const KPBaseTunnel&) = delete;

  virtual bool init() = 0;
  // Returns when the relay ends; closes the relay's sockets on the way out.
  virtual void run() = 0;
  // Safe from any thread, also before run() and after it returned: the running loop wakes at once
  // and ends.
  virtual void stop();

  // Appends `obfuscator` (the relay owns it) and logs it.
  void addObfuscator(KPObfuscator* obfuscator);
  // Runs the chain in list order (encode) or reverse order (decode) on a copy of the bytes; `out`
  // holds the one resulting datagram, or nothing and false for no bytes or when a step drops it.
  bool encode(const std::uint8_t* data, std::size_t len, KPBatch& out);
  bool decode(const std::uint8_t* data, std::size_t len, KPBatch& out);
  // The same in place, the relay's data path: the packet needs kPacketHeadroom bytes of room in front
  // and kPacketTailroom behind for what the chain adds.
  bool encodePacket(KPPacket& p);
  bool decodePacket(KPPacket& p);
  static constexpr std::size_t kPacketHeadroom = 1024;
  static constexpr std::size_t kPacketTailroom = 64;

  // "a.b.c.d:port".
  static std::string endpoint(const sockaddr_in& addr);
  static bool setNonBlock(int fd);

  // The clock of idle-session bookkeeping, in seconds (tests inject their own).
  void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

protected:
  double now() const { return clock_(); }
  bool stopRequested() const { return stopFlag_.load(); }
  void requestStop() { stopFlag_.store(true); }
  // The descriptor that becomes readable when stop() is called; watch it with the sockets.
  int wakeFd() const { return wakeFd_; }

private:
  std::vector<std::unique_ptr<KPObfuscator>> obfuscators_;
  std::atomic<bool> stopFlag_{false};
  int wakeFd_ = -1;
  std::function<double()> clock_;
};
