#include "FakeVPNService.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

using skyhop::mainQueue;

namespace vpn {

FakeVPNService::FakeVPNService() { VPNService::setShared(this); }

void FakeVPNService::later(std::function<void()> step)
{
  // A completion still queued when the test's fake is gone is dropped, as a real client's would be.
  mainQueue().post([alive = std::weak_ptr<bool>(alive_), step = std::move(step)] {
    if (alive.lock())
      step();
  });
}

FakeVPNService::~FakeVPNService() { VPNService::setShared(nullptr); }

KPError FakeVPNService::permissionError() const
{
  return KPError{QString::fromLatin1(kErrorDomain), ErrorPermissionDenied, QStringLiteral("permission denied")};
}

void FakeVPNService::setIPSecStatus(Status s)
{
  ipsecStatus_ = s;
  skyhop::NotificationCenter::defaultCenter().post(QString::fromLatin1(kStatusDidChangeNotification),
                                                   QVariantMap{{"kind", "ipsec"}, {"identifier", QString()}, {"status", static_cast<int>(s)}});
}

void FakeVPNService::setTunnelStatus(const QString& identifier, Status s)
{
  tunnelStatus_[identifier] = s;
  skyhop::NotificationCenter::defaultCenter().post(QString::fromLatin1(kStatusDidChangeNotification),
                                                   QVariantMap{{"kind", "tunnel"}, {"identifier", identifier}, {"status", static_cast<int>(s)}});
}

void FakeVPNService::loadIPSec(IPSecCompletion done)
{
  calls << "ipsec.load";
  later([this, done = std::move(done)] { done(ipsec, std::nullopt); });
}

void FakeVPNService::saveIPSec(const IPSecConfiguration& c, ErrorCompletion done)
{
  calls << "ipsec.save";
  later([this, c, done = std::move(done)] {
    if (denyPermission)
      return done(permissionError());
    ipsec = c;
    done(std::nullopt);
  });
}

void FakeVPNService::removeIPSec(ErrorCompletion done)
{
  calls << "ipsec.remove";
  later([this, done = std::move(done)] {
    ipsec.reset();
    done(std::nullopt);
  });
}

void FakeVPNService::startIPSec(ErrorCompletion done)
{
  calls << "ipsec.start";
  later([this, done = std::move(done)] {
    if (startError)
      return done(startError);
    setKillSwitchHeld(ipsec && ipsec->killSwitch);
    done(std::nullopt);
    if (autoConnect) {
      setIPSecStatus(Status::Connecting);
      setIPSecStatus(Status::Connected);
    }
  });
}

void FakeVPNService::stopIPSec()
{
  calls << "ipsec.stop";
  later([this] {
    if (ipsecStatus_ != Status::Disconnected && !stopIPSecIgnored)
      setIPSecStatus(Status::Disconnected);
  });
}

void FakeVPNService::loadAllTunnels(TunnelsCompletion done)
{
  calls << "tunnel.loadAll";
  later([this, done = std::move(done)] { done(tunnels, std::nullopt); });
}

void FakeVPNService::saveTunnel(const TunnelProviderConfiguration& c, TunnelCompletion done)
{
  calls << "tunnel.save";
  later([this, c = TunnelProviderConfiguration(c), done = std::move(done)]() mutable {
    if (denyPermission)
      return done(std::nullopt, permissionError());
    if (c.identifier.isEmpty()) {
      c.identifier = QStringLiteral("tunnel-%1").arg(nextId_++);
      tunnels.append(c);
    } else {
      for (TunnelProviderConfiguration& t : tunnels)
        if (t.identifier == c.identifier)
          t = c;
    }
    done(c, std::nullopt);
  });
}

void FakeVPNService::removeTunnel(const QString& identifier, ErrorCompletion done)
{
  calls << "tunnel.remove";
  later([this, identifier, done = std::move(done)] {
    tunnels.removeIf([&](const TunnelProviderConfiguration& t) { return t.identifier == identifier; });
    done(std::nullopt);
  });
}

void FakeVPNService::startTunnel(const QString& identifier, const QJsonObject& options, ErrorCompletion done)
{
  calls << "tunnel.start";
  startOptions << options;
  later([this, identifier, done = std::move(done)] {
    if (startError)
      return done(startError);
    for (const TunnelProviderConfiguration& t : std::as_const(tunnels))
      if (t.identifier == identifier)
        setKillSwitchHeld(t.killSwitch);
    done(std::nullopt);
    if (autoConnect) {
      setTunnelStatus(identifier, Status::Connecting);
      setTunnelStatus(identifier, Status::Connected);
    }
  });
}

void FakeVPNService::stopTunnel(const QString& identifier)
{
  calls << "tunnel.stop";
  later([this, identifier] {
    if (tunnelStatus(identifier) != Status::Disconnected)
      setTunnelStatus(identifier, Status::Disconnected);
  });
}

void FakeVPNService::sendProviderMessage(const QString&, const QByteArray& data, MessageReply reply)
{
  calls << "tunnel.message";
  providerMessages << data;
  later([this, data, reply = std::move(reply)] { reply(providerReply ? providerReply(data) : std::nullopt); });
}

void FakeVPNService::releaseKillSwitch(ErrorCompletion done)
{
  calls << "killswitch.release";
  later([this, done = std::move(done)] {
    setKillSwitchHeld(false);
    done(std::nullopt);
  });
}

void FakeVPNService::setKillSwitchHeld(bool held)
{
  if (std::exchange(killSwitchHeld_, held) != held)
    skyhop::NotificationCenter::defaultCenter().post(QString::fromLatin1(kKillSwitchDidChangeNotification), held);
}

void FakeVPNService::loadSplitTunnel(SplitCompletion done)
{
  calls << "split.get";
  later([this, done = std::move(done)] { done(split, std::nullopt); });
}

void FakeVPNService::saveSplitTunnel(SplitMode mode, bool bypassPassesKillSwitch, ErrorCompletion done)
{
  calls << "split.set";
  if (denyPermission) {
    later([this, done = std::move(done)] { done(permissionError()); });
    return;
  }
  bool running = false;
  for (Status s : std::as_const(tunnelStatus_))
    running = running || s != Status::Disconnected;
  if (mode != split.mode && (mode == SplitMode::VpnOnly || split.mode == SplitMode::VpnOnly) && running) {
    later([done = std::move(done)] {
      done(KPError{QString::fromLatin1(kErrorDomain), ErrorConfigurationInvalid, QStringLiteral("disconnect before changing the split tunnelling mode")});
    });
    return;
  }
  split.mode = mode;
  split.bypassPassesKillSwitch = bypassPassesKillSwitch;
  later([done = std::move(done)] { done(std::nullopt); });
}

void FakeVPNService::moveToSplitTunnel(SplitMode mode, qint64 pid, ErrorCompletion done)
{
  calls << "split.join";
  const bool ok = mode == split.mode && mode != SplitMode::Off;
  if (ok)
    moved << qMakePair(mode, pid);
  later([ok, done = std::move(done)] {
    done(ok ? std::nullopt
            : std::optional<KPError>(KPError{QString::fromLatin1(kErrorDomain), ErrorConfigurationInvalid, QStringLiteral("split tunnelling is not in that mode")}));
  });
}

void FakeVPNService::checkPortal(PortalCheckCompletion done)
{
  calls << "portal.check";
  later([result = portalCheck, done = std::move(done)] { done(result, std::nullopt); });
}

void FakeVPNService::beginPortalSignIn(PortalCompletion done)
{
  calls << "portal.begin";
  portalSignIn = true;
  later([done = std::move(done)] { done({QStringLiteral("10.9.0.53")}, 600, std::nullopt); });
}

void FakeVPNService::endPortalSignIn(ErrorCompletion done)
{
  calls << "portal.end";
  portalSignIn = false;
  later([done = std::move(done)] { done(std::nullopt); });
}

} // namespace vpn
