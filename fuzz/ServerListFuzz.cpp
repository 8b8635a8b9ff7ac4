// A server-list document is outside input: selecting the per-country object, parsing the servers,
// grouping, the fastest area, sorting and the archive round trip must never crash, whatever the
// JSON holds.
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QStandardPaths>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  static QCoreApplication app(*argc, *argv);
  QStandardPaths::setTestModeEnabled(true);
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (!doc.isObject())
    return 0;
  const auto c = KPVPNServerManager::manager().parseServerList(doc.object());
  const QJsonObject entry = c.value_or(doc.object());
  for (const char* list : {"servers", "vip_servers"}) {
    const auto servers = KPVPNServer::parseFromArray(entry.value(QLatin1String(list)).toArray());
    for (bool promotion : {false, true}) {
      auto areas = KPVPNServerArea::parseWithServers(servers, promotion, promotion);
      auto group = KPVPNServersCountryGroup::parseGroup(areas, promotion);
      KPVPNServersCountryGroup::sortGroupServers(*group);
      auto back = KPVPNServersCountryGroup::unarchive(group->archive());
      (void)back->mutableCopy();
    }
  }
  std::vector<std::pair<QString, QList<KPVPNServerAreaPtr>>> ext;
  for (const QJsonValue& e : entry.value("ext").toArray())
    ext.emplace_back(e.toObject().value("tag").toString(),
                     KPVPNServerArea::parseWithServers(KPVPNServer::parseFromArray(e.toObject().value("servers").toArray()), true, true));
  (void)KPVPNServersCountryGroup::parseExtendGroup(ext, {});
  // Archived groups in the defaults are read back the same way.
  (void)KPVPNServersCountryGroup::unarchive(doc.object());
  return 0;
}
