#pragma once

#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// One keychain item per service name holding one archived value (text, number, boolean, array or
// dictionary, archived as JSON). The device identifier is kept with it. Completions run once, on the
// main thread; failures give false or none, without logging.
class KeyChain {
public:
  using BoolCompletion = std::function<void(bool)>;
  using ValueCompletion = std::function<void(const std::optional<QJsonValue>&)>;

  // None when the service is empty or the accessibility code is not 0 to 5.
  static std::unique_ptr<KeyChain> keyChainWithService(const QString& service, int accessibility);

  void saveData(const QJsonValue& object, BoolCompletion done);
  void getData(ValueCompletion done);
  void deleteData(BoolCompletion done);

  // Conveniences that make the object first; false or none when it cannot be made.
  static void saveData(const QJsonValue& object, const QString& service, int accessibility, BoolCompletion done);
  static void getData(const QString& service, int accessibility, ValueCompletion done);
  static void deleteData(const QString& service, int accessibility, BoolCompletion done);

  QString service() const { return service_; }
  int accessibility() const { return accessibility_; }

private:
  KeyChain(QString service, int accessibility) : service_(std::move(service)), accessibility_(accessibility) {}
  QString service_;
  int accessibility_;
};
