#pragma once

#include <QEasingCurve>
#include <QSvgRenderer>
#include <QWidget>

class QPainter;

// The panel's drawn pieces: the turning globe, the progress ring and the emblem's parts. Each draws
// one of the panel's SVG images; their animations belong to the panel.
namespace panel {

// An SVG image with an opacity, drawn to fill the widget (crisp at any scale).
class ImagePiece : public QWidget {
public:
  explicit ImagePiece(QWidget* parent = nullptr);
  void setImage(const QString& name); // ":/SkyhopPanel/NAME.svg"
  QString image() const { return name_; }
  void setOpacity(double opacity);
  double opacity() const { return opacity_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void draw(QPainter& painter);

private:
  QString name_;
  QSvgRenderer renderer_;
  double opacity_ = 1.0;
};

// The globe, turned by `angle` degrees (clockwise for negative values, as the panel turns it).
class GlobeView : public ImagePiece {
public:
  using ImagePiece::ImagePiece;
  void setAngle(double degrees);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  double angle_ = 0;
};

// Two circles: a faint track and the ring whose stroke grows from the top, clockwise, to strokeEnd.
class ProgressRing : public QWidget {
public:
  explicit ProgressRing(QWidget* parent = nullptr);
  void setStrokeEnd(double end);
  double strokeEnd() const { return strokeEnd_; }
  // The connecting curve: a cubic timing curve through (0, 0.8) and (0.25, 1.0).
  static QEasingCurve connectingCurve();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  double strokeEnd_ = 0;
};

} // namespace panel
