// The relay's costs.
//  * BM_Chain*: encode + decode of one datagram through padding + XOR + DNS (both directions of one
//    relay end), for 100- and 1400-byte datagrams: in place in a reused buffer, as the relay's data
//    path runs it (BM_ChainInPlace), and through the batch interface that copies (BM_ChainEncodeDecode).
//  * BM_Loopback*: echo round trips on loopback through client end -> server end -> echo target, with
//    the full chain, against the same path through a plain UDP forwarder pair; 32 datagrams in
//    flight. The ratio of the two items_per_second figures is the relay's overhead.
#include "KPTunnelModule/KPBaseTunnel.h"
#include "KPTunnelModule/KPObfuscatorDNS.h"
#include "KPTunnelModule/KPObfuscatorPadding.h"
#include "KPTunnelModule/KPObfuscatorXor.h"
#include "KPTunnelModule/KPTunnel.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

class Chain : public KPBaseTunnel {
public:
  bool init() override { return true; }
  void run() override {}
};

sockaddr_in loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udpSocket(int port, int* boundPort = nullptr)
{
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (boundPort)
    *boundPort = ntohs(a.sin_port);
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

int freePort()
{
  int port = 0;
  close(udpSocket(0, &port));
  return port;
}

// A thread that runs `body(stop)` until stopped.
struct Worker {
  std::atomic<bool> stop{false};
  std::thread thread;
  template <typename F>
  explicit Worker(F body) : thread([this, body] { body(stop); })
  {
  }
  ~Worker()
  {
    stop = true;
    thread.join();
  }
};

// Echoes every datagram back to its sender.
std::unique_ptr<Worker> echo(int fd)
{
  return std::make_unique<Worker>([fd](std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// A plain forwarder: datagrams to `listenFd` go to `target` from `upFd`; replies go back to the
// last sender. The baseline a generic userspace relay would give.
std::unique_ptr<Worker> plainForwarder(int listenFd, int upFd, sockaddr_in target)
{
  return std::make_unique<Worker>([=](std::atomic<bool>& stop) {
    char buf[4096];
    sockaddr_in client{};
    while (!stop) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {upFd, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0)
        continue;
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        const ssize_t n = recvfrom(listenFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n >= 0)
          sendto(upFd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = recv(upFd, buf, sizeof buf, 0);
        if (n >= 0)
          sendto(listenFd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
    }
  });
}

// Round trips with `window` datagrams in flight from a fresh socket to `entryPort`.
void pump(benchmark::State& state, int entryPort, std::size_t size)
{
  const int fd = udpSocket(0);
  const sockaddr_in to = loopback(entryPort);
  const std::string payload(size, 'p');
  char buf[4096];
  constexpr int window = 32;
  std::int64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i)
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    int got = 0;
    while (got < window) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0)
        break; // a lost datagram: count what arrived and move on
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++got;
    }
    delivered += got;
  }
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<std::int64_t>(size));
  close(fd);
}

void withFullChain(Chain& c, bool isClient)
{
  c.addObfuscator(new KPObfuscatorPadding(32));
  c.addObfuscator(new KPObfuscatorXor("bench-xor-key"));
  c.addObfuscator(new KPObfuscatorDNS("relay.skyhop.test", isClient));
}

void fullChain()
{
  KPTunnelSetPadding(32);
  KPTunnelSetXorKey("bench-xor-key");
  KPTunnelSetDnsDomain("relay.skyhop.test");
}

} // namespace

static void BM_ChainEncodeDecode(benchmark::State& state)
{
  KPTunnelSetLogHandler([](const std::string&) {});
  Chain client, server;
  withFullChain(client, true);
  withFullChain(server, false);
  const std::vector<std::uint8_t> datagram(static_cast<std::size_t>(state.range(0)), 0x5a);
  KPBatch wire, back;
  for (auto _ : state) {
    client.encode(datagram.data(), datagram.size(), wire);
    server.decode(wire[0].data(), wire[0].size(), back);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChainEncodeDecode)->Arg(100)->Arg(1400);

static void BM_ChainInPlace(benchmark::State& state)
{
  KPTunnelSetLogHandler([](const std::string&) {});
  Chain client, server;
  withFullChain(client, true);
  withFullChain(server, false);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(KPBaseTunnel::kPacketHeadroom + 2048 + KPBaseTunnel::kPacketTailroom, 0x5a);
  for (auto _ : state) {
    KPPacket p{buffer.data(), buffer.size(), KPBaseTunnel::kPacketHeadroom, size};
    client.encodePacket(p);
    server.decodePacket(p);
    benchmark::DoNotOptimize(p.size);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChainInPlace)->Arg(100)->Arg(1400);

static void BM_LoopbackRelayFullChain(benchmark::State& state)
{
  KPTunnelSetLogHandler([](const std::string&) {});
  int targetPort = 0;
  const int targetFd = udpSocket(0, &targetPort);
  auto target = echo(targetFd);
  fullChain();
  const int relayPort = freePort(), localPort = freePort();
  std::unique_ptr<KPBaseTunnel> server = makeTunnel(false, relayPort, "127.0.0.1", targetPort);
  std::unique_ptr<KPBaseTunnel> client = makeTunnel(true, localPort, "127.0.0.1", relayPort);
  std::thread s([&] { server->run(); }), c([&] { client->run(); });
  pump(state, localPort, static_cast<std::size_t>(state.range(0)));
  server->stop();
  client->stop();
  s.join();
  c.join();
  KPTunnelStop();
  target.reset();
  close(targetFd);
}
BENCHMARK(BM_LoopbackRelayFullChain)->Arg(100)->Arg(1400)->UseRealTime();

static void BM_LoopbackPlainForwarder(benchmark::State& state)
{
  int targetPort = 0;
  const int targetFd = udpSocket(0, &targetPort);
  auto target = echo(targetFd);
  int relayPort = 0, localPort = 0;
  const int serverListen = udpSocket(0, &relayPort), serverUp = udpSocket(0);
  const int clientListen = udpSocket(0, &localPort), clientUp = udpSocket(0);
  auto server = plainForwarder(serverListen, serverUp, loopback(targetPort));
  auto client = plainForwarder(clientListen, clientUp, loopback(relayPort));
  pump(state, localPort, static_cast<std::size_t>(state.range(0)));
  client.reset();
  server.reset();
  target.reset();
  for (int fd : {targetFd, serverListen, serverUp, clientListen, clientUp})
    close(fd);
}
BENCHMARK(BM_LoopbackPlainForwarder)->Arg(100)->Arg(1400)->UseRealTime();
