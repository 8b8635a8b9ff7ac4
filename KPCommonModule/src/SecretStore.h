#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// The system's secret storage (the Secret Service through QtKeychain), with the guarantees the
// keychain classes promise: every completion runs exactly once, on the main thread, within the
// keychain timeout; without a reachable Secret Service every call fails at once with a clear error;
// secrets are never stored in the clear as a fallback.
namespace skyhop::secretstore {

// Status codes, logged as "status:%ld" by KPKeyChain.
enum Status : long {
  Success = 0,
  ItemNotFound = 1,
  CouldNotDelete = 2,
  AccessDeniedByUser = 3,
  AccessDenied = 4,
  NoBackend = 5,
  NotImplemented = 6,
  OtherError = 7,
  TimedOut = 100,
};

struct Result {
  long status = Success;
  QByteArray data;     // the item's value, for reads
  QString errorString; // a readable reason, never the value
  bool ok() const { return status == Success; }
};

using Completion = std::function<void(const Result&)>;

void read(const QString& service, const QString& key, Completion done);
void write(const QString& service, const QString& key, const QByteArray& value, Completion done);
void remove(const QString& service, const QString& key, Completion done);

} // namespace skyhop::secretstore
