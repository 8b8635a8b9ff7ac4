#include "SkyhopPanel/UpdateAlertView.h"

#include "widgets/PanelStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTextBrowser>

namespace {
constexpr int kBoxWidth = 300;
constexpr int kImageHeight = 110;
constexpr int kSide = 20;

QLabel* label(const QString& text, int pixelSize, bool bold, const QString& colour, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText); // the version comes from the update feed
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  l->setFont(f);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
  return l;
}
} // namespace

UpdateAlertView::UpdateAlertView(int alertType, const QString& title, const QString& version, const QString& message)
    : alertType_(alertType), titleLabel_(label(title, 16, true, QStringLiteral("rgb(58, 56, 77)"), this)),
      versionLabel_(label(version, 13, false, QStringLiteral("rgb(120, 118, 140)"), this)),
      messageView_(new QTextBrowser(this)), updateButton_(new QPushButton(tr("Update now"), this)),
      cancelButton_(new QPushButton(tr("Later"), this))
{
  setAccessibleName(title);
  // The version belongs to type 0 alone. layoutBox tests the same condition, and the two must
  // agree or a gap or an unplaced label appears.
  versionLabel_->setVisible(alertType_ == 0);
  // Plain text keeps any markup in the message from being interpreted.
  messageView_->setPlainText(message);
  messageView_->setAccessibleName(tr("What is new"));
  messageView_->setFrameShape(QFrame::NoFrame);
  messageView_->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; color: rgb(3, 3, 3); font-size: 13px; }"));
  messageView_->setVisible(!message.isEmpty());
  updateButton_->setStyleSheet(panel::style::filledButton(20));
  updateButton_->setCursor(Qt::PointingHandCursor);
  cancelButton_->setStyleSheet(panel::style::textButton(QStringLiteral("rgb(120, 118, 140)")));
  cancelButton_->setCursor(Qt::PointingHandCursor);
  // Passes the button its own text again so that the accessible name is set too.
  setUpdateButtonTitle(updateButton_->text());
  setCancelButtonTitle(cancelButton_->text());
  QObject::connect(updateButton_, &QPushButton::clicked, this, [this] { ensureAction(); });
  QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelAction(); });
  setTabOrder(updateButton_, cancelButton_);
}

void UpdateAlertView::setUpdateButtonTitle(const QString& title)
{
  updateButton_->setText(title);
  updateButton_->setAccessibleName(title);
}

void UpdateAlertView::setCancelButtonTitle(const QString& title)
{
  cancelButton_->setText(title);
  cancelButton_->setAccessibleName(title);
}

// With a destructive action the focus starts on the cancel button, so a key press made without
// reading does not set it off.
QWidget* UpdateAlertView::firstFocus() { return isDestructive() && cancelButton_ ? static_cast<QWidget*>(cancelButton_) : updateButton_; }

void UpdateAlertView::layoutBox()
{
  const int inner = kBoxWidth - 2 * kSide;
  int y = kImageHeight + 16;
  // The rows are collected before anything is placed, because the box can be centred only when the
  // total height is known.
  QList<std::pair<QWidget*, int>> rows{{titleLabel_, titleLabel_->heightForWidth(inner)}};
  if (alertType_ == 0)
    rows.append({versionLabel_, versionLabel_->heightForWidth(inner)});
  // isVisibleTo asks whether the message would show once this view does; isVisible would be false
  // while the view itself is still hidden.
  if (messageView_->isVisibleTo(this)) {
    // The document's height depends on its width, so the width is set first. Text 100 high gives a
    // row of 108; text 200 high is cut to 120 and scrolls.
    messageView_->document()->setTextWidth(inner - 8);
    rows.append({messageView_, std::min(120, static_cast<int>(messageView_->document()->size().height()) + 8)});
  }
  rows.append({updateButton_, 40});
  rows.append({cancelButton_, 28});
  // Starts from the picture and its 16 point gap. With rows of 20, 108, 40 and 28, each followed
  // by 10, the sum is 126 + 236 + 8 = 370.
  int height = y;
  for (const auto& [w, h] : rows)
    height += h + 10;
  height += 8;
  // Centred 20 points above the middle, but never closer than 8 to the top edge: a box 370 high in
  // a view of 600 starts at 95.
  box_ = QRect((width() - kBoxWidth) / 2, std::max(8, (this->height() - height) / 2 - 20), kBoxWidth, height);
  y = box_.top() + kImageHeight + 16;
  for (const auto& [w, h] : rows) {
    // The update button is inset 40 on both sides and is 220 wide, the other rows 260.
    const int side = w == updateButton_ ? kSide + 20 : kSide;
    w->setGeometry(box_.left() + side, y, kBoxWidth - 2 * side, h);
    y += h + 10;
  }
}

void UpdateAlertView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  paintFrame(p, box_, QColor(252, 252, 252));
  QSvgRenderer(QStringLiteral(":/SkyhopPanel/bg_upgrade.svg")).render(&p, QRectF(box_.left(), box_.top(), kBoxWidth, kImageHeight));
}
