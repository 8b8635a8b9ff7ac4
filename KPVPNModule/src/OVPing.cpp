/*
 * Measures how quickly VPN servers answer a probe over UDP and TCP and reports the fastest port of
 * each transport per host. pingHosts() opens the sockets and starts the TCP connects, then gives a
 * shared Prober to a detached thread, which sends the probes and records the times of valid
 * replies. A timer stops that thread after three seconds and collects whatever has been recorded.
 * The thread and the timer callback share the timing maps, which are accessed under the Prober's
 * lock once the thread runs.
 */
#include "KPVPNModule/OVPing.h"

#include "KPVPNModule/OVProbe.h"
#include "ProbeLoop.h"

#include "platform/MainQueue.h"
#include "platform/Scheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace skyhop;

namespace {

// Seconds on the steady clock; -1 marks an event that has not happened, so a port counts as
// answered only when both values are set.
struct Timing {
  double start = -1;
  double end = -1;
};

// One TCP probe: connect, send the framed probe, read the framed reply.
struct TcpProbe {
  QString host;
  int port = 0;
  int sock = -1;
  bool sent = false;
  QByteArray received;
};

// The state of one pingHosts() call. The socket thread and the timer callback each hold a
// shared_ptr to it, so the sockets are closed by the destructor only after the last of them has
// let go.
struct Prober {
  std::mutex lock;
  ProbeLoop loop;
  QByteArray key;
  int udpSock = -1;
  // host -> port -> timing, per transport
  std::map<QString, std::map<int, Timing>> udp, tcp;
  std::vector<TcpProbe> tcpProbes;
  struct UdpSend {
    QString host;
    int port;
    sockaddr_in addr;
  };
  // Filled before the thread starts and only read afterwards, which is why sendUdpProbes() reads
  // it without the lock.
  std::vector<UdpSend> udpSends;

  ~Prober()
  {
    if (udpSock >= 0)
      close(udpSock);
    for (TcpProbe& p : tcpProbes)
      if (p.sock >= 0)
        close(p.sock);
  }

  // Drains the UDP socket until recvfrom() would block. It takes the lock itself, and std::mutex
  // is not recursive, so it must be called without the lock held.
  void receiveUdp()
  {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(udpSock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0)
        return;
      if (!ovprobe::isValidReply(ovprobe::undisguise(QByteArray(buf, static_cast<qsizetype>(n)), key)))
        continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::lock_guard g(lock);
      // Replies are matched by their source address as text, so a host is found only when its
      // string equals the form inet_ntop() produces.
      auto host = udp.find(QString::fromLatin1(text));
      if (host == udp.end())
        continue;
      auto port = host->second.find(ntohs(from.sin_port));
      // Only the first valid reply sets the end time; a duplicate datagram must not lengthen the
      // measurement. Replies from ports that were not probed are ignored.
      if (port != host->second.end() && port->second.end < 0)
        port->second.end = ProbeLoop::nowSeconds();
    }
  }

