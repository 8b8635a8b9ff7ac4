#include "SkyhopPanel/PrivacyViewController.h"

#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/Translations.h"

#include "widgets/PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QVBoxLayout>

using namespace skyhop;

namespace {

constexpr char kAgreeKey[] = "is_agree_privacy_key";
constexpr char kGuideKey[] = "kHasGuidShowKey";

} // namespace

PrivacyViewController::PrivacyViewController()
    : webView_(new QTextBrowser(this)), agreeBtn_(new QPushButton(tr("Agree and continue"), this)),
      closeBtn_(new QPushButton(tr("Quit"), this))
{
  setAccessibleName(tr("Privacy policy"));
  webView_->setHtml(panel::translatedText(QStringLiteral(":/SkyhopPanel/Privacy Policy.html"), QStringLiteral("privacy")));
  webView_->setOpenExternalLinks(true);
  webView_->setAccessibleName(tr("Privacy policy"));
  webView_->setStyleSheet(QStringLiteral(
      "QTextBrowser { background: transparent; color: #E2E2F0; border: none; font-size: 13px; }") + panel::style::darkScrollBars());
  agreeBtn_->setAccessibleName(agreeBtn_->text());
  agreeBtn_->setStyleSheet(panel::style::outlinedButton());
  agreeBtn_->setCursor(Qt::PointingHandCursor);
  closeBtn_->setAccessibleName(closeBtn_->text());
  closeBtn_->setFlat(true);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  closeBtn_->setStyleSheet(QStringLiteral("QPushButton { color: #9797B2; border: none; font-size: 13px; padding: 6px; }"
                                          "QPushButton:focus { color: #E2E2F0; }"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 20);
  layout->setSpacing(12);
  layout->addWidget(webView_, 1);
  layout->addWidget(agreeBtn_);
  layout->addWidget(closeBtn_, 0, Qt::AlignHCenter);
  QObject::connect(agreeBtn_, &QPushButton::clicked, this, [this] { agreeBtnClicked(); });
  QObject::connect(closeBtn_, &QPushButton::clicked, this, [this] { closeBtnClicked(); });
  setTabOrder(agreeBtn_, closeBtn_);
}

bool PrivacyViewController::isAgree() { return UserDefaults::standard().boolean(QString::fromLatin1(kAgreeKey)); }

void PrivacyViewController::show(QWidget* parent, std::function<void()> agreed)
{
  PrivacyViewController& screen = instance<PrivacyViewController>();
  screen.agreed_ = std::move(agreed);
  screen.BaseViewController::show(parent);
  screen.agreeBtn_->setFocus();
}

void PrivacyViewController::agreeBtnClicked()
{
  UserDefaults::standard().setObject(true, QString::fromLatin1(kAgreeKey));
  UserDefaults::standard().synchronize();
  KPStatisticTool::setConsent(true); // the usage events kept until now go out
  if (agreed_)
    std::exchange(agreed_, nullptr)();
  close();
}

void PrivacyViewController::closeBtnClicked()
{
  KPStatisticTool::setConsent(false); // declined: no usage event ever leaves
  QCoreApplication::quit();
}

void PrivacyViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), panel::kBackground); }

// ---- the IPSec guide ----------------------------------------------------------------------------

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
