/*
 * Shows download and upload rates, computed from the difference between two captures of the
 * network counters. While the view is visible, a timer samples every 3 seconds; hiding stops it
 * but keeps the last sample. The next show can therefore display the average over the hidden time
 * before the timer starts again.
 */
#include "SkyhopPanel/NetworkSpeedView.h"

#include "SkyhopPanel/PanelMetrics.h"

#include <QHBoxLayout>

using namespace skyhop;

NetworkSpeedView::NetworkSpeedView(QWidget* parent)
    : QWidget(parent), download_(new QLabel(this)), upload_(new QLabel(this))
{
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  for (auto [label, arrow, name] : {std::tuple{download_, QStringLiteral("\u2193"), tr("Download rate")},
                                    std::tuple{upload_, QStringLiteral("\u2191"), tr("Upload rate")}}) {
    auto* icon = new QLabel(arrow, this);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(panel::kProgressRing.name()));
    label->setAccessibleName(name);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(panel::kText.name()));
    label->setText(rateText(0));
    layout->addStretch();
    layout->addWidget(icon);
    layout->addWidget(label);
  }
  layout->addStretch();
}

QString NetworkSpeedView::speedStringFromInteger(quint64 n)
{
  float value = 0;
  const char* unit = "B";
  // The limits are 999 MB and 999 KB in units of 1024, so a number never needs four digits before
  // the point below the GB range: 1022976 gives "999.0 KB" and 1022977 gives "1.0 MB". From 1000
  // bytes on the unit is KB, so 1000 gives "1.0 KB".
  if (n > 1047527424ULL) {
    value = static_cast<float>(n) / (1024.0f * 1024.0f * 1024.0f);
    unit = "GB";
  } else if (n > 1022976ULL) {
    value = static_cast<float>(n) / (1024.0f * 1024.0f);
    unit = "MB";
  } else if (n < 1000) {
    value = static_cast<float>(n);
  } else {
    value = static_cast<float>(n) / 1024.0f;
    unit = "KB";
  }
  return QString::asprintf("%.01f %s", static_cast<double>(value), unit);
}

QString NetworkSpeedView::rateText(quint64 bytesPerSecond)
{
  return tr("%1/s").arg(speedStringFromInteger(bytesPerSecond));
}

void NetworkSpeedView::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  viewDidUnhide();
}

void NetworkSpeedView::hideEvent(QHideEvent* event)
{
  QWidget::hideEvent(event);
  viewDidHide();
}

void NetworkSpeedView::viewDidUnhide()
{
  timer_.cancel();
  const NetworkStatisticData sample = NetworkStatistic::capture();
  const double now = scheduler().nowSeconds();
  // The rate since the last sample, when there was one (the counters only grow while connected).
  if (startTime_ >= 0 && now - startTime_ >= 1.0)
    showRates(sample, now - startTime_);
  // The baseline moves even when less than a second has passed and no rate was shown, so the first
  // timer tick measures from here.
  startData_ = sample;
  startTime_ = now;
  timer_.every(Seconds(3.0), [this] { timeout(); });
}

void NetworkSpeedView::viewDidHide() { timer_.cancel(); }

void NetworkSpeedView::timeout()
{
  const NetworkStatisticData sample = NetworkStatistic::capture();
  // The divisor is the interval given to every() in viewDidUnhide(); change the two together.
  showRates(sample, 3.0);
  startData_ = sample;
  startTime_ = scheduler().nowSeconds();
}

void NetworkSpeedView::showRates(const NetworkStatisticData& sample, double seconds)
{
  // Reads startData_ as the older sample, so callers must replace it only after this call. With
  // 6000 bytes received in 3 seconds the label shows 2000 bytes per second, as "2.0 KB/s".
  const auto [received, sent] = NetworkStatistic::difference(startData_, sample);
  download_->setText(rateText(static_cast<quint64>(static_cast<double>(received) / seconds)));
  upload_->setText(rateText(static_cast<quint64>(static_cast<double>(sent) / seconds)));
}
