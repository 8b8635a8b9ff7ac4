#pragma once

#include "SkyhopPanel/BaseViewController.h"

#include "KPVPNModule/KPVPNServerArea.h"

#include "platform/Scheduler.h"

class LoadingView;
class QLabel;
class QListView;
class QPushButton;
class QTabBar;

namespace panel {
class ServerListModel;
}

// Who hears of the choice made on the server list (the main panel).
class ServerListDelegate {
public:
  virtual ~ServerListDelegate() = default;
  virtual void selectServer(const KPVPNServerAreaPtr& area) = 0;
  virtual void isVedioServer(bool isVideo) = 0;
  virtual void setPopoverAutoDismiss(bool autoDismiss) = 0;
};

// The server list that slides up over the panel: all locations and the streaming ones behind a
// tab list of two, the optimal location above them, a refresh button. Choosing a row hands the
// location to the panel (which connects to it) and slides the list away; the first streaming
// choice shows a reminder once. The list is a model/view list, so it stays quick with thousands of
// rows.
class ServerListViewController : public BaseViewController {
  Q_OBJECT
public:
  ServerListViewController();
  ~ServerListViewController() override;
  static void show(QWidget* parent, ServerListDelegate* delegate);
  int screenAnimationType() const override { return 2; }

  void segmentButtonClicked(int segment);
  // A click (or Enter) on `row` of the list in view.
  bool tableView_shouldSelectRow(int row);
  void selectTableView_shouldSelectRow(int row);
  void optimalLocationClicked();
  void updateServerListBtnClicked();
  void serverUpdateNotify();
  void closeBtnClicked() { close(); }

  bool isVideoServerList() const { return isVideoServerList_; }
  int vipServerSelectNum() const { return vipServerSelectNum_; }
  int videoServerSelectNum() const { return videoServerSelectNum_; }
  // The areas of the list in view, and the row that shows highlighted (-1: none).
  QList<KPVPNServerAreaPtr> areas() const;
  int highlightedRow() const;
  bool isOptimalLocationChecked() const;
  QListView* serverTableView() const { return serverTableView_; }
  QTabBar* segmentBar() const { return segmentBar_; }
  QPushButton* optimalLocationButton() const { return optimalLocationBtn_; }
  QPushButton* updateServerListButton() const { return updateServerListBtn_; }
  LoadingView* loadingView() const { return loadingView_; }

protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void buildUI();
  void updateView();
  void showLoading();
  void hideLoading();

  ServerListDelegate* delegate_ = nullptr;
  bool isVideoServerList_ = false;
  int vipServerSelectNum_ = -1;
  int videoServerSelectNum_ = -1;
  bool optimalChecked_ = false;
  panel::ServerListModel* model_ = nullptr;
  QListView* serverTableView_ = nullptr;
  QTabBar* segmentBar_ = nullptr;
  QPushButton* optimalLocationBtn_ = nullptr;
  QLabel* optimalLocationSelectImg_ = nullptr;
  QPushButton* updateServerListBtn_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  LoadingView* loadingView_ = nullptr;
  skyhop::TimerGuard hideLoading_;
};
