#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include "vpnservice/VPNTypes.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace panel {
class OptionRow;
}

// The kill switch screen (from the side menu): one switch for the "vpn_on_demand" setting. Turning
// it on asks first, turning it off does not; nothing changes while a connection is being made or is
// up. Split tunnelling lives here too (skyhopd keeps it): every app through the VPN, the chosen apps
// around it, or only the chosen apps through it, and whether apps around it pass the kill switch.
class KillSwitchViewController : public BaseViewController {
  Q_OBJECT
public:
  KillSwitchViewController();
  static void show(QWidget* parent);
  int screenAnimationType() const override { return 0; }

  void checkBtnClicked();
  // Whether the local network stays reachable while the kill switch holds.
  void localNetworkBtnClicked();
  void closeBtnClicked() { close(); }
  void refreshImage();
  panel::OptionRow* checkButton() const { return checkBtn_; }
  panel::OptionRow* localNetworkButton() const { return localNetworkBtn_; }

  // The choice in the split tunnelling list (0 off, 1 bypass, 2 vpn-only).
  void splitModeChosen(int index);
  void splitKillSwitchBtnClicked();
  // Reads the user's split tunnelling from skyhopd and shows it.
  void reloadSplitTunnel();
  QComboBox* splitModeBox() const { return splitBox_; }
  panel::OptionRow* splitKillSwitchButton() const { return splitKillSwitchBtn_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void showSplitTunnel(const vpn::SplitTunnelState& state);
  void saveSplitTunnel(vpn::SplitMode mode, bool bypassPassesKillSwitch);
  panel::OptionRow* checkBtn_ = nullptr;
  panel::OptionRow* localNetworkBtn_ = nullptr;
  QComboBox* splitBox_ = nullptr;
  panel::OptionRow* splitKillSwitchBtn_ = nullptr;
  QLabel* splitNote_ = nullptr;
  vpn::SplitTunnelState split_;
  QPushButton* closeBtn_ = nullptr;
};
