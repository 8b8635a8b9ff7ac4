#pragma once

#include "SkyhopPanel/AppCollectionView.h"
#include "SkyhopPanel/LauncherModel.h"

#include "platform/Scheduler.h"

#include <QObject>
#include <functional>

// The panel's application launcher: the grid of the applications the user runs through the VPN, in
// the expanded half of the panel, and the hint beside the add tile while none is chosen. A click
// connects first when needed and starts the application 1.5 s after the connection is up. With
// split tunnelling on, they are the chosen applications: each starts in its place (around the VPN,
// or alone through it), and one that already runs can be moved there.
class AppLauncher : public QObject, public AppCollectionDelegate {
  Q_OBJECT
public:
  // What the launcher asks of the panel it is in.
  struct Panel {
    QWidget* widget = nullptr;
    std::function<void()> connect;     // to the chosen location, as the user's request
    std::function<void()> show;        // the panel comes (back) to the front
    std::function<void()> hideForLaunch; // the application takes the screen
  };
  explicit AppLauncher(Panel panel);

  // The expanded half shows (or not); `panelShown` whether the panel is on screen.
  void setShown(bool shown, bool panelShown);
  void panelAppeared();
  void panelDisappeared();
  // The connection is up: an application clicked meanwhile starts.
  void connected();

  void addApplication(const QString& path);
  void launch(int index);
  void moveRunningApplication(int index);
  void showAddGameTips();

  const QStringList& applications() const { return model_.paths(); }
  int pendingIndex() const { return pendingIndex_; }
  bool isDeleteMode() const { return view_->isDeleteMode(); }
  AppCollectionView* view() const { return view_; }
  AddGameTipsView* tips() const { return tips_; }

  void onItemClicked(int index) override;
  void onItemLongPress(int index) override;
  void onDeleteBtnClicked(int index) override;
  // With split tunnelling on, the menu moves the application's running processes to their place.
  void onItemMenu(int index, const QPoint& globalPosition) override;
  void appCollectionViewMouseDown() override;

private:
  // The user's split tunnelling mode as skyhopd keeps it: the grid's title and hint follow it.
  void reloadSplitMode();
  void showSplitMode();
  bool isAddTile(int index) const { return index == model_.rowCount(); }

  Panel panel_;
  LauncherModel model_;
  AppCollectionView* view_;
  AddGameTipsView* tips_;
  bool shown_ = false;
  int pendingIndex_ = -1;
  skyhop::TimerGuard appear_;
};
