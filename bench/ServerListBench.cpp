// The server list with a large catalogue (default 10,000 servers in 676 locations, every two-letter
// code), drawn offscreen at twice the pixels (a HiDPI screen): the time from a click on the location
// button to the list's first paint (the median of ROUNDS openings), then the frame times of
// scrolling through the whole list 40 points at a time (each frame scrolled and painted). A
// measuring program, not a test: it prints figures.
//   skyhop_bench_serverlist [SERVERS] [ROUNDS]
#include "SkyhopPanel/BaseViewController.h"
#include "SkyhopPanel/MainViewController.h"
#include "SkyhopPanel/ServerListViewController.h"

#include "KPVPNModule/KPVPNCache.h"
#include "KPVPNModule/KPVPNManager.h"
#include "KPVPNModule/KPVPNNames.h"
#include "KPVPNModule/KPVPNServerManager.h"
#include "KPVPNModule/TcpPing.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace skyhop;

namespace {

QJsonObject catalogue(int count)
{
  QJsonArray servers;
  for (int i = 0; i < count; ++i) {
    const int area = i % 676;
    const QString country = QString(QChar('A' + area / 26)) + QChar('A' + area % 26);
    servers.append(QJsonObject{{"host_ip", QStringLiteral("127.%1.%2.%3").arg(1 + i / 65536).arg(i / 256 % 256).arg(i % 256)},
                               {"server_load", i % 90},
                               {"country", country},
                               {"city", ""},
                               {"service_type", i % 2 ? 3 : 4},
                               {"is_recommend", true},
                               {"is_promoting", false},
                               {"plugins", QJsonArray{}}});
  }
  const QJsonObject config{{"connect_priority", QJsonArray{1, 2, 4}},
                           {"openvpn", QJsonObject{{"type", 0}, {"prior_ports", QJsonObject{{"udp", QJsonArray{1194}}, {"tcp", QJsonArray{443}}}}}}};
  return QJsonObject{{"DEFAULT", QJsonObject{{"config", config}, {"servers", servers}, {"vip_servers", servers}, {"user_group", ""}}}};
}

// Time until `viewport` has painted once.
class FirstPaint : public QObject {
public:
  explicit FirstPaint(QWidget* viewport) { viewport->installEventFilter(this); }
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override
  {
    if (e->type() == QEvent::Paint)
      painted = true;
    return false;
  }
};

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "2");
  qputenv("QT_LOGGING_RULES", "skyhop.*=false");
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
  qputenv("XDG_CACHE_HOME", home.path().toLocal8Bit());
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  UserDefaults::standard().setObject(true, "is_agree_privacy_key");
  TcpPing::setPort(9); // the probes are refused at once
  KPVPNManager::manager().configureWithVPNName("Skyhop", "secret", "eap-user", "eap-pass");
  const QJsonObject document = catalogue(count);
  KPVPNServerManager::manager().setRequestFunction(
      [&document](const QString&, const QJsonObject&, bool, KPVPNServerManager::Success ok, KPVPNServerManager::Failure) {
        ok(document);
      });
  MainViewController& panel = MainViewController::instance();
  panel.show();
  QEventLoop ready;
  NotificationCenter::defaultCenter().addObserver(kNotifyServersReady, &ready, [&ready](const Notification&) { ready.quit(); });
  KPVPNManager::manager().updateServers(false, {});
  ready.exec();
  // What the catalogue does once it is ready (caching the list, the first probes' bookkeeping) ends
  // first: this measures the list, not the catalogue.
  QEventLoop after;
  QTimer::singleShot(1500, &after, &QEventLoop::quit);
  after.exec();
  const int rows = KPVPNManager::manager().getVipServerGroup()->countries.size();

  std::vector<double> opens;
  for (int r = 0; r < rounds; ++r) {
    ServerListViewController& list = BaseViewController::instance<ServerListViewController>();
    FirstPaint watch(list.serverTableView()->viewport());
    QElapsedTimer t;
    t.start();
    panel.locationButton()->click();
    while (!watch.painted)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    opens.push_back(t.nsecsElapsed() / 1e6);
    list.close();
    QEventLoop settle;
    QTimer::singleShot(400, &settle, &QEventLoop::quit);
    settle.exec();
  }

  ServerListViewController& list = BaseViewController::instance<ServerListViewController>();
  panel.locationButton()->click();
  QEventLoop settle;
  QTimer::singleShot(400, &settle, &QEventLoop::quit);
  settle.exec();
  QListView* view = list.serverTableView();
  QScrollBar* bar = view->verticalScrollBar();
  std::vector<double> frames;
  for (int y = 0; y <= bar->maximum(); y += 40) {
    QElapsedTimer t;
    t.start();
    bar->setValue(y);
    view->viewport()->repaint();
    frames.push_back(t.nsecsElapsed() / 1e6);
  }
  std::sort(frames.begin(), frames.end());
  printf("servers %d, rows %d\n", count, rows);
  printf("open: click to first paint, median of %d: %.1f ms (slowest %.1f ms)\n", rounds, median(opens),
         *std::max_element(opens.begin(), opens.end()));
  printf("scroll: %zu frames, median %.2f ms, p99 %.2f ms, slowest %.2f ms\n", frames.size(), median(frames),
         frames[std::min(frames.size() - 1, frames.size() * 99 / 100)], frames.back());
  MainViewController::resetShared();
  BaseViewController::resetInstances();
  KPVPNManager::resetShared();
  KPVPNServerManager::resetShared();
  return 0;
}
