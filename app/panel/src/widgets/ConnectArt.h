#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>

class QAbstractAnimation;
class QWidget;

namespace panel {

class GlobeView;
class ImagePiece;
class ProgressRing;

// The picture above the connect button: the globe turning once every 90 s, the ring that fills
// while a connection is made, and the emblem whose pieces fly together when connected and apart
// when not. Nothing moves while the panel is hidden.
class ConnectArt : public QObject {
public:
  explicit ConnectArt(QWidget* panel);

  void startConnecting();
  // The ring fills up from where it is and goes.
  void stopConnecting();
  void connected();
  void disconnected();
  void panelShown();
  void panelHidden();

  bool isConnectingRunning() const;
  // How far the ring is drawn (0 to 1), and whether it shows.
  double strokeEnd() const;
  bool isRingShown() const;
  int connectingStarts() const { return connectingStarts_; }

private:
  void moveEmblem(ImagePiece* piece, QPointF from, QPointF to, double fromOpacity, double toOpacity, double delay, bool hideAtEnd);
  void track(QAbstractAnimation* animation);

  QWidget* panel_;
  GlobeView* globe_;
  ProgressRing* ring_;
  ImagePiece* top_;
  ImagePiece* left_;
  ImagePiece* right_;
  ImagePiece* eye_;
  QAbstractAnimation* progress_ = nullptr;
  int connectingStarts_ = 0;
  bool spinning_ = false;
  QList<QPointer<QAbstractAnimation>> pausedWhileHidden_;
  QHash<ImagePiece*, QPointer<QAbstractAnimation>> emblemAnimations_;
};

} // namespace panel
