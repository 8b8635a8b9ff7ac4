#pragma once

#include <QString>

// Small helpers of the app.
class SysUtil {
public:
  // A new random UUID: 36 characters, upper-case hexadecimal with hyphens.
  static QString genUUIDString();
  // The same without the hyphens (32 characters); connection ids are drawn with it.
  static QString genUUIDStringWithoutEndash();
};

class KPNetworkStatusMonitor;

class KPUtil {
public:
  // The language the interface runs in, such as "en".
  static QString currentAppLanguage();

  // One shared monitor of the local internet, made on first use, without a delegate.
  static KPNetworkStatusMonitor* monitor();
  static int getCurStatus();
  static QString getCurStatusName();
  static QString isWifi();
};
