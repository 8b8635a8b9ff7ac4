#pragma once

#include <QWidget>

class KPIndicator;

// A translucent overlay with a centred indicator that blocks the panel below while it waits.
class LoadingView : public QWidget {
  Q_OBJECT
public:
  explicit LoadingView(QWidget* parent = nullptr);
  void start();
  void stop();
  // Covers `parent` and starts, made on first use in `slot`.
  static LoadingView* showOver(QWidget* parent, LoadingView*& slot);
  // Stops and hides it (nothing when none was made).
  static void dismiss(LoadingView* view);
  bool isRuning() const { return isRuning_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  KPIndicator* indicator_ = nullptr;
  bool isRuning_ = false;
};
