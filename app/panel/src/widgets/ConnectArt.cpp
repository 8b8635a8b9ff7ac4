#include "widgets/ConnectArt.h"

#include "SkyhopPanel/PanelMetrics.h"
#include "widgets/PanelViews.h"

#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>

namespace panel {

namespace {

// The top-left point of a 290-point piece whose bottom-left corner the panel gives.
QPoint pieceTopLeft(QPointF bottomLeft) { return (toTopLeft(bottomLeft) - QPointF(0, kRingSize.height())).toPoint(); }

} // namespace

ConnectArt::ConnectArt(QWidget* panel) : QObject(panel), panel_(panel), globe_(new GlobeView(panel)), ring_(new ProgressRing(panel))
{
  globe_->setImage(QStringLiteral("earth_unconnect"));
  const QPoint ringTopLeft = (toTopLeft(kGlobeCentre) - QPointF(kRingSize.width() / 2.0, kRingSize.height() / 2.0)).toPoint();
  globe_->setGeometry(QRect(ringTopLeft, kRingSize));
  ring_->setGeometry(QRect(ringTopLeft, kRingSize));
  ring_->hide();
  for (auto [piece, image] : {std::pair{&top_, "helmet_top"}, std::pair{&left_, "helmet_left"}, std::pair{&right_, "helmet_right"},
                              std::pair{&eye_, "helmet_eye"}}) {
    *piece = new ImagePiece(panel);
    (*piece)->setImage(QString::fromLatin1(image));
    (*piece)->setGeometry(QRect(pieceTopLeft(kEmblem), kRingSize));
    (*piece)->hide();
  }
}

void ConnectArt::panelShown()
{
  if (!spinning_) {
    spinning_ = true;
    // The globe turns once every 90 s, clockwise, for as long as the panel is shown.
    auto* spin = new QVariantAnimation(this);
    spin->setStartValue(0.0);
    spin->setEndValue(-360.0);
    spin->setDuration(90000);
    spin->setLoopCount(-1);
    QObject::connect(spin, &QVariantAnimation::valueChanged, globe_, [this](const QVariant& v) { globe_->setAngle(v.toDouble()); });
    spin->start();
    track(spin);
  }
  for (const QPointer<QAbstractAnimation>& a : std::exchange(pausedWhileHidden_, {}))
    if (a && a->state() == QAbstractAnimation::Paused)
      a->resume();
}

void ConnectArt::panelHidden()
{
  for (QAbstractAnimation* a : findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly))
    if (a->state() == QAbstractAnimation::Running) {
      a->pause();
      pausedWhileHidden_ << a;
    }
}

void ConnectArt::track(QAbstractAnimation* animation)
{
  if (!panel_->isVisible() && animation->state() == QAbstractAnimation::Running) {
    animation->pause();
    pausedWhileHidden_ << animation;
  }
}

bool ConnectArt::isConnectingRunning() const
{
  return progress_ && progress_->state() != QAbstractAnimation::Stopped && ring_->isVisibleTo(panel_);
}

double ConnectArt::strokeEnd() const { return ring_->strokeEnd(); }

bool ConnectArt::isRingShown() const { return ring_->isVisibleTo(panel_); }

void ConnectArt::startConnecting()
{
  ++connectingStarts_;
  if (progress_)
    progress_->stop();
  delete progress_;
  ring_->setStrokeEnd(0);
  ring_->show();
  auto* fill = new QVariantAnimation;
  fill->setStartValue(0.0);
  fill->setEndValue(0.9999);
  fill->setDuration(60000);
  fill->setEasingCurve(ProgressRing::connectingCurve());
  QObject::connect(fill, &QVariantAnimation::valueChanged, ring_, [this](const QVariant& v) { ring_->setStrokeEnd(v.toDouble()); });
  // The group's clock goes on after the ring is full, so the end knows how long connecting took.
  auto* group = new QSequentialAnimationGroup(this);
  group->addAnimation(fill);
  group->addPause(24 * 3600 * 1000);
  progress_ = group;
  group->start();
  track(group);
  globe_->setImage(QStringLiteral("earth"));
}

