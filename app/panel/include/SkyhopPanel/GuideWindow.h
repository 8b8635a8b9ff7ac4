#pragma once

#include <QWidget>
#include <functional>

class QPushButton;

// Shown once, before the first IPSec connection: what happens when Skyhop sets IPSec up. Its
// confirm button is remembered and lets the connection go on.
class GuideWindow : public QWidget {
  Q_OBJECT
public:
  static GuideWindow& intance();
  static void resetShared();
  static bool hasGuidShow();
  void show(std::function<void()> confirmed);
  void confirmBtnClicked();
  QPushButton* confirmButton() const { return confirmBtn_; }

private:
  GuideWindow();
  QPushButton* confirmBtn_;
  std::function<void()> confirmed_;
};