  // Handles readiness of one TCP probe; closes it when done or failed.
  void serviceTcp(TcpProbe& p, short revents)
  {
    if (!p.sent && (revents & POLLOUT)) {
      // POLLOUT on a connecting socket says that the connect has ended, not that it succeeded;
      // SO_ERROR tells which.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(p.sock, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (revents & (POLLERR | POLLHUP))) {
        close(p.sock);
        p.sock = -1;
        return;
      }
      const QByteArray frame = ovprobe::tcpFrame(ovprobe::disguise(ovprobe::probePacket(), key));
      // A short send is treated as a failure, so no remainder has to be kept. The frame is at most
      // 28 bytes: 2 for the length, up to 12 of padding and 14 for the probe.
      if (send(p.sock, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL) != frame.size()) {
        close(p.sock);
        p.sock = -1;
        return;
      }
      p.sent = true;
      return;
    }
    if (!(revents & (POLLIN | POLLERR | POLLHUP)))
      return;
    char buf[2048];
    const ssize_t n = recv(p.sock, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means that the peer closed the connection. EAGAIN and EINTR keep the probe open for the
    // next round; other errors end it without an end time.
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
      close(p.sock);
      p.sock = -1;
      return;
    }
    p.received.append(buf, n);
    if (p.received.size() < 2)
      return;
    // The reply starts with its length, high byte first: 0x00 0x1A means 26, so the probe waits
    // until 28 bytes have arrived. TCP may deliver them in pieces, hence the buffer kept per
    // probe.
    const int length = (static_cast<unsigned char>(p.received[0]) << 8) | static_cast<unsigned char>(p.received[1]);
    // The second limit bounds the buffer: a prefix can announce up to 65535 bytes, but waiting
    // ends once 2050 have been collected.
    if (p.received.size() < 2 + length && p.received.size() < 2 + 2048)
      return; // the rest of the packet is still on its way
    if (ovprobe::isValidReply(ovprobe::undisguise(p.received.mid(2, length), key))) {
      auto& t = tcp[p.host][p.port];
      if (t.end < 0)
        t.end = ProbeLoop::nowSeconds();
    }
    close(p.sock);
    p.sock = -1;
  }

  // Sends the UDP probes in small batches, reading the answers in between: a thousand answers
  // arriving at once would overflow the socket's receive buffer.
  void sendUdpProbes()
  {
    constexpr std::size_t kBatch = 32;
    for (std::size_t i = 0; i < udpSends.size() && loop.running(); ++i) {
      const UdpSend& u = udpSends[i];
      const QByteArray packet = ovprobe::disguise(ovprobe::probePacket(), key);
      {
        std::lock_guard g(lock);
        // Set before sendto(), so that a quick reply can never precede its start time. The lock is
        // released before receiveUdp() needs it.
        udp[u.host][u.port].start = ProbeLoop::nowSeconds();
      }
      sendto(udpSock, packet.constData(), static_cast<std::size_t>(packet.size()), 0,
             reinterpret_cast<const sockaddr*>(&u.addr), sizeof u.addr);
      // After probes 32, 64 and so on, replies are read until none arrives for one millisecond.
      // Any left after the last batch are picked up by the loop in run().
      if ((i + 1) % kBatch == 0) {
        pollfd p{udpSock, POLLIN, 0};
        while (poll(&p, 1, 1) > 0)
          receiveUdp();
      }
    }
  }

  void run()
  {
    pthread_setname_np(pthread_self(), "socket_queue");
    if (udpSock >= 0)
      sendUdpProbes();
    std::vector<pollfd> fds;
    // Closed probes are left out of fds, so owners maps a position there back to its index in
    // tcpProbes.
    std::vector<std::size_t> owners;
    while (loop.running()) {
      fds.clear();
      owners.clear();
      {
        std::lock_guard g(lock);
        for (std::size_t i = 0; i < tcpProbes.size(); ++i)
          if (tcpProbes[i].sock >= 0) {
            // A connected socket is nearly always writable, so waiting on POLLOUT after the probe
            // is sent would make the loop spin.
            fds.push_back({tcpProbes[i].sock, static_cast<short>(tcpProbes[i].sent ? POLLIN : POLLOUT), 0});
            owners.push_back(i);
          }
      }
      if (udpSock >= 0)
        fds.push_back({udpSock, POLLIN, 0});
      // The order matters: TCP sockets first, then UDP if open, then the wake descriptor. After
      // the TCP pass below, k is therefore the index of the UDP entry.
      fds.push_back({loop.wakeFd(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return;
      if (!loop.running())
        return;
      std::size_t k = 0;
      {
        // serviceTcp() writes the timing map without locking, so the caller holds the lock for it.
        std::lock_guard g(lock);
        for (; k < owners.size(); ++k)
          if (fds[k].revents)
            serviceTcp(tcpProbes[owners[k]], fds[k].revents);
      }
      if (udpSock >= 0 && (fds[k].revents & POLLIN))
        receiveUdp();
    }
  }

  // Returns the quickest port with its time in whole milliseconds, or an empty map when no port
  // answered. The strict comparison keeps the lower port on a tie, as std::map iterates in
  // ascending order. For example, 0.0429 s on one port and 0.051 s on another give the first port
  // with 42.
  static QMap<int, int> fastest(const std::map<int, Timing>& ports)
  {
    float best = std::numeric_limits<float>::max();
    int bestPort = -1;
    double bestElapsed = 0;
    for (const auto& [port, t] : ports) {
      if (t.start < 0 || t.end < 0)
        continue;
      const double elapsed = t.end - t.start;
      if (static_cast<float>(elapsed) < best) {
        best = static_cast<float>(elapsed);
        bestPort = port;
        bestElapsed = elapsed;
      }
    }
    QMap<int, int> out;
    if (bestPort >= 0)
      out.insert(bestPort, static_cast<int>(bestElapsed * 1000.0));
    return out;
  }

  OVPing::Result collect(const QStringList& hosts)
  {
    // Stopping the loop does not wait for the thread, which may still be recording a reply, so the
    // maps are read under the lock.
    std::lock_guard g(lock);
    OVPing::Result result;
    for (const QString& host : hosts) {
      OVPing::HostResult r;
      r.udp = fastest(udp[host]);
      r.tcp = fastest(tcp[host]);
      result.insert(host, r);
    }
    return result;
  }
};

} // namespace

void OVPing::pingHosts(const QStringList& hosts, const QList<int>& udpPorts, const QList<int>& tcpPorts,
                       const QString& obscureKey, Block block)
{
  if (hosts.isEmpty() || (udpPorts.isEmpty() && tcpPorts.isEmpty())) {
    // Reports "nothing to measure" through the main queue, so the block is not run from inside
    // this call.
    mainQueue().post([block = std::move(block)] { block(std::nullopt); });
    return;
  }
  auto prober = std::make_shared<Prober>();
  prober->key = obscureKey.toUtf8();

  if (!udpPorts.isEmpty()) {
    prober->udpSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (prober->udpSock >= 0) {
      // Port 0 lets the kernel choose a free port; the replies to all UDP probes come back to this
      // one socket.
      sockaddr_in any{};
      any.sin_family = AF_INET;
      bind(prober->udpSock, reinterpret_cast<sockaddr*>(&any), sizeof any);
      const int size = 1 << 20;
      setsockopt(prober->udpSock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  for (const QString& host : hosts) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const QByteArray text = host.toLatin1();
    // Only dotted IPv4 addresses are probed; host names are not resolved. Such a host still
    // appears in the result, with empty maps.
    const bool dotted = inet_pton(AF_INET, text.constData(), &addr.sin_addr) == 1;
    prober->udp[host];
    prober->tcp[host];
    for (int port : udpPorts) {
      if (prober->udpSock < 0 || !dotted || port < 1 || port > 65535)
        continue;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      prober->udpSends.push_back({host, port, addr});
    }
    for (int port : tcpPorts) {
      if (!dotted || port < 1 || port > 65535)
        continue;
      TcpProbe p;
      p.host = host;
      p.port = port;
      p.sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (p.sock < 0)
        continue;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      // Taken before connect(), so the TCP time covers the handshake as well as the probe and its
      // reply. If connect() fails at once the end stays -1 and fastest() skips the port.
      prober->tcp[host][port].start = ProbeLoop::nowSeconds();
      if (connect(p.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(p.sock);
        continue;
      }
      prober->tcpProbes.push_back(p);
    }
  }
  std::thread([prober] { prober->run(); }).detach();
  // The wait is fixed: the result is not delivered earlier even when every host has answered, and
  // slower replies count as none.
  scheduler().after(3.0s, [prober, hosts, block = std::move(block)] {
    prober->loop.stop();
    block(prober->collect(hosts));
  });
}
