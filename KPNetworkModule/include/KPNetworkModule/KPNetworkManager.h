#pragma once

#include "KPNetworkModule/KPBaseRequest.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QSslConfiguration;

// Entry point of the API client: keeps the body key for new requests and the node list's source.
class KPNetworkManager {
public:
  // Keeps the key, loads the node hosts of the configuration and starts the node service with them.
  static void initWithAESKey(const QString& key);
  static QString aesKey();
  // A new request with the kept key applied; the call keeps it alive until its callbacks ran.
  static std::shared_ptr<KPBaseRequest> newBaseRequest();
  static QString getFastestAPINode();
  // The hosts for the locale's country, else the "DEFAULT" hosts, else none (empty).
  static QStringList getNodesFromConfig();
  static void configFetchedNotify();
  // TLS for servers outside the API (update feed, identity providers, avatars): the system's trust
  // store plus the CA certificates (PEM) in the file the setting names, for a lab's or a private
  // deployment's own CA; the store alone while the setting is empty.
  static QSslConfiguration tlsTrustingCaSetting(const QString& settingKey);
};

// A one-shot reachability probe (GET with a 15-second time-out; the answer's certificate is not
// evaluated: nothing is sent and nothing of the answer is used).
class CheckNetWorkService {
public:
  // `address` empty: the "reachability_probe_url" setting.
  static void checkNetWorkService(const QString& address, std::function<void()> success,
                                  std::function<void(const QString& error)> failure);
};
