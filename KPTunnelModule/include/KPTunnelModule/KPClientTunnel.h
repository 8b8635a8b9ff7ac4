#pragma once

#include "KPTunnelModule/KPBaseTunnel.h"

// The client end: takes the engine's datagrams on 127.0.0.1:localPort, prefixes each with its
// sender's address, disguises it and sends it to the relay server; replies travel back to the
// address their prefix names.
class KPClientTunnel : public KPBaseTunnel {
public:
  KPClientTunnel(TunnelProto proto, std::string remoteHost, int remotePort, int localPort);
  ~KPClientTunnel() override;

  bool init() override;
  void run() override;

  int localPort() const { return localPort_; }

private:
  void forward();
  void toRemote();
  void toLocal();
  void closeSockets();

  TunnelProto proto_;
  std::string remoteHost_;
  int remotePort_;
  int localPort_;
  int localFd_ = -1;
  int remoteFd_ = -1;
  sockaddr_in remoteAddr_{};
};
