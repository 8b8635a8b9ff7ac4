#pragma once

#include "KPCommonModule/Reachability.h"

#include <functional>
#include <memory>

// A self-updating network status: follows the machine's reachability and tells its delegate about
// every change of status (never about a change of flags that keeps the status).
class KPNetworkStatusMonitor {
public:
  using Delegate = std::function<void(KPNetworkStatusMonitor& monitor, int from, int to)>;

  static std::unique_ptr<KPNetworkStatusMonitor> monitorHost(const QString& host, Delegate delegate);
  static std::unique_ptr<KPNetworkStatusMonitor> monitorLocalInternetWithDelegate(Delegate delegate);
  ~KPNetworkStatusMonitor();

  int getCurStatus() const { return status_; }
  QString getCurStatusName() const { return networkStatusToString(status_); }
  QString isWifi() const { return status_ == 2 ? QStringLiteral("YES") : QStringLiteral("NO"); }
  QString description() const { return type_; }
  static QString networkStatusToString(int status);
  // 2 when reachable, unless both connection and intervention are required; 0 otherwise.
  static int statusForFlags(std::uint32_t flags);
  void close();

  // Re-reads the flags (the notifier calls it; tests may too).
  void update(std::uint32_t flags);

private:
  KPNetworkStatusMonitor(std::unique_ptr<Reachability> target, QString type, Delegate delegate);
  std::unique_ptr<Reachability> monitor_;
  Delegate delegate_;
  QString type_;
  int status_ = 0;
};
