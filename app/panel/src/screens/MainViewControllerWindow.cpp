// The main panel as a window: the tray icon it belongs to, where it opens (under the icon, within
// the screen), whether it is a popup that closes on an outside click, a window that stays while a
// connection is made, or an answer shown without the keyboard, and the keys that close it.
#include "SkyhopPanel/MainViewController.h"

#include "SkyhopPanel/PanelMetrics.h"
#include "SkyhopPanel/PrivacyViewController.h"

#include "widgets/ConnectArt.h"

#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "platform/MainQueue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPainter>
#include <QScreen>

Q_DECLARE_LOGGING_CATEGORY(lcPanel)

using namespace skyhop;
using namespace panel;

namespace {

// Wayland: a client neither places its windows nor shows one without giving it the focus.
bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

} // namespace

// ---- the tray -----------------------------------------------------------------------------------

void MainViewController::followTray()
{
  QObject::connect(tray_.get(), &PanelTray::connectClicked, this, [this] { connectMenuClicked(); });
  QObject::connect(tray_.get(), &PanelTray::openClicked, this, [this] { showMainView(); });
  QObject::connect(tray_.get(), &PanelTray::quitClicked, this, [this] { QuitMainMenu(); });
  QObject::connect(tray_.get(), &PanelTray::locationClicked, this, [this](const QString& identify) {
    if (const KPVPNServerAreaPtr area = KPVPNManager::manager().serverManager().areaWithIdentify(identify)) {
      state_.setRequest(PanelState::Request::Connect);
      connect(area);
    }
  });
  QObject::connect(tray_.get(), &PanelTray::panelWanted, this, [this] {
    if (!isVisible())
      sinceClick_.start();
    if (tray_->icon())
      lastTrayGeometry_ = tray_->geometry();
    showMainView();
  });
  // The stand-in window goes to the tray that came up.
  QObject::connect(tray_.get(), &PanelTray::appeared, this, [this] {
    hide();
    applyWindowMode();
  });
}

void MainViewController::trayAppeared() { tray_->appear(); }

void MainViewController::QuitMainMenu()
{
  // The tunnel is stopped and its end awaited (a few seconds at most) before the process goes: a
  // quit must never leave it running.
  hide();
  tray_->hideIcon();
  KPVPNManager::manager().disconnectForQuit([] { QCoreApplication::quit(); });
}

void MainViewController::statusBarBtnClicked()
{
  if (isVisible())
    hide();
  else
    showMainView();
}

// ---- the panel window ---------------------------------------------------------------------------

QPoint MainViewController::panelPosition(const QRect& tray, const QPoint& pointer, const QRect& available, const QSize& size)
{
  QPoint anchor = tray.isValid() ? QPoint(tray.center().x(), tray.bottom() + 1) : pointer;
  QPoint at(anchor.x() - size.width() / 2, anchor.y());
  // A tray at the bottom of the screen opens the panel upwards.
  if (tray.isValid() && tray.center().y() > available.center().y())
    at.setY(tray.top() - size.height());
  else if (!tray.isValid() && pointer.y() > available.center().y())
    at.setY(pointer.y() - size.height());
  if (!available.isValid())
    return at;
  at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - size.height())));
  return at;
}

void MainViewController::applyWindowMode()
{
  const bool wasVisible = isVisible();
  Qt::WindowFlags flags = Qt::FramelessWindowHint;
  if (!hasTray())
    flags = Qt::Window; // an ordinary window: the user moves and closes it
  else if (onWayland())
    flags |= Qt::Tool; // a popup needs a focused parent there; this one closes itself on focus loss
  else if (passive_)
    flags |= Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus; // an answer: no keyboard grab
  else if (autoDismiss_)
    flags |= Qt::Popup;
  else
    flags |= Qt::Tool | Qt::WindowStaysOnTopHint;
  // Qt adds hints of its own to windowFlags(): compare with what was asked, so the native window is
  // made again only when the mode really changes.
  if (appliedFlags_ == flags)
    return;
  appliedFlags_ = flags;
  qCInfo(lcPanel).noquote() << "panel mode:"
                            << (!hasTray()                          ? QStringLiteral("window (no tray)")
                                : (flags & Qt::WindowType_Mask) == Qt::Popup ? QStringLiteral("popup")
                                : passive_ ? QStringLiteral("answer (no focus)")
                                : onWayland() ? QStringLiteral("wayland")
                                                                   : QStringLiteral("tool (stays open)"))
                            << "on" << QGuiApplication::platformName();
  setWindowFlags(flags);
  if (wasVisible) {
    placePanel();
    show();
  }
}

