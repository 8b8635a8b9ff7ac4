/*
 * Draws a ring of fading fins or, when isIndeterminate_ is false, a circle with a pie for
 * currentValue_ out of maxValue_. While it spins, a timer runs frame() every 0.05 s, which dims
 * the fins and lights the next one. stopAnimation() only starts a fade-out; frame() calls stop()
 * once the fins have dimmed. Hiding cancels the timer but keeps isAnimating_, so showEvent() can
 * resume.
 */
#include "SkyhopPanel/KPIndicator.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

using namespace skyhop;

KPIndicator::KPIndicator(QWidget* parent) : QWidget(parent)
{
  setAttribute(Qt::WA_TranslucentBackground);
  setColor(foreColor_);
}

void KPIndicator::setColor(const QColor& color)
{
  foreColor_ = color;
  // Each fin keeps its own alpha, so a new colour in mid-spin leaves the tail intact; a fin with
  // no valid colour yet starts at minimumAlpha().
  for (QColor& fin : finColors_) {
    const double alpha = fin.isValid() ? fin.alphaF() : minimumAlpha();
    fin = color;
    fin.setAlphaF(static_cast<float>(alpha));
  }
  update();
}

void KPIndicator::startAnimation()
{
  // A start during the fade-out goes through and begins afresh.
  if (!isIndeterminate_ || (isAnimating_ && !isFadingOut_))
    return;
  // stop() clears both flags and may hide the widget, so it has to come before they are set.
  stop();
  isAnimating_ = true;
  isFadingOut_ = false;
  position_ = 1;
  if (isHidden() && !displayedWhenStopped_)
    show();
  if (isVisible())
    timer_.every(Seconds(0.05), [this] { frame(); });
}

void KPIndicator::stopAnimation() { isFadingOut_ = true; }

void KPIndicator::stop()
{
  isAnimating_ = false;
  isFadingOut_ = false;
  timer_.cancel();
  if (!displayedWhenStopped_)
    hide();
  update();
}

void KPIndicator::frame()
{
  position_ = position_ == 0 ? kFins - 1 : position_ - 1;
  bool allFaded = true;
  for (QColor& fin : finColors_) {
    // Ten frames (half a second) take a fin from 1.0 to about 0.2, unless minimumAlpha() stops it
    // earlier.
    fin.setAlphaF(static_cast<float>(std::max(fin.alphaF() * 0.85, minimumAlpha())));
    allFaded = allFaded && fin.alphaF() - minimumAlpha() < 0.01;
  }
  // Lit after the dimming loop, so the leading fin shows foreColor_ undimmed.
  if (!isFadingOut_)
    finColors_[static_cast<size_t>(position_)] = foreColor_;
  else if (allFaded)
    return stop();
  update();
}

void KPIndicator::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  if (isAnimating_ && !timer_.isActive())
    timer_.every(Seconds(0.05), [this] { frame(); });
}

void KPIndicator::hideEvent(QHideEvent* event)
{
  QWidget::hideEvent(event);
  timer_.cancel(); // resumes when shown again
}

void KPIndicator::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double size = std::min(width(), height());
  if (drawsBackground_)
    p.fillRect(rect(), backColor_);
  p.translate(width() / 2.0, height() / 2.0);
  if (isIndeterminate_) {
    for (int i = 0; i < kFins; ++i) {
      QColor c = isAnimating_ ? finColors_[static_cast<size_t>(i)] : foreColor_;
      if (!isAnimating_)
        c.setAlphaF(0.15f);
      p.setPen(QPen(c, 0.0859375 * size, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -0.234375 * size), QPointF(0, -0.421875 * size));
      p.rotate(360.0 / kFins);
    }
    return;
  }
  const double w = 0.01 * size + 1;
  const double r = (size - w) / 2.1;
  p.setPen(QPen(foreColor_, w));
  p.drawEllipse(QPointF(0, 0), r, r);
  QPainterPath pie;
  pie.moveTo(0, 0);
  // Qt counts angles counter-clockwise from three o'clock: 90 starts at the top and a negative
  // sweep runs clockwise, so 25 of 100 sweeps -90 degrees.
  pie.arcTo(QRectF(-r, -r, 2 * r, 2 * r), 90, -360.0 * currentValue_ / maxValue_);
  p.fillPath(pie, foreColor_);
}
