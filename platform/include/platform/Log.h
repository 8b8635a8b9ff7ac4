#pragma once

#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

// Logging goes through one Qt logging category per module; anything that may carry a secret passes
// through the helpers below first.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

namespace skyhop {

// What a secret is replaced with in logs: fixed, so not even its length leaks.
inline constexpr char kMaskedSecret[] = "******";

// "******" for a non-empty value, "" for an empty one (so a log still shows whether it was set).
QString maskSecret(const QString& value);

// A copy of `object` where every value under one of `secretKeys` (at any depth, in objects and
// arrays) is masked. Use it before logging a dictionary such as start options.
QJsonObject maskedJson(const QJsonObject& object, const QStringList& secretKeys);

// The keys masked by default: passwords, pre-shared keys, tokens, the obscure key, the device id.
const QStringList& defaultSecretKeys();

// Sends every log line of the process to `path` (appended; the file and its folder are created for
// the user only) instead of standard error. Critical messages still reach standard error too.
// False, and logging unchanged, when the file cannot be opened.
bool logToFile(const QString& path);

} // namespace skyhop
