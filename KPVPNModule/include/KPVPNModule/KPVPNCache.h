#pragma once

#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include <QHash>
#include <QJsonObject>
#include <optional>

// The catalogue's storage: the encrypted server-list document ("servers.dat", a hand-over file that
// the next modelling run consumes) and the archived sorted groups in the user defaults.
class KPVPNCache {
public:
  static KPVPNCache& vpnCache();

  // Documents larger than this are not written or read (a sane list is far smaller).
  static constexpr qint64 kMaxDocumentBytes = 32 * 1024 * 1024;

  QString serverFilePath() const;
  bool isCacheServerFileExist() const;
  // Reads, decrypts and parses the document, then deletes the file (also when it is unusable).
  std::optional<QJsonObject> allServerDic();
  // Serialises, encrypts and writes the document atomically; false when it could not.
  bool setAllServerDic(const QJsonObject& document);

  KPVPNServersCountryGroupPtr freeGroup() const;
  void setFreeGroup(const KPVPNServersCountryGroupPtr& group);
  KPVPNServersCountryGroupPtr vipGroup() const;
  void setVipGroup(const KPVPNServersCountryGroupPtr& group);
  // Reading recomputes each group's promoting areas.
  QList<KPVPNServersCountryGroupPtr> extendGroups() const;
  void setExtendGroups(const QList<KPVPNServersCountryGroupPtr>& groups);
  void synchronize();

  // Country code -> full name (from Debian's iso-codes), read once.
  static const QHash<QString, QString>& countryFullNames();
};
