#pragma once

#include <QString>
#include <QStringList>

// What the user's kill switch asks of a connection, read once when it starts. It means three things:
// skyhopd holds the kill switch (nothing leaves outside the tunnel, with these exceptions); skyhopd
// brings back a tunnel that ended by itself (the configuration's on-demand rule); and OpenVPN keeps
// its tun device while it reconnects, so nothing takes the default route meanwhile. One stored
// choice ("on demand" in the settings) stands behind all three.
struct KillSwitchChoice {
  bool killSwitch = false;
  QStringList exceptions;
  bool allowsLocalNetwork = false;
  bool onDemand = false;
  bool persistTun = false;
  static KillSwitchChoice current();
};

// Helpers shared by the connection code.
class KPVPNUtil {
public:
  // "ov" for 1, 2, 3; "ikev2" for 4; "ikev1" for 6 and 8; "unknown" otherwise.
  static QString protocolName(int protocolType);
  // The on-demand (kill-switch) choice.
  static bool getVPNOnDemand();
  static void setVPNOnDemand(bool onDemand);
  // While the kill switch holds, what stays reachable outside the tunnel: the API nodes known by
  // their address ("A.B.C.D:PORT"; nodes known by name cannot be, DNS being closed too), so servers
  // can still be fetched; and, when the user allows it, the local network.
  static QStringList killSwitchExceptions();
  static bool getKillSwitchAllowsLocalNetwork();
  static void setKillSwitchAllowsLocalNetwork(bool allow);
  static bool isServerGroupByCity();
};
