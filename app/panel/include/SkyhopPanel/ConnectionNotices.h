#pragma once

#include "SkyhopPanel/PanelState.h"

#include "platform/KPError.h"

#include <QCoreApplication>
#include <QString>

// What the user is told about the connection outside the panel, in desktop notifications: that it
// is up, lost, ended or failed, and that the kill switch blocks traffic. Each is said once, and not
// to a user who just saw it happen in the open panel.
class ConnectionNotices {
  Q_DECLARE_TR_FUNCTIONS(ConnectionNotices)
public:
  // What the user reads for a failure (empty for none worth saying).
  static QString failureText(const KPError& error, const QString& location, bool serviceUnreachable);
  // A connection failed with `text` (the panel shows it); the notification unless the panel
  // answered the user's own request.
  void failed(const QString& text, bool answeredInPanel, bool killSwitchHeld);
  // The status goes from `before` to `status`, asked for as `request` says.
  void statusChanged(int before, int status, bool answeredInPanel, PanelState::Request request, const QString& where);
  // The kill switch blocks traffic (or no longer), the panel showing or not.
  void blockedChanged(bool blocked, bool wasBlocked, bool panelVisible);
  // A captive portal holds the network: the notification offers to sign in (once per portal).
  void portalFound(bool panelVisible);
  void portalGone() { portalSaid_ = false; }

private:
  bool failureSaid_ = false; // a failure's notification already said what the next status would
  bool blockedSaid_ = false;
  bool portalSaid_ = false;
};
