#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include "platform/KPError.h"
#include "platform/Scheduler.h"

#include <QList>
#include <QVariantMap>
#include <optional>

class ErrorMessageTipsView;
class LoadingView;
class QPushButton;
class VpnPlainTextField;
class VpnSecurityTextField;

// What the sign-in and registration screens share: the header with its back button, the e-mail and
// password fields with their tips, the form's main button (enabled while the form is complete, as
// each screen decides), the message under the form, the cover while a request is answered and the
// emptying of the form after the screen slid out. Each screen adds its own fields and links.
class AccountFormScreen : public BaseViewController {
  Q_OBJECT
public:
  int screenAnimationType() const override { return 1; }

  VpnPlainTextField* emailTextField() const { return emailTextField_; }
  VpnSecurityTextField* passwordTextField() const { return passwordTextField_; }
  ErrorMessageTipsView* emailTipsView() const { return emailTipsView_; }
  ErrorMessageTipsView* loginTipsView() const { return loginTipsView_; }

  // The service's error code in a failed request's description (JSON with "code"), 0 when none.
  static int serviceErrorCode(const std::optional<KPError>& error);
  // The address rule of the account screens.
  static bool isEmailAddress(const QString& text);

protected:
  AccountFormScreen() = default;
  // The header, the introduction and the two fields, from the top; the screen's own parts follow.
  void buildForm(const QString& title, const QString& introduction, int introTop, int emailTop, int passwordTop);
  // The main button; every field of `fields_` enables it when `isComplete()` says so.
  QPushButton* addMainButton(const QString& title, int top);
  void addField(VpnPlainTextField* field);
  virtual bool isComplete() const = 0;
  // Slides in over `parent` with the e-mail field focused, counting `event` from `type`'s source.
  void showForm(QWidget* parent, int type, const QString& event);
  // Slides out; the form is emptied half a second later.
  void dismissForm();
  virtual void closeAction() = 0;

  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

  VpnPlainTextField* emailTextField_ = nullptr;
  VpnSecurityTextField* passwordTextField_ = nullptr;
  ErrorMessageTipsView* emailTipsView_ = nullptr;
  ErrorMessageTipsView* loginTipsView_ = nullptr; // the answer's message, under the form
  QList<ErrorMessageTipsView*> tips_;             // each cleared when the form is emptied
  QPushButton* mainButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  LoadingView* loadingView_ = nullptr;
  QVariantMap showTypeDict_;
  skyhop::TimerGuard settle_;

private:
  QList<VpnPlainTextField*> fields_;
  skyhop::TimerGuard cleanUp_;
};
