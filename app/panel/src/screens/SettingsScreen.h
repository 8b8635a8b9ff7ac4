#pragma once

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/PanelState.h"
#include "SkyhopPanel/OptionRow.h"


#include <QColor>
#include <QCoreApplication>
#include <QLabel>

// What the settings screens of the side menu (protocol, kill switch) share: their colours, the
// refusal while a connection is being made or is up, a switch row's look and the notes under rows.
namespace panel::settings {

inline const QColor kBackground{36, 34, 52};
inline const QColor kUnselected{255, 255, 255, 230};
inline const QColor kSelected{41, 197, 166};

// A connection is being made or is up: the screens' choices wait.
inline bool isBusy() { return PanelState::shared().isTunnelUp(); }

inline void refuseWhileConnected(QWidget* screen)
{
  BaseAlertView::initWithTipAlert(QCoreApplication::translate("ProtocolViewController", "Reminder"),
                                  QCoreApplication::translate("ProtocolViewController",
                                                              "Please disconnect VPN connection before configuring this function."),
                                  QCoreApplication::translate("ProtocolViewController", "OK"))
      ->showToView(screen);
}

// A row with a switch at its end, showing the switch's state.
inline void showSwitch(OptionRow* row, bool on)
{
  row->setMarked(on, on ? QStringLiteral("killswitch_switch_on") : QStringLiteral("killswitch_switch_off"), kUnselected);
}

inline QLabel* explanation(const QString& text, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 12px; background: transparent;"));
  return l;
}

} // namespace panel::settings
