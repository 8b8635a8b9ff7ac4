#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// The values that cross between the app and skyhopd: statuses, the IPSec configuration and the
// tunnel-provider configurations. fromJson() validates every field; a value that fails validation
// is refused with a reason, never used.
namespace vpn {

enum class Status { Invalid = 0, Disconnected = 1, Connecting = 2, Connected = 3, Reasserting = 4, Disconnecting = 5 };
QString statusName(Status s);

// Which applications the user's provider tunnels carry: all (off), all but the chosen ones (bypass),
// or only the chosen ones (vpn-only). The names are what crosses the socket.
enum class SplitMode { Off, Bypass, VpnOnly };
QString splitModeName(SplitMode mode);
std::optional<SplitMode> splitModeFromName(const QString& name);
inline size_t qHash(SplitMode mode, size_t seed = 0) noexcept { return ::qHash(static_cast<int>(mode), seed); }
// The user's split tunnelling as skyhopd keeps it, and whether this machine can do it.
struct SplitTunnelState {
  SplitMode mode = SplitMode::Off;
  bool bypassPassesKillSwitch = false; // bypassing applications pass a kill switch that holds
  bool available = false;
  QString unavailableReason;
  // The mode in force: none where split tunnelling is not available.
  SplitMode modeInForce() const { return available ? mode : SplitMode::Off; }
};

// Error codes of the service. 5 is the platform's "the user declined permission" code.
enum ErrorCode {
  ErrorConfigurationInvalid = 1,
  ErrorConfigurationDisabled = 2,
  ErrorConfigurationStale = 3,
  ErrorConfigurationReadWriteFailed = 4,
  ErrorPermissionDenied = 5,
  ErrorConfigurationUnknown = 6,
  ErrorConnectionFailed = 7,
  ErrorServiceUnavailable = 8,
};
inline constexpr char kErrorDomain[] = "SkyhopVPNErrorDomain";
// The error-information key under which the OpenVPN engines put their numeric error code; the app
// reads the same key from a provider's "serverError" reply.
inline constexpr char kEngineErrorMessageKey[] = "EngineErrorMessageKey";

// A connect rule matching any interface type (the only rule the app sets).
struct OnDemandRule {
  QString action = QStringLiteral("connect");
  QString interfaceType = QStringLiteral("any");
  bool operator==(const OnDemandRule&) const = default;
};

struct SecurityAssociation {
  QString encryptionAlgorithm = QStringLiteral("aes128");
  int diffieHellmanGroup = 14;
  int lifetimeMinutes = 120;
  bool operator==(const SecurityAssociation&) const = default;
};

// The IKEv2 or IKEv1 protocol object. Secrets travel resolved (the app resolves its keychain
// references before saving); skyhopd keeps them in its root-only store.
struct IPSecProtocol {
  QString kind = QStringLiteral("ikev2"); // "ikev2" or "ikev1"
  QString username;
  QString password;
  QString serverAddress;
  QString authenticationMethod = QStringLiteral("sharedSecret"); // or "certificate"
  QString sharedSecret;
  QString localIdentifier;
  QString remoteIdentifier;
  bool useExtendedAuthentication = true;
  bool disconnectOnSleep = false;
  SecurityAssociation ikeSA;
  SecurityAssociation childSA;
  bool operator==(const IPSecProtocol&) const = default;
};

struct IPSecConfiguration {
  std::optional<IPSecProtocol> protocol;
  QString localizedDescription;
  bool enabled = false;
  QList<OnDemandRule> onDemandRules;
  bool onDemandEnabled = false;
  // The user's kill switch: while it is on, a start engages skyhopd's firewall for this user until
  // the user releases it (disconnect, quit, switching it off), whatever on demand is at the moment.
  // Stored configurations from before the field count it as on when on demand was.
  bool killSwitch = false;
  // Addresses that stay reachable outside the tunnel while the kill switch holds ("A.B.C.D" for any
  // TCP port, "A.B.C.D:PORT" for one: the app's API nodes), and whether the local network does.
  QStringList killSwitchExceptions;
  bool killSwitchAllowsLocalNetwork = false;
  bool operator==(const IPSecConfiguration&) const = default;
};

struct TunnelProviderConfiguration {
  QString identifier; // assigned by skyhopd at the first save
  QString providerBundleIdentifier;
  QString serverAddress;
  QJsonObject providerConfiguration;
  bool enabled = false;
  QList<OnDemandRule> onDemandRules;
  bool onDemandEnabled = false;
  // The user's kill switch: while it is on, a start engages skyhopd's firewall for this user until
  // the user releases it (disconnect, quit, switching it off), whatever on demand is at the moment.
  // Stored configurations from before the field count it as on when on demand was.
  bool killSwitch = false;
  // Addresses that stay reachable outside the tunnel while the kill switch holds ("A.B.C.D" for any
  // TCP port, "A.B.C.D:PORT" for one: the app's API nodes), and whether the local network does.
  QStringList killSwitchExceptions;
  bool killSwitchAllowsLocalNetwork = false;
  bool operator==(const TunnelProviderConfiguration&) const = default;
};

// Serialisation. `includeSecrets` false leaves passwords and shared secrets out (what is logged or
// shown); the daemon's replies to the owner include them.
QJsonObject toJson(const IPSecConfiguration& c, bool includeSecrets = true);
QJsonObject toJson(const TunnelProviderConfiguration& c);
std::optional<IPSecConfiguration> ipsecFromJson(const QJsonObject& o, QString* why);
std::optional<TunnelProviderConfiguration> tunnelFromJson(const QJsonObject& o, QString* why);

// The largest provider dictionary a tunnel configuration may carry (serialized).
inline constexpr int kMaxProviderConfigurationBytes = 16 * 1024;

// Field checks shared with the daemon's option validation.
bool isHostText(const QString& text);         // 1-253 of letters, digits, dots and hyphens, nothing else
bool isValidHost(const QString& host);        // dotted IPv4 or a host name
bool isValidIPv4(const QString& text);        // dotted IPv4 (four decimal parts)
bool isValidIdentifier(const QString& text);  // printable, no line breaks, at most 255 characters
bool isSafeText(const QString& text, int maxLength); // no control characters
// A port of the start options ("udpPorts", "tcpPorts"): a whole JSON number 1..65535, or none.
std::optional<int> portNumber(const QJsonValue& value);
// An obfuscation plugin's description ("scheme://HOST:PORT?plugin=NAME;…", percent-encoded or not)
// as the provider reads it: the address with a scheme, a host and a port, or none. The provider takes
// the plugin from it, the daemon's kill switch the server to let through.
std::optional<QUrl> pluginUrl(const QString& description);
// The most kill-switch exceptions a configuration carries.
inline constexpr int kMaxKillSwitchExceptions = 32;
// A kill-switch exception: "A.B.C.D" or "A.B.C.D:PORT" (port 1-65535); the address and port (0 for
// any) come back through the pointers. An exception lets TCP through only, to that port or any.
bool parseKillSwitchException(const QString& text, QString* address = nullptr, int* port = nullptr);

} // namespace vpn
