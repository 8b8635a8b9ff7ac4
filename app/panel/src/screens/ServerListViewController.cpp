#include "SkyhopPanel/ServerListViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/LoadingView.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/ServerlistAlertView.h"

#include "widgets/PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNUtil.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QTabBar>

Q_LOGGING_CATEGORY(lcServerList, "skyhop.panel.serverlist")

using namespace skyhop;

namespace {

constexpr char kReminderKey[] = "kServerListClickkey";
constexpr int kRowHeight = 56;
constexpr int kHeaderHeight = 50;
constexpr int kSegmentHeight = 40;
constexpr int kOptimalHeight = 40;
// The list fills the panel below the header: 510 points under the optimal-location row on the
// global list, 550 on the streaming list (which has no such row).
constexpr int kGlobalListHeight = 510;
constexpr int kStreamingListHeight = 550;
const QColor kScreenBackground{35, 35, 52};
const QColor kHighlight{24, 21, 39, 51};

// A flag cut round, drawn once per file, size and pixel ratio.
QPixmap roundFlag(const QString& path, int size, qreal dpr)
{
  // All three values affect the pixels, so leaving one out of the key would return a flag of the
  // wrong size or sharpness, for example after the window moves to a screen with another ratio.
  const QString key = QStringLiteral("roundflag:%1:%2:%3").arg(path).arg(size).arg(dpr);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap))
    return pixmap;
  // Size 30 at ratio 2 allocates 60x60 pixels; with the ratio set on the pixmap, the drawing below
  // still uses coordinates from 0 to 30.
  pixmap = QPixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath circle;
  circle.addEllipse(QRectF(0, 0, size, size));
  p.setClipPath(circle);
  QSvgRenderer svg(path);
  if (svg.isValid()) {
    // Fill the circle: the flag's shorter side spans it, centred.
    const QSizeF natural = svg.defaultSize();
    // Scaling by the shorter side leaves no gap in the circle. A flag of 640x480 at size 30 gets
    // the scale 30 / 480 = 0.0625 and is drawn 40x30 from x = -5; the clip path cuts off 5 on each
    // side.
    const qreal scale = size / std::min(natural.width(), natural.height());
    const QSizeF drawn = natural * scale;
    svg.render(&p, QRectF((size - drawn.width()) / 2, (size - drawn.height()) / 2, drawn.width(), drawn.height()));
  } else {
    // A file that is no valid SVG gives a plain disc. It is cached under the same key, so the file
    // is not tried again while the entry lasts.
    p.fillPath(circle, QColor(74, 74, 102));
  }
  // The painter must let go of the pixmap before the cache takes a copy that shares its data.
  p.end();
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// The quality icon (an image file of the catalogue), 24 points.
QPixmap qualityIcon(const QString& path, qreal dpr)
{
  // The prefix keeps these entries apart from the round flags, which share the application's one
  // pixmap cache.
  const QString key = QStringLiteral("quality:%1:%2").arg(path).arg(dpr);
  QPixmap pixmap;
  if (!QPixmapCache::find(key, &pixmap)) {
    pixmap = QIcon(path).pixmap(QSize(24, 24), dpr);
    QPixmapCache::insert(key, pixmap);
  }
  return pixmap;
}

} // namespace

namespace panel {

// The rows of one list: each area with what its row shows.
class ServerListModel : public QAbstractListModel {
public:
  // Starts above Qt::UserRole, so these roles do not collide with the ones Qt defines.
  enum Role { SecondLineRole = Qt::UserRole + 1, FlagRole, QualityRole, HighlightRole };

