/*
 * Builds the shared pieces of the form screens: labels, tips and buttons in one column, placed by
 * their top edge and owned by the screen passed in, which deletes them with itself. beginWaiting
 * and endWaiting are a pair around a request: the first covers the screen and turns the popover's
 * auto-dismiss off, and the second must follow on success and failure alike, or auto-dismiss stays
 * off.
 */
#include "AccountForm.h"

#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "PanelStyle.h"

#include <QLabel>
#include <QPushButton>

namespace panel::accountform {

int fieldWidth() { return panel::kWidth - 2 * kSide; }

QLabel* intro(QWidget* screen, const QString& text, int top)
{
  auto* l = new QLabel(text, screen);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 14px; background: transparent;"));
  l->setGeometry(kSide, top, fieldWidth(), 44);
  return l;
}

ErrorMessageTipsView* tip(QWidget* screen, int top)
{
  auto* t = new ErrorMessageTipsView(screen);
  t->setGeometry(kSide, top, fieldWidth(), 16);
  return t;
}

QPushButton* mainButton(QWidget* screen, const QString& title, int top)
{
  auto* b = new QPushButton(title, screen);
  b->setAccessibleName(title);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(style::filledButton() +
                   QStringLiteral("QPushButton:disabled { background: rgba(41, 197, 166, 90); color: rgba(255, 255, 255, 140); }"));
  b->setGeometry(kSide, top, fieldWidth(), 44);
  // Starts disabled; the screen has to enable it once its fields can be submitted.
  b->setEnabled(false);
  return b;
}

QPushButton* linkButton(QWidget* screen, const QString& title, int top, const QString& colour)
{
  auto* b = new QPushButton(title, screen);
  b->setAccessibleName(title);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(style::textButton(colour));
  b->setGeometry(kSide, top, fieldWidth(), 24);
  return b;
}

// Type 0 gives "menu" as the source; every other number, such as 1, gives "account".
QVariantMap source(int type)
{
  return {{QStringLiteral("source"), type == 0 ? QStringLiteral("menu") : QStringLiteral("account")}};
}

// The overlay is taken by reference so that the caller's own pointer can be set here and handed to
// endWaiting later.
void beginWaiting(QWidget* screen, LoadingView*& overlay)
{
  LoadingView::showOver(screen, overlay);
  MainViewController::instance().setPopoverAutoDismiss(false);
}

void endWaiting(LoadingView* overlay)
{
  LoadingView::dismiss(overlay);
  MainViewController::instance().setPopoverAutoDismiss(true);
}

} // namespace panel::accountform
