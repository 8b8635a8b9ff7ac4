#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

// A small window for development: reset the stored settings or the keychain items, set the
// device identifier, restart. Each action writes its result below the buttons.
class DebugViewWindowController : public QWidget {
  Q_OBJECT
public:
  DebugViewWindowController();

  void resetSandboxClicked();
  void resetKeychainClicked();
  void setUdidClicked();
  void restartClicked();

  QLineEdit* udidTextfield() const { return udidTextfield_; }
  QLabel* resultLabel() const { return resultLabel_; }

private:
  void showResult(const QString& text);
  QLineEdit* udidTextfield_;
  QLabel* resultLabel_;
};
