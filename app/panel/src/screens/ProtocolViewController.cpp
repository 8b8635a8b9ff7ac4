#include "SkyhopPanel/ProtocolViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/OptionRow.h"
#include "SkyhopPanel/PanelMetrics.h"

#include "screens/SettingsScreen.h"
#include "widgets/PanelStyle.h"

#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNStatisticTool.h"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

using panel::OptionRow;

ProtocolViewController::ProtocolViewController()
{
  setAccessibleName(tr("Protocol"));
  resize(panel::kWidth, panel::kHeight);
  closeBtn_ = panel::style::screenHeader(tr("Protocol"), this);
  QObject::connect(closeBtn_, &QPushButton::clicked, this, [this] { closeBtnClicked(); });
  struct Row {
    int type;
    QString title, detail;
  };
  const Row rows[] = {
      {0, tr("Automatic"), tr("The most reliable protocol for each location")},
      {1, tr("OpenVPN (UDP)"), tr("Fast, works on most networks")},
      {2, tr("OpenVPN (TCP)"), tr("Slower, passes strict firewalls")},
      {4, tr("IKEv2"), QString()},
      {6, tr("IPSec"), tr("IKEv1, run by skyhopd's own strongSwan")},
  };
  auto* box = new QWidget(this);
  box->setGeometry(0, 68, panel::kWidth, panel::kHeight - 68);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QWidget* previous = closeBtn_;
  for (const Row& r : rows) {
    auto* row = new OptionRow(r.title, r.detail, box);
    rows_.insert(r.type, row);
    layout->addWidget(row);
    setTabOrder(previous, row);
    previous = row;
    QObject::connect(row, &QPushButton::clicked, this, [this, type = r.type] { choose(type); });
  }
  layout->addSpacing(16);
  auto* note = panel::settings::explanation(tr("A new protocol is used from the next connection."), box);
  note->setContentsMargins(24, 0, 24, 0);
  layout->addWidget(note);
  layout->addStretch(1);
  rows_.value(4)->hide(); // IKEv2 is chosen by "Automatic" alone
  updateViewByPortocol();
}

void ProtocolViewController::show(QWidget* parent)
{
  ProtocolViewController& screen = instance<ProtocolViewController>();
  screen.updateViewByPortocol();
  // The qualified name is needed: a plain show(parent) would call this same method again without
  // end. The marks are redrawn first because the type may have changed since the screen was last
  // open.
  screen.BaseViewController::show(parent);
  // Focus goes to the row of the current type, or to "Automatic" when the type has no row.
  screen.rows_.value(KPVPNManager::manager().currentProtocolType(), screen.rows_.value(0))->setFocus();
}

void ProtocolViewController::updateViewByPortocol()
{
  const int current = KPVPNManager::manager().currentProtocolType();
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    const bool marked = it.key() == current;
    it.value()->setMarked(marked, marked ? QStringLiteral("selected") : QStringLiteral("unselect"), marked ? panel::settings::kSelected : panel::settings::kUnselected);
  }
}

void ProtocolViewController::choose(int type)
{
  if (panel::settings::isBusy()) {
    panel::settings::refuseWhileConnected(this);
    updateViewByPortocol();
    return;
  }
  if (type == 0 || KPVPNManager::manager().currentProtocolType() != 0) {
    setType(type);
    return;
  }
  // Leaving automatic: make sure.
  updateViewByPortocol();
  BaseAlertView* alert = BaseAlertView::initWithChooseAlert(
      tr("Reminder"), tr("Selecting Automatic usually provides the most reliable connection."),
      tr("Cancel"), tr("Change Anyway"));
  alert->buttonOKBlock = [this, type] { setType(type); };
  alert->showToView(this);
}

void ProtocolViewController::setType(int type)
{
  KPVPNManager::manager().setProtocolType(type);
  updateViewByPortocol();
}

void ProtocolViewController::closeBtnClicked()
{
  // Reports the type in force when the screen is closed, once, rather than each choice made while
  // it was open.
  KPVPNStatisticTool::track(QStringLiteral("select_protocol_type"), QStringLiteral("protocol"),
                            QString::number(KPVPNManager::manager().currentProtocolType()));
  close();
}

void ProtocolViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), panel::settings::kBackground); }
