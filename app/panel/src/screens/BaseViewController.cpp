/*
 * Slides screens in and out over their parent while fading them, and keeps the registry of screen
 * objects that are reused between showings. BaseView runs the animation; BaseViewController adds
 * parenting, size and the cover. show() prepares the cover, starts the slide and engages the cover
 * once the slide has ended. close() releases the cover first, slides out the way the screen came,
 * then hides and detaches the screen without deleting it.
 */
#include "SkyhopPanel/BaseViewController.h"

#include "SkyhopPanel/PanelMetrics.h"

#include "widgets/Cover.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

namespace {
constexpr int kSlideMs = 300;
} // namespace

BaseView::BaseView(QWidget* parent) : QWidget(parent), fade_(new QGraphicsOpacityEffect(this))
{
  setAttribute(Qt::WA_StyledBackground);
  fade_->setOpacity(1.0);
  setGraphicsEffect(fade_);
}

// For a screen of 300 by 500, type 0 rests at x -300, type 1 at x 600, type 2 at y 500 and any
// other type at y -1000.
QPoint BaseView::offScreenPoint(int type) const
{
  // The slides as the panel describes them (origin bottom left), turned into top-left points:
  // "below" is a larger y here, "above" a smaller one.
  switch (type) {
  case 0:
    return {-width(), 0};
  case 1:
    return {2 * width(), 0};
  case 2:
    return {0, height()};
  default:
    return {0, -2 * height()};
  }
}

void BaseView::showWithAnimationType(int type)
{
  // Remembered so that the dismissal leaves in the same direction.
  animationType_ = type;
  doAnimationWithType(type, false);
}

void BaseView::dismissWithAniationComplete(std::function<void()> complete)
{
  dismissCompleteBlock = std::move(complete);
  doAnimationWithType(animationType_, true);
}

void BaseView::doAnimationWithType(int type, bool isDismiss)
{
  // Stopping a slide midway does not emit finished, so an interrupted dismissal runs neither
  // slideEnded nor its completion block. Only the groups are direct children; their parts belong
  // to them.
  for (QAbstractAnimation* old : findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly))
    old->stop();
  const QPoint away = offScreenPoint(type);
  auto* group = new QParallelAnimationGroup(this);
  auto* slide = new QPropertyAnimation(this, "pos");
  slide->setDuration(kSlideMs);
  slide->setStartValue(isDismiss ? QPoint(0, 0) : away);
  slide->setEndValue(isDismiss ? away : QPoint(0, 0));
  auto* opacity = new QPropertyAnimation(fade_, "opacity");
  opacity->setDuration(kSlideMs);
  opacity->setStartValue(isDismiss ? 1.0 : 0.0);
  opacity->setEndValue(isDismiss ? 0.0 : 1.0);
  group->addAnimation(slide);
  group->addAnimation(opacity);
  QObject::connect(group, &QAbstractAnimation::finished, this, [this, isDismiss, away] {
    move(isDismiss ? away : QPoint(0, 0));
    fade_->setOpacity(isDismiss ? 0.0 : 1.0);
    // At rest the screen paints straight to the window (an effect renders it through a pixmap).
    fade_->setEnabled(isDismiss);
    slideEnded(isDismiss);
    // The block is taken out of the member before it runs, so it runs once and may itself set a
    // new one.
    if (isDismiss && dismissCompleteBlock)
      std::exchange(dismissCompleteBlock, nullptr)();
  });
  // Puts the screen at its starting point before the first animation step.
  move(isDismiss ? QPoint(0, 0) : away);
  fade_->setEnabled(true);
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void BaseView::hideEvent(QHideEvent* event)
{
  // Jumping to the end does emit finished, so slideEnded and the completion block still run for a
  // screen hidden mid-slide.
  QWidget::hideEvent(event);
  // A slide never runs unseen: it jumps to its end.
  for (QAbstractAnimation* a : findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly))
    if (a->state() == QAbstractAnimation::Running)
      a->setCurrentTime(a->totalDuration());
}

void BaseView::mousePressEvent(QMouseEvent* event) { event->accept(); }

QHash<QString, QPointer<BaseViewController>>& BaseViewController::instances()
{
  static QHash<QString, QPointer<BaseViewController>> all;
  return all;
}

void BaseViewController::resetInstances()
{
  // The registry is emptied before anything is deleted. A screen that was a child of one deleted
  // earlier has a null QPointer by then, and deleting null does nothing.
  for (const QPointer<BaseViewController>& c : std::exchange(instances(), {}))
    delete c.data();
}

BaseViewController::BaseViewController() : cover_(std::make_unique<panel::Cover>())
{
  // Qt no longer clears the background, so a screen has to paint its whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setProperty("panelCover", true);
}

BaseViewController::~BaseViewController() = default;

void BaseViewController::show(QWidget* parent)
{
  setParent(parent);
  resize(coversWholeParent() ? parent->width() : std::min(parent->width(), panel::kWidth), parent->height());
  cover_->prepare(this, false);
  QWidget::show();
  raise();
  showWithAnimationType(screenAnimationType());
}

void BaseViewController::slideEnded(bool dismissed)
{
  if (!dismissed)
    cover_->engage();
}

void BaseViewController::close()
{
  // What it covered is back before it slides away (so the slide shows it), and the focus.
  cover_->release();
  dismissWithAniationComplete([this] {
    hide();
    // Once detached, the screen is not deleted along with its former parent.
    setParent(nullptr);
  });
}
