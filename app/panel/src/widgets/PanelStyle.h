#pragma once

#include <QString>

class QPixmap;
class QPushButton;
class QSize;
class QWidget;

// Style sheets the panel's screens share, so their buttons and lists look alike.
namespace panel::style {

// The round outlined button of the menu and the privacy gate: 44 points high, corner radius 22,
// a 2-point border of white at 60 %, white title.
QString outlinedButton();
// The filled button of dialogs and the guide (green, white title).
QString filledButton(int radius = 22);
// A flat text button (secondary choices, links).
QString textButton(const QString& colour = QStringLiteral("#9797B2"));
// A check box on the dark panel.
QString checkBox();
// A drop-down list on the dark panel.
QString comboBox();
// Scroll bars that fit the dark panel.
QString darkScrollBars();
// A flat icon button in a screen's header, with its accessible name and tooltip.
QPushButton* headerButton(const QString& icon, const QString& name, QWidget* parent);

// A fixed picture for a label, drawn for at least twice the pixels, so it stays sharp when the panel
// moves to a HiDPI screen after it was built.
QPixmap sharpPixmap(const QString& resource, QSize size, const QWidget* widget);
// The header of a slide-in screen: a back (close) button at the left and the title; returns the button.
QPushButton* screenHeader(const QString& title, QWidget* screen);

} // namespace panel::style
