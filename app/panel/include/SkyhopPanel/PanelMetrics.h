#pragma once

#include <QColor>
#include <QPointF>
#include <QSize>

// The panel's sizes, colours and positions in one place. Positions are given with the origin at
// the panel's bottom left; toTopLeft() turns them into Qt's top-left coordinates, once, here.
namespace panel {

inline constexpr int kWidth = 375;
inline constexpr int kExpandedWidth = 750;
inline constexpr int kHeight = 640;

// Colours by what they are for. Each text colour meets WCAG 2.1 AA (4.5:1) on every background it
// is drawn on: kContrastPairs lists those pairs, and a test holds them to it.
inline const QColor kBackground{35, 35, 52};     // the panel, the side menu, the account screens
inline const QColor kButtonFill{44, 44, 66};     // the connect and location buttons, the rule boxes
inline const QColor kFieldFill{91, 90, 112};     // the account screens' text fields
inline const QColor kDialogFill{252, 252, 252};  // in-panel dialogs
inline const QColor kLightBarFill{233, 233, 233}; // the server list's header
inline const QColor kText{226, 226, 240};
inline const QColor kConnectTitle{151, 151, 178};
inline const QColor kMutedText = kConnectTitle;  // details, notes, secondary lines
inline const QColor kProgressRing{41, 197, 166};
inline const QColor kAccent = kProgressRing;     // links, focus, the connected state
inline const QColor kWarningText{242, 184, 75};  // the kill switch holds
inline const QColor kErrorText{255, 138, 138};   // why a connection failed
inline const QColor kFieldErrorText{255, 107, 107};
inline const QColor kFieldPlaceholder{214, 214, 224};
inline const QColor kDialogText{3, 3, 3};
inline const QColor kDialogTitle{58, 56, 77};
inline const QColor kDialogAction{0, 95, 204};   // a dialog's buttons

struct ContrastPair {
  const char* what;
  QColor text;
  QColor background;
};
inline const ContrastPair kContrastPairs[] = {
    {"text on the panel", kText, kBackground},
    {"details on the panel", kMutedText, kBackground},
    {"the connect button's title", kConnectTitle, kButtonFill},
    {"a link on the panel", kAccent, kBackground},
    {"the kill switch's notice", kWarningText, kBackground},
    {"a failure's reason", kErrorText, kBackground},
    {"text in a field", kText, kFieldFill},
    {"a field's placeholder", kFieldPlaceholder, kFieldFill},
    {"a field's error", kFieldErrorText, kBackground},
    {"a dialog's message", kDialogText, kDialogFill},
    {"a dialog's title", kDialogTitle, kDialogFill},
    {"a dialog's button", kDialogAction, kDialogFill},
    {"the server list's header", kDialogTitle, kLightBarFill},
};

// The globe and the progress ring are centred here; the emblem's pieces gather around kEmblem.
inline constexpr QPointF kGlobeCentre{187, 415};
inline constexpr QPointF kEmblem{42, 270};
inline constexpr QPointF kEmblemTopFrom{42, 320};
inline constexpr QPointF kEmblemLeftFrom{0, 270};
inline constexpr QPointF kEmblemRightFrom{84, 270};
inline constexpr QSize kRingSize{290, 290};
inline constexpr double kRingRadius = 100;

// A point given from the bottom left of a panel `height` high, as Qt's top-left point.
constexpr QPointF toTopLeft(QPointF bottomLeft, int height = kHeight)
{
  return {bottomLeft.x(), height - bottomLeft.y()};
}

} // namespace panel
