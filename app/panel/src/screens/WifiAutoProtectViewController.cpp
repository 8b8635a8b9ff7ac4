#include "SkyhopPanel/WifiAutoProtectViewController.h"

#include "SkyhopPanel/PanelMetrics.h"

#include "widgets/PanelStyle.h"

#include "KPCommonModule/KPWifiManager.h"
#include "KPUserModule/KPUserManager.h"
#include "platform/NotificationCenter.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcWifiScreen, "skyhop.panel.wifi")

using namespace skyhop;

namespace {

constexpr int kRowHeight = 50;
const QColor kBackground{35, 35, 52};

// Asked for at each use and not stored, so a change of user takes effect with the next read or
// save.
QString uid() { return KPUserManager::sharedManager().userInfo().userId; }

QLabel* label(const QString& text, const QString& style, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(style);
  return l;
}

// The position of an entry in this box is the strategy number that gets saved, so the order of the
// strings must match the numbers.
QComboBox* popup(const QString& name, QWidget* parent)
{
  auto* box = new QComboBox(parent);
  box->addItems(KPWifiTrustStrategy::allStrategyTypesString());
  box->setAccessibleName(name);
  box->setCursor(Qt::PointingHandCursor);
  box->setStyleSheet(panel::style::comboBox());
  return box;
}

// A row: the network's lock or open icon and its name; the current network's row adds its state.
QWidget* rowWidget(const KPTrustedWifiCellModel& model, QWidget* parent)
{
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 0, 16, 0);
  layout->setSpacing(10);
  auto* icon = new QLabel(row);
  // A lock for an encrypted network, the plain Wi-Fi mark for an open one (light marks: the list is dark).
  icon->setPixmap(panel::style::sharpPixmap(model.wifiInfo.isSecure() ? QStringLiteral(":/SkyhopPanel/ic_wifi_lock.svg")
                                                                      : QStringLiteral(":/SkyhopPanel/ic_wifi.svg"),
                                            QSize(22, 22), row));
  layout->addWidget(icon);
  // A network's name is whatever a nearby access point sends: shown as text, never as markup.
  auto* name = new QLabel(model.wifiInfo.ssid, row);
  name->setTextFormat(Qt::PlainText);
  name->setStyleSheet(QStringLiteral("color: #E2E2F0; font-size: 14px; background: transparent;"));
  // The stretch gives the name all spare width and pushes the state or the button to the right
  // edge.
  layout->addWidget(name, 1);
  // Only the current network's row can offer trust; the other rows come from the trust list and
  // are trusted already.
  if (model.cellIdentifier == QLatin1String("KPCurrentWifiCell")) {
    if (model.trusted) {
      auto* state = new QLabel(QObject::tr("Trusted"), row);
      state->setStyleSheet(QStringLiteral("color: #29C5A6; font-size: 12px; background: transparent;"));
      layout->addWidget(state);
    } else {
      auto* trust = new QPushButton(QObject::tr("Trust"), row);
      trust->setAccessibleName(QObject::tr("Trust %1").arg(model.wifiInfo.ssid));
      trust->setCursor(Qt::PointingHandCursor);
      trust->setStyleSheet(panel::style::filledButton(14));
      // The block is copied into the handler. Running it replaces the list that the model belongs
      // to, so a reference to the model would not last.
      QObject::connect(trust, &QPushButton::clicked, row, [block = model.customBlock] {
        if (block)
          block();
      });
      layout->addWidget(trust);
    }
  }
  return row;
}

} // namespace

