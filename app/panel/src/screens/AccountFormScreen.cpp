#include "SkyhopPanel/AccountFormScreen.h"

#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "screens/AccountForm.h"
#include "widgets/PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"

#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>

using namespace skyhop;

int AccountFormScreen::serviceErrorCode(const std::optional<KPError>& error)
{
  if (!error)
    return 0;
  return QJsonDocument::fromJson(error->description.toUtf8()).object().value("code").toInt(0);
}

bool AccountFormScreen::isEmailAddress(const QString& text)
{
  static const QRegularExpression address(QStringLiteral("\\A[\\.a-zA-Z0-9_-]+@[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)+\\z"));
  return address.match(text).hasMatch();
}

void AccountFormScreen::buildForm(const QString& title, const QString& introduction, int introTop, int emailTop, int passwordTop)
{
  using namespace panel::accountform;
  setAccessibleName(title);
  resize(panel::kWidth, panel::kHeight);
  closeButton_ = panel::style::screenHeader(title, this);
  QObject::connect(closeButton_, &QPushButton::clicked, this, [this] { closeAction(); });
  intro(this, introduction, introTop);
  emailTextField_ = field<VpnPlainTextField>(this, tr("Email address"), emailTop);
  emailTipsView_ = tip(this, emailTop + kFieldHeight + 4);
  passwordTextField_ = field<VpnSecurityTextField>(this, tr("Password"), passwordTop);
  tips_ << emailTipsView_;
  addField(emailTextField_);
  addField(passwordTextField_);
}

QPushButton* AccountFormScreen::addMainButton(const QString& title, int top)
{
  mainButton_ = panel::accountform::mainButton(this, title, top);
  return mainButton_;
}

void AccountFormScreen::addField(VpnPlainTextField* field)
{
  fields_ << field;
  QObject::connect(field->textField(), &QLineEdit::textChanged, this, [this] {
    if (mainButton_)
      mainButton_->setEnabled(isComplete());
  });
  field->textField()->installEventFilter(this);
}

void AccountFormScreen::showForm(QWidget* parent, int type, const QString& event)
{
  showTypeDict_ = panel::accountform::source(type);
  cleanUp_.cancel();
  BaseViewController::show(parent);
  emailTextField_->setFocus();
  KPStatisticTool::trackEvent(event, showTypeDict_);
}

void AccountFormScreen::dismissForm()
{
  close();
  // The fields are emptied a moment later, once the screen has slid out.
  cleanUp_.after(Seconds(0.5), [this] {
    for (VpnPlainTextField* f : std::as_const(fields_))
      f->textField()->clear();
    for (ErrorMessageTipsView* t : std::as_const(tips_))
      t->clear();
    if (mainButton_)
      mainButton_->setEnabled(false);
  });
}

bool AccountFormScreen::eventFilter(QObject* watched, QEvent* event)
{
  QLineEdit* email = emailTextField_->textField();
  if (event->type() == QEvent::FocusIn) {
    // The address's tip goes when the user turns to it again; the answer's message with any field.
    if (watched == email)
      emailTipsView_->clear();
    if (loginTipsView_)
      loginTipsView_->clear();
  } else if (event->type() == QEvent::FocusOut && watched == email) {
    panel::accountform::checkAddressOnLeaving(email, emailTipsView_);
  }
  return BaseViewController::eventFilter(watched, event);
}

void AccountFormScreen::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), panel::accountform::kBackground); }
