#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QWidget>

// The account screens' input field: a rounded container (91, 90, 112; radius 4) around a borderless
// white text field, exposed as textField(). VpnSecurityTextField masks what is typed.
class VpnPlainTextField : public QWidget {
  Q_OBJECT
public:
  explicit VpnPlainTextField(QWidget* parent = nullptr, const QString& placeholder = tr("Email address"));
  QLineEdit* textField() const { return textField_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QLineEdit* textField_;
};

class VpnSecurityTextField : public VpnPlainTextField {
  Q_OBJECT
public:
  explicit VpnSecurityTextField(QWidget* parent = nullptr, const QString& placeholder = QString());
};

// A one-line message under a field ("Invalid email address"), hidden until it has something to say.
class ErrorMessageTipsView : public QLabel {
  Q_OBJECT
public:
  explicit ErrorMessageTipsView(QWidget* parent = nullptr);
  // Shows the message; an empty one hides the view.
  void showMessage(const QString& message);
  void clear();
};
