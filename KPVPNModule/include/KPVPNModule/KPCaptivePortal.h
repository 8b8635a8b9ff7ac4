#pragma once

#include "platform/Scheduler.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QDBusMessage;
class QProcess;
class QTemporaryDir;

// A captive portal (hotel, train or airport Wi-Fi) between this machine and the VPN's servers. Found
// from NetworkManager's connectivity state ("portal", where its check is configured) or from
// skyhopd's own check (asked after a connection failed, and again every few seconds while a portal
// is there). The user signs in in a browser window of its own: the user's browser with a fresh
// private profile in a temporary folder, started in skyhopd's sign-in group, whose DNS (to the
// network's resolver) and web traffic alone pass a kill switch that holds, until the network lets
// traffic through, the window is closed or the sign-in's time is up. Then `networkOpened` asks for
// the connection the user wants.
class KPCaptivePortal : public QObject {
  Q_OBJECT
public:
  enum class State { Unknown, Open, Portal, SigningIn };
  static KPCaptivePortal& shared();
  static void resetShared();
  ~KPCaptivePortal() override;

  State state() const { return state_; }
  // Follows NetworkManager's connectivity state on the system bus (when there is one).
  void start();
  // Looks at the network now (skyhopd's check).
  void check();
  // Opens the sign-in window; `done` gets what went wrong (kNoBrowser when no browser was found),
  // empty when the window started.
  static constexpr char kNoBrowser[] = "no browser was found to sign in with";
  void signIn(std::function<void(const QString& error)> done = {});
  // Ends the sign-in: its window closes and its permission ends.
  void endSignIn();

  // The browser command for the sign-in: the setting "portal_browser" (%u the page, %p the
  // profile folder), else the first browser found, with a private profile; empty when none is.
  static QStringList browserCommand(const QString& setting, const QString& page, const QString& profile,
                                    const std::function<QString(const QString&)>& find);

signals:
  void stateChanged(KPCaptivePortal::State state);
  // The network lets traffic through after a portal was there: time to connect.
  void networkOpened();
  // The sign-in ended (its window closed, its time up, the network let through, the user ended it).
  void signInEnded(const QString& reason);

private slots:
  void onManagerProperties(const QDBusMessage& message);

private:
  KPCaptivePortal();
  void setState(State state);
  void checked(const QString& result);
  void connectivity(uint value);
  void launch(const QStringList& resolvers, std::function<void(const QString&)> done);
  void signInFinished(const QString& reason);

  State state_ = State::Unknown;
  bool checking_ = false;
  skyhop::TimerGuard recheck_;
  std::unique_ptr<QProcess> browser_;
  std::unique_ptr<QTemporaryDir> profile_;
  int observer_ = 0;
};
