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
  bool isRuning() const { return isRuning_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  KPIndicator* indicator_ = nullptr;
  bool isRuning_ = false;
};