WifiAutoProtectViewController::WifiAutoProtectViewController()
    : encryptedWifiPopupBtn_(popup(tr("On encrypted networks"), this)), openWifiPopupBtn_(popup(tr("On open networks"), this)),
      trustedWifiTableView_(new QListWidget(this)),
      selectionTipLabel_(label(tr("Press Delete to stop trusting the selected network."),
                               QStringLiteral("color: #9797B2; font-size: 12px;"), this)),
      deleteBtn_(new QPushButton(tr("Delete"), this))
{
  setAccessibleName(tr("Wi-Fi Protection"));
  resize(panel::kWidth, panel::kHeight);
  QPushButton* back = panel::style::screenHeader(tr("Wi-Fi Protection"), this);
  QObject::connect(back, &QPushButton::clicked, this, [this] { closeBtnClicked(); });

  auto* box = new QWidget(this);
  box->setGeometry(0, 64, panel::kWidth, panel::kHeight - 64);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(20, 8, 20, 16);
  layout->setSpacing(10);
  const QString heading = QStringLiteral("color: #E2E2F0; font-size: 14px; font-weight: 600;");
  const QString note = QStringLiteral("color: #9797B2; font-size: 12px;");
  availabilityNote_ = label(QString(), QStringLiteral("color: #F2B84B; font-size: 12px;"), box);
  layout->addWidget(availabilityNote_);
  layout->addWidget(label(tr("When this computer joins a Wi-Fi network that is not trusted:"), note, box));
  // Whole sentences for each rule: a title turned into part of a sentence does not translate.
  for (auto [title, description, popupBox] :
       {std::tuple{tr("Encrypted network"), tr("What happens when this computer joins an encrypted network that is not trusted"),
                   encryptedWifiPopupBtn_},
        std::tuple{tr("Open network"), tr("What happens when this computer joins an open network that is not trusted"),
                   openWifiPopupBtn_}}) {
    auto* line = new QHBoxLayout;
    QLabel* name = label(title, heading, box);
    // A combo box is announced by its value on Linux: the label names it (a "labelled by" relation).
    name->setBuddy(popupBox);
    popupBox->setAccessibleDescription(description);
    line->addWidget(name, 1);
    line->addWidget(popupBox);
    layout->addLayout(line);
  }
  layout->addSpacing(6);
  layout->addWidget(label(tr("Trusted networks"), heading, box));
  layout->addWidget(label(tr("Nothing happens on these. A network is known by its name and security type only, which "
                             "anyone nearby can imitate: trust only networks you know."),
                          note, box));
  trustedWifiTableView_->setAccessibleName(tr("Trusted networks"));
  trustedWifiTableView_->setStyleSheet(QStringLiteral(
      "QListWidget { background: rgb(38, 37, 49); border: 1px solid rgb(80, 80, 96); border-radius: 8px; outline: none; }"
      "QListWidget::item { border-bottom: 1px solid rgba(255, 255, 255, 20); }"
      "QListWidget::item:selected { background: rgba(41, 197, 166, 70); }") +
                                       panel::style::darkScrollBars());
  layout->addWidget(trustedWifiTableView_, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(selectionTipLabel_, 1);
  deleteBtn_->setAccessibleName(tr("Delete the selected network"));
  deleteBtn_->setCursor(Qt::PointingHandCursor);
  deleteBtn_->setStyleSheet(QStringLiteral(
      "QPushButton { color: white; background: transparent; border: 2px solid rgb(167, 167, 174); border-radius: 16px;"
      " min-height: 28px; font-size: 13px; font-weight: 600; padding: 0 22px; }"
      "QPushButton:hover, QPushButton:focus { border-color: #29C5A6; }"));
  bottom->addWidget(deleteBtn_);
  layout->addLayout(bottom);
  selectionTipLabel_->hide();

  QObject::connect(encryptedWifiPopupBtn_, &QComboBox::activated, this, [this](int i) { handleEncryptedWifiPopupButtonClick(i); });
  QObject::connect(openWifiPopupBtn_, &QComboBox::activated, this, [this](int i) { handleOpenWifiPopupButtonClick(i); });
  QObject::connect(deleteBtn_, &QPushButton::clicked, this, [this] { handleDeleteButtonClick(); });
  QObject::connect(trustedWifiTableView_, &QListWidget::itemSelectionChanged, this, [this] { tableViewDidSelected(); });
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(KPWifiManager::kWifiSSIDChangedNotification), this,
                                                  [this](const Notification&) { reloadTruestedWifiList(); });
  NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(KPWifiManager::kWifiAvailabilityChangedNotification), this,
                                                  [this](const Notification&) { updateAvailability(); });
  setTabOrder(back, encryptedWifiPopupBtn_);
  setTabOrder(encryptedWifiPopupBtn_, openWifiPopupBtn_);
  setTabOrder(openWifiPopupBtn_, trustedWifiTableView_);
  setTabOrder(trustedWifiTableView_, deleteBtn_);
  setupTrustStrategey();
  setupTrustedWifiList();
  rebuildTable();
  updateAvailability();
}

