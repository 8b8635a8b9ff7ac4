#include "widgets/PanelViews.h"

#include "SkyhopPanel/PanelMetrics.h"

#include <QPainter>

namespace panel {

ImagePiece::ImagePiece(QWidget* parent) : QWidget(parent)
{
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImagePiece::setImage(const QString& name)
{
  if (name == name_)
    return;
  name_ = name;
  renderer_.load(QStringLiteral(":/SkyhopPanel/%1.svg").arg(name));
  update();
}

void ImagePiece::setOpacity(double opacity)
{
  opacity_ = opacity;
  update();
}

void ImagePiece::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  draw(p);
}

void ImagePiece::draw(QPainter& p)
{
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  renderer_.render(&p, rect());
}

void GlobeView::setAngle(double degrees)
{
  angle_ = degrees;
  // Under a screen that covers it nothing is drawn; uncovered, it paints at its current angle.
  if (!visibleRegion().isEmpty())
    update();
}

void GlobeView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(-angle_); // negative angles turn clockwise on screen with y down
  p.translate(-width() / 2.0, -height() / 2.0);
  draw(p);
}

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent)
{
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProgressRing::setStrokeEnd(double end)
{
  strokeEnd_ = end;
  update();
}

QEasingCurve ProgressRing::connectingCurve()
{
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0, 0.8), QPointF(0.25, 1.0), QPointF(1, 1));
  return curve;
}

void ProgressRing::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  const QRectF circle(centre.x() - kRingRadius, centre.y() - kRingRadius, 2 * kRingRadius, 2 * kRingRadius);
  QColor track = kProgressRing;
  track.setAlphaF(0.2f);
  p.setPen(QPen(track, 2));
  p.drawEllipse(circle);
  p.setPen(QPen(kProgressRing, 2, Qt::SolidLine, Qt::FlatCap));
  // From the top, clockwise (Qt's angles run counter-clockwise, in sixteenths of a degree).
  p.drawArc(circle, 90 * 16, -static_cast<int>(strokeEnd_ * 360 * 16));
}

} // namespace panel
