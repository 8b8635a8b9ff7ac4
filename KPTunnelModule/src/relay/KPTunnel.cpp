#include "KPTunnelModule/KPTunnel.h"

#include "KPTunnelModule/KPClientTunnel.h"
#include "KPTunnelModule/KPObfuscatorDNS.h"
#include "KPTunnelModule/KPObfuscatorPadding.h"
#include "KPTunnelModule/KPObfuscatorXor.h"
#include "KPTunnelModule/KPServerTunnel.h"
#include "RelayLog.h"
#include "RelaySocket.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Process-wide relay settings and the registry of running relays, all under one mutex.
std::mutex g_mutex;
int g_padding = 0;
std::string g_xorKey;
std::string g_dnsDomain;

struct Slot {
  KPBaseTunnel* relay = nullptr;
  std::thread thread;
};
Slot g_client;
int g_clientPort = 0; // where the client end that runs listens
Slot g_server;

} // namespace

namespace {
// The relay settings made so far, read together.
struct Settings {
  int padding;
  std::string key, domain;
};
Settings currentSettings()
{
  std::lock_guard lock(g_mutex);
  return {g_padding, g_xorKey, g_dnsDomain};
}
} // namespace

std::unique_ptr<KPBaseTunnel> makeTunnel(bool isClient, int localPort, const std::string& host, int remotePort)
{
  const auto [padding, key, domain] = currentSettings();
  if (!domain.empty() && !KPObfuscatorDNS::isValidDomain(domain)) {
    relayLog('W', "Invalid DNS domain for the relay, not starting\n");
    return nullptr;
  }
  std::unique_ptr<KPBaseTunnel> relay;
  if (isClient)
    relay = std::make_unique<KPClientTunnel>(TunnelProtoUDP, host, remotePort, localPort);
  else
    relay = std::make_unique<KPServerTunnel>(TunnelProtoUDP, host, remotePort, localPort);
  if (!relay->init())
    return nullptr;
  if (padding > 0)
    relay->addObfuscator(new KPObfuscatorPadding(static_cast<unsigned>(padding)));
  if (!key.empty())
    relay->addObfuscator(new KPObfuscatorXor(key));
  if (!domain.empty())
    relay->addObfuscator(new KPObfuscatorDNS(domain, isClient));
  return relay;
}

namespace {

bool start(Slot& slot, bool isClient, int localPort, const char* host, int remotePort, bool asynchronous)
{
  if (!host)
    return false;
  std::unique_lock lock(g_mutex);
  if (slot.relay && asynchronous)
    return false;
  // A thread of an earlier relay that ended by itself has nothing left to do but be joined.
  std::thread finished;
  if (!slot.relay)
    finished = std::move(slot.thread);
  lock.unlock();
  if (finished.joinable())
    finished.join();

  std::unique_ptr<KPBaseTunnel> relay = makeTunnel(isClient, localPort, host, remotePort);
  if (!relay)
    return false;

  lock.lock();
  if (slot.relay && asynchronous)
    return false; // another start won the race while this relay was being made
  if (isClient)
    g_clientPort = static_cast<KPClientTunnel*>(relay.get())->localPort();
  KPBaseTunnel* raw = relay.release();
  const bool registered = !slot.relay;
  if (registered)
    slot.relay = raw; // a synchronous relay is registered too when it can be, so KPTunnelStop reaches it

  auto body = [&slot, raw, registered] {
    raw->run();
    {
      std::lock_guard guard(g_mutex);
      if (registered && slot.relay == raw)
        slot.relay = nullptr;
    }
    delete raw;
  };
  if (!asynchronous) {
    lock.unlock();
    body();
    return true;
  }
  try {
    slot.thread = std::thread(body);
  } catch (const std::system_error&) {
    slot.relay = nullptr;
    delete raw;
    return false;
  }
  return true;
}

} // namespace

void KPTunnelSetPadding(int padding)
{
  std::lock_guard lock(g_mutex);
  g_padding = padding;
}

void KPTunnelSetXorKey(const char* key)
{
  std::lock_guard lock(g_mutex);
  g_xorKey = key ? key : "";
}

void KPTunnelSetDnsDomain(const char* domain)
{
  std::lock_guard lock(g_mutex);
  g_dnsDomain = domain ? domain : "";
}

bool KPTunnelStartUdpClient(int localPort, const char* remoteHost, int remotePort, bool asynchronous)
{
  return start(g_client, true, localPort, remoteHost, remotePort, asynchronous);
}

bool KPTunnelStartUdpServer(int listenPort, const char* targetHost, int targetPort, bool asynchronous)
{
  return start(g_server, false, listenPort, targetHost, targetPort, asynchronous);
}

void KPTunnelStop(void)
{
  std::thread server, client;
  {
    std::lock_guard lock(g_mutex);
    if (g_server.relay)
      g_server.relay->stop();
    if (g_client.relay)
      g_client.relay->stop();
    server = std::move(g_server.thread);
    client = std::move(g_client.thread);
    g_padding = 0;
    g_xorKey.clear();
    g_dnsDomain.clear();
  }
  // The loops wake at once on stop; waiting here means a start right after a stop never finds the
  // old relay still registered.
  if (server.joinable())
    server.join();
  if (client.joinable())
    client.join();
}

int KPTunnelClientOverhead(void)
{
  const Settings settings = currentSettings();
  // The padding step writes a count byte and fewer than `padding` random bytes; XOR adds nothing.
  int overhead = static_cast<int>(relay::kHeaderSize) + std::max(settings.padding, 0);
  if (!settings.domain.empty()) {
    if (!KPObfuscatorDNS::isValidDomain(settings.domain))
      return -1;
    overhead += static_cast<int>(KPObfuscatorDNS::maxTemplateSize(settings.domain));
  }
  return overhead;
}

int KPTunnelClientPort(void)
{
  std::lock_guard lock(g_mutex);
  return g_clientPort;
}
