// skyhop-relay: both ends of the obfuscating UDP relay as a foreground command-line tool.
//
//   skyhop-relay server --listen PORT --target IPV4:PORT [--padding N] [--xor KEY] [--dns-domain NAME]
//   skyhop-relay client --listen-port PORT --remote IPV4:PORT [--padding N] [--xor KEY] [--dns-domain NAME]
//
// Logs the relay's lines to standard output, stops cleanly on SIGINT or SIGTERM, and exits non-zero
// with a message on standard error for bad arguments or a relay that cannot start.
#include "KPTunnelModule/KPBaseTunnel.h"
#include "KPTunnelModule/KPObfuscatorDNS.h"
#include "KPTunnelModule/KPScrambleProxy.h"
#include "KPTunnelModule/KPTunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  skyhop-relay server --listen PORT --target IPV4:PORT [--padding N] [--xor KEY | --xor-file FILE] [--dns-domain NAME]\n"
    "  skyhop-relay client --listen-port PORT --remote IPV4:PORT [--padding N] [--xor KEY | --xor-file FILE] [--dns-domain NAME]\n"
    "  skyhop-relay scramble-server --listen PORT --target IPV4:PORT (--key KEY | --key-file FILE) --proto udp|tcp\n"
    "  skyhop-relay scramble-client --listen-port PORT --remote IPV4:PORT (--key KEY | --key-file FILE) --proto udp|tcp\n"
    "  skyhop-relay [MODE] --help | --version\n"
    "Keys can also come from $SKYHOP_RELAY_XOR and $SKYHOP_RELAY_KEY.\n"
    "Exit status: 0 after a clean stop (SIGINT or SIGTERM) and for --help and --version; 1 when the\n"
    "relay cannot start (a port in use); 2 for a usage error.\n";

// The disguise's options, the same at both relay ends.
constexpr char kDisguiseOptions[] =
    "  --padding N          random padding of up to N bytes per datagram (0-255; default 0: none)\n"
    "  --xor KEY            XOR every datagram with KEY (default: none)\n"
    "  --xor-file FILE      the XOR key from the first line of FILE (or $SKYHOP_RELAY_XOR): any local\n"
    "                       user can read a key given on the command line in the process list\n"
    "  --dns-domain NAME    wrap every datagram as a DNS message under NAME (default: none)\n"
    "Both ends must use the same padding, key and domain.\n";

// Each mode's own help: its usage line and what every option means, with its default.
const std::map<std::string, std::string> kModeHelp{
    {"server", "skyhop-relay server --listen PORT --target IPV4:PORT [--padding N] [--xor KEY] [--dns-domain NAME]\n"
               "The relay's server end: takes disguised datagrams on UDP PORT (all addresses) and forwards them\n"
               "to the OpenVPN server at TARGET.\n"
               "  --listen PORT        the UDP port the clients send to (1-65535; required)\n"
               "  --target IPV4:PORT   the OpenVPN server (required)\n" +
                   std::string(kDisguiseOptions)},
    {"client", "skyhop-relay client --listen-port PORT --remote IPV4:PORT [--padding N] [--xor KEY] [--dns-domain NAME]\n"
               "The relay's client end: takes the VPN client's datagrams on 127.0.0.1:PORT and sends them,\n"
               "disguised, to the relay's server end at REMOTE.\n"
               "  --listen-port PORT   the UDP port on 127.0.0.1 the VPN client sends to (1-65535; required)\n"
               "  --remote IPV4:PORT   the relay's server end (required)\n" +
                   std::string(kDisguiseOptions)},
    {"scramble-server", "skyhop-relay scramble-server --listen PORT --target IPV4:PORT --key KEY --proto udp|tcp\n"
                        "The obscure-key disguise's server end, in front of an OpenVPN server.\n"
                        "  --listen PORT        the port the clients connect or send to (1-65535; required)\n"
                        "  --target IPV4:PORT   the OpenVPN server (required)\n"
                        "  --key KEY            the obscure key (this, --key-file FILE or $SKYHOP_RELAY_KEY is required;\n"
                        "                       any local user can read a key given on the command line in the process list)\n"
                        "  --key-file FILE      the obscure key from the first line of FILE\n"
                        "  --proto udp|tcp      per datagram (udp) or per OpenVPN frame (tcp) (required)\n"},
    {"scramble-client", "skyhop-relay scramble-client --listen-port PORT --remote IPV4:PORT --key KEY --proto udp|tcp\n"
                        "The obscure-key disguise's client end: listens on 127.0.0.1:PORT for the VPN client.\n"
                        "  --listen-port PORT   the port on 127.0.0.1 (1-65535; required)\n"
                        "  --remote IPV4:PORT   the disguise's server end (required)\n"
                        "  --key KEY            the obscure key (this, --key-file FILE or $SKYHOP_RELAY_KEY is required;\n"
                        "                       any local user can read a key given on the command line in the process list)\n"
                        "  --key-file FILE      the obscure key from the first line of FILE\n"
                        "  --proto udp|tcp      per datagram (udp) or per OpenVPN frame (tcp) (required)\n"},
};

