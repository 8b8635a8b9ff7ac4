// The catalogue's costs at 10,000 servers: modelling + sorting a document (records only, and through
// the manager with its encrypted hand-over file and cache), and restoring the catalogue from the
// cache at start-up. The manager's figures are the main thread's: its "CPU" column is that thread's
// time; the hand-over file is written on a worker thread, waited for between iterations.
#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNServerManager.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

QJsonObject documentOf(int servers)
{
  static const char* countries[] = {"US", "DE", "JP", "GB", "FR", "NL", "SG", "CA", "AU", "SE"};
  QJsonArray free, vip;
  for (int i = 0; i < servers; ++i) {
    const int type = (i % 3 == 0) ? 4 : (i % 3 == 1 ? 3 : 6);
    QJsonObject s{{"host_ip", QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256)},
                  {"server_load", i % 100},
                  {"country", countries[i % 10]},
                  {"city", QStringLiteral("City%1").arg(i % 40)},
                  {"service_type", type},
                  {"is_recommend", i % 7 != 0},
                  {"is_promoting", i % 50 == 0},
                  {"plugins", QJsonArray{}}};
    (i % 5 == 0 ? vip : free).append(s);
  }
  return QJsonObject{{"DEFAULT", QJsonObject{{"config", QJsonObject{{"connect_priority", QJsonArray{4, 1, 2}}}},
                                             {"servers", free},
                                             {"vip_servers", vip}}}};
}

} // namespace

static void BM_ModelAndSortRecords(benchmark::State& state)
{
  const QJsonObject doc = documentOf(static_cast<int>(state.range(0)));
  const QJsonArray list = doc["DEFAULT"].toObject()["servers"].toArray();
  for (auto _ : state) {
    auto areas = KPVPNServerArea::parseWithServers(KPVPNServer::parseFromArray(list), false, false);
    auto group = KPVPNServersCountryGroup::parseGroup(areas, false);
    KPVPNServersCountryGroup::sortGroupServers(*group);
    benchmark::DoNotOptimize(group);
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(BM_ModelAndSortRecords)->Arg(10000)->Unit(benchmark::kMillisecond);

static void BM_ManagerModelSortAndCache(benchmark::State& state)
{
  const QJsonObject doc = documentOf(static_cast<int>(state.range(0)));
  KPVPNServerManager& m = KPVPNServerManager::manager();
  for (auto _ : state) {
    m.saveServerList(doc); // encrypted hand-over file + configuration snapshot
    m.modelServerList();   // reads and decrypts the file, builds the groups
    m.sortAndCacheServers();
    state.PauseTiming();
    KPVPNCache::vpnCache().waitForWrites();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManagerModelSortAndCache)->Arg(10000)->Unit(benchmark::kMillisecond);

static void BM_RestoreCatalogueFromCache(benchmark::State& state)
{
  {
    KPVPNServerManager& m = KPVPNServerManager::manager();
    m.saveServerList(documentOf(static_cast<int>(state.range(0))));
    m.modelServerList();
    m.sortAndCacheServers();
  }
  for (auto _ : state) {
    KPVPNServerManager::resetShared();
    skyhop::UserDefaults::resetStandard(); // a new process reads the defaults file again
    benchmark::DoNotOptimize(KPVPNServerManager::manager().freeGroup());
  }
}
BENCHMARK(BM_RestoreCatalogueFromCache)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
