/*
 * Samples the download speed once a second while monitoring, condenses the samples into an average
 * and a top value, and reports them as one event. After each window of seven samples a snapshot
 * goes to a temporary file. Reporting removes that file, so one found later belongs to a session
 * that was not reported, and checkUnFinishStatData() sends it then.
 */
#include "KPVPNModule/KPVPNSpeedCheckStat.h"

#include "KPVPNModule/KPNetworkSpeed.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/SysUtil.h"
#include "KPStatisticModule/KPStatisticTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>

using namespace skyhop;

KPVPNSpeedCheckStat::KPVPNSpeedCheckStat()
    : filePath_(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                QStringLiteral("/skyhop/SpeedCheckStatTemp.data")),
      speedSource_([] { return static_cast<unsigned>(KPNetworkSpeed::manager().downloadSpeed()); })
{
  resetData();
}

KPVPNSpeedCheckStat::~KPVPNSpeedCheckStat() = default;

void KPVPNSpeedCheckStat::resetData()
{
  speedValue_ = 0;
  speedCount_ = 0;
  speedHighest_.clear();
  connUDID_ = QString("");
  highestDownloadSpeed_ = 0;
  monitorCount_ = 0;
}

// The new id marks the session as reportable, and durations are counted from lastStatSentTime_.
// After 1800 seconds the timer reports by itself.
void KPVPNSpeedCheckStat::startMonitor()
{
  connUDID_ = SysUtil::genUUIDString();
  speedComputeTimer_.every(1.0s, [this] { onSpeedComputeTimer(); });
  lastStatSentTime_ = scheduler().nowSeconds();
  statSpeedTimer_.every(1800.0s, [this] { trackEvent(QStringLiteral("session_end")); });
}

// Stops sampling but sends nothing; the figures and the file stay until trackEvent() is called.
void KPVPNSpeedCheckStat::stopMonitor()
{
  statSpeedTimer_.cancel();
  speedComputeTimer_.cancel();
}

// Average of the window peaks, cut to an integer: peaks of 40, 60 and 51 give 50. It is 0 until
// the first window has closed.
unsigned KPVPNSpeedCheckStat::getDownloadSpeed() const { return speedCount_ ? speedValue_ / speedCount_ : 0; }

// The mean of up to five highest peaks, not the single maximum: 90, 80, 70, 60 and 50 give 70. The
// sum is 64 bits wide so that large values cannot overflow it.
unsigned KPVPNSpeedCheckStat::getDownloadSpeedHighest() const
{
  if (speedHighest_.isEmpty())
    return 0;
  unsigned long long sum = 0;
  for (unsigned v : speedHighest_)
    sum += v;
  return static_cast<unsigned>(sum / static_cast<unsigned long long>(speedHighest_.size()));
}

void KPVPNSpeedCheckStat::onSpeedComputeTimer()
{
  ++monitorCount_;
  highestDownloadSpeed_ = std::max(highestDownloadSpeed_, speedSource_());
  // The seventh tick closes the window. Samples of 10, 40, 20, 5, 0, 30 and 15 add one peak of 40.
  if (monitorCount_ <= 6)
    return;
  speedValue_ += highestDownloadSpeed_;
  ++speedCount_;
  speedHighest_.append(highestDownloadSpeed_);
  // Sorted from high to low, so removeLast() drops the smallest peak.
  std::sort(speedHighest_.begin(), speedHighest_.end(), std::greater<>());
  if (speedHighest_.size() > 5)
    speedHighest_.removeLast();
  saveStatDataToTempFile();
  highestDownloadSpeed_ = 0;
  monitorCount_ = 0;
}

void KPVPNSpeedCheckStat::saveStatDataToTempFile() const
{
  const QJsonObject o{{"download_speed", static_cast<qint64>(getDownloadSpeed())},
                      {"download_speed_highest", static_cast<qint64>(getDownloadSpeedHighest())},
                      {"conn_id", connUDID_},
                      {"duration", static_cast<qint64>(scheduler().nowSeconds() - lastStatSentTime_)}};
  QDir().mkpath(QFileInfo(filePath_).absolutePath());
  // QSaveFile replaces the target on commit(), so an interrupted or failed write leaves the
  // previous snapshot readable.
  QSaveFile f(filePath_);
  if (f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) >= 0)
    f.commit();
}

void KPVPNSpeedCheckStat::trackEvent(const QString& uploadTime)
{
  // resetData() empties the id, so a second call without a new startMonitor() sends nothing.
  if (connUDID_.isEmpty())
    return;
  KPStatisticTool::trackEvent(QStringLiteral("vpn_speed_check"),
                              QVariantMap{{"upload_time", uploadTime},
                                          {"download_speed", getDownloadSpeed()},
                                          {"download_speed_highest", getDownloadSpeedHighest()},
                                          {"conn_id", connUDID_},
                                          {"net_type", DeviceInfo::getNetType()},
                                          {"duration", static_cast<qint64>(scheduler().nowSeconds() - lastStatSentTime_)}});
  // Has to follow the event, which reads the figures cleared here.
  resetData();
  QFile::remove(filePath_);
}

// Call it before monitoring starts, since it reads and removes the path that a running session
// writes to. The local object serves to obtain that path.
void KPVPNSpeedCheckStat::checkUnFinishStatData()
{
  KPVPNSpeedCheckStat fresh;
  QFile f(fresh.filePath_);
  if (!f.open(QIODevice::ReadOnly))
    return;
  // At most 64 KiB are read. Content that does not parse gives an empty object: no event is sent,
  // but the file is still removed.
  const QJsonObject o = QJsonDocument::fromJson(f.read(64 * 1024)).object();
  f.close();
  if (!o.isEmpty())
    KPStatisticTool::trackEvent(QStringLiteral("vpn_speed_check"),
                                QVariantMap{{"upload_time", "next_launch"},
                                            {"download_speed", o.value("download_speed").toInteger()},
                                            {"download_speed_highest", o.value("download_speed_highest").toInteger()},
                                            {"conn_id", o.value("conn_id").toString()},
                                            {"net_type", DeviceInfo::getNetType()},
                                            {"duration", o.value("duration").toInteger()}});
  QFile::remove(fresh.filePath_);
}
