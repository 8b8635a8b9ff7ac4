#pragma once

#include "SkyhopPanel/BaseViewController.h"

class QCheckBox;
class QLabel;
class QPushButton;
class DebugViewWindowController;

// The about screen (from the side menu, sliding in from the right): the version, the privacy and
// terms pages, a feedback e-mail, the analytics switch, a data reset and (in development builds)
// the debug window.
class AboutViewController : public BaseViewController {
  Q_OBJECT
public:
  AboutViewController();
  ~AboutViewController() override;
  static void show(QWidget* parent);
  int screenAnimationType() const override { return 1; }

  void privacyBtnClicked();
  void termsBtnClicked();
  void contactUSClicked() { feedbackAction(); }
  void resetDataBtnClick();
  void debugViewBtnClick();
  void closeBtnClicked() { close(); }

  // Opens a new feedback e-mail in the desktop's mail program.
  static void feedbackAction();
  // The feedback e-mail's address: the support mailbox with the body (every line break as "%0a").
  static QString feedbackMailto();

  QLabel* versionLabel() const { return versionLabel_; }
  QCheckBox* analyticsCheckBox() const { return analytics_; }
  QPushButton* debugViewButton() const { return debugViewBtn_; }
  DebugViewWindowController* debugViewWindow() const { return debugViewWindow_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QLabel* versionLabel_ = nullptr;
  QPushButton* privacyBtn_ = nullptr;
  QPushButton* termBtn_ = nullptr;
  QPushButton* contactUSBtn_ = nullptr;
  QPushButton* resetDataBtn_ = nullptr;
  QPushButton* debugViewBtn_ = nullptr;
  QCheckBox* analytics_ = nullptr;
  DebugViewWindowController* debugViewWindow_ = nullptr;
};
