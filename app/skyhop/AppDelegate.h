#pragma once

#include <QObject>

// The tray app's start and end: the start-up sequence (through SkyhopCore, the same wiring
// skyhop-cli uses) with the panel, and a relaunch at the end when a restart was asked for.
class AppDelegate : public QObject {
  Q_OBJECT
public:
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
};
