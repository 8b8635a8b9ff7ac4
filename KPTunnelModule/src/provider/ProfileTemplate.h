#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace profile {

// The profile template's bytes: `path` when given, else the file named by the "openvpn_template"
// setting, else the module's built-in resource. Empty when none can be read.
QByteArray templateBytes(const QString& path);

// Whether `value` may stand as one word of a profile line: printable ASCII without white space,
// quotes, backslashes or comment marks.
bool isProfileToken(const QString& value);

// "remote HOST PORT udp \n" for each UDP port, then the same for each TCP port, from the start
// options. The host and ports are checked again here: a value that is not an IPv4 address or host name,
// or a port outside 1-65535, writes no line.
QByteArray remoteLines(const QJsonObject& options);

} // namespace profile
