#pragma once

#include "KPCommonModule/NetworkStatistic.h"
#include "platform/Scheduler.h"

#include <QLabel>
#include <QWidget>

// The live download and upload rates while connected: a sample of the interface counters every
// 3 seconds, only while the view is shown.
class NetworkSpeedView : public QWidget {
  Q_OBJECT
public:
  explicit NetworkSpeedView(QWidget* parent = nullptr);

  // A byte rate as the panel shows it ("0.0 B", "1.0 KB", "999.0 MB", "1.0 GB").
  static QString speedStringFromInteger(quint64 bytes);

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

  QLabel* download_;
  QLabel* upload_;
  NetworkStatisticData startData_;
  skyhop::TimerGuard timer_;
};
