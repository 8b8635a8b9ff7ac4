/*
 * Shows the About page with version, policy links, feedback, data reset, a debug window and the
 * usage statistics switch. The constructor builds the page and connects its buttons; show() reuses
 * the screen and brings the switch up to date with the stored choice. Feedback gathers details of
 * the system and the user into a mailto address, and can be started without this page, as the
 * sign-in screen does. Resetting happens in the confirmation alert's block, not in the click
 * itself.
 */
#include "SkyhopPanel/AboutViewController.h"

#include "SkyhopPanel/BaseAlertView.h"
#include "SkyhopPanel/DebugViewWindowController.h"
#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopDesktop/UpdateCheck.h"

#include "SkyhopDesktop/DesktopNotifications.h"
#include "SkyhopDesktop/StartOnLaunchManager.h"
#include "widgets/PanelStyle.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPStatisticModule/KPStatisticTool.h"
#include "KPUserModule/KPUserManager.h"
#include "KPVPNModule/KPVPNManager.h"
#include "platform/BuildSettings.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

using namespace skyhop;

namespace {

// Painted over the whole rectangle by paintEvent; being opaque, it hides what lies under the
// screen.
const QColor kAboutBackground{35, 35, 52};

// "PRETTY_NAME" of /etc/os-release (the distribution and its version), else "Linux".
QString systemVersion()
{
  QFile f(QStringLiteral("/etc/os-release"));
  if (f.open(QIODevice::ReadOnly))
    while (!f.atEnd()) {
      // readLine keeps the line break; trimming it off makes the closing quote the last character.
      const QString line = QString::fromUtf8(f.readLine()).trimmed();
      if (line.startsWith(QLatin1String("PRETTY_NAME="))) {
        // 12 is the length of PRETTY_NAME= including the equals sign.
        QString value = line.mid(12);
        // An opening quote means that the last character is taken off with it: "Example 1" in
        // quotes, 11 characters, becomes the 9 between them. The size test keeps a lone quote from
        // giving a negative length.
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
          value = value.mid(1, value.size() - 2);
        return value;
      }
    }
  return QStringLiteral("Linux");
}

// The machine's model as its firmware names it, else "Linux".
QString machineModel()
{
  QFile f(QStringLiteral("/sys/class/dmi/id/product_name"));
  // A file that is absent or cannot be opened leaves the name empty, as does one with nothing but
  // white space, and the fallback below applies.
  const QString name = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
  return name.isEmpty() ? QStringLiteral("Linux") : name;
}

} // namespace

