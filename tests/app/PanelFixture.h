/*
 * Gives each panel test newly reset singletons: SetUp() clears the stored defaults, sets up the
 * VPN manager and then drops the old panel, and TearDown() lets go of the panel before the
 * manager. In between, a test acts through post() and press() and calls pump() to move the
 * scheduler's clock and run what was queued. Animations follow a second clock, which pump() leaves
 * alone.
 */
#pragma once

#include "SkyhopPanel/BaseViewController.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/PrivacyViewController.h"

#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "vpnservice/FakeVPNService.h"
#include "vpnservice/VPNTypes.h"

#include "AnimationClock.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <gtest/gtest.h>

namespace skyhop::test {

// An area of one server.
inline KPVPNServerAreaPtr area(const QString& alias, const QString& name, const QString& address, int type)
{
  auto s = std::make_shared<KPVPNServer>();
  s->address = address;
  s->protocolType = type;
  s->countryAlias = alias;
  auto a = std::make_shared<KPVPNServerArea>();
  a->alias = alias;
  a->area = name;
  a->allServers = {s};
  return a;
}
// The shared panel offscreen, over a fake VPN service, with hand-driven time and animations.
class Panel : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Has to come first, since it would also wipe the three flags set next.
    UserDefaults::standard().removePersistentDomain();
    UserDefaults::standard().setObject(true, "authorization_key");
    UserDefaults::standard().setObject(true, "is_agree_privacy_key");
    UserDefaults::standard().setObject(true, "kHasGuidShowKey");
    KPVPNConfig::reloadFromLocal();
    KPVPNManager::resetShared();
    KPVPNManager& m = KPVPNManager::manager();
    m.configureWithVPNName("Skyhop", "secret", "eap-user", "eap-pass");
    // Reports success at once, so the manager never waits for a real request.
    m.kpVPNCore()->setReportRequest([](auto, auto, auto ok, auto) { ok(); });
    KPVPNProtocol::setAccountProvider([] { return VPNAccount{"user", "pass", true}; });
    MainViewController::resetShared();
    pump();
  }
  // Runs before the fixture's members are destroyed, so the singletons are reset while the clock
  // and the fake service still exist.
  void TearDown() override
  {
    GuideWindow::resetShared();
    BaseViewController::resetInstances();
    MainViewController::resetShared();
    KPVPNManager::resetShared();
    KPVPNProtocol::setAccountProvider({});
  }
  // Time moves once, up front; the four rounds then let work queued by one step run in the next,
  // and a longer chain needs another call. With 0 seconds it runs only what is already due.
  void pump(double seconds = 0)
  {
    clock.advance(Seconds(seconds));
    for (int i = 0; i < 4; ++i) {
      drainMainQueue();
      clock.runDue();
      QCoreApplication::processEvents();
    }
  }
  static void post(int status, const KPVPNServerPtr& server = nullptr)
  {
    QVariantMap info{{"retry", 0}};
    if (server)
      info.insert("currentServer", QVariant::fromValue(server));
    NotificationCenter::defaultCenter().post(kVPNStatusNotification, status, info);
  }
  // Sends the press straight to `w`, whatever has the focus, and no release.
  static void press(QWidget* w, int key)
  {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &down);
  }
  // Every text `w` shows in its labels (a dialog's title and message), one after the other.
  static QString shownText(const QWidget* w)
  {
    QStringList texts;
    for (const QLabel* l : w->findChildren<QLabel*>())
      texts << l->text();
    return texts.join(' ');
  }
  static void screenshot(QWidget& w, const QString& name)
  {
    const QString dir = QStringLiteral(SKYHOP_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    // Twice the pixels, as on a HiDPI screen; with a scale of the run's own (large text), as the
    // screen shows it, under a name of its own.
    const bool scaled = qEnvironmentVariableIsSet("QT_SCALE_FACTOR");
    const qreal ratio = scaled ? w.devicePixelRatioF() : 2;
    QPixmap pixmap((QSizeF(w.size()) * ratio).toSize());
    // Set before rendering, so the widget paints in its own units: a panel 375 wide fills 750
    // pixels at a ratio of 2.
    pixmap.setDevicePixelRatio(ratio);
    w.render(&pixmap);
    const QString file = scaled ? QStringLiteral("%1-x%2").arg(name).arg(ratio) : name;
    EXPECT_TRUE(pixmap.save(dir + "/" + file + ".png")) << file.toStdString();
  }

  // Declared first, so the manual scheduler is in place before the fake service is made and
  // outlives it.
  ScopedManualScheduler clock;
  vpn::FakeVPNService fake;
  AnimationClock animations;
};

} // namespace skyhop::test
