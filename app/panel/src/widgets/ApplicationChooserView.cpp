#include "SkyhopPanel/ApplicationChooserView.h"

#include "SkyhopDesktop/DesktopApplication.h"

#include "widgets/PanelStyle.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>

namespace {
// A row's text is only the application's name; the path that addAction hands over is kept under
// this role.
constexpr int kPathRole = Qt::UserRole + 1;
}

ApplicationChooserView::ApplicationChooserView()
    : search_(new QLineEdit(this)), list_(new QListWidget(this)), addBtn_(new QPushButton(tr("Add"), this)),
      cancelBtn_(new QPushButton(tr("Cancel"), this))
{
  setAccessibleName(tr("Choose an application"));
  search_->setPlaceholderText(tr("Search applications"));
  search_->setAccessibleName(search_->placeholderText());
  search_->setClearButtonEnabled(true);
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: #2C2C42; color: #E2E2F0; border: 1px solid #3A3A55;"
                                        " border-radius: 8px; padding: 6px 10px; font-size: 13px; }"
                                        "QLineEdit:focus { border-color: #29C5A6; }"));
  list_->setAccessibleName(tr("Applications"));
  list_->setIconSize(QSize(28, 28));
  list_->setUniformItemSizes(true);
  list_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; color: #E2E2F0; border: none; font-size: 13px; outline: none; }"
                                      "QListWidget::item { padding: 6px; border-radius: 6px; }"
                                      "QListWidget::item:selected { background: rgba(41, 197, 166, 90); color: white; }") +
                       panel::style::darkScrollBars());
  // Applications without an icon keep their names in line with the others.
  QPixmap blank(QSize(28, 28) * devicePixelRatioF());
  // The pixmap is sized in device pixels, so it needs the ratio to count as 28 points: at a ratio
  // of 2 it holds 56 by 56 pixels.
  blank.setDevicePixelRatio(devicePixelRatioF());
  blank.fill(Qt::transparent);
  for (const DesktopApplication& app : DesktopApplication::installed()) {
    // Giving list_ as the parent also appends the row and makes the list its owner.
    auto* item = new QListWidgetItem(app.icon.isNull() ? QIcon(blank) : app.icon, app.name, list_);
    item->setData(kPathRole, app.path);
  }
  if (list_->count() > 0)
    list_->setCurrentRow(0);
  addBtn_->setAccessibleName(addBtn_->text());
  addBtn_->setStyleSheet(panel::style::filledButton(18));
  addBtn_->setEnabled(list_->count() > 0);
  cancelBtn_->setAccessibleName(cancelBtn_->text());
  cancelBtn_->setStyleSheet(panel::style::textButton());
  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    QListWidgetItem* first = nullptr;
    for (int i = 0; i < list_->count(); ++i) {
      QListWidgetItem* item = list_->item(i);
      // An empty text is contained in any name, so clearing the field brings all rows back.
      item->setHidden(!item->text().contains(text, Qt::CaseInsensitive));
      if (!item->isHidden() && !first)
        first = item;
    }
    // The first match becomes current even if the earlier choice is still visible. With no match,
    // nullptr clears the choice and Add is disabled.
    list_->setCurrentItem(first);
    addBtn_->setEnabled(first != nullptr);
  });
  QObject::connect(list_, &QListWidget::itemDoubleClicked, this, [this] { addAction(); });
  QObject::connect(addBtn_, &QPushButton::clicked, this, [this] { addAction(); });
  QObject::connect(cancelBtn_, &QPushButton::clicked, this, [this] { cancelAction(); });
  setTabOrder(search_, list_);
  setTabOrder(list_, addBtn_);
  setTabOrder(addBtn_, cancelBtn_);
}

void ApplicationChooserView::addAction()
{
  // Enter can get here while Add is disabled, so without a visible current row nothing happens and
  // the view stays open.
  QListWidgetItem* item = list_->currentItem();
  if (!item || item->isHidden())
    return;
  const QString path = item->data(kPathRole).toString();
  // The callback and the path are locals by the time the view hides, so the final call touches no
  // member, whatever hiding or the callback does to this view.
  auto block = std::move(chosen);
  hide();
  if (block)
    block(path);
}

QWidget* ApplicationChooserView::firstFocus() { return search_; }

void ApplicationChooserView::layoutBox()
{
  // In an 800 by 600 view the box is 420 by 520 at (190, 40); in one 300 wide it shrinks to 260,
  // keeping 20 pixels free on each side.
  const int w = std::min(width() - 40, 420);
  const int h = std::min(height() - 60, 520);
  box_ = QRect((width() - w) / 2, (height() - h) / 2, w, h);
  search_->setGeometry(box_.left() + 16, box_.top() + 52, w - 32, 34);
  // 96 pixels above the list hold the title and the search field; the 64 below hold the 36-pixel
  // buttons, their 16-pixel margin and a gap.
  list_->setGeometry(box_.left() + 12, box_.top() + 96, w - 24, h - 96 - 64);
  addBtn_->setGeometry(box_.right() - 16 - 110, box_.bottom() - 16 - 36, 110, 36);
  // Counted back from the right edge past the margin, the Add button and a 12-pixel gap; a change
  // to Add's width of 110 must be made here too.
  cancelBtn_->setGeometry(box_.right() - 16 - 110 - 12 - 90, box_.bottom() - 16 - 36, 90, 36);
}

void ApplicationChooserView::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  paintFrame(p, box_, QColor(44, 44, 66));
  QFont f = font();
  f.setPixelSize(16);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(QColor(226, 226, 240));
  p.drawText(QRect(box_.left() + 16, box_.top() + 12, box_.width() - 32, 30), Qt::AlignLeft | Qt::AlignVCenter,
             tr("Choose an application"));
}

void ApplicationChooserView::keyPressEvent(QKeyEvent* event)
{
  // QLineEdit and the list leave Enter unhandled, so it also arrives here when typed in either of
  // them.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
    addAction();
  else
    AlertVeil::keyPressEvent(event); // Esc cancels
}