// Explains why the rules cannot act at present. In other states the text stays empty and the note
// is hidden, so it takes no room in the layout. The rules can still be edited in every state.
void WifiAutoProtectViewController::updateAvailability()
{
  QString text;
  switch (KPWifiManager::manager().availability()) {
  case KPWifiManager::Availability::NoNetworkManager:
    text = tr("NetworkManager is not running, so Skyhop cannot see which Wi-Fi network this computer is on. "
              "These rules act once it runs.");
    break;
  case KPWifiManager::Availability::NoWifiDevice:
    text = tr("This computer has no Wi-Fi adapter now. These rules act once one is connected.");
    break;
  default:
    break;
  }
  availabilityNote_->setText(text);
  availabilityNote_->setAccessibleName(text);
  availabilityNote_->setVisible(!text.isEmpty());
}

// The observers' callbacks hold this object's address, so they must be removed before it goes
// away.
WifiAutoProtectViewController::~WifiAutoProtectViewController() { NotificationCenter::defaultCenter().removeObserver(this); }

// Reads the rules and the availability again before the screen appears, so it opens with the
// current user's settings; the focus then goes to the first choice.
void WifiAutoProtectViewController::show(QWidget* parent)
{
  WifiAutoProtectViewController& screen = instance<WifiAutoProtectViewController>();
  screen.setupTrustStrategey();
  screen.updateAvailability();
  screen.BaseViewController::show(parent);
  screen.encryptedWifiPopupBtn_->setFocus();
}

void WifiAutoProtectViewController::setupTrustStrategey()
{
  // The rules that run: until the user chose, Auto-connect on every network.
  const KPWifiTrustStrategy s = KPWifiManager::manager().trustStrategyForUid(uid()).value_or(KPWifiTrustStrategy{0, 0});
  // A stored number outside 0 to 3 selects the last entry: 2 selects entry 2, while -1 or 7
  // selects entry 3. The box thus always has a valid selection for saveWifiTrustStrategy to read.
  encryptedWifiPopupBtn_->setCurrentIndex(s.encryptedWifiStrategy >= 0 && s.encryptedWifiStrategy <= 3 ? int(s.encryptedWifiStrategy) : 3);
  openWifiPopupBtn_->setCurrentIndex(s.openWifiStrategy >= 0 && s.openWifiStrategy <= 3 ? int(s.openWifiStrategy) : 3);
}

// Builds the rows with the current network first, trusted or not, followed by the other trusted
// networks. On network A with A and B in the trust list, the result is A, marked as trusted, and
// then B. It changes only the list; the table follows with rebuildTable.
void WifiAutoProtectViewController::setupTrustedWifiList()
{
  KPWifiManager& wifi = KPWifiManager::manager();
  const KPWifiNode current = wifi.currentWifiNode();
  if (current.ssid.isEmpty())
    return; // not on Wi-Fi: the rows stay as they were
  QList<KPTrustedWifiCellModel> rows;
  // The block is stored in the row and copied into its button, so it checks that the screen still
  // exists before using it.
  QPointer<WifiAutoProtectViewController> self(this);
  rows.append({current, QStringLiteral("KPCurrentWifiCell"), false, [self] {
                 if (!self)
                   return;
                 KPWifiManager::manager().addCurrentWifiNodeToTrustListForUid(uid());
                 // Reads the list again, after which the row shows its trusted state in place of
                 // the button.
                 self->reloadTruestedWifiList();
               }});
  for (const KPWifiNode& node : wifi.trustListForUid(uid())) {
    // The current network already has its row, so a match marks that one and does not add a
    // second.
    if (node.isEqualTo(current))
      rows.first().trusted = true;
    else
      rows.append({node, QStringLiteral("KPTrustedWifiCell"), false, {}});
  }
  // Assigned only when complete; until then the old rows stay in place.
  trustedWifiList_ = rows;
}

