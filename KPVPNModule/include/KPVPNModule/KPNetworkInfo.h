#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>

class QNetworkAccessManager;

// What the public IP-information service says about the user's own connection (address, city,
// provider, country, time zone, region). Asked once per run, after the VPN went down; an answer
// that arrives while the VPN is connected describes the VPN server and is not kept.
class KPNetworkInfo {
public:
  static KPNetworkInfo& shareInstance();
  // Drops the shared instance (tests; the next one reloads the stored answer).
  static void resetShared();

  void fetchUserNetInfo();
  // Replaces the facade's VPN status (3 connected) for tests.
  void setVPNStatusProvider(std::function<int()> status) { vpnStatus_ = std::move(status); }

  const QJsonObject& userNetInfo() const { return userNetInfo_; }
  QString ip() const { return entry("query"); }
  QString city() const { return entry("city"); }
  QString ispOrg() const { return entry("org"); }
  QString ispCountryCode() const { return entry("countryCode"); }
  QString ispCountry() const { return entry("country"); }
  QString timezone() const { return entry("timezone"); }
  QString regionName() const { return entry("regionName"); }

private:
  KPNetworkInfo();
  friend struct std::default_delete<KPNetworkInfo>;
  ~KPNetworkInfo();
  QString entry(const char* key) const;
  QJsonObject userNetInfo_;
  bool fetched_ = false;
  std::function<int()> vpnStatus_;
  // Owns the request in flight: a reply cannot outlive this object.
  std::unique_ptr<QNetworkAccessManager> network_;
};
