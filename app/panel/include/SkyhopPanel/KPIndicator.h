/*
 * Declares a widget that holds its own animation state: a position, one colour per fin and the
 * timer, with separate flags for running and fading out. Showing and hiding are overridden
 * alongside painting because the animation depends on visibility.
 */
#pragma once

#include "platform/Scheduler.h"

#include <QColor>
#include <QWidget>
#include <array>

// A spinning-fins activity indicator (12 fins). Stopping fades the fins out before the animation
// ends; the animation runs only while the indicator is in a shown window.
class KPIndicator : public QWidget {
  Q_OBJECT
public:
  explicit KPIndicator(QWidget* parent = nullptr);

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return isAnimating_; }
  void setColor(const QColor& color);
  // Stored without asking for a repaint, so a change shows at the next paint.
  void setBackgroundColor(const QColor& color) { backColor_ = color; }
  void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
  void setDisplayedWhenStopped(bool displayed) { displayedWhenStopped_ = displayed; }
  void setIndeterminate(bool indeterminate) { isIndeterminate_ = indeterminate; }
  void setDoubleValue(double value) { currentValue_ = value; update(); }
  // Unlike setDoubleValue(), this requests no repaint; set the maximum first, then the value.
  void setMaxValue(double value) { maxValue_ = value; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  static constexpr int kFins = 12;
  void frame();
  void stop();
  // The lowest fin opacity: 0.15 leaves a stopped indicator faintly visible, 0.01 practically
  // hides it.
  double minimumAlpha() const { return displayedWhenStopped_ ? 0.15 : 0.01; }

  int position_ = 0;
  std::array<QColor, kFins> finColors_;
  bool isAnimating_ = false;
  bool isFadingOut_ = false;
  QColor foreColor_{Qt::black};
  QColor backColor_{Qt::transparent};
  bool drawsBackground_ = false;
  bool displayedWhenStopped_ = true;
  bool isIndeterminate_ = true;
  double currentValue_ = 0.0;
  double maxValue_ = 100.0;
  skyhop::TimerGuard timer_;
};
