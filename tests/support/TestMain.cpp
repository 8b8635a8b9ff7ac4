// Every test process runs in a private home: its preferences, data and settings files live in a
// temporary folder that is removed at the end, so tests never touch the user's own files. Built a
// second time with SKYHOP_WIDGET_TESTS for the tests of windows and widgets.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#ifdef SKYHOP_WIDGET_TESTS
#include <QApplication>
#endif
#include <QTemporaryDir>

#include "platform/UserDefaults.h"
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  QTemporaryDir home(QDir::tempPath() + QStringLiteral("/skyhop-test-XXXXXX"));
  if (!home.isValid())
    return 2;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const QString dir = home.path() + QLatin1Char('/') + QString::fromLatin1(var).toLower();
    QDir().mkpath(dir);
    qputenv(var, dir.toLocal8Bit());
  }
  qputenv("SKYHOP_TEST_HOME", home.path().toLocal8Bit());
  qunsetenv("SKYHOP_SETTINGS");
  // The machine's own system bus (its NetworkManager, logind) is never used: a test that needs one
  // runs under tests/support/with-private-buses.
  if (qEnvironmentVariableIsEmpty("SKYHOP_PRIVATE_BUSES"))
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + QFile::encodeName(home.path()) + "/no-system-bus");

#ifdef SKYHOP_WIDGET_TESTS
  // Widgets render offscreen (real text, no display needed) unless a test run picks a platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // Settings still unwritten go now, while the private home exists (written at exit, they would
  // make its folder again after it was removed).
  skyhop::UserDefaults::resetStandard();
  return rc;
}
