#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include "KPCommonModule/KPWifiNode.h"

#include <functional>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

// A row of the trusted networks' list: the network and which cell shows it.
struct KPTrustedWifiCellModel {
  KPWifiNode wifiInfo;
  QString cellIdentifier; // "KPCurrentWifiCell" or "KPTrustedWifiCell"
  bool trusted = false;   // the current network's row: it is in the trust list
  std::function<void()> customBlock; // the current row's trust button
};

// The Wi-Fi screen (from the side menu, sliding in from the right): what happens on encrypted and on
// open networks, and the networks on which nothing happens (the current one first, with a button to
// trust it). Networks are known by name and security type only.
class WifiAutoProtectViewController : public BaseViewController {
  Q_OBJECT
public:
  WifiAutoProtectViewController();
  ~WifiAutoProtectViewController() override;
  static void show(QWidget* parent);
  int screenAnimationType() const override { return 1; }

  void setupTrustStrategey();
  void setupTrustedWifiList();
  void reloadTruestedWifiList();
  void handleEncryptedWifiPopupButtonClick(int index);
  void handleOpenWifiPopupButtonClick(int index);
  void handleDeleteButtonClick();
  void tableViewDidSelected();
  void closeBtnClicked() { close(); }

  const QList<KPTrustedWifiCellModel>& trustedWifiList() const { return trustedWifiList_; }
  QComboBox* encryptedWifiPopupBtn() const { return encryptedWifiPopupBtn_; }
  QComboBox* openWifiPopupBtn() const { return openWifiPopupBtn_; }
  QListWidget* trustedWifiTableView() const { return trustedWifiTableView_; }
  QLabel* selectionTipLabel() const { return selectionTipLabel_; }
  // What keeps the rules from acting now (no NetworkManager, no Wi-Fi device); hidden otherwise.
  QLabel* availabilityNote() const { return availabilityNote_; }
  QPushButton* deleteButton() const { return deleteBtn_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void saveWifiTrustStrategy();
  void rebuildTable();

  QComboBox* encryptedWifiPopupBtn_;
  QComboBox* openWifiPopupBtn_;
  QListWidget* trustedWifiTableView_;
  QLabel* selectionTipLabel_;
  QLabel* availabilityNote_ = nullptr;
  void updateAvailability();
  QPushButton* deleteBtn_;
  QList<KPTrustedWifiCellModel> trustedWifiList_;
};