  // Replaces the rows and all that decides their look in one step, between the begin and end calls
  // that make the view drop its old indexes. The grouping by city is read here alone, so a change
  // of that setting shows after the next reset. A highlighted value of -1 marks no row.
  void reset(QList<KPVPNServerAreaPtr> areas, bool video, int highlighted)
  {
    beginResetModel();
    areas_ = std::move(areas);
    video_ = video;
    highlighted_ = highlighted;
    byCity_ = KPVPNUtil::isServerGroupByCity();
    endResetModel();
  }
  void setHighlighted(int row)
  {
    // Only the row losing the mark and the row gaining it are repainted: from 3 to 7 reports both,
    // and from -1 to 7 reports 7 alone, as -1 fails the range check.
    const int old = std::exchange(highlighted_, row);
    for (int r : {old, row})
      if (r >= 0 && r < areas_.size())
        emit dataChanged(index(r), index(r), {HighlightRole});
  }
  const QList<KPVPNServerAreaPtr>& areas() const { return areas_; }
  int highlighted() const { return highlighted_; }

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : areas_.size(); }
  QVariant data(const QModelIndex& index, int role) const override
  {
    if (!index.isValid() || index.row() >= areas_.size())
      return {};
    // Each entry is dereferenced without a test, so the list given to reset() must hold no null
    // pointers.
    const KPVPNServerArea& a = *areas_.at(index.row());
    // A streaming location is named by its city field; without one (the list not grouped by city)
    // by its country, like a row of the global list.
    const QString main = video_ && !a.area.isEmpty() ? a.area : a.name();
    // The other of the two names, and only when grouped by city. For the area Tokyo in Japan the
    // global list shows Japan over Tokyo and the streaming list Tokyo over Japan. When both lines
    // would be equal, as for a city state or a streaming row without an area, the second is
    // dropped and paint() centres the first.
    QString second = byCity_ ? (video_ ? a.name() : a.area) : QString();
    if (second == main)
      second.clear();
    switch (role) {
    case Qt::DisplayRole:
      return main;
    case Qt::AccessibleTextRole:
      // A screen reader gets both lines in one text, since the second line is drawn by hand under
      // a role of our own that accessibility does not read.
      return second.isEmpty() ? main : QStringLiteral("%1, %2").arg(main, second);
    case Qt::AccessibleDescriptionRole:
      // What the quality mark shows.
      switch (a.quality()) {
      case 0:
        return ServerListViewController::tr("Slow connection");
      case 1:
        return ServerListViewController::tr("Good connection");
      case 2:
        return ServerListViewController::tr("Fast connection");
      default:
        return ServerListViewController::tr("Connection quality unknown");
      }
    case SecondLineRole:
      return second;
    case FlagRole:
      return a.roundFlagImage();
    case QualityRole:
      return KPVPNServerArea::imageOfQuality(a.quality());
    case HighlightRole:
      // The mark comes from the model and not from the view's selection, which is switched off in
      // buildUI().
      return index.row() == highlighted_;
    default:
      return {};
    }
  }

private:
  QList<KPVPNServerAreaPtr> areas_;
  bool video_ = false;
  bool byCity_ = false;
  int highlighted_ = -1;
};

// A row: round flag, name (and the city line below it), quality icon at the right.
class ServerRowDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The same height for each row, which setUniformItemSizes(true) in buildUI() relies on.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {panel::kWidth, kRowHeight}; }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
  {
    const QRect r = option.rect;
    const qreal dpr = p->device()->devicePixelRatioF();
    // The view uses one painter for many rows, so the font, pen and hint set here must be undone
    // before the next one.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (index.data(ServerListModel::HighlightRole).toBool())
      p->fillRect(r, kHighlight);
    // Laid over the highlight, which is painted first, so a chosen row still reacts. Keyboard
    // focus gives the stronger tint, 22 against 12 for the mouse, and wins when both apply.
    if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus))
      p->fillRect(r, QColor(255, 255, 255, option.state & QStyle::State_HasFocus ? 22 : 12));
    p->drawPixmap(r.left() + 20, r.top() + (r.height() - 30) / 2, roundFlag(index.data(ServerListModel::FlagRole).toString(), 30, dpr));
    const QString second = index.data(ServerListModel::SecondLineRole).toString();
    QFont f = option.font;
    f.setPixelSize(15);
    p->setFont(f);
    p->setPen(QColor(226, 226, 240));
    // The left 64 are a margin of 20, the flag of 30 and a gap of 14; the right 56 are a gap of
    // 12, the icon of 24 and a margin of 20. Changing a picture's size means changing these too.
    const QRect text(r.left() + 64, r.top(), r.width() - 64 - 56, r.height());
    if (second.isEmpty()) {
      p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft, p->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width()));
    } else {
      // In a row of 56 the name gets the strip from 8 to 28, aligned to its bottom, and the second
      // line starts at 30, aligned to its top. The two lines thus stay together around the middle.
      p->drawText(text.adjusted(0, 8, 0, -r.height() / 2), Qt::AlignBottom | Qt::AlignLeft,
                  p->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, text.width()));
      // The smaller font is set on the painter before the text is shortened, because elidedText()
      // measures with the painter's current font.
      f.setPixelSize(12);
      p->setFont(f);
      p->setPen(QColor(151, 151, 178));
      p->drawText(text.adjusted(0, r.height() / 2 + 2, 0, 0), Qt::AlignTop | Qt::AlignLeft,
                  p->fontMetrics().elidedText(second, Qt::ElideRight, text.width()));
    }
    p->drawPixmap(r.right() - 20 - 24, r.top() + (r.height() - 24) / 2, qualityIcon(index.data(ServerListModel::QualityRole).toString(), dpr));
    p->setPen(QColor(255, 255, 255, 14));
    p->drawLine(r.left() + 64, r.bottom(), r.right(), r.bottom());
    p->restore();
  }
};

} // namespace panel

