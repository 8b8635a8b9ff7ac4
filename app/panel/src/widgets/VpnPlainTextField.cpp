/*
 * Provides the panel's text fields and the error line that goes with them. The container paints
 * the box and the focus ring, while a frameless, transparent QLineEdit inside it takes the input.
 * The password field differs only in its echo mode.
 */
#include "SkyhopPanel/VpnPlainTextField.h"

#include "SkyhopPanel/PanelMetrics.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

VpnPlainTextField::VpnPlainTextField(QWidget* parent, const QString& placeholder) : QWidget(parent), textField_(new QLineEdit(this))
{
  textField_->setPlaceholderText(placeholder);
  textField_->setAccessibleName(placeholder);
  textField_->setFrame(false);
  textField_->setAttribute(Qt::WA_MacShowFocusRect, false);
  textField_->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: transparent; border: none; font-size: 14px;"
                                           " selection-background-color: rgb(41, 197, 166); }"));
  // The style sheet names no placeholder colour, so the palette supplies it.
  QPalette p = textField_->palette();
  p.setColor(QPalette::PlaceholderText, panel::kFieldPlaceholder);
  textField_->setPalette(p);
  // Giving focus to the container passes it to the line edit, so callers can treat the two as one
  // widget.
  setFocusProxy(textField_);
  // Focus changes reach the line edit, not the container that paints the ring, so the container
  // has to watch for them.
  textField_->installEventFilter(this);
}

bool VpnPlainTextField::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == textField_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    update(); // the focus ring
  return QWidget::eventFilter(watched, event);
}

void VpnPlainTextField::resizeEvent(QResizeEvent*)
{
  // Centred, stretched to the container's sides.
  const int h = textField_->sizeHint().height();
  // With a height of 40 and a size hint of 20 the line edit sits at y = 10, with 12 pixels free at
  // each side.
  textField_->setGeometry(12, (height() - h) / 2, width() - 24, h);
}

void VpnPlainTextField::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()), 4, 4);
  p.fillPath(box, panel::kFieldFill);
  if (textField_->hasFocus()) {
    p.setPen(QPen(QColor(41, 197, 166), 1.5));
    p.drawPath(box);
  }
}

VpnSecurityTextField::VpnSecurityTextField(QWidget* parent, const QString& placeholder) : VpnPlainTextField(parent, placeholder)
{
  textField()->setEchoMode(QLineEdit::Password);
}

ErrorMessageTipsView::ErrorMessageTipsView(QWidget* parent) : QLabel(parent)
{
  // Plain text shows any markup in a message literally.
  setTextFormat(Qt::PlainText);
  setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(panel::kFieldErrorText.name()));
  hide();
}

// An empty message hides the label, which is how clear() works.
void ErrorMessageTipsView::showMessage(const QString& message)
{
  setText(message);
  setAccessibleName(message);
  setVisible(!message.isEmpty());
}

void ErrorMessageTipsView::clear() { showMessage(QString()); }
