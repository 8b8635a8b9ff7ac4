/*
 * A checkable button that paints itself: a title, an optional detail line, an image at the right
 * and a thin line below. setMarked() is the way to set the check state; checkStateSet() takes back
 * a setChecked() from elsewhere and turns it into a click, leaving the click's handler to decide
 * the mark.
 */
#include "SkyhopPanel/OptionRow.h"

#include "SkyhopPanel/PanelMetrics.h"

#include <QIcon>
#include <QPainter>
#include <QStyleOption>

namespace panel {

OptionRow::OptionRow(const QString& title, const QString& detail, QWidget* parent) : QPushButton(title, parent), detail_(detail)
{
  setCheckable(true);
  setAccessibleName(title);
  setAccessibleDescription(detail);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(detail.isEmpty() ? 52 : 60);
}

void OptionRow::setMarked(bool marked, const QString& image, const QColor& titleColour)
{
  // setChecked() calls checkStateSet(), which would undo the mark without this flag.
  marking_ = true;
  setChecked(marked);
  marking_ = false;
  titleColour_ = titleColour;
  setImage(image);
}

void OptionRow::checkStateSet()
{
  if (marking_)
    return;
  // Toggled from outside: the mark stays the screen's to set; the toggle counts as a click.
  marking_ = true;
  setChecked(!isChecked());
  marking_ = false;
  // Queued, so the click's handlers run after the outer setChecked() has returned; if the row is
  // deleted first, the call is dropped.
  QMetaObject::invokeMethod(this, [this] { click(); }, Qt::QueuedConnection);
}

void OptionRow::setImage(const QString& image)
{
  image_ = image;
  update();
}

void OptionRow::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled())
    p.setOpacity(0.45); // a row that cannot be used now looks it (and is announced so)
  if (hasFocus() || underMouse())
    p.fillRect(rect(), QColor(255, 255, 255, hasFocus() ? 20 : 10));
  // The 80 pixels at the right hold the widest image (52) and its margin (24), with 4 to spare.
  const QRect text = rect().adjusted(24, 0, -80, 0);
  QFont f = font();
  f.setPixelSize(15);
  p.setFont(f);
  p.setPen(titleColour_);
  if (detail_.isEmpty()) {
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, this->text());
  } else {
    // The two lines meet around the middle: in a row 60 high the title ends at 30 and the detail
    // starts at 33.
    p.drawText(text.adjusted(0, 0, 0, -height() / 2), Qt::AlignBottom | Qt::AlignLeft, this->text());
    f.setPixelSize(12);
    p.setFont(f);
    p.setPen(kMutedText);
    p.drawText(text.adjusted(0, height() / 2 + 3, 0, 0), Qt::AlignTop | Qt::AlignLeft, detail_);
  }
  const QSize mark = image_.startsWith(QLatin1String("killswitch")) ? QSize(52, 30) : QSize(24, 24);
  QIcon(QStringLiteral(":/SkyhopPanel/%1.svg").arg(image_))
      .paint(&p, QRect(width() - 24 - mark.width(), (height() - mark.height()) / 2, mark.width(), mark.height()));
  p.setPen(QColor(255, 255, 255, 14));
  p.drawLine(24, height() - 1, width(), height() - 1);
}

} // namespace panel
