#pragma once

#include "KPVPNModule/KPVPNServerArea.h"

#include <QMap>
#include <utility>
#include <vector>

class KPVPNServersCountryGroup;
using KPVPNServersCountryGroupPtr = std::shared_ptr<KPVPNServersCountryGroup>;

// A list of areas of one kind (free, VIP, or one extended group) with its "Fastest server" area.
class KPVPNServersCountryGroup {
public:
  int serverType = 0; // 0 free, 1 VIP, 2 extended
  QString name;
  QString iconURL;
  KPVPNServerAreaPtr fastestServers; // none when no server is eligible
  QList<KPVPNServerAreaPtr> countries;
  QList<KPVPNServerAreaPtr> promotingCountries;

  QString description() const;
  // Same values, a copy of the fastest area and of every area (sharing the servers); no promoting areas.
  KPVPNServersCountryGroupPtr mutableCopy() const;

  QJsonObject archive() const;
  static KPVPNServersCountryGroupPtr unarchive(const QJsonObject& archived);

  static KPVPNServersCountryGroupPtr parseGroup(const QList<KPVPNServerAreaPtr>& areas, bool isVIP);
  // Extended groups, in the order given.
  static QList<KPVPNServersCountryGroupPtr> parseExtendGroup(
      const std::vector<std::pair<QString, QList<KPVPNServerAreaPtr>>>& areasByTag, const QMap<QString, QString>& icons);
  static KPVPNServerAreaPtr makeFastestArea(const QList<KPVPNServerAreaPtr>& areas);
  static void setMinFastestServer(int count);
  static void sortGroupServers(KPVPNServersCountryGroup& group);
};