using panel::ServerListModel;

ServerListViewController::ServerListViewController() { buildUI(); }

// The observer's callback holds this object's address, so it must be gone before the object is.
ServerListViewController::~ServerListViewController() { NotificationCenter::defaultCenter().removeObserver(this); }

void ServerListViewController::show(QWidget* parent, ServerListDelegate* delegate)
{
  ServerListViewController& screen = instance<ServerListViewController>();
  screen.BaseViewController::show(parent);
  // The delegate is kept as a plain pointer and not owned here: it must outlive its use by this
  // screen. The calls through it test for null, so a null delegate means that nobody is told.
  screen.delegate_ = delegate;
  screen.serverTableView_->setFocus();
}

void ServerListViewController::buildUI()
{
  setAccessibleName(tr("Locations"));
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kNotifyServersUpdate), this,
                                                  [this](const Notification&) { serverUpdateNotify(); });
  // The header: close, title, refresh (on white), then the two lists' segments.
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("headerBGView2"));
  header->setStyleSheet(QStringLiteral("#headerBGView2 { background: white; }"));
  header->setGeometry(0, 0, panel::kWidth, kHeaderHeight);
  closeBtn_ = panel::style::headerButton(QStringLiteral("ic_close_dark"), tr("Close"), header);
  closeBtn_->setGeometry(8, 5, 40, 40);
  QObject::connect(closeBtn_, &QPushButton::clicked, this, [this] { closeBtnClicked(); });
  auto* title = new QLabel(tr("Locations"), header);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("color: rgb(58, 56, 77); font-size: 17px; font-weight: 600;"));
  title->setGeometry(60, 0, panel::kWidth - 120, kHeaderHeight);
  updateServerListBtn_ = panel::style::headerButton(QStringLiteral("ic_refresh"), tr("Refresh"), header);
  updateServerListBtn_->setGeometry(panel::kWidth - 48, 5, 40, 40);
  QObject::connect(updateServerListBtn_, &QPushButton::clicked, this, [this] { updateServerListBtnClicked(); });

  auto* segments = new QWidget(this);
  segments->setObjectName(QStringLiteral("segmentBackView"));
  // The two lists are a tab list: screen readers announce its tabs as such, the arrow keys move
  // between them (and Tab past them, as one stop).
  segments->setStyleSheet(QStringLiteral(
      "#segmentBackView { background: white; }"
      "QTabBar { outline: none; }" // the selected tab's own border shows the focus
      "QTabBar::tab { color: rgb(58, 56, 77); background: rgb(233, 233, 233); border: 2px solid transparent;"
      " font-size: 13px; padding: 4px; }"
      "QTabBar::tab:selected { color: white; background: rgb(41, 197, 166); font-weight: 600; }"
      "QTabBar::tab:selected:focus { border: 2px solid rgb(24, 122, 103); }"
      "QTabBar::tab:first { border-top-left-radius: 14px; border-bottom-left-radius: 14px; }"
      "QTabBar::tab:last { border-top-right-radius: 14px; border-bottom-right-radius: 14px; }"));
  segments->setGeometry(0, kHeaderHeight, panel::kWidth, kSegmentHeight);
  segmentBar_ = new QTabBar(segments);
  segmentBar_->setAccessibleName(tr("Location lists"));
  segmentBar_->setDrawBase(false);
  segmentBar_->setExpanding(true);
  segmentBar_->setUsesScrollButtons(false);
  segmentBar_->setCursor(Qt::PointingHandCursor);
  segmentBar_->addTab(tr("All locations"));
  segmentBar_->addTab(tr("Streaming"));
  segmentBar_->setGeometry(40, 4, panel::kWidth - 80, kSegmentHeight - 12);
  QObject::connect(segmentBar_, &QTabBar::currentChanged, this, [this](int index) { segmentButtonClicked(index); });

  optimalLocationBtn_ = new QPushButton(tr("Optimal Locations"), this);
  optimalLocationBtn_->setObjectName(QStringLiteral("headerBGView"));
  optimalLocationBtn_->setAccessibleName(optimalLocationBtn_->text());
  optimalLocationBtn_->setIcon(QIcon(QStringLiteral(":/SkyhopPanel/ic_server_optimal.svg")));
  optimalLocationBtn_->setIconSize(QSize(24, 24));
  optimalLocationBtn_->setCursor(Qt::PointingHandCursor);
  optimalLocationBtn_->setStyleSheet(QStringLiteral(
      "QPushButton { color: rgb(58, 56, 77); background: rgb(233, 233, 233); border: none; text-align: left;"
      " padding-left: 20px; font-size: 15px; }"
      "QPushButton:hover, QPushButton:focus { background: rgb(222, 222, 226); }"));
  optimalLocationBtn_->setGeometry(0, kHeaderHeight + kSegmentHeight, panel::kWidth, kOptimalHeight);
  QObject::connect(optimalLocationBtn_, &QPushButton::clicked, this, [this] { optimalLocationClicked(); });
  optimalLocationSelectImg_ = new QLabel(optimalLocationBtn_);
  optimalLocationSelectImg_->setPixmap(panel::style::sharpPixmap(QStringLiteral(":/SkyhopPanel/selected.svg"), QSize(24, 24), this));
  optimalLocationSelectImg_->hide();

  model_ = new ServerListModel;
  model_->setParent(this);
  serverTableView_ = new QListView(this);
  serverTableView_->setAccessibleName(tr("Locations"));
  serverTableView_->setModel(model_);
  serverTableView_->setItemDelegate(new panel::ServerRowDelegate(serverTableView_));
  serverTableView_->setUniformItemSizes(true);
  serverTableView_->setMouseTracking(true);
  serverTableView_->setFrameShape(QFrame::NoFrame);
  serverTableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  serverTableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  serverTableView_->setSelectionMode(QAbstractItemView::NoSelection);
  serverTableView_->setStyleSheet(QStringLiteral("QListView { background: rgb(35, 35, 52); border: none; outline: none; }") +
                                  panel::style::darkScrollBars());
  serverTableView_->viewport()->setCursor(Qt::PointingHandCursor);
  serverTableView_->installEventFilter(this);
  QObject::connect(serverTableView_, &QListView::clicked, this, [this](const QModelIndex& i) { tableView_shouldSelectRow(i.row()); });

  setTabOrder(closeBtn_, segmentBar_);
  setTabOrder(segmentBar_, optimalLocationBtn_);
  setTabOrder(optimalLocationBtn_, serverTableView_);
  setTabOrder(serverTableView_, updateServerListBtn_);
  updateView();
}

