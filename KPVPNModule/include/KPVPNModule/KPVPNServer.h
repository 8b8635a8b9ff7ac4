#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

class KPVPNServer;
using KPVPNServerPtr = std::shared_ptr<KPVPNServer>;

// One VPN host: address, ports, load, protocol, measured latency. Servers are shared between the
// areas that list them (an area and its group's fastest area hold the same objects), so a latency
// measured once shows everywhere.
class KPVPNServer {
public:
  bool isRecommended = true;
  bool isPromoting = false;
  QString address;
  int tcpPort = 0;
  int udpPort = 0;
  int load = 0;
  int fuzzyPing = 0;
  QString countryAlias;
  QString city;
  QStringList plugins;
  int protocolType = 0;
  int currentProtocolType = 0;
  // What this run learned of the server: its latency probe got no answer at all; an attempt on it
  // failed (the scheduler's seconds, -1 for never). Either puts it at the end of a connection's queue
  // for a while (isSuspect).
  bool probeSilent = false;
  double failedAt = -1;
  static constexpr double kFailureMemorySeconds = 300;
  bool isSuspect(double now) const { return probeSilent || (failedAt >= 0 && now - failedAt < kFailureMemorySeconds); }

  int ping() const { return ping_; }
  // Also draws a new fuzzy ping: rand() mod max(ping / 10, 20).
  void setPing(int ping);
  // ping (300 when unknown) x c x c with c = 1 + load / 100, in single precision; also stored.
  int score();
  int storedScore() const { return score_; }
  // 0 slow (score above 1200), 2 fast (500 or less), 1 otherwise.
  int status();
  QString countryFullName() const;
  QString description() const;
  // File paths of the flag images (a media image named by the city wins).
  QString countryImage() const;
  QString countryRoundImage() const;

  QJsonObject archive() const;
  static KPVPNServerPtr unarchive(const QJsonObject& archived);

  // Servers from the document's server objects, in order; elements without a load, an address or a
  // valid protocol type are skipped.
  static QList<KPVPNServerPtr> parseFromArray(const QJsonArray& array);
  static bool isProtocolTypeValid(long long type);

  // Ordering.
  static double loadCorrectionFactor();
  static int serverCorrectedLoad(int load);
  static std::int32_t serverCorrectedDelay(const KPVPNServer& server);
  static int compareServer(const KPVPNServer& a, const KPVPNServer& b);
  // Sorts in place; the score of the first server, or 99999999 for none.
  static int sortServer(QList<KPVPNServerPtr>& servers);
  static void setServerLoadValidity(int minutes);
  // The time of the last stored server list (seconds since the reference date 2001-01-01).
  static void saveServerListUpdateTime();
  static std::optional<double> serverListUpdateTime();
  // Forgets the in-memory update time (a new process would read it from the defaults again).
  static void resetServerListUpdateTime();

private:
  int ping_ = 0;
  int score_ = 0;
};
