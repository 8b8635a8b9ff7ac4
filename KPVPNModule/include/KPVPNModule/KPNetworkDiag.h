#pragma once

#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// A short network check on a thread of its own ("diagThread"): name resolution and a web request
// for up to three configured sites and the current API node, plus the current rates. The remote
// configuration ("network_diag") says after which events, and how long after, it runs; its result
// goes out as the event "vpn_connect_status".
class KPNetworkDiag {
public:
  using Block = std::function<void(const QVariantMap& result)>;

  static KPNetworkDiag& manager();
  // Registers the configured triggers (once, at start-up).
  static void initDiag();
  // Replaces the API node the check also tries (the fastest node) for tests.
  static void setApiNodeProvider(std::function<QString()> provider);

  // Starts one check unless one is running; `block` runs on the main thread with the result.
  void diag(const QStringList& sites, Block block);
  bool isRunning() const { return running_.load(); }

  static QStringList shuffledArray(const QStringList& array, int size);
  static QString checkDNS(const QString& host);
  // Blocks the calling thread (at most 5 seconds); never call it on the main thread.
  static QString checkWeb(const QString& host);

private:
  std::atomic<bool> running_{false};
};
