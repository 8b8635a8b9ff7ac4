#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace panel {

// While a dialog or a slide-in screen covers its parent, what it covers is out of reach: the
// parent's own controls (gathered once into a content layer of their own) are hidden, so neither
// Tab nor a screen reader finds them, and the dialog's veil paints how they looked instead. The
// controls keep their own shown or hidden state throughout. The keyboard focus goes back where it
// was when the cover goes. A cover is a widget with the property "panelCover" set.
class Cover {
public:
  Cover() = default;
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  // A cover that goes with its widgets (their parent is being destroyed) leaves them alone.
  ~Cover() = default;

  // Before `cover` shows: where the focus is, and (`picture`) how the parent looks now.
  void prepare(QWidget* cover, bool picture);
  // `cover` is up over all of its parent: what it covers goes.
  void engage();
  // `cover` goes: what it hid comes back, and the focus goes where it was.
  void release();
  const QPixmap& picture() const { return picture_; }

  // The layer of `host`'s own controls (made on first use); none for a host with a layout of its
  // own (nothing is ever shown over those).
  static QWidget* contentOf(QWidget* host);

private:
  QPointer<QWidget> cover_;
  QPointer<QWidget> focus_;
  QPointer<QWidget> hidden_;
  QPixmap picture_;
};

} // namespace panel