// The streaming list is the first of the extended groups, and the global list is the VIP group. A
// missing group gives an empty list, so updateView() shows no rows instead of failing.
QList<KPVPNServerAreaPtr> ServerListViewController::areas() const
{
  KPVPNManager& m = KPVPNManager::manager();
  if (isVideoServerList_) {
    const QList<KPVPNServersCountryGroupPtr> ext = m.getExtendServerGroups();
    return ext.isEmpty() || !ext.first() ? QList<KPVPNServerAreaPtr>{} : ext.first()->countries;
  }
  const KPVPNServersCountryGroupPtr vip = m.getVipServerGroup();
  return vip ? vip->countries : QList<KPVPNServerAreaPtr>{};
}

int ServerListViewController::highlightedRow() const { return model_->highlighted(); }

bool ServerListViewController::isOptimalLocationChecked() const { return optimalChecked_; }

void ServerListViewController::updateView()
{
  // Each list has its own remembered row, with -1 for none, so a change of segment brings back the
  // mark that belongs to the list shown.
  const int remembered = isVideoServerList_ ? videoServerSelectNum_ : vipServerSelectNum_;
  model_->reset(areas(), isVideoServerList_, remembered);
  optimalLocationSelectImg_->setGeometry(323, (kOptimalHeight - 24) / 2, 24, 24);
  optimalLocationSelectImg_->setVisible(optimalChecked_);
  optimalLocationBtn_->setVisible(!isVideoServerList_);
  const int listHeight = isVideoServerList_ ? kStreamingListHeight : kGlobalListHeight;
  // The list is placed from the bottom edge. In a panel 640 high the global list starts at 130,
  // below the header (50), segments (40) and optimal row (40); the streaming list starts at 90,
  // where the hidden optimal row would be.
  serverTableView_->setGeometry(0, height() - listHeight, panel::kWidth, listHeight);
  // Sent on each call, so a refresh or a servers notification counts as well as opening the
  // screen.
  KPStatisticTool::trackEvent(QStringLiteral("server_vip_list_show"),
                              {{QStringLiteral("page"), isVideoServerList_ ? QStringLiteral("stream") : QStringLiteral("global")}});
}

