// Built without Qt's keywords: GIO's headers use "signals" as a name.
#include "SkyhopDesktop/DesktopApplication.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <memory>

Q_LOGGING_CATEGORY(lcApplications, "skyhop.panel.applications")

namespace {

struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, GObjectFree>;

QIcon iconOf(GAppInfo* info)
{
  GIcon* icon = g_app_info_get_icon(info); // not ours to free
  if (!icon)
    return {};
  if (G_IS_THEMED_ICON(icon)) {
    for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
      const QIcon themed = QIcon::fromTheme(QString::fromUtf8(*name));
      if (!themed.isNull())
        return themed;
    }
    return {};
  }
  if (G_IS_FILE_ICON(icon)) {
    gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
    const QString file = path ? QString::fromUtf8(path) : QString();
    g_free(path);
    return QFileInfo::exists(file) ? QIcon(file) : QIcon();
  }
  return {};
}

DesktopApplication describe(GDesktopAppInfo* info)
{
  const char* file = g_desktop_app_info_get_filename(info);
  return {file ? QString::fromUtf8(file) : QString(), QString::fromUtf8(g_app_info_get_name(G_APP_INFO(info))),
          iconOf(G_APP_INFO(info))};
}

} // namespace

std::optional<DesktopApplication> DesktopApplication::load(const QString& path)
{
  if (path.isEmpty() || !QFileInfo(path).isFile())
    return std::nullopt;
  AppInfoPtr info(g_desktop_app_info_new_from_filename(QFile::encodeName(path).constData()));
  if (!info)
    return std::nullopt;
  return describe(info.get());
}

QList<DesktopApplication> DesktopApplication::installed()
{
  QList<DesktopApplication> apps;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = static_cast<GAppInfo*>(l->data);
    if (G_IS_DESKTOP_APP_INFO(info) && g_app_info_should_show(info))
      apps.append(describe(G_DESKTOP_APP_INFO(info)));
  }
  g_list_free_full(all, g_object_unref);
  std::sort(apps.begin(), apps.end(),
            [](const DesktopApplication& a, const DesktopApplication& b) { return a.name.localeAwareCompare(b.name) < 0; });
  return apps;
}

bool DesktopApplication::launch(const QString& path)
{
  AppInfoPtr info(QFileInfo(path).isFile() ? g_desktop_app_info_new_from_filename(QFile::encodeName(path).constData()) : nullptr);
  if (!info) {
    qCWarning(lcApplications).noquote() << "cannot launch" << path << "- the application's entry is gone or not valid";
    return false;
  }
  GError* error = nullptr;
  const bool ok = g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error);
  if (!ok) {
    qCWarning(lcApplications).noquote() << "cannot launch" << path << "-" << (error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return ok;
}
