#pragma once

#include <QStringList>
#include <functional>

// The one place where the app's subsystems are built and wired together: the start-up sequence
// without its user interface. The tray app and skyhop-cli each run it once; whatever one subsystem
// needs from another (the account's credentials and request wrapper for the connection control and
// the catalogue) is installed here and nowhere else.
class SkyhopCore {
public:
  struct Options {
    // Fetch the server list (the cache first) once configured. Off when the caller loads a list
    // of its own.
    bool updateServers = true;
    // Step 5, the app's updater switched to automatic checks (the tray app has one; the CLI none).
    std::function<void()> automaticUpdateChecks;
    // Step 10, the Wi-Fi monitor (NetworkManager on the system bus); the tray app's protection.
    bool monitorWifi = false;
    // Step 11, the app's local notifications (the Wi-Fi rules' reactions).
    std::function<void()> setupLocalNotifications;
  };

  // Runs the start-up in its fixed order: the sandbox reset, analytics, the updater, the launch event, the
  // account (activation or the stored account), the VPN manager with the build's IPSec credentials,
  // the links between them, the server list and the leftover speed statistics. `ready` runs once,
  // on the main thread, when the stored secrets have been read and everything is configured.
  static void start(const Options& options, std::function<void()> ready);

  // The links between subsystems that cannot call each other directly; start() installs them.
  static void installHooks();
  // Captive portals: a failed connection looks for one; the network let through, the held
  // protection connects again.
  static void followCaptivePortals();
  // The names of the links that are not installed (empty once start() has run).
  static QStringList missingHooks();

  // Drops the shared managers (before the application object goes away, and in tests).
  static void shutdown();
};
