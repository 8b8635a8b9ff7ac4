#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

// Facts about the installation that requests and telemetry carry: application identity and
// versions, locale country, hardware address, the stable device identifier, installed days.
class DeviceInfo {
public:
  static QString bundleId();
  static QString bundleIdentifier() { return bundleId(); }
  static QString appName();
  static QString appVersion();
  static QString appBuildVersion();

  // When the application's data folder was first used on this machine; invalid when unknown.
  static QDateTime appInstallDate();
  // Days since installation counting today as day 1, up to 180; 1000 beyond that, or when the date
  // is missing or in the future.
  static unsigned appInstalledDay();

  // The locale's country code, "??" when the locale has no region.
  static QString getLocalCountryCode();
  static QString getCountryCode() { return getLocalCountryCode(); }
  static QString carrierName() { return QString(""); }
  static QString mobileCountryCode() { return QString(""); }
  static QString mobileNetworkCode() { return QString(""); }

  // The primary physical interface's hardware address, "%02X:%02X:..." upper case, or "".
  // The interface is the "primary_interface" setting, else the first interface backed by a device.
  static QString macAddress();

  // "<bundle id>.deviceId": the keychain service and user-defaults key of the identifier.
  static QString deviceIdKey();
  // The stable device identifier: keychain first, then user defaults, then a new one; the result is
  // kept in both stores and cached for the process. Completes on the main thread.
  static void deviceId(std::function<void(const QString&)> done);
  // The identifier cached by deviceId(), or "" before it has completed once.
  static QString cachedDeviceId();
  // The identifier from the user defaults, or a new one from the generator (stored and flushed).
  static QString newDeviceID();
  // A stable machine-wide identifier of 40 lowercase hexadecimal characters.
  static QString generatedDeviceId();

  // Network queries. The probe target is the machine's reachability (see Reachability).
  // "WiFi" when reachable over any non-cellular link, "no_network" when not reachable.
  static QString getNetType();
  // The text "YES" or "NO".
  static QString isWifi() { return getNetType() == QLatin1String("WiFi") ? QStringLiteral("YES") : QStringLiteral("NO"); }
  static bool isNetworkConnected();
  static QString currentRadioAccessTechnology() { return QStringLiteral("cellular"); }
  // Whether a VPN tunnel is connected: from the VPN service's last status when one was seen,
  // otherwise from the tunnel interfaces that are up. Calls `done` once, on the main thread.
  static void isVPNConnected(std::function<void(bool)> done);

  // Forgets the process caches (identifier and hardware address), as a new process would.
  static void resetCaches();
};
