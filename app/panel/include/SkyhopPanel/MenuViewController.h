#pragma once

#include "SkyhopPanel/BaseViewController.h"

class LoadingView;
class QCheckBox;
class QLabel;
class QNetworkAccessManager;
class QPushButton;

// The side menu that slides in from the left over the panel: the account at the top, then the
// entries (updates, kill switch, protocol, about, quit) and the start-at-login check box. Screens
// opened from it slide in over it.
class MenuViewController : public BaseViewController {
  Q_OBJECT
public:
  MenuViewController();
  static void show(QWidget* parent);
  int screenAnimationType() const override { return 0; }

  void updateViewByLoginState();
  void loginAction();
  void userinfoAction();
  // After a sign-in or registration: the account screen opens.
  void pushUserInfoViewByLoginSuccess();
  // Signs out (from the account screen); the registration screen follows when setShowRegister(true).
  void logOutButtonClicked();
  void setShowRegister(bool show) { isShowRegister_ = show; }
  void showLoadingView();
  void hideLoadingView();
  void killSwitchBtnClicked();
  void protocolBtnClicked();
  void wifiAutoProtectBtnClicked();
  void updateBtnClicked();
  void aboutUSClicked();
  void quitBtnClicked();
  void startOnLaunchBtnClicked();
  void closeBtnClicked() { close(); }

  QPushButton* entry(const QString& accessibleName) const;
  QCheckBox* startOnLaunch() const { return startOnLaunch_; }
  // Whether the connection's desktop notifications are shown.
  QCheckBox* notificationsBox() const { return notifications_; }
  QLabel* userNameLabel() const { return userNameLabel_; }
  QPushButton* loginButton() const { return loginButton_; }
  QPushButton* userInfoButton() const { return userInfoButton_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void buildUI();
  void setAvatar(const QPixmap& image);

  QWidget* unloginView_ = nullptr;
  QWidget* loginedView_ = nullptr;
  QPushButton* loginButton_ = nullptr;
  QPushButton* userInfoButton_ = nullptr;
  LoadingView* loadingView_ = nullptr;
  bool isShowRegister_ = false;
  QLabel* imgView_ = nullptr;
  QLabel* userNameLabel_ = nullptr;
  QLabel* loginUIDLabel_ = nullptr;
  QPushButton* killSwitchBtn_ = nullptr;
  QPushButton* protocolBtn_ = nullptr;
  QPushButton* wifiAutoProtectBtn_ = nullptr;
  QPushButton* updateBtn_ = nullptr;
  QPushButton* aboutUSBtn_ = nullptr;
  QPushButton* quitBtn_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  QCheckBox* startOnLaunch_ = nullptr;
  QCheckBox* notifications_ = nullptr;
  QNetworkAccessManager* images_ = nullptr;
};
