#include "SkyhopPanel/AppCollectionView.h"

#include <QAbstractItemModel>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>

#include <cmath>

using namespace skyhop;

namespace {

constexpr double kLongPressSeconds = 1.2;
constexpr int kIconSize = 56;
// Must match the rgb(35, 35, 52) written out in the style sheets of the grid and the scroll area,
// or the header would stand out from the ground behind the tiles.
const QColor kGridBackground{35, 35, 52};

// A keyframe animation of `values` at the key times 0, 0.25, 0.75 and 1 over `ms`.
QVariantAnimation* keyframes(QObject* parent, int ms, const std::array<double, 4>& values,
                             std::function<void(double)> apply)
{
  // `parent` is also the context of the connection, so `apply` is no longer called once `parent`
  // is gone. The key times are fractions of `ms`: over 200 ms the second value is reached at 50 ms
  // and the third at 150 ms.
  auto* a = new QVariantAnimation(parent);
  a->setDuration(ms);
  a->setKeyValueAt(0.0, values[0]);
  a->setKeyValueAt(0.25, values[1]);
  a->setKeyValueAt(0.75, values[2]);
  a->setKeyValueAt(1.0, values[3]);
  QObject::connect(a, &QVariantAnimation::valueChanged, parent, [apply = std::move(apply)](const QVariant& v) { apply(v.toDouble()); });
  return a;
}

} // namespace

// ---- the icon -----------------------------------------------------------------------------------

AppCollectionViewItemImage::AppCollectionViewItemImage(QWidget* parent) : QWidget(parent)
{
  // The 4 pixels on each side leave room to turn: at 4.5 degrees a 56-pixel square reaches about
  // 30 pixels from the middle, within the 32 the widget has.
  setFixedSize(kIconSize + 8, kIconSize + 8);
  setCursor(Qt::PointingHandCursor);
}

void AppCollectionViewItemImage::setIcon(const QIcon& icon)
{
  icon_ = icon;
  update();
}

void AppCollectionViewItemImage::setAngle(double radians)
{
  angle_ = radians;
  update();
}

void AppCollectionViewItemImage::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Turned about the middle.
  p.translate(width() / 2.0, height() / 2.0);
  // QPainter turns in degrees while the angle is kept in radians: 0.0785 gives about 4.5.
  p.rotate(angle_ * 180.0 / M_PI);
  p.translate(-width() / 2.0, -height() / 2.0);
  const QRect frame((width() - kIconSize) / 2, (height() - kIconSize) / 2, kIconSize, kIconSize);
  if (!icon_.isNull())
    icon_.paint(&p, frame);
  if (shadowed_) {
    QPainterPath shade;
    shade.addRoundedRect(frame, 10, 10);
    p.fillPath(shade, QColor(0, 0, 0, 128));
  }
}

void AppCollectionViewItemImage::mousePressEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton)
    return QWidget::mousePressEvent(event);
  shadowed_ = true;
  update();
  // If the button stays down for 1.2 s, the shade goes and a long press is reported without
  // waiting for the release. The callback comes last, when the icon's own state is settled.
  pressTimer_.after(Seconds(kLongPressSeconds), [this] {
    shadowed_ = false;
    update();
    if (onImageLongPress)
      onImageLongPress();
  });
  event->accept();
}

void AppCollectionViewItemImage::mouseReleaseEvent(QMouseEvent* event)
{
  // Read before cancel(), which ends the timer. A timer still running means a press shorter than
  // 1.2 s; after a long press it has already fired, so the release adds no click.
  const bool shortPress = pressTimer_.isActive();
  pressTimer_.cancel();
  shadowed_ = false;
  update();
  // A release outside the icon calls the click off, as with an ordinary button.
  if (shortPress && rect().contains(event->position().toPoint()) && onImageClicked)
    onImageClicked();
  event->accept();
}

// ---- a tile -------------------------------------------------------------------------------------