void WifiAutoProtectViewController::reloadTruestedWifiList()
{
  setupTrustedWifiList();
  rebuildTable();
}

void WifiAutoProtectViewController::rebuildTable()
{
  // Starts from nothing each time, which also drops the selection.
  trustedWifiTableView_->clear();
  for (const KPTrustedWifiCellModel& model : trustedWifiList_) {
    // Giving the table as parent appends the item, so table row i shows entry i of
    // trustedWifiList_.
    auto* item = new QListWidgetItem(trustedWifiTableView_);
    // The item does not take its height from the widget laid over it, so it is given here.
    item->setSizeHint(QSize(0, kRowHeight));
    // The item has no text of its own, since the name is drawn by the row widget; this is what a
    // screen reader gets.
    item->setData(Qt::AccessibleTextRole, model.trusted ? tr("%1, trusted").arg(model.wifiInfo.ssid) : model.wifiInfo.ssid);
    trustedWifiTableView_->setItemWidget(item, rowWidget(model, trustedWifiTableView_));
  }
  // Brings the tip in line with the new table, in which no row is selected.
  tableViewDidSelected();
}

void WifiAutoProtectViewController::handleEncryptedWifiPopupButtonClick(int index)
{
  // The save below reads the boxes and not the index passed in, so the box has to hold the new
  // choice first.
  encryptedWifiPopupBtn_->setCurrentIndex(index);
  qCInfo(lcWifiScreen).noquote() << encryptedWifiPopupBtn_->currentText();
  saveWifiTrustStrategy();
}

void WifiAutoProtectViewController::handleOpenWifiPopupButtonClick(int index)
{
  openWifiPopupBtn_->setCurrentIndex(index);
  qCInfo(lcWifiScreen).noquote() << openWifiPopupBtn_->currentText();
  saveWifiTrustStrategy();
}

void WifiAutoProtectViewController::saveWifiTrustStrategy()
{
  // Both rules are saved as a pair, in the order encrypted, open. Changing one writes the other
  // again as its box shows it: entries 2 and 0 are saved as {2, 0}.
  KPWifiManager::manager().saveTrustStrategy({encryptedWifiPopupBtn_->currentIndex(), openWifiPopupBtn_->currentIndex()}, uid());
}

void WifiAutoProtectViewController::handleDeleteButtonClick()
{
  const int row = trustedWifiTableView_->currentRow();
  // A row can be current, through keyboard focus for instance, without being selected; deletion
  // needs a selected one. The range check protects the list access below.
  if (row < 0 || row >= trustedWifiList_.size() || !trustedWifiTableView_->currentItem() ||
      !trustedWifiTableView_->currentItem()->isSelected())
    return;
  KPWifiManager::manager().removeWifiNodeFromTrustList(trustedWifiList_.at(row).wifiInfo, uid());
  // The manager's list has changed, so the rows are taken from it again and not patched here.
  reloadTruestedWifiList();
}

void WifiAutoProtectViewController::tableViewDidSelected()
{
  // The tip speaks of the selected network, so it shows only while there is one.
  selectionTipLabel_->setVisible(!trustedWifiTableView_->selectedItems().isEmpty());
}

void WifiAutoProtectViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), kBackground); }
