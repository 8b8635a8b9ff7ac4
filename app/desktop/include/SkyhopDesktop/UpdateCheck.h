#pragma once

#include "platform/Scheduler.h"

#include <QJsonValue>
#include <QObject>
#include <QPointer>

class QNetworkAccessManager;
class QWidget;

// Asks the service whether this version should look for updates (once per run, when the server
// list is first ready), and names this build's version.
class UpdateCheck {
public:
  static void getUpdateStatusFormAPI();
  // What the service's answer does: "update_switch" 1 wakes the updater, anything else nothing.
  static void updateStatusReceived(const QJsonValue& response);
  // "0.1.0(1)": the short version and the build number.
  static QString versionstring();
};

// The updater. Distributions update Skyhop's packages, so nothing is installed here: it reads the
// update feed (a small JSON document at the "update_feed_url" setting: {"version", "notes"}) and,
// when that version is newer than this one, says so with a desktop notification and the update
// notice over the panel, whose button opens the download page in the browser.
class Updater : public QObject {
  Q_OBJECT
public:
  // ByPackageManager: no feed is configured (packages: updates come with the system's other ones).
  enum class Outcome { NewerVersion, UpToDate, Failed, ByPackageManager };

  static Updater& sharedUpdater();
  // Tests: forgets the shared updater.
  static void resetShared();

  // With automatic checks on, a background check that found the feed is repeated once a day for as
  // long as Skyhop runs.
  void setAutomaticallyChecksForUpdates(bool automatic);
  bool automaticallyChecksForUpdates() const { return automatic_; }
  // Quietly: only a newer version is told.
  void checkForUpdatesInBackground();
  // The user asked (from `sender`'s window): every outcome is told, "up to date" and failures too.
  void checkForUpdates(QWidget* sender);
  bool isChecking() const { return checking_; }

  // Whether dotted version `latest` is newer than `current`.
  static bool isNewer(const QString& latest, const QString& current);
  // The download page (the "download_url" setting), opened in the browser.
  static void openDownloadPage();

signals:
  // A check ended; `version` and `notes` describe the newer version when there is one, `message`
  // says what failed.
  void checkFinished(Updater::Outcome outcome, const QString& version, const QString& notes, bool userInitiated,
                     const QString& message);

private:
  Updater();
  void check(bool userInitiated);
  void finish(Outcome outcome, const QString& version, const QString& notes, const QString& message);

  QNetworkAccessManager* network_;
  bool automatic_ = false;
  bool checking_ = false;
  bool userInitiated_ = false;
  skyhop::TimerGuard daily_;
};
