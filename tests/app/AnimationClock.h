#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>

// Drives Qt's animations by hand: advanceBy(ms) moves every running animation that far.
class AnimationClock : public QAnimationDriver {
public:
  AnimationClock()
  {
    install();
    start();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  ~AnimationClock() override { uninstall(); }
  qint64 elapsed() const override { return now_; }
  void advanceBy(qint64 ms)
  {
    // In small steps, so that animations that start at the end of others see their time go by.
    for (qint64 left = ms; left > 0; left -= 16) {
      now_ += std::min<qint64>(16, left);
      QAnimationDriver::advance();
      QCoreApplication::processEvents();
    }
  }

private:
  qint64 now_ = 0;
};
