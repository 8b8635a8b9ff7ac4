#include "SkyhopPanel/BaseAlertView.h"

#include "SkyhopPanel/PanelMetrics.h"
#include "widgets/Cover.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kBoxWidth = 270;
constexpr int kMinBoxHeight = 145;
constexpr int kButtonHeight = 44;
const QColor kBox = panel::kDialogFill;
const QColor kLine{77, 77, 77, 128};
} // namespace

AlertButton::AlertButton(const QString& title, QWidget* parent) : QPushButton(title, parent)
{
  setAccessibleName(title);
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setPixelSize(16);
  setFont(f);
  // This also applies the style sheet for the first time; layoutBox later chooses the corners.
  setBoxCorners(false, false);
}

void AlertButton::setBoxCorners(bool left, bool right)
{
  // The focus shading follows the box's rounded corners where the button lies in one.
  const QColor c = panel::kDialogAction;
  // Each arg() fills the lowest marker left, everywhere it occurs, so the calls must stay in the
  // order %1 to %6; %2 to %4 are each used twice.
  setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; outline: none;"
                               " border-bottom-left-radius: %5px; border-bottom-right-radius: %6px; }"
                               "QPushButton:pressed { color: rgba(%2, %3, %4, 128); }"
                               "QPushButton:focus { background: rgba(%2, %3, %4, 20); }")
                    .arg(c.name())
                    .arg(c.red())
                    .arg(c.green())
                    .arg(c.blue())
                    .arg(left ? 12 : 0)
                    .arg(right ? 12 : 0));
}

BaseAlertView::BaseAlertView(AlertType type, const QString& title, const QString& message)
    : alertType_(type), titleLabel_(new QLabel(title, this)), messageLabel_(new QLabel(message, this))
{
  setAccessibleName(title);
  for (auto [label, size] : {std::pair{titleLabel_, 17}, std::pair{messageLabel_, 13}}) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = label->font();
    f.setPixelSize(size);
    if (label == titleLabel_)
      f.setWeight(QFont::DemiBold);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(panel::kDialogText.name()));
  }
  setFocusPolicy(Qt::StrongFocus);
}

// The single button is the cancel button, so a tip runs buttonCancelBlock when it is closed, and
// buttonOKBlock is not reached. An empty button text becomes "OK".
BaseAlertView* BaseAlertView::initWithTipAlert(const QString& title, const QString& message, const QString& cancelBtnText)
{
  auto* v = new BaseAlertView(Tip, title, message);
  v->cancelButton_ = new AlertButton(cancelBtnText.isEmpty() ? tr("OK") : cancelBtnText, v);
  QObject::connect(v->cancelButton_, &QPushButton::clicked, v, [v] { v->cancelAction(); });
  return v;
}

// The blocks are looked up at click time, so a caller may set them after this returns, as
// LoginViewController::updateUiStatus does with buttonOKBlock.
BaseAlertView* BaseAlertView::initWithChooseAlert(const QString& title, const QString& message, const QString& cancelBtnText,
                                                  const QString& okBtnText)
{
  auto* v = new BaseAlertView(Choice, title, message);
  v->cancelButton_ = new AlertButton(cancelBtnText, v);
  v->ensureButton_ = new AlertButton(okBtnText, v);
  QObject::connect(v->cancelButton_, &QPushButton::clicked, v, [v] { v->cancelAction(); });
  QObject::connect(v->ensureButton_, &QPushButton::clicked, v, [v] { v->ensureAction(); });
  return v;
}

AlertVeil::AlertVeil() : cover_(std::make_unique<panel::Cover>()) { setProperty("panelCover", true); }

// Defined here because unique_ptr needs the complete panel::Cover type to delete it.
AlertVeil::~AlertVeil() = default;

void AlertVeil::showToView(QWidget* parent)
{
  // setParent hides a widget, so the show() below is needed even if the view was visible before.
  setParent(parent);
  setGeometry(parent->rect());
  layoutBox();
  cover_->prepare(this, true);
  QWidget::show();
  raise();
  cover_->engage();
  if (QWidget* w = firstFocus())
    w->setFocus();
}

void AlertVeil::hide()
{
  cover_->release();
  QWidget::hide();
  // Deletion waits for the event loop, because hide() is usually reached from a click handler of
  // one of the view's own buttons.
  deleteLater();
}

void AlertVeil::ensureAction() { hideThenRun(buttonOKBlock); }

void AlertVeil::cancelAction() { hideThenRun(buttonCancelBlock); }

