#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <optional>

// An installed application as the desktop knows it: a desktop entry (a ".desktop" file in the XDG
// data folders). Names, icons and launching come from GIO, which follows the desktop's conventions
// (the Exec line's field codes, localised names, the icon theme).
struct DesktopApplication {
  QString path; // the entry's file
  QString name;
  QIcon icon; // null when the entry names none that can be found

  // The entry at `path`, or none when it does not exist or is not a valid application.
  static std::optional<DesktopApplication> load(const QString& path);
  // The applications shown in menus, by name.
  static QList<DesktopApplication> installed();
  // A step the new process runs between fork and exec (async-signal-safe calls only).
  struct ChildSetup {
    void (*run)(void* data);
    void* data;
  };
  // Starts the application of the entry at `path`; false (with the reason logged) when it cannot.
  // With a child setup the application is always spawned from here, even one that the desktop would
  // start through D-Bus, so the step runs in its process.
  static bool launch(const QString& path, ChildSetup setup = {nullptr, nullptr});
  // This user's processes that run the entry's program (by its executable or its command's name).
  static QList<qint64> runningProcesses(const QString& path);
};
