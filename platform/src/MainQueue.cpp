#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace skyhop {

void MainQueue::post(std::function<void()> fn)
{
  QCoreApplication* app = QCoreApplication::instance();
  if (!app)
    return; // no event loop will ever run: the app is shutting down
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool MainQueue::isMainThread()
{
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

MainQueue& mainQueue()
{
  static MainQueue queue;
  return queue;
}

} // namespace skyhop
