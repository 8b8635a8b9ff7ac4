#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QLockFile;

// One Skyhop per user session: the running app owns the well-known name "org.skyhop.Skyhop" on the
// session bus, or, without a bus, a lock in the runtime folder ($XDG_RUNTIME_DIR/skyhop.lock).
class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.skyhop.Skyhop")
public:
  SingleInstance();
  ~SingleInstance() override;

  // Makes this process the session's instance; `showRequested` runs when another start asks it to
  // show itself. False when an instance already runs: it has been asked to show its panel.
  bool claim(std::function<void()> showRequested);
  // Whether a Skyhop runs in this session (the login launcher asks before it starts one).
  static bool isRunning();

public slots:
  // What a second start calls on the bus.
  void Show();

private:
  std::function<void()> showRequested_;
  std::unique_ptr<QLockFile> lock_;
};
