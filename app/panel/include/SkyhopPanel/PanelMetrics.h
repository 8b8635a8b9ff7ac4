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

inline const QColor kBackground{35, 35, 52};
inline const QColor kConnectTitle{151, 151, 178};
inline const QColor kProgressRing{41, 197, 166};
inline const QColor kText{226, 226, 240};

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
