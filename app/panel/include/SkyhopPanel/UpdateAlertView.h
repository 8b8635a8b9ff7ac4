#pragma once

#include "SkyhopPanel/BaseAlertView.h"

class QLabel;
class QPushButton;
class QTextBrowser;

// The update notice over the panel: a picture, the title, the new version (type 0; type 1 has no
// version line), the notes, "Update now" and a second button. A button closes it, then runs its
// block.
class UpdateAlertView : public AlertVeil {
  Q_OBJECT
public:
  UpdateAlertView(int alertType, const QString& title, const QString& version, const QString& message);

  void setUpdateButtonTitle(const QString& title);
  void setCancelButtonTitle(const QString& title);

  int alertType() const { return alertType_; }
  QPushButton* updateButton() const { return updateButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void layoutBox() override;
  QWidget* firstFocus() override;

private:
  int alertType_;
  QLabel* titleLabel_;
  QLabel* versionLabel_;
  QTextBrowser* messageView_;
  QPushButton* updateButton_;
  QPushButton* cancelButton_;
  QRect box_;
};
