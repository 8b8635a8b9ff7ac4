#pragma once

#include <QJsonObject>
#include <QString>

namespace vpn {

// Checks a start-options dictionary before skyhopd keeps it or hands it to a provider: only the
// known keys, each of its type and within bounds (host names or IPv4 addresses, ports 1-65535,
// texts without line breaks or control characters, plugin descriptions of sane length).
// The longest user name or password a tunnel takes.
inline constexpr int kMaxCredentialBytes = 255;

bool validateStartOptions(const QJsonObject& options, QString* why);

} // namespace vpn
