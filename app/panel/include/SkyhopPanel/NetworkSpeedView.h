#pragma once

#include "KPCommonModule/NetworkStatistic.h"
#include "platform/Scheduler.h"

#include <QLabel>
#include <QWidget>

// The live download and upload rates while connected: a sample of the interface counters every
// 3 seconds, only while the view is shown. Shown again, it gives at once the rate since the last
// sample it took (not a zero until the next one).
class NetworkSpeedView : public QWidget {
  Q_OBJECT
public:
  explicit NetworkSpeedView(QWidget* parent = nullptr);

  // A byte rate as the panel shows it ("0.0 B", "1.0 KB", "999.0 MB", "1.0 GB").
  static QString speedStringFromInteger(quint64 bytes);
  // The rate as the labels read: "318.0 B/s".
  static QString rateText(quint64 bytesPerSecond);

  QString downloadText() const { return download_->text(); }
  QString uploadText() const { return upload_->text(); }
  bool isSampling() const { return timer_.isActive(); }

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void viewDidUnhide();
  void viewDidHide();
  void timeout();
  void showRates(const NetworkStatisticData& sample, double seconds);

  QLabel* download_;
  QLabel* upload_;
  NetworkStatisticData startData_;
  double startTime_ = -1; // when startData_ was taken (the scheduler's clock), -1 before the first
  skyhop::TimerGuard timer_;
};
