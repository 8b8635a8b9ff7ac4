/*
 * Masks secrets in strings and JSON, and sends Qt's log messages to a file. maskedJson and its
 * helpers call each other down through nested objects and arrays; logToFile opens the file and
 * only then installs the handler that writes to it. The mutex guards the file pointer and each
 * write.
 */
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>

#include <cstdio>
#include <memory>

Q_LOGGING_CATEGORY(lcPlatform, "skyhop.platform")

namespace skyhop {

QString maskSecret(const QString& value)
{
  // An empty value stays empty, so the result still shows whether one was set.
  return value.isEmpty() ? QString() : QString::fromLatin1(kMaskedSecret);
}

namespace {
QJsonValue maskValue(const QJsonValue& v, const QStringList& keys);

QJsonArray maskArray(const QJsonArray& a, const QStringList& keys)
{
  QJsonArray out;
  for (const QJsonValue& e : a)
    out.append(maskValue(e, keys));
  return out;
}

QJsonValue maskValue(const QJsonValue& v, const QStringList& keys)
{
  if (v.isObject())
    return maskedJson(v.toObject(), keys);
  if (v.isArray())
    return maskArray(v.toArray(), keys);
  return v;
}
} // namespace

QJsonObject maskedJson(const QJsonObject& object, const QStringList& secretKeys)
{
  QJsonObject out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The whole value is replaced, even an object or array. Keys match in full and in any case:
    // Password is masked by password, password2 is not.
    if (secretKeys.contains(it.key(), Qt::CaseInsensitive))
      out.insert(it.key(), QString::fromLatin1(kMaskedSecret));
    else
      out.insert(it.key(), maskValue(it.value(), secretKeys));
  }
  return out;
}

const QStringList& defaultSecretKeys()
{
  static const QStringList keys{"password",  "user_passwd", "psk",         "ikev1_psk", "obscureKey", "obscure-key",
                                "token",     "auth_token",  "secret",    "shareSecret", "sharedSecret",
                                "deviceId",  "device_id",   "X-Auth-Token", "X-Social-Token"};
  return keys;
}

namespace {
QMutex g_logMutex;
QFile* g_logFile = nullptr;

void writeToFile(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
  const QByteArray line = qFormatLogMessage(type, context, message).toUtf8() + '\n';
  {
    QMutexLocker lock(&g_logMutex);
    g_logFile->write(line);
    // Flushed line by line, so the last lines before a crash reach the file.
    g_logFile->flush();
  }
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    fflush(stderr);
  }
}
} // namespace

bool logToFile(const QString& path)
{
  QDir().mkpath(QFileInfo(path).absolutePath());
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
    return false;
  file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  {
    // Swapped under the lock, so no other thread is writing to the old file when it is deleted.
    QMutexLocker lock(&g_logMutex);
    delete g_logFile; // lives for the process: other threads may log until its very end
    g_logFile = file.release();
  }
  // Comes last, because writeToFile needs g_logFile to be set.
  qInstallMessageHandler(writeToFile);
  return true;
}

} // namespace skyhop
