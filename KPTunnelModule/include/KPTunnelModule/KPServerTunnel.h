#pragma once

#include "KPTunnelModule/KPBaseTunnel.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace relay {
class DatagramBatch;
}

// The server end: takes disguised datagrams on listenPort, keeps one upstream socket per client
// (peer address) towards the target, and sends the target's replies back disguised, behind the
// address prefix the client first sent. Clients silent for more than 300 seconds are forgotten.
class KPServerTunnel : public KPBaseTunnel {
public:
  KPServerTunnel(TunnelProto proto, std::string targetHost, int targetPort, int listenPort);
  ~KPServerTunnel() override;

  bool init() override;
  void run() override;

  // Number of client sessions (readable from any thread).
  std::size_t sessionCount() const { return sessionCount_.load(); }

private:
  struct Session {
    std::uint64_t header = 0; // the client's relay prefix: port in the low 16 bits, address above
    std::uint64_t peerKey = 0;
    double lastActive = 0;
  };

  void forward();
  void toServer();
  void toTunnel(int fd);
  int findSessionFd(const sockaddr_in& peer, const std::uint8_t* relayDatagram, double at);
  void removeTimeoutSessions();
  void closeSockets();

  double lastCleanup_ = 0;
  TunnelProto proto_;
  std::string targetHost_;
  int targetPort_;
  int listenPort_;
  int tunnelFd_ = -1;
  sockaddr_in targetAddr_{};
  std::unique_ptr<relay::DatagramBatch> batch_;
  std::map<std::uint64_t, int> sessionsByPeer_;
  std::map<int, Session> sessionsBySocket_;
  std::atomic<std::size_t> sessionCount_{0};
};
