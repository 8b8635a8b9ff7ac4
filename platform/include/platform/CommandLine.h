#pragma once

#include <QCommandLineParser>
#include <QString>
#include <optional>

namespace skyhop {

// Every program's command line, parsed before any application object exists, so that --help and
// --version answer without a display or a daemon. --help prints the help on standard output and
// --version "NAME VERSION" (the build's), both exit 0; an unknown option or a missing value prints
// the error and a hint on standard error and exits 2 (the usage-error status of every Skyhop tool).
// Returns the status to exit with when the program is to end now; otherwise `parser` holds the
// options. Programs add their own options (and description) to `parser` first.
std::optional<int> parseCommandLine(QCommandLineParser& parser, int argc, char** argv, const QString& name);

// The exit statuses every Skyhop command-line tool shares; each man page lists them.
namespace exitstatus {
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;       // what was asked for was refused or failed (the message says why)
inline constexpr int kUsage = 2;        // a usage error: an unknown command, option or value
inline constexpr int kTimedOut = 3;     // a wait ran out (skyhop-cli's wait)
inline constexpr int kNoDaemon = 4;     // skyhopd is not running, or does not answer on its socket
inline constexpr int kNotPermitted = 5; // refused: not root and not a member of the group skyhop
inline constexpr int kNoService = 6;    // the Skyhop service (server list, account) did not answer
} // namespace exitstatus

// The usage error of a program's own checks (a missing command, a bad value): the message and the
// hint on standard error; returns 2.
int usageError(const QString& name, const QString& message);

} // namespace skyhop
