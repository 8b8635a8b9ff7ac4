#pragma once

#include <QString>

// Start at login. The switch is stored under "kStartOnLaunchKey"; turning it on writes an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/) that runs SkyhopLauncher at login, turning it off
// removes the entry. Without an installed launcher the switch is stored and nothing is registered.
class StartOnLaunchManager {
public:
  // With a launcher installed, whether the autostart entry is there (what really happens at the
  // next login, also when the entry was removed or written by hand); without one, the stored switch.
  static bool isStartOnLaunch();
  static void setIsStartOnLaunch(bool enable);
  // Removes the autostart entry (resetting all data: nothing of Skyhop starts at login any more).
  static void forget();

  // Where the launcher is installed, next to this program (libexec/skyhop/ beside bin/).
  static QString launcherPath();
  // The autostart entry's file.
  static QString autostartEntryPath();
  // The entry's text for a launcher at `launcher`.
  static QString autostartEntry(const QString& launcher);
};
