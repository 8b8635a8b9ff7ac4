#pragma once

#include <QObject>

// The tray app's start and end: the start-up sequence (through SkyhopCore, the same wiring
// skyhop-cli uses) with the panel, and a relaunch at the end when a restart was asked for.
class AppDelegate : public QObject {
  Q_OBJECT
public:
  // `showPanel`: open the panel at once (not when started at login).
  void applicationDidFinishLaunching(bool showPanel);
  void applicationWillTerminate();
};
