#pragma once

#include "SkyhopPanel/BaseAlertView.h"

class QLineEdit;
class QListWidget;
class QPushButton;

// The add tile's chooser, over the panel: the installed applications (those shown in menus) with
// their icons, a search field, "Add" and "Cancel". "Add" (or a double click, or Enter) hands the
// chosen entry's path to `chosen`; "Cancel" (or Esc) runs `buttonCancelBlock`.
class ApplicationChooserView : public AlertVeil {
  Q_OBJECT
public:
  ApplicationChooserView();
  std::function<void(const QString& path)> chosen;
  QListWidget* list() const { return list_; }
  QPushButton* addButton() const { return addBtn_; }
  void addAction();

protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void layoutBox() override;
  QWidget* firstFocus() override;

private:
  QLineEdit* search_;
  QListWidget* list_;
  QPushButton* addBtn_;
  QPushButton* cancelBtn_;
  QRect box_;
};