AboutViewController::AboutViewController()
{
  setAccessibleName(tr("About"));
  resize(panel::kWidth, panel::kHeight);
  QPushButton* back = panel::style::screenHeader(tr("About"), this);
  QObject::connect(back, &QPushButton::clicked, this, [this] { closeBtnClicked(); });

  auto* box = new QWidget(this);
  box->setGeometry(0, 64, panel::kWidth, panel::kHeight - 64);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(35, 12, 35, 20);
  layout->setSpacing(12);
  auto* logo = new QLabel(box);
  logo->setPixmap(panel::style::sharpPixmap(QStringLiteral(":/SkyhopPanel/ic_server_optimal.svg"), QSize(64, 64), this));
  logo->setFixedSize(64, 64);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  auto* name = new QLabel(BuildSettings::instance().displayName(), box);
  name->setStyleSheet(QStringLiteral("color: #E2E2F0; font-size: 20px; font-weight: 600;"));
  layout->addWidget(name, 0, Qt::AlignHCenter);
  versionLabel_ = new QLabel(tr("version %1").arg(UpdateCheck::versionstring()), box);
  versionLabel_->setStyleSheet(QStringLiteral("color: #9797B2; font-size: 13px;"));
  versionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(versionLabel_, 0, Qt::AlignHCenter);
  layout->addSpacing(8);

  const QString privacyStyle = QStringLiteral(
      "QPushButton { color: rgb(151, 151, 178); background: transparent; border: 2px solid rgb(87, 87, 99);"
      " border-radius: 22px; min-height: 40px; font-size: 15px; }"
      "QPushButton:hover, QPushButton:focus { border-color: #29C5A6; color: #E2E2F0; }");
  // The layout places the buttons in the order of these calls. It captures the constructor's
  // locals by reference, so it must not be kept beyond it.
  const auto button = [&](const QString& title) {
    auto* b = new QPushButton(title, box);
    b->setAccessibleName(title);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(privacyStyle);
    layout->addWidget(b);
    return b;
  };
  privacyBtn_ = button(tr("Privacy Policy"));
  termBtn_ = button(tr("Terms of Use"));
  contactUSBtn_ = button(tr("Contact Us"));
  resetDataBtn_ = button(tr("Reset All Data"));
  debugViewBtn_ = button(tr("Debug"));
  // The debug window is for development builds only; a page this installation names none of is
  // not offered.
  debugViewBtn_->setVisible(BuildSettings::instance().channel() == QLatin1String("dev"));
  // A hidden button takes no room in the layout, so the ones below move up.
  privacyBtn_->setVisible(desktop::hasSettingPage(QStringLiteral("privacy_url")));
  termBtn_->setVisible(desktop::hasSettingPage(QStringLiteral("terms_url")));
  QObject::connect(privacyBtn_, &QPushButton::clicked, this, [this] { privacyBtnClicked(); });
  QObject::connect(termBtn_, &QPushButton::clicked, this, [this] { termsBtnClicked(); });
  QObject::connect(contactUSBtn_, &QPushButton::clicked, this, [this] { contactUSClicked(); });
  QObject::connect(resetDataBtn_, &QPushButton::clicked, this, [this] { resetDataBtnClick(); });
  QObject::connect(debugViewBtn_, &QPushButton::clicked, this, [this] { debugViewBtnClick(); });

  layout->addSpacing(4);
  analytics_ = new QCheckBox(tr("Share anonymous usage statistics"), box);
  analytics_->setAccessibleName(analytics_->text());
  analytics_->setCursor(Qt::PointingHandCursor);
  analytics_->setStyleSheet(panel::style::checkBox());
  // Set before toggled is connected, so that showing the stored choice does not write it back.
  analytics_->setChecked(KPStatisticTool::isUploadEnabled());
  QObject::connect(analytics_, &QCheckBox::toggled, this, [](bool on) { KPStatisticTool::setUploadEnabled(on); });
  layout->addWidget(analytics_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  setTabOrder(back, privacyBtn_);
}

// The debug window is created without a parent, so no widget deletes it; if it was never opened,
// the pointer is null and delete does nothing.
AboutViewController::~AboutViewController() { delete debugViewWindow_; }

void AboutViewController::show(QWidget* parent)
{
  AboutViewController& screen = instance<AboutViewController>();
  // The page may have been built long before this opening, so the stored choice is read again.
  screen.analytics_->setChecked(KPStatisticTool::isUploadEnabled());
  // A plain show(parent) would call this same method without end.
  screen.BaseViewController::show(parent);
  screen.privacyBtn_->setFocus();
}

void AboutViewController::privacyBtnClicked() { desktop::openSettingPage(QStringLiteral("privacy_url")); }

void AboutViewController::termsBtnClicked() { desktop::openSettingPage(QStringLiteral("terms_url")); }

// Builds a mail with a block of details between two marker lines. The lines are percent-encoded
// one by one and joined with an encoded line break, so a space or an ampersand in a model name
// cannot break the address.
QString AboutViewController::feedbackMailto()
{
  // The list can be empty, and first() must not be called on an empty list; the language is left
  // blank in that case.
  const QStringList languages = QLocale::system().uiLanguages();
  // Eleven empty lines come first, leaving the user room to write above the details.
  QStringList lines(11, QString());
  lines << QStringLiteral("-----------Do-not-edit------------") << QStringLiteral("app_name:Skyhop")
        << QStringLiteral("country:%1").arg(DeviceInfo::getCountryCode())
        << QStringLiteral("app_version:%1").arg(UpdateCheck::versionstring())
        << QStringLiteral("userid:%1").arg(KPUserManager::sharedManager().userInfo().userId)
        << QStringLiteral("network_type:%1").arg(DeviceInfo::getNetType())
        << QStringLiteral("sys_version:%1").arg(systemVersion()) << QStringLiteral("model:%1").arg(machineModel())
        << QStringLiteral("sys_language:%1").arg(languages.isEmpty() ? QString() : languages.first())
        << QStringLiteral("-----------Do-not-edit------------");
  QStringList encoded;
  for (const QString& line : lines)
    encoded << QString::fromLatin1(QUrl::toPercentEncoding(line, ":-_."));
  // Both values go into one arg() call, which fills the markers together, so percent sequences
  // inside a value are not taken for markers.
  return QStringLiteral("mailto:%1?body=%2")
      .arg(BuildSettings::instance().value(QStringLiteral("feedback_mail")), encoded.join(QStringLiteral("%0a")));
}

// Hands the address to the desktop's mail handler. It needs no instance, which lets the sign-in
// alert for too many devices call it directly.
void AboutViewController::feedbackAction() { QDesktopServices::openUrl(QUrl(feedbackMailto(), QUrl::TolerantMode)); }

void AboutViewController::resetDataBtnClick()
{
  // Everything stored goes and Skyhop starts afresh: ask first.
  BaseAlertView* alert = BaseAlertView::initWithChooseAlert(
      tr("Reset all data?"),
      tr("Your settings and this device's stored VPN configuration are removed and Skyhop restarts."), tr("Cancel"),
      tr("Reset"));
  alert->setDestructive(true);
  // Nothing is removed until the user confirms. The event is tracked before the stored data goes,
  // and the restart is handed over as a callback, so it waits for resetKeychainData to call it.
  alert->buttonOKBlock = [] {
    KPStatisticTool::trackEvent(QStringLiteral("app_reset_data_btn_clicked"));
    SkyhopForMacUtil::resetSandboxData();
    StartOnLaunchManager::forget();
    SkyhopForMacUtil::resetKeychainData([] { SkyhopForMacUtil::restartApp(); });
  };
  alert->showToView(this);
}

// The window is created at the first click and reused after that; raise and activateWindow bring
// it forward if it is already open behind others.
void AboutViewController::debugViewBtnClick()
{
  if (!debugViewWindow_)
    debugViewWindow_ = new DebugViewWindowController;
  // The size has to be settled before the position is worked out from it.
  debugViewWindow_->adjustSize();
  // Screen centre minus the window's own centre gives its top left corner: for a free area of 1920
  // by 1040 at the origin and a window of 800 by 600, (959, 519) - (399, 299) = (560, 220).
  // Without a screen the window is not moved.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    debugViewWindow_->move(screen->availableGeometry().center() - debugViewWindow_->rect().center());
  debugViewWindow_->show();
  debugViewWindow_->raise();
  debugViewWindow_->activateWindow();
}

void AboutViewController::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), kAboutBackground); }
