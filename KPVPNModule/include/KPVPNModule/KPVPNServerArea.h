#pragma once

#include "KPVPNModule/KPVPNServer.h"

class KPVPNServerArea;
using KPVPNServerAreaPtr = std::shared_ptr<KPVPNServerArea>;

// What the user picks: the servers of one country (or one city, when grouping by city), in
// preference order once sorted. Identified across runs by identify().
class KPVPNServerArea {
public:
  bool isPromoting = false;
  bool isVIP = false;
  bool isExt = false;
  QString alias;
  QString area;
  QList<KPVPNServerPtr> allServers;
  QString extName;

  // The stored score, or 5000 while it is 0.
  int score() const { return score_ == 0 ? 5000 : score_; }
  int storedScore() const { return score_; }
  void setScore(int s) { score_ = s; }

  QString name() const;
  QString displayName() const;
  // 0 slow (score above 1000), 2 fast (500 or less), 1 otherwise.
  int quality() const;
  int serversCount() const { return static_cast<int>(allServers.size()); }
  // "isVIP:isExt:alias:area:extName".
  QString identify() const;
  QString groupName() const;
  QString description() const;
  QString flagImage() const;
  QString roundFlagImage() const;

  // Moves `server` to the end (a server that failed).
  void discardServer(const KPVPNServerPtr& server);
  // A new area with the same values and a new list holding the same server objects.
  KPVPNServerAreaPtr mutableCopy() const;

  QJsonObject archive() const;
  static KPVPNServerAreaPtr unarchive(const QJsonObject& archived);

  // Groups servers into areas by country (and city when grouping by city, and promotion when asked),
  // areas in the order of their first server.
  static QList<KPVPNServerAreaPtr> parseWithServers(const QList<KPVPNServerPtr>& servers, bool groupByPromotion,
                                                    bool isVIP);
  // Sorts each area's servers (setting its score), then the areas.
  static void sortAreas(QList<KPVPNServerAreaPtr>& areas);
  static QString imageOfQuality(int quality);

private:
  int score_ = 0;
};
