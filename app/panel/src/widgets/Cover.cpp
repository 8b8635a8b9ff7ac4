#include "widgets/Cover.h"

#include <QApplication>
#include <QEvent>

namespace panel {

namespace {

constexpr char kContentName[] = "panelContent";

// Keeps the content layer as large as its host.
class FollowHost : public QObject {
public:
  FollowHost(QWidget* content) : QObject(content), content_(content) { content->parentWidget()->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override
  {
    if (event->type() == QEvent::Resize && watched == content_->parentWidget())
      content_->setGeometry(content_->parentWidget()->rect());
    return false;
  }

private:
  QWidget* content_;
};

} // namespace

QWidget* Cover::contentOf(QWidget* host)
{
  if (auto* content = host->findChild<QWidget*>(QString::fromLatin1(kContentName), Qt::FindDirectChildrenOnly))
    return content;
  if (host->layout())
    return nullptr;
  // The host's controls move into one layer, as they were: place, shown or hidden, tab order.
  QList<QWidget*> order;
  for (QWidget* w = host->nextInFocusChain(); w && w != host; w = w->nextInFocusChain())
    if (host->isAncestorOf(w))
      order << w;
  auto* content = new QWidget(host);
  content->setObjectName(QString::fromLatin1(kContentName));
  content->setGeometry(host->rect());
  new FollowHost(content);
  for (QWidget* child : host->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child == content || child->isWindow() || child->property("panelCover").toBool())
      continue;
    const bool hidden = child->isHidden();
    const QRect place = child->geometry();
    child->setParent(content);
    child->setGeometry(place);
    child->setVisible(!hidden);
  }
  for (qsizetype i = 0; i + 1 < order.size(); ++i)
    QWidget::setTabOrder(order[i], order[i + 1]);
  content->lower();
  content->show();
  return content;
}

void Cover::prepare(QWidget* cover, bool picture)
{
  release();
  cover_ = cover;
  focus_ = QApplication::focusWidget();
  picture_ = picture && cover->parentWidget() ? cover->parentWidget()->grab() : QPixmap();
}

void Cover::engage()
{
  if (!cover_ || hidden_)
    return;
  QWidget* host = cover_->parentWidget();
  // Over part of the host only (a screen beside the launcher's half), the rest stays in reach.
  if (!host || !cover_->geometry().contains(host->rect()))
    return;
  QWidget* content = contentOf(host);
  if (!content || content->isHidden())
    return; // nothing of its own, or another cover has it
  hidden_ = content;
  content->hide();
}

void Cover::release()
{
  if (QWidget* content = hidden_.data()) {
    hidden_ = nullptr;
    content->show();
  }
  picture_ = QPixmap();
  if (focus_ && focus_->isVisible())
    focus_->setFocus(Qt::OtherFocusReason);
  focus_ = nullptr;
}

} // namespace panel
