#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

// Whether this machine can reach the internet, and over what kind of link. On Linux the answer comes
// from Qt's network information (NetworkManager) when it has one, otherwise from the kernel's routing
// table: a default route through an interface that is up means reachable. Cellular is never reported.
class Reachability : public QObject {
  Q_OBJECT
public:
  enum Status { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };
  // The platform's reachability flag bits.
  enum Flag : std::uint32_t {
    TransientConnection = 0x1,
    Reachable = 0x2,
    ConnectionRequired = 0x4,
    ConnectionOnTraffic = 0x8,
    InterventionRequired = 0x10,
    ConnectionOnDemand = 0x20,
    IsLocalAddress = 0x10000,
    IsDirect = 0x20000,
  };

  static std::unique_ptr<Reachability> reachabilityWithHostName(const QString& host);
  static std::unique_ptr<Reachability> reachabilityForInternetConnection();

  std::uint32_t flags() const;
  Status currentReachabilityStatus() const { return networkStatusForFlags(flags()); }
  bool connectionRequired() const { return flags() & ConnectionRequired; }
  static Status networkStatusForFlags(std::uint32_t flags);

  // Watches the routing table and links; posts "kNetworkReachabilityChangedNotification" with this
  // object's address on every change (main thread).
  bool startNotifier();
  void stopNotifier();

  QString target() const { return target_; }
  // The flags of the machine as a whole (what every target reads on this platform).
  static std::uint32_t systemFlags();

signals:
  void changed();

private:
  explicit Reachability(QString target) : target_(std::move(target)) {}
  QString target_;
  int netlinkFd_ = -1;
  QObject* notifier_ = nullptr;
};
