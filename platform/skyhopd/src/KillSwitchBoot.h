#pragma once

#include <QString>

// The kill switch outside a running daemon: loaded at boot before the network comes up, and released
// by root when the app is gone (or the package goes). Both work from the daemon's stored state.
namespace KillSwitchBoot {

// Puts the table in place when a user's kill switch was held at shutdown; removes a stale one
// otherwise. True when the firewall matches the stored state.
bool restore(const QString& stateDir);

// Releases every user's kill switch: through the running daemon when it answers on `socketPath`,
// else in the stored state itself; then the table goes. True on success.
bool releaseAll(const QString& socketPath, const QString& stateDir);

} // namespace KillSwitchBoot
