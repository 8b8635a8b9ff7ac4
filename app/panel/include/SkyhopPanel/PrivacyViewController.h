#pragma once

#include "SkyhopPanel/BaseViewController.h"

class QPushButton;
class QTextBrowser;

// The privacy gate: the policy slides up over the panel until the user agrees (stored, asked once)
// or closes the app.
class PrivacyViewController : public BaseViewController {
  Q_OBJECT
public:
  PrivacyViewController();
  static bool isAgree();
  // Shows the gate over `parent`, which learns of the agreement through `agreed`.
  static void show(QWidget* parent, std::function<void()> agreed);
  int screenAnimationType() const override { return 2; }
  bool coversWholeParent() const override { return true; }

  void agreeBtnClicked();
  void closeBtnClicked();
  QPushButton* agreeButton() const { return agreeBtn_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QTextBrowser* webView_;
  QPushButton* agreeBtn_;
  QPushButton* closeBtn_;
  std::function<void()> agreed_;
};
