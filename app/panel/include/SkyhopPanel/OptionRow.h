#pragma once

#include <QPushButton>

namespace panel {

// A full-width row of a settings screen: a title (and an optional detail line) on the left, a mark
// image on the right. It is a checkable button, so screen readers hear which row is chosen; the
// screen sets the mark, a click only reports (so does a toggle from assistive technology, which
// offers checkable buttons "toggle" instead of "press").
class OptionRow : public QPushButton {
public:
  OptionRow(const QString& title, const QString& detail, QWidget* parent);
  void setMarked(bool marked, const QString& image, const QColor& titleColour);
  void setImage(const QString& image);
  QString image() const { return image_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}
  void checkStateSet() override;

private:
  bool marking_ = false;
  QString detail_;
  QString image_;
  QColor titleColour_{255, 255, 255, 230};
};

} // namespace panel