// Returns 2 so that callers can hand the result straight on as the exit code: 2 marks bad
// arguments, while a relay that fails to start exits with 1. Being non-zero, it also leaves 0 free
// to mean success in parseCommon and resolveKey.
int usageError(const std::string& message)
{
  std::fprintf(stderr, "skyhop-relay: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Accepts decimal digits alone, so a sign, a space or a trailing letter gives nullopt, as does a
// value outside min to max (both included). For a port, "65535" passes while "0", "65536" and
// "+80" do not.
std::optional<int> parseInt(const std::string& text, int min, int max)
{
  // Six digits make at most 999999, so atoi below cannot overflow an int. The digit test is needed
  // because atoi would read "80a" as 80. Leading zeros count towards the length: "000080" gives
  // 80, "0000080" is refused.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int v = std::atoi(text.c_str());
  if (v < min || v > max)
    return std::nullopt;
  return v;
}

// "a.b.c.d:port" with a dotted IPv4 address (the relay does no name lookup).
bool parseEndpoint(const std::string& text, std::string& host, int& port)
{
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return false;
  // host is overwritten before the checks, port not until they pass, so a caller must not use host
  // when the result is false.
  host = text.substr(0, colon);
  in_addr addr{};
  const auto p = parseInt(text.substr(colon + 1), 1, 65535);
  if (!p || inet_pton(AF_INET, host.c_str(), &addr) != 1)
    return false;
  port = *p;
  return true;
}

// Blocks SIGINT/SIGTERM, runs `body` on a thread, and calls `stop` on the first signal; returns when
// the body has finished.
void runUntilSignal(const std::function<void()>& body, const std::function<void()>& stop)
{
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before the runner thread starts, because a new thread inherits the signal mask.
  // With both signals blocked in both threads they stay pending for sigtimedwait instead of ending
  // the process. The mask is not restored afterwards.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::atomic<bool> finished{false};
  // The lambda holds body and finished by reference, which works because the join below keeps this
  // function from returning before the thread has ended.
  std::thread runner([&] {
    body();
    finished.store(true);
  });
  // A tick of 200 ms. Without the timeout, a body that returns by itself would go unnoticed until
  // a signal came; with it, sigtimedwait gives -1 and the loop tests finished again.
  const timespec tick{0, 200'000'000};
  while (!finished.load()) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      // Runs on this thread while body is still running on the other, so the pair must allow that.
      // stop also has to make body return, or the join below waits forever.
      stop();
      break;
    }
  }
  runner.join();
}

// What every mode has: its options as name -> value (only `extra` names besides the port and peer
// options), the listening port and the peer's IPv4 address and port. Returns the usage error's exit
// code when the arguments are wrong, 0 when they are fine.
struct Common {
  // Keyed by the option name with its dashes, such as "--listen". resolveKey puts a key from a
  // file or the environment here under the plain option name, so later code looks in one place.
  std::map<std::string, std::string> options;
  // This field and the two below are filled in from options after checking, so they mean something
  // only once parseCommon has returned 0.
  int port = 0;
  std::string host;
  int peerPort = 0;
};

// isClient picks which pair of names is valid, so "--listen" given to a client is an unknown
// option. Values of the extra options are stored unchecked; the callers test them.
int parseCommon(bool isClient, int argc, char** argv, const std::vector<std::string>& extra, Common& out)
{
  const std::string portOption = isClient ? "--listen-port" : "--listen";
  const std::string peerOption = isClient ? "--remote" : "--target";
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name != portOption && name != peerOption && std::find(extra.begin(), extra.end(), name) == extra.end())
      return usageError("unknown option '" + name + "'");
    if (i + 1 >= argc)
      return usageError("option " + name + " needs a value");
    // Takes the next argument as the value whatever it looks like, then steps over it: "--xor
    // --padding" makes the key "--padding". An option given twice keeps its last value.
    out.options[name] = argv[++i];
  }
  if (!out.options.count(portOption) || !out.options.count(peerOption))
    return usageError(portOption + " and " + peerOption + " are required");
  const auto port = parseInt(out.options[portOption], 1, 65535);
  if (!port)
    return usageError(portOption + " must be a port from 1 to 65535");
  out.port = *port;
  if (!parseEndpoint(out.options[peerOption], out.host, out.peerPort))
    return usageError(peerOption + " must be IPV4:PORT, for example 10.0.0.2:1194");
  return 0;
}

