#pragma once

#include "platform/BuildSettings.h"

#include <QString>

// The Secret Service collection is shared by every application of the user, so each of our item
// families gets a service attribute of its own under the bundle identifier.
namespace skyhop::keychainns {
inline QString itemFamily() { return BuildSettings::instance().bundleIdentifier() + QStringLiteral(".kpkeychain"); }
inline QString objectFamily() { return BuildSettings::instance().bundleIdentifier() + QStringLiteral(".keychain"); }
} // namespace skyhop::keychainns
