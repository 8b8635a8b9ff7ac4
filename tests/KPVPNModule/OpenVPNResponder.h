/*
 * Provides a fake VPN server that one background thread serves from a poll loop. The constructor
 * opens both sockets and only then starts the thread; the destructor sets a flag, joins the thread
 * and closes the sockets last. Incoming data is undisguised and compared with the expected probe,
 * and only a match is counted and answered. Tests read the ports and the counter from their own
 * thread.
 */
#pragma once

#include "KPVPNModule/OVProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

// A loopback peer that answers an OpenVPN client hard reset like a server would (opcode 8, 26
// bytes), over UDP and over TCP, disguised with the obscure key when it has one. `silent` makes it
// read and never answer; `reply` can be replaced to answer with other bytes.
class OpenVPNResponder {
public:
  explicit OpenVPNResponder(QByteArray key = {}) : key_(std::move(key))
  {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udpPort = bindLoopback(udp_);
    tcpPort = bindLoopback(tcp_);
    listen(tcp_, 16);
    // Started last because the loop uses both sockets straight away.
    thread_ = std::thread([this] { run(); });
  }
  ~OpenVPNResponder()
  {
    stop_ = true;
    // Takes up to one poll timeout of 50 ms. Closing the sockets before the join would leave the
    // thread polling descriptors that may already be reused.
    thread_.join();
    close(udp_);
    close(tcp_);
  }

  int udpPort = 0;
  int tcpPort = 0;
  std::atomic<int> probesSeen{0};
  std::atomic<bool> silent{false};
  // Not guarded, unlike the two atomics above, so replace it before the first probe is sent.
  QByteArray reply = serverHardReset();

  static QByteArray serverHardReset()
  {
    QByteArray r(26, '\x11');
    // The opcode fills the upper five bits: 8 << 3 = 0x40.
    r[0] = 0x40; // opcode 8, key id 0
    return r;
  }

private:
  static int bindLoopback(int fd)
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the kernel chose one, and it has to be asked which.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Compares the whole packet. A probe disguised with another key comes out as different bytes and
  // is neither counted nor answered.
  bool isProbe(const QByteArray& data) const
  {
    const QByteArray plain = ovprobe::undisguise(data, key_);
    return plain == ovprobe::probePacket();
  }

  void run()
  {
    std::vector<int> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      for (int c : clients)
        fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0)
        continue;
      char buf[4096];
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && isProbe(QByteArray(buf, n))) {
          ++probesSeen;
          if (!silent) {
            const QByteArray out = ovprobe::disguise(reply, key_);
            sendto(udp_, out.constData(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }
      }
      if (fds[1].revents & POLLIN)
        clients.push_back(accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC));
      // Entries 0 and 1 are the server sockets. The loop runs over this round's poll list, so
      // removing from `clients` is harmless, and a connection just accepted waits for the next
      // round.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
          continue;
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        // Over TCP a two-byte length comes before the packet.
        if (n > 2 && isProbe(QByteArray(buf + 2, n - 2))) {
          ++probesSeen;
          if (!silent) {
            const QByteArray out = ovprobe::tcpFrame(ovprobe::disguise(reply, key_));
            // Without MSG_NOSIGNAL, a client that has already closed would end the test process
            // with SIGPIPE.
            send(fds[i].fd, out.constData(), out.size(), MSG_NOSIGNAL);
          }
        }
        if (n <= 0) {
          close(fds[i].fd);
          std::erase(clients, fds[i].fd);
        }
      }
    }
    for (int c : clients)
      close(c);
  }

  QByteArray key_;
  int udp_ = -1;
  int tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
