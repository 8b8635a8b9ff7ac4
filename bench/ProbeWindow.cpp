// Probing 1,000 loopback targets (127.0.x.y) at once, UDP and TCP, each answered by a responder
// bound to that address: how many answers arrive inside the fixed 3-second window, the slowest
// answer, and how long the whole probe took. A measuring program, not a test: it prints figures.
#include "KPVPNModule/OVPing.h"
#include "KPVPNModule/OVProbe.h"
#include "KPVPNModule/TcpPing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Opens a UDP and a listening TCP socket on every target address, then lets one responder thread
// answer them all while the main thread runs the probes in a Qt event loop. OVPing goes first and
// TcpPing second, against the same TCP listeners. The socket lists are complete before the thread
// starts and are closed only after it has been joined, so it reads them without a lock.
int bound(int type, const QString& address, int port)
{
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  if (type == SOCK_STREAM)
    listen(fd, 8);
  return fd;
}

} // namespace

int main(int argc, char** argv)
{
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  QCoreApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Each target takes two sockets here, 2,000 for the default count, before the probes open
  // theirs, so the soft descriptor limit is raised to the hard one.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  QStringList hosts;
  std::vector<int> udp, tcp;
  for (int i = 0; i < count; ++i) {
    const QString host = QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250);
    hosts << host;
    udp.push_back(bound(SOCK_DGRAM, host, 1194));
    tcp.push_back(bound(SOCK_STREAM, host, 1443));
  }

  std::atomic<bool> stop{false};
  std::thread responder([&] {
    std::vector<int> clients;
    const QByteArray reply = [] {
      QByteArray r(26, '\x11');
      r[0] = 0x40;
      return r;
    }();
    while (!stop) {
      // The list is rebuilt each round in a fixed order: UDP sockets, listeners, accepted
      // connections. The index alone then tells the kind; with 1,000 targets, 0-999 are UDP,
      // 1000-1999 listeners and the rest clients.
      std::vector<pollfd> fds;
      for (int fd : udp)
        fds.push_back({fd, POLLIN, 0});
      for (int fd : tcp)
        fds.push_back({fd, POLLIN, 0});
      for (int fd : clients)
        fds.push_back({fd, POLLIN, 0});
      // The 50 ms timeout lets the thread notice the stop flag when nothing arrives.
      if (poll(fds.data(), fds.size(), 50) <= 0)
        continue;
      char buf[2048];
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
          continue;
        if (i < udp.size()) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          if (recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
            sendto(fds[i].fd, reply.constData(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        } else if (i < udp.size() + tcp.size()) {
          // A new connection is not in this round's list; it is polled from the next round on.
          clients.push_back(accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        } else {
          if (recv(fds[i].fd, buf, sizeof buf, 0) > 0) {
            const QByteArray framed = ovprobe::tcpFrame(reply);
            // MSG_NOSIGNAL keeps a probe that has already closed its end from killing the process
            // with SIGPIPE.
            send(fds[i].fd, framed.constData(), framed.size(), MSG_NOSIGNAL);
          }
        }
      }
    }
    for (int fd : clients)
      close(fd);
  });

  QElapsedTimer t;
  t.start();
  QEventLoop loop;
  OVPing::Result result;
  OVPing::pingHosts(hosts, {1194}, {1443}, "", [&](const std::optional<OVPing::Result>& r) {
    // Without a result the map stays empty, so the tallies below come out as zero.
    if (r)
      result = *r;
    loop.quit();
  });
  loop.exec();
  const qint64 elapsed = t.elapsed();
  int udpAnswers = 0, tcpAnswers = 0, slowest = 0;
  for (const OVPing::HostResult& h : result) {
    udpAnswers += h.udp.size();
    tcpAnswers += h.tcp.size();
    for (int ms : h.udp)
      slowest = std::max(slowest, ms);
    for (int ms : h.tcp)
      slowest = std::max(slowest, ms);
  }
  std::printf("OVPing: %d targets, %d UDP and %d TCP answers inside the window, slowest answer %d ms, "
              "result after %lld ms\n",
              count, udpAnswers, tcpAnswers, slowest, static_cast<long long>(elapsed));

  t.restart();
  TcpPing::setPort(1443);
  TcpPing::Result tcpResult;
  TcpPing::pingHosts(hosts, [&](const std::optional<TcpPing::Result>& r) {
    if (r)
      tcpResult = *r;
    loop.quit();
  });
  loop.exec();
  int connected = 0;
  // A time of 9999 or more counts as not connected.
  for (int ms : tcpResult)
    connected += ms < 9999 ? 1 : 0;
  std::printf("TcpPing: %d targets, %d connected inside the window, result after %lld ms\n", count, connected,
              static_cast<long long>(t.elapsed()));

  stop = true;
  responder.join();
  for (int fd : udp)
    close(fd);
  for (int fd : tcp)
    close(fd);
  // The exit status is 0 only if every target answered all three ways.
  return (udpAnswers == count && tcpAnswers == count && connected == count) ? 0 : 1;
}
