/*
 * Builds the input of the catalogue tests: one function makes a single server row as JSON, another
 * the connection settings, and a third nests rows and settings under one group key to form a whole
 * document. The last builder skips JSON and fills in a KPVPNServer object directly.
 */
#pragma once

#include "KPVPNModule/KPVPNServer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Small builders for server-list documents used across the catalogue tests.
namespace fixtures {

inline QJsonObject server(const QString& host, int type, int load = 10, const QString& country = "US",
                          const QString& city = "", bool recommended = true, bool promoting = false)
{
  return QJsonObject{{"host_ip", host},        {"server_load", load},      {"country", country},
                     {"city", city},           {"service_type", type},     {"is_recommend", recommended},
                     {"is_promoting", promoting}, {"plugins", QJsonArray{}}};
}

// The port lists are parameters so that a test can vary them; document() takes the defaults, 1194
// and 443.
inline QJsonObject config(const QJsonArray& udp = {1194}, const QJsonArray& tcp = {443})
{
  return QJsonObject{{"connect_priority", QJsonArray{4, 1, 2}},
                     {"ikev1", QJsonObject{{"psk", "doc-psk"}, {"remote_id", "ikev1.doc.test"}}},
                     {"ipsec", QJsonObject{{"remote_id", "ikev2.doc.test"}}},
                     {"openvpn", QJsonObject{{"type", 1}, {"prior_ports", QJsonObject{{"udp", udp}, {"tcp", tcp}, {"obscure-key", "doc-key"}}}}}};
}

inline QJsonObject document(const QJsonArray& servers, const QJsonArray& vip = {}, const QJsonArray& ext = {},
                            const QString& key = "DEFAULT")
{
  QJsonObject c{{"config", config()}, {"servers", servers}, {"vip_servers", vip}, {"user_group", "g1"}};
  // An empty ext leaves the key out, whereas vip_servers is written even when empty.
  if (!ext.isEmpty())
    c.insert("ext", ext);
  return QJsonObject{{key, c}};
}

inline KPVPNServerPtr make(const QString& address, int ping, int load, bool promoting = false, int fuzzy = 0)
{
  auto s = std::make_shared<KPVPNServer>();
  s->address = address;
  s->setPing(ping);
  s->fuzzyPing = fuzzy;
  s->load = load;
  s->isPromoting = promoting;
  // Fixed at 4, so servers from here differ only in address, pings, load and promotion.
  s->protocolType = 4;
  return s;
}

} // namespace fixtures
