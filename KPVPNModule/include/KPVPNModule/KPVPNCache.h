#pragma once

#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include <QHash>
#include <QJsonObject>
#include <QThreadPool>
#include <memory>
#include <optional>

// The catalogue's storage: the encrypted server-list document ("servers.dat", a hand-over file that
// the next modelling run consumes) and the sorted groups, packed (CatalogueArchive.h) into the user
// defaults.
class KPVPNCache {
public:
  static KPVPNCache& vpnCache();
  KPVPNCache();
  ~KPVPNCache();

  // Documents larger than this are not written or read (a sane list is far smaller).
  static constexpr qint64 kMaxDocumentBytes = 32 * 1024 * 1024;

  QString serverFilePath() const;
  // A document is waiting: in memory or in the file.
  bool isCacheServerFileExist() const;
  // The waiting document, which is then gone: the one handed over in this process if any, else the
  // file's, read, decrypted and parsed; the file is deleted (also when it is unusable).
  std::optional<QJsonObject> allServerDic();
  // Hands the document over: it waits in memory at once, and is serialised, encrypted and written
  // atomically to the file on a worker thread (not at all once it has been read). False when the
  // document is empty or too large.
  bool setAllServerDic(const QJsonObject& document);
  // Waits until the file writes handed to the worker are done.
  void waitForWrites();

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

private:
  struct WriteState;
  std::shared_ptr<WriteState> writeState_;
  std::optional<QJsonObject> pending_;
  QThreadPool writer_; // one thread: writes land in order
};
