#pragma once

#include "SkyhopPanel/BaseAlertView.h"

class QLabel;
class QPushButton;

// The server list's one-time reminder: a card with a title, a message, a confirm button and a
// second, plain one. A button closes it, then runs its block.
class ServerlistAlertView : public AlertVeil {
  Q_OBJECT
public:
  ServerlistAlertView(const QString& title, const QString& message);

  void setTopButtonTitle(const QString& title);
  void setCancelButtonTitle(const QString& title);
  void topAction() { ensureAction(); }

  QPushButton* topButton() const { return topButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void layoutBox() override;
  QWidget* firstFocus() override;

private:
  QLabel* titleLabel_;
  QLabel* messageLabel_;
  QPushButton* topButton_;
  QPushButton* cancelButton_;
  QRect image_;
};
