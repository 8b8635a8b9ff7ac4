#pragma once

// The relay's plain function interface: the plugin manager sets the disguise, then starts the
// client end; operators and the lab start the server end. Settings are process-wide, copied into a
// relay when it is made, and cleared by KPTunnelStop.

#ifdef __cplusplus
#include <functional>
#include <memory>
#include <string>
class KPBaseTunnel;
extern "C" {
#endif

void KPTunnelSetPadding(int padding);
void KPTunnelSetXorKey(const char* key);
void KPTunnelSetDnsDomain(const char* domain);

// Makes and runs a relay. Asynchronous: on a thread of its own, true once it is running (false when
// one of that end already runs, or it could not be made). Synchronous: runs on the calling thread
// until stopped, then true. A client's local port 0 takes a free one (see KPTunnelClientPort).
bool KPTunnelStartUdpClient(int localPort, const char* remoteHost, int remotePort, bool asynchronous);
bool KPTunnelStartUdpServer(int listenPort, const char* targetHost, int targetPort, bool asynchronous);

// Stops both ends, waits for their threads to end, and clears the settings.
void KPTunnelStop(void);

// The local port of the client end started last (0 before any): where the engine sends.
int KPTunnelClientPort(void);
// The most bytes the client end adds to one datagram with the settings made now (the relay's
// address prefix, the largest padding, the DNS header and question for the domain); -1 when the
// domain is not valid.
int KPTunnelClientOverhead(void);

#ifdef __cplusplus
}

// Where the relay's log lines go ("[I] <time> KPTunnel - ..."); standard output unless replaced.
// Pass an empty function to restore standard output.
void KPTunnelSetLogHandler(std::function<void(const std::string& line)> handler);

// Makes one relay end from the current settings (obfuscators padding, XOR, DNS, each when set) and
// init()s it; none when init fails or the DNS domain is not valid. For callers that run and stop the
// relay themselves (the skyhop-relay tool).
std::unique_ptr<KPBaseTunnel> makeTunnel(bool isClient, int localPort, const std::string& host, int remotePort);
#endif
