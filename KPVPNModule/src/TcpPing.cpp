/*
 * Measures how long a TCP connect to each host takes on one common port. pingHosts() prepares a
 * socket per host and hands them to a detached thread, which starts the connects together and
 * notes when each ends. After three seconds a timer collects the times under the shared lock and
 * then stops the thread, which empties the entries as it leaves.
 */
#include "KPVPNModule/TcpPing.h"

#include "ProbeLoop.h"

#include "platform/MainQueue.h"
#include "platform/Scheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace skyhop;

namespace {

int g_port = 80;

// The times are steady-clock seconds with -1 for "not yet"; sock is -1 when it could not be opened
// or has been closed.
struct Entry {
  QString host;
  double start = -1;
  double connected = -1;
  int sock = -1;
};

struct Prober : std::enable_shared_from_this<Prober> {
  std::mutex lock;
  std::vector<Entry> entries;
  ProbeLoop loop;

  void connectLoop()
  {
    pthread_setname_np(pthread_self(), "connectThread");
    {
      std::lock_guard g(lock);
      // The connects do not block, so the hosts are measured in parallel and not one after
      // another.
      for (Entry& e : entries) {
        e.start = ProbeLoop::nowSeconds();
        if (e.sock < 0)
          continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(g_port));
        const QByteArray host = e.host.toLatin1();
        if (inet_pton(AF_INET, host.constData(), &addr.sin_addr) != 1 ||
            (connect(e.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
          close(e.sock); // no connection can complete: reported as 9999
          e.sock = -1;
        }
      }
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    while (loop.running()) {
      fds.clear();
      owners.clear();
      {
        std::lock_guard g(lock);
        for (std::size_t i = 0; i < entries.size(); ++i)
          if (entries[i].sock >= 0) {
            fds.push_back({entries[i].sock, POLLOUT, 0});
            owners.push_back(i);
          }
      }
      fds.push_back({loop.wakeFd(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        break;
      std::lock_guard g(lock);
      // The last descriptor is the wake-up one and has no owner, so the loop stops before it.
      for (std::size_t k = 0; k + 1 < fds.size(); ++k) {
        // Closing the socket here takes the entry out of the next poll(). Once all are closed,
        // only the wake descriptor is left and the thread sleeps until stop().
        if (!(fds[k].revents & (POLLOUT | POLLERR | POLLHUP)))
          continue;
        Entry& e = entries[owners[k]];
        close(e.sock);
        e.sock = -1;
        e.connected = ProbeLoop::nowSeconds();
      }
    }
    std::lock_guard g(lock);
    for (Entry& e : entries)
      if (e.sock >= 0) {
        close(e.sock);
        e.sock = -1;
      }
    // Clearing discards the measurements, so they must have been collected before the loop is told
    // to stop.
    entries.clear();
  }

  TcpPing::Result collect()
  {
    std::lock_guard g(lock);
    TcpPing::Result result;
    for (const Entry& e : entries) {
      // An entry without a later connect time, whether it failed at once or timed out, is reported
      // as 9999. Otherwise the fraction is dropped: 0.0567 s becomes 56.
      const bool answered = e.connected >= 0 && e.start >= 0 && e.start < e.connected;
      result.insert(e.host, answered ? static_cast<int>((e.connected - e.start) * 1000.0) : 9999);
    }
    return result;
  }
};

} // namespace

void TcpPing::setPort(int port) { g_port = port; }

void TcpPing::pingHosts(const QStringList& hosts, Block block)
{
  if (hosts.isEmpty()) {
    // Posted rather than called directly, so the block does not run from inside pingHosts().
    mainQueue().post([block = std::move(block)] { block(std::nullopt); });
    return;
  }
  auto prober = std::make_shared<Prober>();
  for (const QString& host : hosts) {
    Entry e;
    e.host = host;
    e.sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (e.sock >= 0) {
      const int one = 1;
      setsockopt(e.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    prober->entries.push_back(e);
  }
  std::thread([prober] { prober->connectLoop(); }).detach();
  scheduler().after(3.0s, [prober, block = std::move(block)] {
    // collect() has to come before stop(): the woken thread clears the entries, and the result
    // would be empty.
    const Result result = prober->collect();
    block(result);
    prober->loop.stop();
  });
}
