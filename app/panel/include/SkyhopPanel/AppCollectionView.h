#pragma once

#include "platform/Scheduler.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

class QAbstractAnimation;
class QGridLayout;
class QPushButton;
class QScrollArea;

class QAbstractItemModel;

// The expanded panel's grid of applications to run through the VPN: one tile per row of its model
// (the row's name and icon) and the add tile last. A press held for 1.2 s is a long press; tiles
// wobble in delete mode and show their delete buttons. The grid reports every click to its delegate.
class AppCollectionViewItemImage;

class AppCollectionDelegate {
public:
  virtual ~AppCollectionDelegate() = default;
  virtual void onItemClicked(int index) = 0;
  virtual void onItemLongPress(int index) = 0;
  virtual void onDeleteBtnClicked(int index) = 0;
  // A right click on a tile (or its menu key), at `globalPosition`.
  virtual void onItemMenu(int index, const QPoint& globalPosition) = 0;
  virtual void appCollectionViewMouseDown() = 0;
};

// A tile's icon: reports clicks and long presses (1.2 s held), darkened while pressed, and turned
// by the wobble.
class AppCollectionViewItemImage : public QWidget {
  Q_OBJECT
public:
  explicit AppCollectionViewItemImage(QWidget* parent = nullptr);
  void setIcon(const QIcon& icon);
  QIcon icon() const { return icon_; }
  void setAngle(double radians);
  bool isShadowed() const { return shadowed_; }
  std::function<void()> onImageClicked;
  std::function<void()> onImageLongPress;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  QIcon icon_;
  double angle_ = 0;
  bool shadowed_ = false;
  skyhop::TimerGuard pressTimer_;
};

// One tile: the icon, the name below and, in delete mode, the delete button at the top left.
class AppCollectionViewItem : public QWidget {
  Q_OBJECT
public:
  AppCollectionViewItem(int index, AppCollectionDelegate* delegate, QWidget* parent = nullptr);
  ~AppCollectionViewItem() override;
  int index() const { return index_; }
  void setImage(const QIcon& icon, const QString& name);
  void setDeleteMode(bool deleteMode);
  bool isWobbling() const;
  AppCollectionViewItemImage* appIcon() const { return appIcon_; }
  QPushButton* deleteBtn() const { return deleteBtn_; }

  static constexpr QSize kSize{84, 104};

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void startAnimation();
  void stopAnimation();
  int index_;
  AppCollectionDelegate* delegate_;
  AppCollectionViewItemImage* appIcon_;
  QPushButton* deleteBtn_;
  QString name_;
  QPointer<QAbstractAnimation> wobble_;
  QPoint rest_;
};

// The grid: a header and the tiles, four to a row, scrolling when there are more.
class AppCollectionView : public QWidget {
  Q_OBJECT
public:
  AppCollectionView(QAbstractItemModel* model, AppCollectionDelegate* delegate, QWidget* parent = nullptr);
  void reloadData();
  // The tiles and the add tile.
  int count() const;
  void setDeleteMode(bool deleteMode);
  bool isDeleteMode() const { return deleteMode_; }
  // The header's title (also the grid's accessible name).
  void setTitle(const QString& title);
  QString title() const { return title_; }
  QList<AppCollectionViewItem*> items() const { return items_; }
  AppCollectionViewItem* item(int index) const { return items_.value(index); }
  static constexpr int kColumns = 4;
  static constexpr int kHeaderHeight = 72;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QAbstractItemModel* model_;
  AppCollectionDelegate* delegate_;
  bool deleteMode_ = false;
  QScrollArea* scroll_;
  QWidget* grid_;
  QGridLayout* layout_;
  QList<AppCollectionViewItem*> items_;
  QString title_;
};

// The hint beside the add tile while no application is chosen: it grows in (0 to 1.4 to 1.0 over
// 0.4 s) from its left edge.
class AddGameTipsView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double scale READ scale WRITE setScale)
public:
  explicit AddGameTipsView(QWidget* parent = nullptr);
  double scale() const { return scale_; }
  void setScale(double scale);
  void play();
  void setText(const QString& text);
  QString text() const { return text_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  double scale_ = 1.0;
  QString text_;
};