void ServerListViewController::showEvent(QShowEvent* event)
{
  BaseViewController::showEvent(event);
  updateView();
}

void ServerListViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), kScreenBackground); }

bool ServerListViewController::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == serverTableView_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // The view's clicked signal comes from the mouse, so these keys are sent down the same path
    // here. The current index is invalid until the user has moved to a row. Returning true keeps
    // the view from handling the key as well.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && serverTableView_->currentIndex().isValid()) {
      tableView_shouldSelectRow(serverTableView_->currentIndex().row());
      return true;
    }
  }
  return BaseViewController::eventFilter(watched, event);
}

void ServerListViewController::segmentButtonClicked(int segment)
{
  isVideoServerList_ = segment == 1;
  segmentBar_->setCurrentIndex(segment == 1 ? 1 : 0); // no signal when it is there already
  updateView();
  if (delegate_)
    delegate_->isVedioServer(isVideoServerList_);
}

// The global list, and the streaming list once the reminder was declined for good, go straight to
// the selection. Otherwise the choice waits for the alert and is made in its callback, so a return
// value of true does not mean that the server has been selected yet.
bool ServerListViewController::tableView_shouldSelectRow(int row)
{
  if (!isVideoServerList_ || UserDefaults::standard().boolean(QString::fromLatin1(kReminderKey))) {
    selectTableView_shouldSelectRow(row);
    return true;
  }
  // The first streaming choice: a reminder first; either button goes on with the choice.
  showLoading();
  // Turned off while the alert is open and on again in proceed; both buttons must therefore run
  // proceed.
  if (delegate_)
    delegate_->setPopoverAutoDismiss(false);
  auto* alert = new ServerlistAlertView(
      tr("Reminder"),
      tr("Please make sure that the streaming server is connected first and then open the streaming websites or apps."));
  alert->setTopButtonTitle(tr("OK"));
  alert->setCancelButtonTitle(tr("Do not remind me again"));
  // Only the row number is kept, not the area. It is looked up again when a button is pressed, and
  // the selection checks its range in case the list has become shorter.
  const auto proceed = [this, row] {
    hideLoading_.after(Seconds(1.0), [this] { hideLoading(); });
    if (delegate_)
      delegate_->setPopoverAutoDismiss(true);
    selectTableView_shouldSelectRow(row);
  };
  alert->buttonOKBlock = proceed;
  alert->buttonCancelBlock = [proceed] {
    // Only this button stores the key. After OK the reminder comes back at the next streaming
    // choice.
    UserDefaults::standard().setObject(true, QString::fromLatin1(kReminderKey));
    UserDefaults::standard().synchronize();
    proceed();
  };
  alert->showToView(this);
  return true;
}