void AlertVeil::hideThenRun(std::function<void()>& block)
{
  // The block is moved into a local so that running it does not depend on the view's member. It
  // runs after hide(), when the cover is already released, so it can open another dialog or
  // screen. With no block set the dialog just closes.
  auto run = std::move(block);
  hide();
  if (run)
    run();
}

void AlertVeil::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_Escape)
    cancelAction();
  else
    QWidget::keyPressEvent(event);
}

void AlertVeil::paintVeil(QPainter& painter)
{
  painter.drawPixmap(rect(), cover_->picture()); // what is behind, out of reach
  // Black at alpha 90 of 255 darkens the picture by about 35 percent.
  painter.fillRect(rect(), QColor(0, 0, 0, 90));
}

void AlertVeil::paintFrame(QPainter& painter, const QRect& box, const QColor& fill)
{
  painter.setRenderHint(QPainter::Antialiasing);
  paintVeil(painter);
  QPainterPath frame;
  frame.addRoundedRect(box, 12, 12);
  painter.fillPath(frame, fill);
  painter.setClipPath(frame);
}

void AlertVeil::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  layoutBox();
}

// Accepting the press keeps it from reaching the parent; a click beside the box does not close the
// dialog.
void AlertVeil::mousePressEvent(QMouseEvent* event) { event->accept(); }

// A destructive choice starts on cancel, and so does a tip, which has no other button.
// keyPressEvent follows the same default.
QWidget* BaseAlertView::firstFocus() { return ensureButton_ && !isDestructive() ? ensureButton_ : cancelButton_; }

void BaseAlertView::layoutBox()
{
  // The box grows when the message needs more lines than its usual 145 points hold.
  const int inner = kBoxWidth - 30;
  const int titleHeight = titleLabel_->heightForWidth(inner);
  const int messageHeight = messageLabel_->heightForWidth(inner);
  // With a title 21 high and a message 16 high the sum is 15 + 21 + 8 + 16 + 15 + 44 = 119, so the
  // box stays at 145; a message 80 high makes it 183.
  const int height = std::max(kMinBoxHeight, 15 + titleHeight + 8 + messageHeight + 15 + kButtonHeight);
  // Centred across, and 30 points above the middle in height.
  box_ = QRect((width() - kBoxWidth) / 2, (this->height() - height) / 2 - 30, kBoxWidth, height);
  titleLabel_->setGeometry(box_.left() + 15, box_.top() + 15, inner, titleHeight);
  messageLabel_->setGeometry(box_.left() + 15, box_.top() + 15 + titleHeight + 8, inner, messageHeight);
  // QRect::bottom() is top + height - 1, hence the + 1: a box at 100 with height 145 has bottom
  // 244, and its buttons start at 201.
  const int buttonsTop = box_.bottom() + 1 - kButtonHeight;
  if (alertType_ == Tip) {
    cancelButton_->setGeometry(box_.left(), buttonsTop, kBoxWidth, kButtonHeight);
    cancelButton_->setBoxCorners(true, true);
  } else {
    cancelButton_->setGeometry(box_.left(), buttonsTop, kBoxWidth / 2, kButtonHeight);
    // The right button takes what the left one leaves, so an odd box width would not open a gap.
    ensureButton_->setGeometry(box_.left() + kBoxWidth / 2, buttonsTop, kBoxWidth - kBoxWidth / 2, kButtonHeight);
    cancelButton_->setBoxCorners(true, false);
    ensureButton_->setBoxCorners(false, true);
  }
}

void BaseAlertView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  paintFrame(p, box_, kBox);
  p.setPen(QPen(kLine, 1));
  const int buttonsTop = box_.bottom() + 1 - kButtonHeight;
  p.drawLine(box_.left(), buttonsTop, box_.right(), buttonsTop);
  if (alertType_ == Choice)
    p.drawLine(box_.left() + kBoxWidth / 2, buttonsTop, box_.left() + kBoxWidth / 2, box_.bottom());
}

// Focus can be on neither button, for example after a click on the selectable message. Enter then
// cancels a destructive choice and confirms any other one.
void BaseAlertView::keyPressEvent(QKeyEvent* event)
{
  switch (event->key()) {
  case Qt::Key_Return:
  case Qt::Key_Enter:
    // The button with the focus; elsewhere the default one (cancel, for what cannot be undone).
    if (alertType_ == Tip || focusWidget() == cancelButton_ || (focusWidget() != ensureButton_ && isDestructive()))
      cancelAction();
    else
      ensureAction();
    return;
  default:
    AlertVeil::keyPressEvent(event); // Esc cancels
  }
}