void MainViewController::placePanel()
{
  if (!hasTray() || onWayland())
    return; // the user's window, or the compositor's choice
  const QPoint pointer = QCursor::pos();
  if (!lastTrayGeometry_.isValid())
    lastTrayGeometry_ = tray_->geometry(); // empty under StatusNotifierItem: the pointer then
  QScreen* screen = QGuiApplication::screenAt(lastTrayGeometry_.isValid() ? lastTrayGeometry_.center() : pointer);
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  move(panelPosition(lastTrayGeometry_, pointer, available, size()));
}

void MainViewController::showMainView()
{
  // On the next turn (a status may change the mode first); not at all once the panel is gone.
  mainQueue().post([this, self = QPointer<MainViewController>(this)] {
    if (!self)
      return;
    passiveHide_.cancel();
    if (std::exchange(passive_, false))
      setAttribute(Qt::WA_ShowWithoutActivating, false);
    applyWindowMode();
    if (!isVisible())
      placePanel();
    show();
    raise();
    activateWindow();
    emit panelShown();
  });
}

void MainViewController::showAnswer()
{
  // Where the panel is already open the answer shows in it. Without a tray the window is always
  // there; on Wayland a window cannot be shown without taking the focus: the notification says it.
  if (isVisible() || !hasTray() || onWayland())
    return;
  mainQueue().post([this, self = QPointer<MainViewController>(this)] {
    if (!self || isVisible())
      return;
    passive_ = true;
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    applyWindowMode();
    placePanel();
    show();
    emit panelShown();
    // It goes again by itself unless the user turns to it (a click or a key in it).
    qApp->installEventFilter(this);
    passiveHide_.after(Seconds(5.0), [this] {
      if (passive_)
        hide();
    });
  });
}

void MainViewController::setPopoverAutoDismiss(bool autoDismiss)
{
  mainQueue().post([this, autoDismiss, self = QPointer<MainViewController>(this)] {
    if (!self)
      return;
    autoDismiss_ = autoDismiss;
    applyWindowMode();
  });
}

void MainViewController::changeEvent(QEvent* event)
{
  QWidget::changeEvent(event);
  // Where the panel is a plain frameless window (Wayland), it closes itself as a popup would.
  if (event->type() == QEvent::ActivationChange && hasTray() && autoDismiss_ && !isActiveWindow() &&
      windowType() != Qt::Popup && onWayland())
    hide();
}

void MainViewController::closeEvent(QCloseEvent* event)
{
  QWidget::closeEvent(event);
  if (!hasTray())
    QuitMainMenu(); // without a tray the window is the app
}

void MainViewController::keyPressEvent(QKeyEvent* event)
{
  // Enter presses the focused button, on the panel and on every screen over it (outside dialogs a
  // button takes only Space itself).
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (button && isAncestorOf(button) && button->isEnabled()) {
      button->click();
      return;
    }
  }
  if (event->key() == Qt::Key_Escape) {
    // The top slide-in screen goes first (screens opened from a screen lie over it; the privacy
    // gate goes only by its own buttons), then the panel.
    const auto topScreen = [](QWidget* over) -> BaseViewController* {
      const QList<BaseViewController*> screens = over->findChildren<BaseViewController*>(Qt::FindDirectChildrenOnly);
      for (auto it = screens.rbegin(); it != screens.rend(); ++it)
        if ((*it)->isVisible())
          return *it;
      return nullptr;
    };
    BaseViewController* top = nullptr;
    for (BaseViewController* s = topScreen(this); s; s = topScreen(s))
      top = s;
    if (top && !qobject_cast<PrivacyViewController*>(top)) {
      top->close();
      return;
    }
    if (hasTray())
      hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MainViewController::paintEvent(QPaintEvent*)
{
  QPainter(this).fillRect(rect(), kBackground);
  if (sinceClick_.isValid()) {
    qCDebug(lcPanel, "panel painted %lld ms after the click", static_cast<long long>(sinceClick_.elapsed()));
    sinceClick_.invalidate();
  }
}

void MainViewController::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  qCDebug(lcPanel) << "panel shown";
  launcher_->panelAppeared();
  art_->panelShown();
}

bool MainViewController::eventFilter(QObject* watched, QEvent* event)
{
  const QEvent::Type type = event->type();
  if (passive_ && (type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::Wheel)) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && (widget == this || isAncestorOf(widget))) {
      passiveHide_.cancel(); // the user is at it: it stays like a panel the user opened
      qApp->removeEventFilter(this);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void MainViewController::hideEvent(QHideEvent* event)
{
  QWidget::hideEvent(event);
  passiveHide_.cancel();
  qApp->removeEventFilter(this);
  launcher_->panelDisappeared();
  art_->panelHidden(); // nothing moves while nobody looks
}
