#pragma once

#include <QColor>
#include <QPushButton>

// A flat button whose title keeps its colour when the title changes; its accessible name is its
// title, so screen readers (and the desktop test) find the connect button by what it says.
class KPButton : public QPushButton {
  Q_OBJECT
public:
  explicit KPButton(QWidget* parent = nullptr);

  QColor titleColor() const { return titleColor_; }
  void setTitleColor(const QColor& color);
  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color);
  // A new title in the kept title colour.
  void setTitleNew(const QString& title);

private:
  void applyStyle();
  QColor titleColor_{Qt::white};
  QColor backgroundColor_{Qt::transparent};
};