void ServerListViewController::selectTableView_shouldSelectRow(int row)
{
  const QList<KPVPNServerAreaPtr>& list = model_->areas();
  if (row < 0 || row >= list.size())
    return;
  // A pointer of our own, because selectServer() may lead to a reset of the model's list while the
  // area is still needed for the event below.
  const KPVPNServerAreaPtr area = list.at(row);
  model_->setHighlighted(-1);
  if (delegate_)
    delegate_->selectServer(area);
  // One choice holds at a time: the optimal mark goes, the chosen row is stored for this list and
  // the other list is set to -1. Choosing row 4 on the streaming list leaves 4 there and -1 on the
  // global one. optimalLocationClicked() does the reverse and sets both to -1.
  optimalChecked_ = false;
  optimalLocationSelectImg_->hide();
  if (isVideoServerList_) {
    videoServerSelectNum_ = row;
    vipServerSelectNum_ = -1;
  } else {
    vipServerSelectNum_ = row;
    videoServerSelectNum_ = -1;
  }
  KPStatisticTool::trackEvent(QStringLiteral("server_list_click"),
                              {{QStringLiteral("server_country"), area->alias},
                               {QStringLiteral("city"), area->area},
                               {QStringLiteral("page"), isVideoServerList_ ? QStringLiteral("stream") : QStringLiteral("global")}});
  model_->setHighlighted(row);
  close();
}

void ServerListViewController::optimalLocationClicked()
{
  const KPVPNServersCountryGroupPtr vip = KPVPNManager::manager().getVipServerGroup();
  // The fastest entry is handed over as an area like that of any row, so the delegate needs no
  // separate case for it.
  if (delegate_ && vip && vip->fastestServers)
    delegate_->selectServer(vip->fastestServers);
  optimalChecked_ = true;
  optimalLocationSelectImg_->show();
  model_->setHighlighted(-1);
  vipServerSelectNum_ = -1;
  videoServerSelectNum_ = -1;
  serverTableView_->clearSelection();
  close();
}

void ServerListViewController::updateServerListBtnClicked()
{
  showLoading();
  // The update answers later; if the screen is gone by then, the null pointer ends the callback
  // before anything is touched.
  QPointer<ServerListViewController> self(this);
  KPVPNManager::manager().updateServers(false, [self] {
    if (!self)
      return;
    self->updateView();
    if (const auto& error = KPVPNManager::manager().serverManager().lastUpdateError()) {
      // A refresh that failed says so (the list shown is the one loaded before).
      self->hideLoading();
      qCInfo(lcServerList).noquote() << "the server list was not refreshed:" << error->description;
      BaseAlertView::initWithTipAlert(tr("The list was not refreshed"),
                                      tr("Cannot reach the Skyhop service. Check the internet connection and try again; "
                                         "the locations shown are the ones loaded before."),
                                      tr("OK"))
          ->showToView(self);
      return;
    }
    self->hideLoading_.after(Seconds(1.0), [self] {
      if (self)
        self->hideLoading();
    });
  });
}

void ServerListViewController::serverUpdateNotify() { updateView(); }

void ServerListViewController::showLoading()
{
  // Drops a hide still waiting from an earlier load, which would otherwise take away the new
  // loading view up to a second after it appeared.
  hideLoading_.cancel();
  LoadingView::showOver(this, loadingView_);
}

void ServerListViewController::hideLoading()
{
  LoadingView::dismiss(loadingView_);
}