AppCollectionViewItem::AppCollectionViewItem(int index, AppCollectionDelegate* delegate, QWidget* parent)
    : QWidget(parent), index_(index), delegate_(delegate), appIcon_(new AppCollectionViewItemImage(this)),
      deleteBtn_(new QPushButton(this))
{
  setFixedSize(kSize);
  setFocusPolicy(Qt::StrongFocus);
  appIcon_->move((kSize.width() - appIcon_->width()) / 2, 6);
  // These callbacks read index_ when they run and use delegate_ without a null test, so the
  // delegate must be set and must outlive the tile.
  appIcon_->onImageClicked = [this] { delegate_->onItemClicked(index_); };
  appIcon_->onImageLongPress = [this] { delegate_->onItemLongPress(index_); };
  deleteBtn_->setIcon(QIcon(QStringLiteral(":/SkyhopPanel/ic_delete_app.svg")));
  deleteBtn_->setIconSize(QSize(22, 22));
  deleteBtn_->setFlat(true);
  deleteBtn_->setCursor(Qt::PointingHandCursor);
  deleteBtn_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
  deleteBtn_->setGeometry(2, 0, 24, 24);
  deleteBtn_->hide();
  QObject::connect(deleteBtn_, &QPushButton::clicked, this, [this] { delegate_->onDeleteBtnClicked(index_); });
}

// Stopped here, while the icon that the animation steps move still exists; child widgets are
// destroyed later, in the QWidget base.
AppCollectionViewItem::~AppCollectionViewItem() { stopAnimation(); }

void AppCollectionViewItem::setImage(const QIcon& icon, const QString& name)
{
  appIcon_->setIcon(icon);
  name_ = name;
  setAccessibleName(name);
  // The button shows only a picture, so its spoken name includes the app's name to tell one tile's
  // button from another's.
  deleteBtn_->setAccessibleName(tr("Remove %1").arg(name));
  setToolTip(name);
  update();
}

// May be called again with the mode unchanged, as reloadData does: a tile that already wobbles
// keeps its rhythm, because startAnimation returns early.
void AppCollectionViewItem::setDeleteMode(bool deleteMode)
{
  deleteBtn_->setVisible(deleteMode);
  if (deleteMode)
    startAnimation();
  else
    stopAnimation();
}

bool AppCollectionViewItem::isWobbling() const { return wobble_ && wobble_->state() == QAbstractAnimation::Running; }

void AppCollectionViewItem::startAnimation()
{
  // A second start could take rest_ from the middle of a shake, and the icon would then come to
  // rest a pixel off.
  if (wobble_)
    return;
  rest_ = appIcon_->pos();
  // A 0.6 s cycle, without end: a turn of 4.5 degrees each way over 0.2 s and a 1-point shake over
  // 0.3 s, both from the same key times; each tile starts after its own 0-199 ms.
  auto* turn = keyframes(this, 200, {0, 0.0785, -0.0785, 0}, [this](double r) { appIcon_->setAngle(r); });
  // Widgets sit on whole pixels, so the shake moves in steps: a dx of 0.6 becomes 1 and one of 0.4
  // becomes 0.
  auto* shake = keyframes(this, 300, {0, 1, -1, 0}, [this](double dx) { appIcon_->move(rest_ + QPoint(qRound(dx), 0)); });
  // A group takes ownership of what is added to it, so the whole tree ends up under `wobble` and
  // is freed with it. The parallel group lasts as long as its longer part, 300 ms, and the 300 ms
  // pause completes the cycle.
  auto* both = new QParallelAnimationGroup;
  both->addAnimation(turn);
  both->addAnimation(shake);
  auto* cycle = new QSequentialAnimationGroup;
  cycle->addAnimation(both);
  cycle->addPause(300);
  // Only the inner cycle repeats. With the endless loop on the outer group, the random delay would
  // come back in each round.
  cycle->setLoopCount(-1);
  auto* wobble = new QSequentialAnimationGroup(this);
  wobble->addPause(QRandomGenerator::global()->bounded(200));
  wobble->addAnimation(cycle);
  wobble_ = wobble;
  wobble->start(QAbstractAnimation::DeleteWhenStopped);
}

