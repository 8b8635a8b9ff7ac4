/*
 * A flat push button whose look comes from one style sheet, rebuilt from the two stored colours
 * whenever a colour or the title is set.
 */
#include "SkyhopPanel/KPButton.h"

#include "SkyhopPanel/PanelMetrics.h"

KPButton::KPButton(QWidget* parent) : QPushButton(parent)
{
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setBackgroundColor(panel::kButtonFill);
}

void KPButton::setTitleColor(const QColor& color)
{
  titleColor_ = color;
  applyStyle();
}

void KPButton::setBackgroundColor(const QColor& color)
{
  backgroundColor_ = color;
  applyStyle();
}

void KPButton::setTitleNew(const QString& title)
{
  // setText alone would leave an accessible name set earlier in place, and a screen reader would
  // read the old title.
  setText(title);
  setAccessibleName(title);
  applyStyle();
}

// Replaces the whole sheet, so a style set from outside is lost at the next call. HexArgb keeps
// the transparency: half-clear white becomes #80ffffff.
void KPButton::applyStyle()
{
  // A pill with a thin border that lights up on hover and keyboard focus.
  setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid #3A3A55; border-radius: 26px;"
                               " padding: 6px 18px; }"
                               "QPushButton:hover, QPushButton:focus { border: 2px solid #29C5A6; }")
                    .arg(titleColor_.name(QColor::HexArgb), backgroundColor_.name(QColor::HexArgb)));
}
