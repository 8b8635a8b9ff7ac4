#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPainter;
namespace panel {
class Cover;
}

// A dialog button: a plain title in the system blue, dimmed while pressed.
class AlertButton : public QPushButton {
  Q_OBJECT
public:
  explicit AlertButton(const QString& title = QStringLiteral("OK"), QWidget* parent = nullptr);
  // Rounds the bottom corners that meet the dialog box's own.
  void setBoxCorners(bool left, bool right);
};

// What every in-panel dialog shares: a veil over its parent that takes every click, so nothing
// behind it can be used, and behind which nothing can be reached with Tab or a screen reader (the
// veil shows how it looked); showToView() puts it over a parent, hide() takes it away for good and
// gives the focus back. The confirm and cancel actions close the dialog, then run their block; Esc
// cancels.
class AlertVeil : public QWidget {
  Q_OBJECT
public:
  void showToView(QWidget* parent);
  void hide();
  void ensureAction();
  void cancelAction();
  std::function<void()> buttonOKBlock;
  std::function<void()> buttonCancelBlock;
  // A dialog whose confirmation cannot be undone (a reset, signing out, blocking all traffic): the
  // safe button has the focus and Enter cancels unless the confirm button has the focus.
  void setDestructive(bool destructive) { destructive_ = destructive; }
  bool isDestructive() const { return destructive_; }

protected:
  AlertVeil();
  ~AlertVeil() override;
  // Places the dialog's box and controls in the veil's current size.
  virtual void layoutBox() = 0;
  // The control that has the focus when the dialog shows.
  virtual QWidget* firstFocus() = 0;
  void paintVeil(QPainter& painter);
  // The veil, then the dialog's rounded box filled with `fill`; what is painted next stays inside it.
  void paintFrame(QPainter& painter, const QRect& box, const QColor& fill);
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void hideThenRun(std::function<void()>& block);
  std::unique_ptr<panel::Cover> cover_;
  bool destructive_ = false;
};

// The panel's in-panel dialog: a tip (one button) or a choice (cancel and confirm) in a white box
// over the veil. A button closes it and then runs its block. Enter confirms (a tip: closes), Esc
// cancels.
class BaseAlertView : public AlertVeil {
  Q_OBJECT
public:
  enum AlertType { Tip = 0, Choice = 1 };

  static BaseAlertView* initWithTipAlert(const QString& title, const QString& message, const QString& cancelBtnText);
  static BaseAlertView* initWithChooseAlert(const QString& title, const QString& message, const QString& cancelBtnText,
                                            const QString& okBtnText);

  AlertType alertType() const { return alertType_; }
  AlertButton* ensureButton() const { return ensureButton_; }
  AlertButton* cancelButton() const { return cancelButton_; }
  QRect boxGeometry() const { return box_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void layoutBox() override;
  QWidget* firstFocus() override;

private:
  BaseAlertView(AlertType type, const QString& title, const QString& message);

  AlertType alertType_;
  QLabel* titleLabel_;
  QLabel* messageLabel_;
  AlertButton* ensureButton_ = nullptr;
  AlertButton* cancelButton_ = nullptr;
  QRect box_;
};