// A key from --NAME-file FILE (its first line), else the environment variable, else --NAME. The
// command line is the last resort: every local user can read a process's arguments (ps, /proc).
// Returns the usage error's exit code when the file cannot be read or more than one is given.
int resolveKey(std::map<std::string, std::string>& options, const std::string& name, const char* environment)
{
  const std::string fileOption = name + "-file";
  const char* fromEnvironment = std::getenv(environment);
  // The three sources are added up rather than ranked, so --key together with --key-file makes 2
  // and is refused. A variable that is set but empty counts as absent. A sum of 0 passes, because
  // the key is optional for server and client; runScrambler does its own test.
  const int given = static_cast<int>(options.count(name)) + static_cast<int>(options.count(fileOption)) +
                    (fromEnvironment && *fromEnvironment ? 1 : 0);
  if (given > 1)
    return usageError("give the key one way only: " + name + ", " + fileOption + " or " + environment);
  if (options.count(fileOption)) {
    std::FILE* f = std::fopen(options[fileOption].c_str(), "r");
    if (!f)
      return usageError("cannot read the key file " + options[fileOption]);
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string key = read ? line : "";
    // fgets keeps the line end, which would otherwise become part of the key. Dropping both
    // characters gives the same key from files with Unix or Windows line ends, while spaces are
    // kept. An empty file gives an empty key, which both callers refuse.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
      key.pop_back();
    options[name] = key;
  } else if (fromEnvironment && *fromEnvironment) {
    options[name] = fromEnvironment;
  }
  return 0;
}

int runScrambler(bool isClient, int argc, char** argv)
{
  Common c;
  if (const int rc = parseCommon(isClient, argc, argv, {"--key", "--key-file", "--proto"}, c))
    return rc;
  std::map<std::string, std::string>& options = c.options;
  if (const int rc = resolveKey(options, "--key", "SKYHOP_RELAY_KEY"))
    return rc;
  // operator[] yields an empty string for an option that was not given, so this one test covers a
  // missing key and an empty one. The --proto test below relies on the same thing.
  if (options["--key"].empty())
    return usageError("--key is required");
  const std::string proto = options["--proto"];
  if (proto != "udp" && proto != "tcp")
    return usageError("--proto must be udp or tcp");
  KPScrambleProxy proxy(isClient ? KPScrambleProxy::Mode::Client : KPScrambleProxy::Mode::Server,
                        proto == "udp" ? KPScrambleProxy::Proto::UDP : KPScrambleProxy::Proto::TCP, c.port, c.host,
                        c.peerPort, options["--key"]);
  std::string why;
  // run is started only after init has succeeded; on failure the reason comes back through why and
  // the exit code is 1.
  if (!proxy.init(&why)) {
    std::fprintf(stderr, "skyhop-relay: %s\n", why.c_str());
    return 1;
  }
  runUntilSignal([&] { proxy.run(); }, [&] { proxy.stop(); });
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2)
    return usageError("missing mode (server, client, scramble-server or scramble-client)");
  const std::string mode = argv[1];
  if (mode == "-h" || mode == "--help") {
    std::fputs(kUsage, stdout);
    std::fputs("'skyhop-relay MODE --help' describes a mode's options.\n", stdout);
    return 0;
  }
  if (mode == "--version") {
    std::printf("skyhop-relay %s\n", SKYHOP_VERSION);
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    if (const std::string a = argv[i]; (a == "-h" || a == "--help") && kModeHelp.count(mode)) {
      std::fputs(kModeHelp.at(mode).c_str(), stdout);
      return 0;
    }
    if (std::string(argv[i]) == "--version" && kModeHelp.count(mode)) { // after a mode too, as the usage says
      std::printf("skyhop-relay %s\n", SKYHOP_VERSION);
      return 0;
    }
  }
  if (mode == "scramble-server" || mode == "scramble-client")
    return runScrambler(mode == "scramble-client", argc, argv);
  if (mode != "server" && mode != "client")
    return usageError("unknown mode '" + mode + "'");
  const bool isClient = mode == "client";
  Common c;
  if (const int rc = parseCommon(isClient, argc, argv, {"--padding", "--xor", "--xor-file", "--dns-domain"}, c))
    return rc;
  std::map<std::string, std::string>& options = c.options;
  if (const int rc = resolveKey(options, "--xor", "SKYHOP_RELAY_XOR"))
    return rc;
  int padding = 0;
  if (options.count("--padding")) {
    const auto p = parseInt(options["--padding"], 0, 255);
    if (!p)
      return usageError("--padding must be a number from 0 to 255");
    padding = *p;
  }
  if (options.count("--xor") && options["--xor"].empty())
    return usageError("--xor needs a non-empty key");
  if (options.count("--dns-domain") && !KPObfuscatorDNS::isValidDomain(options["--dns-domain"]))
    return usageError("--dns-domain must be a host name of at most 239 characters (labels of 1 to 63 "
                      "letters, digits or hyphens)");

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  KPTunnelSetPadding(padding);
  KPTunnelSetXorKey(options.count("--xor") ? options["--xor"].c_str() : "");
  KPTunnelSetDnsDomain(options.count("--dns-domain") ? options["--dns-domain"].c_str() : "");

  std::unique_ptr<KPBaseTunnel> relay = makeTunnel(isClient, c.port, c.host, c.peerPort);
  if (!relay) {
    std::fprintf(stderr, "skyhop-relay: the relay could not start (see the warning above)\n");
    return 1;
  }
  runUntilSignal([&] { relay->run(); }, [&] { relay->stop(); });
  return 0;
}
