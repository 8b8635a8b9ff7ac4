#pragma once

#include <QString>
#include <QStringList>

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
