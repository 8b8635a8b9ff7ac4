#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

namespace panel {
class Cover;
}

class QGraphicsOpacityEffect;

// A screen that slides in over the panel and out again: from the left (0), from the right (1),
// up from below (2) or down from above (3), in 0.3 s while fading in. It takes every click that
// lands on it, so nothing below can be used while it is there.
class BaseView : public QWidget {
  Q_OBJECT
public:
  explicit BaseView(QWidget* parent = nullptr);

  int animationType() const { return animationType_; }
  void setAnimationType(int type) { animationType_ = type; }
  std::function<void()> dismissCompleteBlock;

  void showWithAnimationType(int type);
  void dismissWithAniationComplete(std::function<void()> complete);
  // Where the view rests off screen for `type`, in its parent's coordinates.
  QPoint offScreenPoint(int type) const;

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // A slide ended: in place (shown) or away (dismissed).
  virtual void slideEnded(bool dismissed) { Q_UNUSED(dismissed); }

private:
  void doAnimationWithType(int type, bool isDismiss);
  int animationType_ = 0;
  QGraphicsOpacityEffect* fade_;
};

// One instance per screen class, added over a parent panel by show() and taken away by close().
class BaseViewController : public BaseView {
  Q_OBJECT
public:
  // The one instance of T (made on first use).
  template <class T>
  static T& instance()
  {
    QPointer<BaseViewController>& slot = instances()[QString::fromLatin1(T::staticMetaObject.className())];
    if (!slot)
      slot = new T;
    return *static_cast<T*>(slot.data());
  }
  // Tests: forgets every instance.
  static void resetInstances();

  void show(QWidget* parent);
  void close();
  // The slide of this screen's class.
  virtual int screenAnimationType() const { return 0; }
  // Whether the screen covers all of its parent; otherwise it covers the panel's first 375 points
  // (an expanded panel's application half stays).
  virtual bool coversWholeParent() const { return false; }

protected:
  // A screen paints every pixel of itself, so nothing below it is drawn while it shows.
  BaseViewController();
  ~BaseViewController() override;
  void slideEnded(bool dismissed) override;

private:
  // Screens live in the panel they were shown over: a pointer clears when that panel goes.
  static QHash<QString, QPointer<BaseViewController>>& instances();
  // In place, what the screen covers is out of reach of Tab and of screen readers.
  std::unique_ptr<panel::Cover> cover_;
};
