#include "SkyhopPanel/PrivacyViewController.h"

#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/Translations.h"

#include "widgets/PanelStyle.h"

#include "KPStatisticModule/KPStatisticTool.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

using namespace skyhop;

namespace {

constexpr char kAgreeKey[] = "is_agree_privacy_key";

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
  // std::exchange empties the member before the callback runs, so it runs once, and a callback
  // stored by a show() made from inside it is not wiped afterwards.
  if (agreed_)
    std::exchange(agreed_, nullptr)();
  close();
}

void PrivacyViewController::closeBtnClicked()
{
  // The agree key is not written here, so isAgree() keeps the answer it had.
  KPStatisticTool::setConsent(false); // declined: no usage event ever leaves
  QCoreApplication::quit();
}

void PrivacyViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), panel::kBackground); }
