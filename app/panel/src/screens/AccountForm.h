#pragma once

#include "KPUserModule/KPUserLoginUtil.h"
#include "platform/Scheduler.h"

#include <QColor>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

class ErrorMessageTipsView;
class LoadingView;
class QEvent;
class QLineEdit;
class QLabel;
class QPushButton;
class QWidget;

// The pieces the sign-in and registration forms are built from, placed from the screen's top:
// fields 32 points from each side and 42 high, the tips under them, the main button and links.
namespace panel::accountform {

inline const QColor kBackground{35, 35, 52}; // of the three account screens
inline constexpr int kSide = 32;
inline constexpr int kFieldHeight = 42;

int fieldWidth();
QLabel* intro(QWidget* screen, const QString& text, int top);
template <class Field>
Field* field(QWidget* screen, const QString& placeholder, int top)
{
  auto* f = new Field(screen, placeholder);
  f->setGeometry(kSide, top, fieldWidth(), kFieldHeight);
  return f;
}
ErrorMessageTipsView* tip(QWidget* screen, int top);
// The form's main button: filled, disabled until the form is complete.
QPushButton* mainButton(QWidget* screen, const QString& title, int top);
QPushButton* linkButton(QWidget* screen, const QString& title, int top, const QString& colour);
// Leaving the e-mail field with something that is not an address shows "Invalid email address".
void checkAddressOnLeaving(const QLineEdit* email, ErrorMessageTipsView* tip);
// The events' properties for a screen opened from the menu (0) or from the account flow (1).
QVariantMap source(int type);
// The completion of a request the screen waits for. From now until a second after the answer the
// screen is covered and the panel stays open on outside clicks; then `then` runs with the answer's
// error (none: success) — unless the screen is gone by then.
KPUserLoginUtil::LoginCompletion whenAnswered(QWidget* screen, LoadingView*& overlay, skyhop::TimerGuard& settle,
                                              std::function<void(const std::optional<KPError>&)> then);

} // namespace panel::accountform
