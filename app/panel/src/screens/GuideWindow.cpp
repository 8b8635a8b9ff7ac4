#include "SkyhopPanel/GuideWindow.h"

#include "widgets/PanelStyle.h"

#include "platform/UserDefaults.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

using namespace skyhop;

namespace {
constexpr char kGuideKey[] = "kHasGuidShowKey";
} // namespace

GuideWindow& GuideWindow::intance()
{
  static GuideWindow* window = nullptr;
  if (!window)
    window = new GuideWindow;
  return *window;
}

GuideWindow::GuideWindow() : confirmBtn_(new QPushButton(tr("Got it, connect"), this))
{
  setWindowTitle(tr("Skyhop: IKEv2 connections"));
  setAccessibleName(windowTitle());
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("GuideWindow { background: rgb(35, 35, 52); } QLabel { color: #E2E2F0; }"));
  auto* text = new QLabel(tr("<p style='font-size:16px; font-weight:600'>Your first IKEv2 connection</p>"
                             "<p>Skyhop's VPN service, <b>skyhopd</b>, sets up IPSec connections for you with a "
                             "strongSwan of its own. Your desktop will not ask for a password, and nothing is "
                             "changed on this computer but the connection itself, which ends when you disconnect "
                             "or quit.</p><p>Connections to other locations may use OpenVPN instead; you can pick "
                             "a protocol in the menu.</p>"),
                          this);
  text->setWordWrap(true);
  text->setTextFormat(Qt::RichText);
  confirmBtn_->setAccessibleName(confirmBtn_->text());
  confirmBtn_->setCursor(Qt::PointingHandCursor);
  confirmBtn_->setStyleSheet(panel::style::filledButton(25));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 24, 28, 24);
  layout->setSpacing(18);
  layout->addWidget(text);
  layout->addWidget(confirmBtn_, 0, Qt::AlignHCenter);
  setFixedWidth(420);
  QObject::connect(confirmBtn_, &QPushButton::clicked, this, [this] { confirmBtnClicked(); });
}

void GuideWindow::resetShared() { intance().hide(); }

bool GuideWindow::hasGuidShow() { return UserDefaults::standard().boolean(QString::fromLatin1(kGuideKey)); }

void GuideWindow::show(std::function<void()> confirmed)
{
  confirmed_ = std::move(confirmed);
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  QWidget::show();
  raise();
  activateWindow();
  confirmBtn_->setFocus();
}

void GuideWindow::confirmBtnClicked()
{
  UserDefaults::standard().setObject(true, QString::fromLatin1(kGuideKey));
  UserDefaults::standard().synchronize();
  hide();
  if (confirmed_)
    std::exchange(confirmed_, nullptr)();
}
