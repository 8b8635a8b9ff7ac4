#include "KPCommonModule/SysUtil.h"

#include "KPCommonModule/KPNetworkStatusMonitor.h"

#include <QLocale>
#include <QStringList>
#include <QUuid>

QString SysUtil::genUUIDString() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString SysUtil::genUUIDStringWithoutEndash() { return genUUIDString().remove(QLatin1Char('-')); }

QString KPUtil::currentAppLanguage()
{
  // The interface ships in these languages; the first of the user's languages that we have wins,
  // English otherwise (as the platform picks among an application's localizations).
  static const QStringList shipped{QStringLiteral("en")};
  for (const QString& tag : QLocale().uiLanguages()) {
    const QString lang = tag.section(QLatin1Char('-'), 0, 0).toLower();
    if (shipped.contains(lang))
      return lang;
  }
  return shipped.first();
}

KPNetworkStatusMonitor* KPUtil::monitor()
{
  static std::unique_ptr<KPNetworkStatusMonitor> shared = KPNetworkStatusMonitor::monitorLocalInternetWithDelegate({});
  return shared.get();
}

int KPUtil::getCurStatus() { return monitor() ? monitor()->getCurStatus() : 0; }

QString KPUtil::getCurStatusName() { return KPNetworkStatusMonitor::networkStatusToString(getCurStatus()); }

QString KPUtil::isWifi() { return getCurStatus() == 2 ? QStringLiteral("YES") : QStringLiteral("NO"); }
