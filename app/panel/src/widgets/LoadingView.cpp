/*
 * Dims a parent widget and shows a spinner over it. showOver() creates the view once in the
 * caller's slot, then reuses it; dismiss() stops and hides it without deleting it.
 */
#include "SkyhopPanel/LoadingView.h"

#include "SkyhopPanel/KPIndicator.h"

#include <QMouseEvent>
#include <QPainter>

LoadingView::LoadingView(QWidget* parent) : QWidget(parent)
{
  setAccessibleName(tr("Loading"));
}

void LoadingView::start()
{
  if (!indicator_) {
    indicator_ = new KPIndicator(this);
    // Centred once, from the size at the first start(), so showOver() sets the geometry before it
    // calls start().
    indicator_->setGeometry((width() - 40) / 2, (height() - 40) / 2, 40, 40);
    indicator_->setColor(Qt::white);
    indicator_->show();
  }
  indicator_->startAnimation();
  isRuning_ = true;
}

void LoadingView::stop()
{
  if (indicator_)
    indicator_->stopAnimation();
  isRuning_ = false;
}

LoadingView* LoadingView::showOver(QWidget* parent, LoadingView*& slot)
{
  if (!slot)
    slot = new LoadingView(parent);
  slot->setGeometry(parent->rect());
  slot->show();
  slot->raise();
  slot->start();
  return slot;
}

void LoadingView::dismiss(LoadingView* view)
{
  if (!view)
    return;
  view->stop();
  view->hide();
}

void LoadingView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 77)); }

// An accepted press does not travel on to the parent widget.
void LoadingView::mousePressEvent(QMouseEvent* event) { event->accept(); }
