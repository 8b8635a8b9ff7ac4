#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include <QHash>

class QPushButton;

namespace panel {
class OptionRow;
}

// The protocol screen (from the side menu): automatic, OpenVPN over UDP or TCP, IPSec. Leaving
// automatic asks first; nothing changes while a connection is being made or is up.
class ProtocolViewController : public BaseViewController {
  Q_OBJECT
public:
  ProtocolViewController();
  static void show(QWidget* parent);
  int screenAnimationType() const override { return 0; }

  void updateViewByPortocol();
  void automaticBtnClicked() { choose(0); }
  void udpOpenVpnBtnClicked() { choose(1); }
  void tcpOpenVpnBtnClicked() { choose(2); }
  void ikev2BtnClicked() { choose(4); }
  void l2tpBtnClicked() { choose(6); }
  void closeBtnClicked();

  // The row of protocol type `type` (0, 1, 2, 4, 6).
  panel::OptionRow* row(int type) const { return rows_.value(type); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void choose(int type);
  void setType(int type);
  QHash<int, panel::OptionRow*> rows_;
  QPushButton* closeBtn_ = nullptr;
};
