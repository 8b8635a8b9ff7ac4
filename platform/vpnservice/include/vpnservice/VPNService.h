#pragma once

#include "vpnservice/VPNTypes.h"

#include "platform/KPError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <functional>
#include <optional>

namespace vpn {

// Posted on the main thread for every status change of a connection, with the object
// {"kind": "ipsec" | "tunnel", "identifier": tunnel id (empty for IPSec), "status": number}.
inline constexpr char kStatusDidChangeNotification[] = "SkyhopVPNStatusDidChangeNotification";
// Posted on the main thread when skyhopd starts or stops holding this user's kill switch; the object
// is the new value of killSwitchHeld().
inline constexpr char kKillSwitchDidChangeNotification[] = "SkyhopKillSwitchDidChangeNotification";
// Posted on the main thread when this user's sign-in to a captive portal begins or ends; the object
// is {"active": bool, "reason": why it ended}.
inline constexpr char kPortalDidChangeNotification[] = "SkyhopPortalDidChangeNotification";

// The operations of the platform VPN service the app's drivers use. Completions run once, on the
// main thread. The production implementation talks to skyhopd (VPNServiceClient); unit tests use
// FakeVPNService.
class VPNService {
public:
  using ErrorCompletion = std::function<void(const std::optional<KPError>&)>;
  using IPSecCompletion = std::function<void(const std::optional<IPSecConfiguration>&, const std::optional<KPError>&)>;
  using TunnelsCompletion = std::function<void(const QList<TunnelProviderConfiguration>&, const std::optional<KPError>&)>;
  using TunnelCompletion =
      std::function<void(const std::optional<TunnelProviderConfiguration>&, const std::optional<KPError>&)>;
  using MessageReply = std::function<void(const std::optional<QByteArray>&)>;
  using SplitCompletion = std::function<void(const std::optional<SplitTunnelState>&, const std::optional<KPError>&)>;
  // "open", "portal", "offline", or "unknown" (no check of skyhopd's own is configured).
  using PortalCheckCompletion = std::function<void(const QString& result, const std::optional<KPError>&)>;
  // The network's resolvers the sign-in may ask, and how many seconds it may last.
  using PortalCompletion = std::function<void(const QStringList& resolvers, double seconds, const std::optional<KPError>&)>;

  virtual ~VPNService() = default;

  // The shared service (a client of skyhopd on the "daemon_socket" setting) unless a test
  // installed another one.
  static VPNService& shared();
  static void setShared(VPNService* service);

  // The one IPSec configuration.
  virtual void loadIPSec(IPSecCompletion done) = 0;
  virtual void saveIPSec(const IPSecConfiguration& configuration, ErrorCompletion done) = 0;
  virtual void removeIPSec(ErrorCompletion done) = 0;
  virtual void startIPSec(ErrorCompletion done) = 0;
  virtual void stopIPSec() = 0;
  virtual Status ipsecStatus() const = 0;

  // Tunnel-provider configurations. A save without an identifier creates one; the completion
  // carries the stored configuration with its identifier.
  virtual void loadAllTunnels(TunnelsCompletion done) = 0;
  virtual void saveTunnel(const TunnelProviderConfiguration& configuration, TunnelCompletion done) = 0;
  virtual void removeTunnel(const QString& identifier, ErrorCompletion done) = 0;
  virtual void startTunnel(const QString& identifier, const QJsonObject& options, ErrorCompletion done) = 0;
  virtual void stopTunnel(const QString& identifier) = 0;
  virtual Status tunnelStatus(const QString& identifier) const = 0;
  // The reply callback receives the provider's reply, or none (no provider running, no answer).
  virtual void sendProviderMessage(const QString& identifier, const QByteArray& data, MessageReply reply) = 0;

  // The user's kill switch: a start with it on makes skyhopd hold it, through server changes,
  // retries, give-ups and crashes, until the user releases it (disconnect, quit, switching it off).
  virtual void releaseKillSwitch(ErrorCompletion done) = 0;
  // Whether skyhopd holds it now: with no tunnel up, nothing leaves the machine.
  virtual bool killSwitchHeld() const = 0;

  // Split tunnelling of the provider tunnels. A change of mode from or to vpn-only is refused while
  // one of the user's tunnels runs.
  virtual void loadSplitTunnel(SplitCompletion done) = 0;
  virtual void saveSplitTunnel(SplitMode mode, bool bypassPassesKillSwitch, ErrorCompletion done) = 0;
  // Moves a running process of the user's into the chosen applications of `mode` (the mode in use);
  // its connections already open stay where they are.
  virtual void moveToSplitTunnel(SplitMode mode, qint64 pid, ErrorCompletion done) = 0;

  // Captive portals: skyhopd's own look at the network (an HTTP request with a known answer, past
  // the kill switch); a sign-in, during which the programs the launcher starts in the sign-in's
  // group (SplitLaunch::forPortal) may reach the network's resolver and web servers past a kill
  // switch this user holds, until it ends (endPortalSignIn, the window closed, the tunnel up, or its
  // time is up).
  virtual void checkPortal(PortalCheckCompletion done) = 0;
  virtual void beginPortalSignIn(PortalCompletion done) = 0;
  virtual void endPortalSignIn(ErrorCompletion done) = 0;
};

} // namespace vpn
