#pragma once

#include "KPTunnelModule/KPObfuscator.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

// The service's "obscure key" disguise on the wire between an OpenVPN client and server: packets of
// 127 bytes or less get 3 to 12 leading zero bytes, then every byte is XORed with the key (restarting
// at the key's first byte for each packet); the far end XORs again and drops the leading zeros.
// UDP packets are disguised one datagram at a time; TCP packets one OpenVPN frame (2-byte length +
// packet) at a time, with a new length for the disguised packet.
namespace kpscramble {
// Most zeros a disguise puts in front of a packet.
inline constexpr std::size_t kMaxZeros = 12;
std::vector<std::uint8_t> disguise(const std::uint8_t* data, std::size_t size, const std::string& key);
std::vector<std::uint8_t> reveal(const std::uint8_t* data, std::size_t size, const std::string& key);
} // namespace kpscramble

// A proxy that applies the disguise on its network side. The client end listens on 127.0.0.1 (for
// the local OpenVPN) and sends disguised packets to the server end; the server end listens on all
// addresses for disguised packets and forwards them plain to the real OpenVPN server. UDP keeps one
// upstream socket per peer (idle peers go after 300 seconds); TCP one upstream connection per
// accepted one. run() returns after stop() (from any thread).
class KPScrambleProxy {
public:
  enum class Mode { Client, Server };
  enum class Proto { UDP, TCP };

  KPScrambleProxy(Mode mode, Proto proto, int listenPort, std::string targetHost, int targetPort, std::string key);
  ~KPScrambleProxy();
  KPScrambleProxy(const KPScrambleProxy&) = delete;
  KPScrambleProxy& operator=(const KPScrambleProxy&) = delete;

  bool init(std::string* why);
  void run();
  void stop();
  int listenPort() const { return listenPort_; }

private:
  struct Session {
    int upstream = -1;
    sockaddr_in peer{};
    bool connected = false; // the upstream socket is connected to the target
    double lastActive = 0;
  };
  struct Stream {
    int down = -1; // the accepted connection
    int up = -1;   // towards the target
    std::vector<std::uint8_t> fromDown, fromUp;
  };

  void runUdp();
  void runTcp();
  bool pumpFrames(int from, std::vector<std::uint8_t>& buffer, int to, bool disguiseOut);
  void transformOut(KPPacket& p, bool towardsListenSide);

  Mode mode_;
  Proto proto_;
  int listenPort_;
  std::string targetHost_;
  int targetPort_;
  std::vector<std::uint8_t> keyStream_; // the key repeated over a few kilobytes
  std::uint64_t random_;                // for the number of zeros
  std::vector<std::uint8_t> frameOut_;  // TCP frames on their way out, reused
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::map<std::uint64_t, Session> sessions_; // by peer address and port
  std::vector<Stream> streams_;
};
