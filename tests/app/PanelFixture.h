#pragma once

#include "SkyhopPanel/BaseViewController.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/OptionRow.h"
#include "SkyhopPanel/GuideWindow.h"
#include "SkyhopPanel/PrivacyViewController.h"

#include "KPVPNModule/KPVPNConfig.h"
#include "KPVPNModule/KPVPNCore.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "FakeVPNService.h"
#include "vpnservice/VPNTypes.h"

#include "AnimationClock.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QSet>
#include <QTabBar>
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

// The controls of `root` whose text does not fit their box, with what does not fit.
inline QStringList clippedTexts(QWidget* root)
{
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->width() <= 0)
      continue;
    QString text;
    bool fits = true;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      text = label->text();
      if (text.isEmpty() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(text))
        fits = label->heightForWidth(label->width()) <= label->height() || !label->wordWrap();
      else if (label->wordWrap())
        fits = label->heightForWidth(label->width()) <= label->height();
      else
        for (const QString& line : text.split(QLatin1Char('\n')))
          fits = fits && label->fontMetrics().horizontalAdvance(line) <= label->contentsRect().width();
    } else if (auto* row = dynamic_cast<panel::OptionRow*>(w)) {
      text = row->text();
      QFont f = row->font();
      f.setPixelSize(15);
      fits = QFontMetrics(f).horizontalAdvance(text) <= row->width() - 24 - 80;
    } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < tabs->count(); ++i) {
        QFont f = tabs->font();
        f.setBold(true);
        if (QFontMetrics(f).horizontalAdvance(tabs->tabText(i)) > tabs->tabRect(i).width() - 8) {
          fits = false;
          text = tabs->tabText(i);
        }
      }
    } else if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w)) {
      text = w->property("text").toString();
      if (auto* box = qobject_cast<QComboBox*>(w))
        text = box->currentText();
      fits = text.isEmpty() || w->sizeHint().width() <= w->width() + 1;
    }
    if (!fits)
      out << QStringLiteral("%1 \"%2\" (%3 px)").arg(QString::fromLatin1(w->metaObject()->className()), text).arg(w->width());
  }
  return out;
}

// The enabled controls in view inside `screen` that Tab alone does not reach from the first of
// them, and where Tab goes outside the screen (it must stay in the screen on top).
inline QStringList unreachedByTab(QWidget* screen)
{
  const auto name = [](const QWidget* w) {
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), w->accessibleName());
  };
  QList<QWidget*> controls;
  for (QWidget* w : screen->findChildren<QWidget*>())
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy())
      controls << w;
  if (controls.isEmpty())
    return {};
  controls.first()->setFocus(Qt::TabFocusReason);
  QSet<QWidget*> reached;
  QStringList out;
  for (qsizetype i = 0; i < 2 * controls.size() + 2; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
      break;
    if (focus != screen && !screen->isAncestorOf(focus)) {
      out << QStringLiteral("Tab left the screen for %1").arg(name(focus));
      break;
    }
    reached.insert(focus);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::sendEvent(focus, &tab);
  }
  for (QWidget* w : std::as_const(controls))
    if (!reached.contains(w))
      out << name(w);
  return out;
}

// The shared panel offscreen, over a fake VPN service, with hand-driven time and animations.
class Panel : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().removePersistentDomain();
    UserDefaults::standard().setObject(true, "authorization_key");
    UserDefaults::standard().setObject(true, "is_agree_privacy_key");
    UserDefaults::standard().setObject(true, "kHasGuidShowKey");
    KPVPNConfig::reloadFromLocal();
    KPVPNManager::resetShared();
    KPVPNManager& m = KPVPNManager::manager();
    m.configureWithVPNName("Skyhop", "secret", "eap-user", "eap-pass");
    m.kpVPNCore()->setReportRequest([](auto, auto, auto ok, auto) { ok(); });
    KPVPNProtocol::setAccountProvider([] { return VPNAccount{"user", "pass", true}; });
    MainViewController::resetShared();
    pump();
  }
  void TearDown() override
  {
    GuideWindow::resetShared();
    BaseViewController::resetInstances();
    MainViewController::resetShared();
    KPVPNManager::resetShared();
    KPVPNProtocol::setAccountProvider({});
  }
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
  // The connection controller says a connection failed for good.
  static void postFailure(const KPError& error)
  {
    NotificationCenter::defaultCenter().post(kVPNConnectFailNotification, QVariant::fromValue(error));
  }
  // A start with the user's kill switch on: the service holds it from then on.
  void holdKillSwitch()
  {
    vpn::TunnelProviderConfiguration held;
    held.identifier = "held";
    held.killSwitch = true;
    fake.tunnels.append(held);
    fake.startTunnel("held", {}, [](const auto&) {});
  }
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
  // A screen as the user meets it, once it slid in: photographed as `name`, no text cut off anywhere
  // in the panel, and every enabled control of `screen` (the one on top) in reach of Tab alone.
  void lookAt(const QString& name, QWidget* screen)
  {
    animations.advanceBy(400);
    pump();
    screenshot(MainViewController::instance(), name);
    const QStringList cut = clippedTexts(&MainViewController::instance());
    EXPECT_TRUE(cut.isEmpty()) << name.toStdString() << ": " << cut.join("; ").toStdString();
    const QStringList unreached = unreachedByTab(screen);
    EXPECT_TRUE(unreached.isEmpty()) << name.toStdString() << ", out of Tab's reach: " << unreached.join("; ").toStdString();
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
    pixmap.setDevicePixelRatio(ratio);
    w.render(&pixmap);
    const QString file = scaled ? QStringLiteral("%1-x%2").arg(name).arg(ratio) : name;
    EXPECT_TRUE(pixmap.save(dir + "/" + file + ".png")) << file.toStdString();
  }

  ScopedManualScheduler clock;
  vpn::FakeVPNService fake;
  AnimationClock animations;
};

} // namespace skyhop::test
