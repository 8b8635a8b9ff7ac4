/*
 * Covers its parent with a veil and a picture card that holds a title, a message and two stacked
 * buttons. layoutBox places the card and stacks the texts and buttons downwards from it; the
 * card's rectangle is kept in image_, which paintEvent reads, so layout has to run before
 * painting. Clicks on the buttons go to topAction and cancelAction, and Escape takes the same way
 * as the top button.
 */
#include "SkyhopPanel/ServerlistAlertView.h"

#include "widgets/PanelStyle.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>

namespace {
constexpr QSize kImage{270, 273};
} // namespace

ServerlistAlertView::ServerlistAlertView(const QString& title, const QString& message)
    : titleLabel_(new QLabel(title, this)), messageLabel_(new QLabel(message, this)),
      topButton_(new QPushButton(this)), cancelButton_(new QPushButton(this))
{
  setAccessibleName(title);
  // Both labels get the same treatment and differ only in size, weight and colour. Word wrap
  // matters to layoutBox, which asks each label how high it gets at a fixed width.
  for (auto [l, size, bold, colour] : {std::tuple{titleLabel_, 16, true, "rgb(58, 56, 77)"},
                                       std::tuple{messageLabel_, 13, false, "rgb(3, 3, 3)"}}) {
    QFont f = l->font();
    f.setPixelSize(size);
    f.setBold(bold);
    l->setFont(f);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(colour)));
  }
  topButton_->setStyleSheet(panel::style::filledButton(22));
  topButton_->setCursor(Qt::PointingHandCursor);
  cancelButton_->setStyleSheet(panel::style::textButton(QStringLiteral("rgb(120, 118, 140)")) +
                               QStringLiteral("QPushButton { font-weight: bold; }"));
  cancelButton_->setCursor(Qt::PointingHandCursor);
  // Only the top button has a default text; the other one stays blank until setCancelButtonTitle
  // is called.
  setTopButtonTitle(QStringLiteral("OK"));
  QObject::connect(topButton_, &QPushButton::clicked, this, [this] { topAction(); });
  QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelAction(); });
  setTabOrder(topButton_, cancelButton_);
}

void ServerlistAlertView::setTopButtonTitle(const QString& title)
{
  // Text and accessible name are set together, so a screen reader announces what the button shows.
  topButton_->setText(title);
  topButton_->setAccessibleName(title);
}

void ServerlistAlertView::setCancelButtonTitle(const QString& title)
{
  cancelButton_->setText(title);
  cancelButton_->setAccessibleName(title);
}

QWidget* ServerlistAlertView::firstFocus() { return topButton_; }

// Each item starts where the one above ends, so longer text pushes the buttons down while the card
// keeps its size. QRect::bottom() is top + height - 1, hence the + 1 before each gap. In a 400 x
// 600 view the card is at (65, 133) and the title at y 223; a title 20 high ends at 242, so the
// message starts at 251.
void ServerlistAlertView::layoutBox()
{
  // The card is centred 30 points above the middle; the text starts 90 points below its top.
  image_ = QRect((width() - kImage.width()) / 2, (height() - kImage.height()) / 2 - 30, kImage.width(), kImage.height());
  const int titleWidth = kImage.width() - 30;
  const int titleHeight = titleLabel_->heightForWidth(titleWidth);
  titleLabel_->setGeometry(image_.left() + 15, image_.top() + 90, titleWidth, titleHeight);
  const int messageWidth = kImage.width() - 22;
  const int messageHeight = messageLabel_->heightForWidth(messageWidth);
  messageLabel_->setGeometry(image_.left() + 11, titleLabel_->geometry().bottom() + 1 + 8, messageWidth, messageHeight);
  topButton_->setGeometry(image_.left() + 20, messageLabel_->geometry().bottom() + 1 + 24, kImage.width() - 40, 44);
  cancelButton_->setGeometry(image_.left() + 20, topButton_->geometry().bottom() + 1 + 8, kImage.width() - 40, 22);
}

void ServerlistAlertView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The veil goes first, since the card is painted over it.
  paintVeil(p);
  QSvgRenderer(QStringLiteral(":/SkyhopPanel/bg_reminder.svg")).render(&p, QRectF(image_));
}

void ServerlistAlertView::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_Escape)
    topAction(); // the reminder has no "no": closing it goes on like its confirm button
  else
    QWidget::keyPressEvent(event);
}
