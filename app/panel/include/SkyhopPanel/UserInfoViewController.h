#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include <QPointer>

class QLabel;
class QNetworkAccessManager;
class QPushButton;

// The signed-in account: avatar, name, id and e-mail, and signing out (through the side menu, its
// delegate). Slides in from the right over the side menu.
class UserInfoViewController : public BaseViewController {
  Q_OBJECT
public:
  UserInfoViewController();
  static void show(QWidget* menu);
  int screenAnimationType() const override { return 1; }

  // Fills the account's fields (each time the screen is shown).
  void prepareData();
  void logoutAction();
  void backAction() { close(); }

  QLabel* userNameLabel() const { return userNameLabel_; }
  QLabel* userIdLabel() const { return userIdLabel_; }
  QLabel* emailDataLabel() const { return emailDataLabel_; }
  QPushButton* logoutButton() const { return logoutButton_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void buildUI();
  void setAvatar(const QPixmap& image);

  QPointer<QWidget> menu_; // where a sign-out goes
  QPushButton* backButton_ = nullptr;
  QLabel* avatarImageView_ = nullptr;
  QLabel* userNameLabel_ = nullptr;
  QLabel* userIdLabel_ = nullptr;
  QLabel* emailLabel_ = nullptr;
  QLabel* emailDataLabel_ = nullptr;
  QWidget* lineView_ = nullptr;
  QPushButton* logoutButton_ = nullptr;
  QNetworkAccessManager* images_ = nullptr;
};