void AppCollectionViewItem::stopAnimation()
{
  // Stopping leaves the icon as the last step put it, so the turn and the place are reset below.
  if (wobble_)
    wobble_->stop();
  appIcon_->setAngle(0);
  // Before the first wobble rest_ is (0, 0), and the icon must not be moved there. A recorded
  // place is never null, because the icon sits 6 pixels down.
  if (!rest_.isNull())
    appIcon_->move(rest_);
}

void AppCollectionViewItem::contextMenuEvent(QContextMenuEvent* event)
{
  // Global coordinates, because a popup menu is placed on the screen and not within the tile.
  delegate_->onItemMenu(index_, event->globalPos());
  event->accept();
}

void AppCollectionViewItem::keyPressEvent(QKeyEvent* event)
{
  switch (event->key()) {
  case Qt::Key_Return:
  case Qt::Key_Enter:
  case Qt::Key_Space:
    delegate_->onItemClicked(index_);
    return;
  case Qt::Key_Delete:
  case Qt::Key_Menu:
    // The keyboard's long press: edit mode.
    delegate_->onItemLongPress(index_);
    return;
  default:
    // The base class leaves other keys unhandled, so they travel on to the parents, where the
    // scroll area can use the arrow keys.
    QWidget::keyPressEvent(event);
  }
}

void AppCollectionViewItem::focusInEvent(QFocusEvent* event)
{
  QWidget::focusInEvent(event);
  // The focus ring is drawn from hasFocus(), so both gaining and losing the focus need a repaint.
  update();
}

void AppCollectionViewItem::focusOutEvent(QFocusEvent* event)
{
  QWidget::focusOutEvent(event);
  update();
}

void AppCollectionViewItem::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hasFocus()) {
    QPainterPath ring;
    ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    p.fillPath(ring, QColor(255, 255, 255, 20));
  }
  QFont f = font();
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(QColor(226, 226, 240));
  // The icon's bottom row is 69 (6 + 64 - 1), so the name starts at 73. The shake is sideways only
  // and does not disturb it.
  const QRect text(2, appIcon_->geometry().bottom() + 4, width() - 4, 30);
  // Elided against two lines' length, less 8 pixels for space lost at the wrap: a text width of 80
  // allows a name of 152 pixels.
  p.drawText(text, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
             p.fontMetrics().elidedText(name_, Qt::ElideRight, text.width() * 2 - 8));
}

// ---- the grid -----------------------------------------------------------------------------------

AppCollectionView::AppCollectionView(QAbstractItemModel* model, AppCollectionDelegate* delegate, QWidget* parent)
    : QWidget(parent), model_(model), delegate_(delegate), scroll_(new QScrollArea(this)), grid_(new QWidget)
{
  // The tiles follow the model.
  QObject::connect(model_, &QAbstractItemModel::modelReset, this, [this] { reloadData(); });
  for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    QObject::connect(model_, change, this, [this] { reloadData(); });
  QObject::connect(model_, &QAbstractItemModel::dataChanged, this, [this] { reloadData(); });
  setTitle(tr("Apps through the VPN"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  layout_ = new QGridLayout(grid_);
  layout_->setContentsMargins(16, 8, 16, 16);
  layout_->setHorizontalSpacing(4);
  layout_->setVerticalSpacing(8);
  layout_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  grid_->setStyleSheet(QStringLiteral("background: rgb(35, 35, 52);"));
  grid_->installEventFilter(this);
  scroll_->setWidget(grid_);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: rgb(35, 35, 52); border: none; }"
                                        "QScrollBar:vertical { background: transparent; width: 8px; }"
                                        "QScrollBar::handle:vertical { background: #4A4A66; border-radius: 4px; min-height: 32px; }"
                                        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
}

int AppCollectionView::count() const { return model_->rowCount() + 1; }

void AppCollectionView::setDeleteMode(bool deleteMode)
{
  deleteMode_ = deleteMode;
  reloadData();
}

void AppCollectionView::reloadData()
{
  const int count = this->count();
  // A tile's icon and name, and whether it is in delete mode (the add tile never is).
  const auto show = [this, count](AppCollectionViewItem* item) {
    const int i = item->index();
    if (i == count - 1) {
      item->setImage(QIcon(QStringLiteral(":/SkyhopPanel/ic_add_game.svg")), tr("Add an application"));
      item->setDeleteMode(false);
      return;
    }
    const QMap<int, QVariant> content = model_->itemData(model_->index(i, 0));
    item->setImage(content.value(Qt::DecorationRole).value<QIcon>(), content.value(Qt::DisplayRole).toString());
    item->setDeleteMode(deleteMode_);
  };
  if (count == items_.size()) {
    // The same tiles (a change of mode, say): updated in place, so a pressed or focused tile stays.
    for (AppCollectionViewItem* item : items_)
      show(item);
    return;
  }
  for (AppCollectionViewItem* item : std::exchange(items_, {}))
    delete item;
  QWidget* previous = nullptr;
  for (int i = 0; i < count; ++i) {
    auto* item = new AppCollectionViewItem(i, delegate_, grid_);
    layout_->addWidget(item, i / kColumns, i % kColumns);
    item->show();
    show(item);
    if (previous)
      setTabOrder(previous, item);
    previous = item;
    items_.append(item);
  }
}

void AppCollectionView::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  scroll_->setGeometry(0, kHeaderHeight, width(), height() - kHeaderHeight);
}

