/*
 * Builds the style sheets and small widgets that the panel's screens share. The functions keep no
 * state: the sheet functions return text for the caller to apply, and the widget functions hand
 * their new widgets to the given parent, which then owns them. screenHeader() builds on
 * headerButton() and leaves it to the caller to connect the returned button.
 */
#include "widgets/PanelStyle.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace panel::style {

// The 40-pixel content and two 2-pixel borders make 44, twice the corner radius, which gives fully
// round ends; change these numbers together.
QString outlinedButton()
{
  // White at 60 % over the panel's background, opaque: a translucent border shows seams where Qt
  // joins its rounded corners.
  return QStringLiteral("QPushButton { color: white; background: transparent; border: 2px solid rgb(167, 167, 174);"
                        " border-radius: 22px; min-height: 40px; font-size: 15px; font-weight: 600; padding: 0 24px; }"
                        "QPushButton:hover, QPushButton:focus { border-color: #29C5A6; }"
                        "QPushButton:pressed { background: rgba(41, 197, 166, 60); }");
}

// The radius also sets the minimum height, at twice its value, so the ends stay round: 22 gives 44
// pixels, 16 gives 32.
QString filledButton(int radius)
{
  return QStringLiteral("QPushButton { color: white; background: rgb(41, 197, 166); border: none; border-radius: %1px;"
                        " min-height: %2px; font-size: 15px; font-weight: 600; padding: 0 24px; }"
                        "QPushButton:hover { background: rgb(52, 211, 180); }"
                        "QPushButton:focus { border: 2px solid rgba(255, 255, 255, 200); }"
                        "QPushButton:pressed { background: rgb(33, 168, 141); }")
      .arg(radius)
      .arg(radius * 2);
}

// The colour goes into the sheet as it is, so it must be in a form style sheets accept, such as a
// name or #RRGGBB.
QString textButton(const QString& colour)
{
  return QStringLiteral("QPushButton { color: %1; background: transparent; border: none; font-size: 13px; padding: 4px; }"
                        "QPushButton:hover, QPushButton:focus { text-decoration: underline; }")
      .arg(colour);
}

// The arrow buttons get no height and the track no colour, which leaves just the handle to see.
// Its minimum height keeps it easy to grab in a long list.
QString darkScrollBars()
{
  return QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
                        "QScrollBar::handle:vertical { background: #4A4A66; border-radius: 4px; min-height: 32px; }"
                        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
}

// The icon is a bare resource name, without folder or extension. With no text on the button, the
// name has to serve screen readers and the tooltip. The 24-pixel icon and 8 pixels of padding on
// each side fill the 40 by 40 that screenHeader() gives it.
QPushButton* headerButton(const QString& icon, const QString& name, QWidget* parent)
{
  auto* b = new QPushButton(parent);
  b->setIcon(QIcon(QStringLiteral(":/SkyhopPanel/%1.svg").arg(icon)));
  b->setIconSize(QSize(24, 24));
  b->setFlat(true);
  b->setAccessibleName(name);
  b->setToolTip(name);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 8px; }"
                                  "QPushButton:focus { background: rgba(128, 128, 160, 60); border-radius: 6px; }"));
  return b;
}

// Once a sheet styles the indicator, Qt no longer draws the native tick, so the checked state
// needs its own image.
QString checkBox()
{
  return QStringLiteral("QCheckBox { color: rgb(151, 151, 178); font-size: 13px; spacing: 8px; }"
                        "QCheckBox:focus { color: #E2E2F0; }"
                        "QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid rgb(151, 151, 178);"
                        " border-radius: 4px; background: transparent; }"
                        "QCheckBox::indicator:checked { background: rgb(41, 197, 166); border-color: rgb(41, 197, 166);"
                        " image: url(:/SkyhopPanel/check.svg); }");
}

// The open list is a view of its own and takes its colours from the last rule, not from the
// QComboBox one.
QString comboBox()
{
  return QStringLiteral(
      "QComboBox { color: #E2E2F0; background: #2C2C42; border: 1px solid #3A3A55; border-radius: 8px; padding: 6px 10px;"
      " font-size: 13px; min-width: 150px; }"
      "QComboBox:focus { border-color: #29C5A6; }"
      "QComboBox:disabled { color: #9797B2; }"
      "QComboBox::drop-down { border: none; width: 26px; }"
      "QComboBox::down-arrow { image: url(:/SkyhopPanel/ic_chevron_down.svg); width: 12px; height: 12px; }"
      "QComboBox QAbstractItemView { background: #2C2C42; color: #E2E2F0; selection-background-color: #29C5A6; }");
}

QPixmap sharpPixmap(const QString& resource, QSize size, const QWidget* widget)
{
  // A size of 24 by 24 gives 48 by 48 pixels at ratios 1 and 2, and 72 by 72 at ratio 3. The
  // widget is read for its ratio and must not be null.
  return QIcon(resource).pixmap(size, std::max<qreal>(2.0, widget->devicePixelRatioF()));
}

QPushButton* screenHeader(const QString& title, QWidget* screen)
{
  QPushButton* back = headerButton(QStringLiteral("ic_back"), QObject::tr("Back"), screen);
  back->setGeometry(8, 12, 40, 40);
  auto* label = new QLabel(title, screen);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: #E2E2F0; font-size: 17px; font-weight: 600; background: transparent;"));
  // Equal margins of 60 keep the title centred on the screen although only the left side has a
  // button. The width is read once, so the screen must have its final width before this call: 360
  // gives a label 240 wide.
  label->setGeometry(60, 12, screen->width() - 120, 40);
  return back;
}

} // namespace panel::style
