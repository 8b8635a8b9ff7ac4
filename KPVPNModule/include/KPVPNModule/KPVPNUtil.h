#pragma once

#include <QString>

// Helpers shared by the connection code.
class KPVPNUtil {
public:
  // "ov" for 1, 2, 3; "ikev2" for 4; "ikev1" for 6 and 8; "unknown" otherwise.
  static QString protocolName(int protocolType);
  // The on-demand (kill-switch) choice.
  static bool getVPNOnDemand();
  static void setVPNOnDemand(bool onDemand);
  static bool isServerGroupByCity();
};