void AppCollectionView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), kGridBackground);
  // The header: the grid's title.
  QFont f = font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(QColor(226, 226, 240));
  p.drawText(QRect(20, 22, width() - 40, 28), Qt::AlignLeft | Qt::AlignVCenter, title_);
}

void AppCollectionView::setTitle(const QString& title)
{
  title_ = title;
  setAccessibleName(title);
  update();
}

void AppCollectionView::mousePressEvent(QMouseEvent* event)
{
  delegate_->appCollectionViewMouseDown();
  event->accept();
}

bool AppCollectionView::eventFilter(QObject* watched, QEvent* event)
{
  // A click between the tiles.
  if (watched == grid_ && event->type() == QEvent::MouseButtonPress)
    delegate_->appCollectionViewMouseDown();
  return QWidget::eventFilter(watched, event);
}

// ---- the hint -----------------------------------------------------------------------------------

AddGameTipsView::AddGameTipsView(QWidget* parent)
    : QWidget(parent), text_(tr("Add an app: a click starts it through the VPN, connecting first."))
{
  // The mouse goes through the hint to whatever lies beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(text_);
  resize(220, 54);
}

void AddGameTipsView::setText(const QString& text)
{
  text_ = text;
  setAccessibleName(text);
  update();
}

void AddGameTipsView::setScale(double scale)
{
  scale_ = scale;
  update();
}

void AddGameTipsView::play()
{
  // Overshoots before it settles: from 0 up to 1.4 at 200 ms, then back to 1 at 400 ms. The
  // animation deletes itself when done, so each call makes a new one.
  auto* grow = new QPropertyAnimation(this, "scale", this);
  grow->setDuration(400);
  grow->setKeyValueAt(0.0, 0.0);
  grow->setKeyValueAt(0.5, 1.4);
  grow->setKeyValueAt(1.0, 1.0);
  grow->start(QAbstractAnimation::DeleteWhenStopped);
}

void AddGameTipsView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Grown from the middle of its left edge, where it points at the add tile.
  p.translate(0, height() / 2.0);
  // Only the painting is scaled; the widget keeps its size. At 0.5 the right edge of a 220-pixel
  // bubble is drawn at 110, while the arrow's tip stays where it is.
  p.scale(scale_, scale_);
  p.translate(0, -height() / 2.0);
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(8, 0, width() - 8, height()), 10, 10);
  QPolygonF arrow;
  arrow << QPointF(0, height() / 2.0) << QPointF(9, height() / 2.0 - 7) << QPointF(9, height() / 2.0 + 7);
  bubble.addPolygon(arrow);
  // The arrow reaches 1 pixel into the rounded box. Under the path's default odd-even rule that
  // overlap would stay unfilled, so simplified() first joins the two outlines.
  p.fillPath(bubble.simplified(), QColor(41, 197, 166));
  QFont f = font();
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(18, 4, width() - 26, height() - 8), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text_);
}
