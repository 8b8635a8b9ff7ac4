#pragma once

#include "platform/Scheduler.h"

#include <QList>
#include <QString>
#include <functional>

// While a tunnel is up: samples the download rate every second, keeps the peak of each 7-second
// window, and reports the average window peak and the average of the five best peaks as
// "vpn_speed_check" — after 30 minutes, when the user disconnects with the connect button, or at
// the next launch from the pending file "SpeedCheckStatTemp.data".
class KPVPNSpeedCheckStat {
public:
  KPVPNSpeedCheckStat();
  ~KPVPNSpeedCheckStat();

  void startMonitor();
  void stopMonitor();
  unsigned getDownloadSpeed() const;
  unsigned getDownloadSpeedHighest() const;
  void resetData();
  // Sends the figures with the given "upload_time" ("session_end", "disconnect") when a connection
  // is pending, then clears them and deletes the pending file.
  void trackEvent(const QString& uploadTime);
  static void checkUnFinishStatData();

  // The download-rate meter sampled every second (KPNetworkSpeed's by default; tests inject one).
  void setSpeedSource(std::function<unsigned()> source) { speedSource_ = std::move(source); }
  QString filePath() const { return filePath_; }
  QString connUDID() const { return connUDID_; }

  // The sampling step (public for tests driving it by hand).
  void onSpeedComputeTimer();

private:
  void saveStatDataToTempFile() const;

  unsigned speedCount_ = 0;
  unsigned speedValue_ = 0;
  unsigned highestDownloadSpeed_ = 0;
  QList<unsigned> speedHighest_;
  skyhop::TimerGuard speedComputeTimer_;
  skyhop::TimerGuard statSpeedTimer_;
  double lastStatSentTime_ = 0;
  unsigned monitorCount_ = 0;
  QString connUDID_;
  QString filePath_;
  std::function<unsigned()> speedSource_;
};
