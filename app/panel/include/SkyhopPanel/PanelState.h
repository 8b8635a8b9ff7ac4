#pragma once

#include "KPVPNModule/KPVPNServer.h"
#include "KPVPNModule/KPVPNServerArea.h"
#include "vpnservice/VPNTypes.h"

#include <QObject>
#include <QString>

// What the panel knows of the connection, in one place: the tunnel's status and its server, the
// location the user chose, why the last connection failed, whether the kill switch blocks all
// traffic, whether the servers are loaded, and the user's split tunnelling mode. The panel writes it
// as the VPN manager reports; the tray, the launcher and the screens read it and follow its signals.
class PanelState : public QObject {
  Q_OBJECT
public:
  static PanelState& shared();
  // Tests and a new panel: everything as at start.
  void reset();

  // KPVPNStatus values.
  int status() const { return status_; }
  bool isTunnelUp() const;
  // The server of the last status that named one (a status without one keeps it).
  KPVPNServerPtr server() const { return server_; }
  // The status and, with it, whether the kill switch blocks all traffic (statusChanged() says both).
  void setStatus(int status, bool blocked);
  void setServer(const KPVPNServerPtr& server);
  // When the tunnel came up (the scheduler's seconds), or -1 while there is none.
  double connectedSince() const { return connectedSince_; }
  void setConnectedSince(double seconds) { connectedSince_ = seconds; }

  // Where the next connection goes: the chosen location (none yet: the fastest servers).
  KPVPNServerAreaPtr location() const { return location_; }
  void setLocation(const KPVPNServerAreaPtr& area);
  // The chosen location's name; none for the fastest servers (no place to name).
  QString chosenLocation() const;
  // Where the tunnel goes (or went): the server's country, else the chosen location's name.
  QString whereConnected() const;
  // Whether a location's name is the fastest servers' pseudo-location, and how it reads.
  static bool isOptimal(const QString& locationName);
  static QString locationLabel(const QString& locationName);

  // Who asked for the change a status answers: the panel opens for the user's own connect or
  // disconnect only, and notifications say nothing the user just saw happen in the open panel.
  // A Wi-Fi rule's disconnect is said as such; a rule's connect is like any automatic one.
  enum class Request { None, Connect, Disconnect, RuleDisconnect };
  Request request() const { return request_; }
  void setRequest(Request request) { request_ = request; }
  bool requestedByUser() const { return request_ == Request::Connect || request_ == Request::Disconnect; }

  QString reason() const { return reason_; }
  void setReason(const QString& reason) { reason_ = reason; }
  bool blocked() const { return blocked_; }
  // The kill switch's hold changed with no new status.
  void setBlocked(bool blocked);
  bool serversReady() const { return serversReady_; }
  void setServersReady();
  vpn::SplitMode splitMode() const { return splitMode_; }
  void setSplitMode(vpn::SplitMode mode);

signals:
  void statusChanged();
  void locationChanged();
  void blockedChanged();
  void serversReadyChanged();
  void splitModeChanged();

private:
  PanelState() = default;
  int status_ = 1;
  KPVPNServerPtr server_;
  double connectedSince_ = -1;
  KPVPNServerAreaPtr location_;
  Request request_ = Request::None;
  QString reason_;
  bool blocked_ = false;
  bool serversReady_ = false;
  vpn::SplitMode splitMode_ = vpn::SplitMode::Off;
};
