#pragma once

#include <QString>

// The launcher's one job at start: find the app next to itself and start it when it does not run
// in this session yet.
class AppDelegate {
public:
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  // The app this launcher starts: bin/skyhop, seen from the launcher's own folder.
  static QString mainExecutable();
};
