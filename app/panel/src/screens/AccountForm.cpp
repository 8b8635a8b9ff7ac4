#include "screens/AccountForm.h"

#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/AccountFormScreen.h"
#include "SkyhopPanel/Navigator.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/VpnPlainTextField.h"

#include "widgets/PanelStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

namespace panel::accountform {

int fieldWidth() { return panel::kWidth - 2 * kSide; }

QLabel* intro(QWidget* screen, const QString& text, int top)
{
  auto* l = new QLabel(text, screen);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  l->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 14px; background: transparent;"));
  l->setGeometry(kSide, top, fieldWidth(), 44);
  return l;
}

ErrorMessageTipsView* tip(QWidget* screen, int top)
{
  auto* t = new ErrorMessageTipsView(screen);
  t->setGeometry(kSide, top, fieldWidth(), 16);
  return t;
}

QPushButton* mainButton(QWidget* screen, const QString& title, int top)
{
  auto* b = new QPushButton(title, screen);
  b->setAccessibleName(title);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(style::filledButton() +
                   QStringLiteral("QPushButton:disabled { background: rgba(41, 197, 166, 90); color: rgba(255, 255, 255, 140); }"));
  b->setGeometry(kSide, top, fieldWidth(), 44);
  b->setEnabled(false);
  return b;
}

QPushButton* linkButton(QWidget* screen, const QString& title, int top, const QString& colour)
{
  auto* b = new QPushButton(title, screen);
  b->setAccessibleName(title);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(style::textButton(colour));
  b->setGeometry(kSide, top, fieldWidth(), 24);
  return b;
}

void checkAddressOnLeaving(const QLineEdit* email, ErrorMessageTipsView* tip)
{
  if (!email->text().isEmpty() && !AccountFormScreen::isEmailAddress(email->text()))
    tip->showMessage(QObject::tr("Invalid email address"));
}

QVariantMap source(int type)
{
  // Any type other than 0 is reported as "account".
  return {{QStringLiteral("source"), type == 0 ? QStringLiteral("menu") : QStringLiteral("account")}};
}

KPUserLoginUtil::LoginCompletion whenAnswered(QWidget* screen, LoadingView*& overlay, skyhop::TimerGuard& settle,
                                              std::function<void(const std::optional<KPError>&)> then)
{
  LoadingView* cover = LoadingView::showOver(screen, overlay);
  navigator().holdPanel(true);
  // `settle` belongs to the screen: it is used only while the screen is there.
  return [screen = QPointer<QWidget>(screen), cover, timer = &settle, then](int, KPUser*, const std::optional<KPError>& error) {
    if (!screen)
      return;
    timer->after(skyhop::Seconds(1.0), [screen, cover, then, error] {
      if (!screen)
        return;
      LoadingView::dismiss(cover);
      navigator().holdPanel(false);
      then(error);
    });
  };
}

} // namespace panel::accountform
