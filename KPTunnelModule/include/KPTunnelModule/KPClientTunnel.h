#pragma once

#include "KPTunnelModule/KPBaseTunnel.h"

#include <array>
#include <memory>

namespace relay {
class DatagramBatch;
}

// The client end: takes the engine's datagrams on 127.0.0.1:localPort, prefixes each with its
// sender's address, disguises it and sends it to the relay server; replies travel back to the
// address their prefix names, when that is a local sender this end has heard from (the server must
// not be able to aim replies at any port of this machine).
class KPClientTunnel : public KPBaseTunnel {
public:
  KPClientTunnel(TunnelProto proto, std::string remoteHost, int remotePort, int localPort);
  ~KPClientTunnel() override;

  bool init() override;
  void run() override;

  // The port it listens on (the kernel's choice when it was made with 0), once init() succeeded.
  int localPort() const { return localPort_; }

private:
  void forward();
  void toRemote();
  void toLocal();
  void closeSockets();
  void rememberSender(const sockaddr_in& from);
  bool isKnownSender(const sockaddr_in& to) const;

  TunnelProto proto_;
  std::string remoteHost_;
  int remotePort_;
  int localPort_;
  int localFd_ = -1;
  int remoteFd_ = -1;
  std::unique_ptr<relay::DatagramBatch> batch_;
  sockaddr_in remoteAddr_{};
  // The most recent local senders (the engine uses one socket; a few spare places for restarts).
  static constexpr std::size_t kMaxSenders = 8;
  std::array<sockaddr_in, kMaxSenders> senders_{};
  std::size_t senderCount_ = 0;
  std::size_t nextSender_ = 0;
};