void ConnectArt::stopConnecting()
{
  if (!progress_)
    return;
  const double elapsed = progress_->currentTime() / 1000.0;
  const double x = elapsed > 60.0 ? 0.0 : elapsed / 60.0;
  const double from = ProgressRing::connectingCurve().valueForProgress(x);
  progress_->stop();
  delete progress_;
  auto* finish = new QVariantAnimation(this);
  finish->setStartValue(from);
  finish->setEndValue(1.0);
  finish->setDuration(500);
  finish->setEasingCurve(QEasingCurve::InOutQuad);
  QObject::connect(finish, &QVariantAnimation::valueChanged, ring_, [this](const QVariant& v) { ring_->setStrokeEnd(v.toDouble()); });
  QObject::connect(finish, &QAbstractAnimation::finished, ring_, [this] { ring_->hide(); });
  progress_ = finish;
  finish->start();
  track(finish);
}

void ConnectArt::moveEmblem(ImagePiece* piece, QPointF from, QPointF to, double fromOpacity, double toOpacity, double delay, bool hideAtEnd)
{
  if (QPointer<QAbstractAnimation> old = emblemAnimations_.value(piece))
    old->stop(); // deletes itself
  piece->show();
  piece->raise();
  auto* group = new QSequentialAnimationGroup(this);
  if (delay > 0)
    group->addPause(static_cast<int>(delay * 1000));
  auto* both = new QParallelAnimationGroup;
  auto* move = new QPropertyAnimation(piece, "pos");
  move->setStartValue(pieceTopLeft(from));
  move->setEndValue(pieceTopLeft(to));
  move->setDuration(1000);
  auto* fade = new QVariantAnimation;
  fade->setStartValue(fromOpacity);
  fade->setEndValue(toOpacity);
  fade->setDuration(1000);
  QObject::connect(fade, &QVariantAnimation::valueChanged, piece, [piece](const QVariant& v) { piece->setOpacity(v.toDouble()); });
  both->addAnimation(move);
  both->addAnimation(fade);
  group->addAnimation(both);
  piece->setOpacity(fromOpacity);
  piece->move(pieceTopLeft(from));
  QObject::connect(group, &QAbstractAnimation::finished, piece, [piece, to, toOpacity, hideAtEnd] {
    piece->move(pieceTopLeft(to));
    piece->setOpacity(toOpacity);
    if (hideAtEnd)
      piece->hide();
  });
  emblemAnimations_.insert(piece, group);
  group->start(QAbstractAnimation::DeleteWhenStopped);
  track(group);
}

void ConnectArt::connected()
{
  moveEmblem(top_, kEmblemTopFrom, kEmblem, 0, 1, 0, false);
  moveEmblem(left_, kEmblemLeftFrom, kEmblem, 0, 1, 0, false);
  moveEmblem(right_, kEmblemRightFrom, kEmblem, 0, 1, 0, false);
  eye_->setOpacity(0);
  moveEmblem(eye_, kEmblem, kEmblem, 0, 1, 1.2, false);
  globe_->setImage(QStringLiteral("earth"));
}

void ConnectArt::disconnected()
{
  if (top_->isVisibleTo(panel_)) {
    moveEmblem(top_, kEmblem, kEmblemTopFrom, 1, 0, 0, true);
    moveEmblem(left_, kEmblem, kEmblemLeftFrom, 1, 0, 0, true);
    moveEmblem(right_, kEmblem, kEmblemRightFrom, 1, 0, 0, true);
    moveEmblem(eye_, kEmblem, kEmblem, 1, 0, 0, true);
  }
  globe_->setImage(QStringLiteral("earth_unconnect"));
}

} // namespace panel
