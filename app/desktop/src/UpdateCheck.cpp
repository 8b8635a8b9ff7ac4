/*
 * Runs the update check in two stages: the service's answer decides whether a background check
 * starts, then the updater reads a JSON feed over HTTPS and compares the version it names with the
 * running one. Background, user-requested and daily checks share one path, and each check that
 * runs ends in a single checkFinished signal carrying the outcome. Two flags span the asynchronous
 * request: one keeps a second request from starting, the other remembers whether a user is waiting
 * for the answer.
 */
#include "SkyhopDesktop/UpdateCheck.h"

#include "KPNetworkModule/KPNetworkManager.h"

#include "SkyhopDesktop/DesktopNotifications.h"

#include "KPUserModule/KPUserManager.h"
#include "platform/BuildSettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUrl>
#include <QVersionNumber>

Q_LOGGING_CATEGORY(lcUpdate, "skyhop.panel.update")

using namespace skyhop;

namespace {

constexpr qint64 kMaxFeedBytes = 64 * 1024;

std::unique_ptr<Updater>& shared()
{
  static std::unique_ptr<Updater> updater;
  return updater;
}

} // namespace

// ---- the service's switch -----------------------------------------------------------------------

void UpdateCheck::getUpdateStatusFormAPI()
{
  KPUserManager::sharedManager().POSTWithURL(
      QStringLiteral("mms/config/v%@/update_check"),
      QJsonObject{{QStringLiteral("app_version"), BuildSettings::instance().shortVersion()}}, false,
      [](const QJsonValue& response) { updateStatusReceived(response); },
      [](const KPError& error) { qCInfo(lcUpdate).noquote() << "update check not answered:" << error.description; });
}

void UpdateCheck::updateStatusReceived(const QJsonValue& response)
{
  // Only a JSON number 1 starts a check: a missing key, a non-object response or the string "1"
  // all read as 0.
  if (response.toObject().value(QStringLiteral("update_switch")).toInteger(0) == 1)
    Updater::sharedUpdater().checkForUpdatesInBackground();
}

QString UpdateCheck::versionstring()
{
  // Version 2.1.0 with build 345 gives "2.1.0(345)".
  return QStringLiteral("%1(%2)").arg(BuildSettings::instance().shortVersion(), BuildSettings::instance().buildVersion());
}

// ---- the updater --------------------------------------------------------------------------------

Updater& Updater::sharedUpdater()
{
  if (!shared())
    shared().reset(new Updater);
  return *shared();
}

void Updater::resetShared() { shared().reset(); }

Updater::Updater() : network_(new QNetworkAccessManager(this)) {}

void Updater::setAutomaticallyChecksForUpdates(bool automatic)
{
  // Turning this on starts nothing by itself; the next check that reads a version sets the daily
  // timer. A request in flight reads the flag when it finishes, so turning it off meanwhile also
  // prevents the repeat.
  automatic_ = automatic;
  if (!automatic)
    daily_.cancel();
}

void Updater::checkForUpdatesInBackground() { check(false); }

void Updater::checkForUpdates(QWidget*) { check(true); }

bool Updater::isNewer(const QString& latest, const QString& current)
{
  const QVersionNumber l = QVersionNumber::fromString(latest.trimmed());
  // Numbers are compared segment by segment, so 1.10.0 is newer than 1.9.3, where a text
  // comparison would say the opposite. Text without a leading number is never newer.
  return !l.isNull() && QVersionNumber::compare(l, QVersionNumber::fromString(current.trimmed())) > 0;
}

void Updater::openDownloadPage()
{
  if (!desktop::openSettingPage(QStringLiteral("download_url")))
    qCWarning(lcUpdate) << "no download page is configured";
}

void Updater::check(bool userInitiated)
{
  // The flag is sticky: a user's request that joins a background check marks the shared answer as
  // user-initiated, and a later background call cannot clear it.
  userInitiated_ = userInitiated_ || userInitiated;
  if (checking_)
    return; // the check in flight answers this one too
  const QString feedSetting = BuildSettings::instance().value(QStringLiteral("update_feed_url"));
  if (feedSetting.trimmed().isEmpty()) {
    // Without a feed the outcome is emitted before this call returns, so listeners must be
    // connected beforehand.
    finish(Outcome::ByPackageManager, {}, {}, {});
    return;
  }
  const QUrl feed(feedSetting);
  if (!feed.isValid() || feed.scheme() != QLatin1String("https")) {
    finish(Outcome::Failed, {}, {}, tr("No update feed is configured."));
    return;
  }
  checking_ = true;
  QNetworkRequest request(feed);
  request.setTransferTimeout(15000);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // The feed is checked against the system's trust store, plus the "update_feed_ca" certificates
  // where a test or a private deployment has its own.
  request.setSslConfiguration(KPNetworkManager::tlsTrustingCaSetting(QStringLiteral("update_feed_ca")));
  QNetworkReply* reply = network_->get(request);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    // A body over 65,536 bytes is aborted, which finishes the reply with an error and so ends as
    // Failed.
    if (received > kMaxFeedBytes)
      reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    // Cleared before any finish() call, so a listener that starts another check from the signal is
    // not turned away.
    checking_ = false;
    if (reply->error() != QNetworkReply::NoError) {
      qCInfo(lcUpdate).noquote() << "the update feed cannot be read:" << reply->errorString();
      finish(Outcome::Failed, {}, {}, tr("The update server cannot be reached. Try again later."));
      return;
    }
    // Malformed JSON becomes an empty object, which the missing version below reports.
    const QJsonObject doc = QJsonDocument::fromJson(reply->read(kMaxFeedBytes)).object();
    const QString version = doc.value(QStringLiteral("version")).toString();
    if (QVersionNumber::fromString(version).isNull()) {
      qCInfo(lcUpdate) << "the update feed names no version";
      finish(Outcome::Failed, {}, {}, tr("The update server sent an answer Skyhop does not understand."));
      return;
    }
    if (automatic_)
      daily_.after(Seconds(24 * 3600.0), [this] { check(false); });
    if (isNewer(version, BuildSettings::instance().shortVersion()))
      finish(Outcome::NewerVersion, version, doc.value(QStringLiteral("notes")).toString(), {});
    else
      finish(Outcome::UpToDate, version, {}, {});
  });
}

void Updater::finish(Outcome outcome, const QString& version, const QString& notes, const QString& message)
{
  // Taken and reset before the signal, so a check started by a listener keeps its own flag.
  const bool userInitiated = std::exchange(userInitiated_, false);
  qCInfo(lcUpdate).noquote() << "update check:"
                             << (outcome == Outcome::NewerVersion ? QStringLiteral("version %1 is out").arg(version)
                                 : outcome == Outcome::UpToDate   ? QStringLiteral("up to date")
                                 : outcome == Outcome::ByPackageManager ? QStringLiteral("no feed: updates come through the package manager")
                                                                  : QStringLiteral("failed"));
  emit checkFinished(outcome, version, notes, userInitiated, message);
}
