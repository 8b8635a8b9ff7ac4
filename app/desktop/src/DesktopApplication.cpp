// Built without Qt's keywords: GIO's headers use "signals" as a name.
#include "SkyhopDesktop/DesktopApplication.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLoggingCategory>

#include <algorithm>
#include <memory>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcApplications, "skyhop.panel.applications")

namespace {

// Deleter for pointers that own one reference to a GObject. Dropping it here means each early
// return below releases the entry without further code.
struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, GObjectFree>;

// Borrows `info` and gives an icon that no longer depends on it. An entry without an icon, or with
// one that is neither themed nor a file, gets an empty QIcon.
QIcon iconOf(GAppInfo* info)
{
  GIcon* icon = g_app_info_get_icon(info); // not ours to free
  if (!icon)
    return {};
  if (G_IS_THEMED_ICON(icon)) {
    // The names belong to the icon, end with a null and run from the most specific to the most
    // general, so the first one the theme has is the best match.
    for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
      const QIcon themed = QIcon::fromTheme(QString::fromUtf8(*name));
      if (!themed.isNull())
        return themed;
    }
    return {};
  }
  if (G_IS_FILE_ICON(icon)) {
    gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
    // The path is null for a file that has no local path. When there is one it is ours to free, so
    // it is copied before g_free.
    const QString file = path ? QString::fromUtf8(path) : QString();
    g_free(path);
    return QFileInfo::exists(file) ? QIcon(file) : QIcon();
  }
  return {};
}

// Copies the strings out of `info` and leaves its reference with the caller, who may release it
// right after.
DesktopApplication describe(GDesktopAppInfo* info)
{
  const char* file = g_desktop_app_info_get_filename(info);
  return {file ? QString::fromUtf8(file) : QString(), QString::fromUtf8(g_app_info_get_name(G_APP_INFO(info))),
          iconOf(G_APP_INFO(info))};
}

// The entry at `path`; none when there is no such file or it is not a valid application.
AppInfoPtr entryAt(const QString& path)
{
  if (path.isEmpty() || !QFileInfo(path).isFile())
    return AppInfoPtr();
  // GLib returns null for an entry it can't use, for instance one whose program is not installed,
  // which makes the result empty as well.
  return AppInfoPtr(g_desktop_app_info_new_from_filename(QFile::encodeName(path).constData()));
}

// The entry, for spawning: without its D-Bus activation, which would start the application from the
// bus's own process instead of ours.
AppInfoPtr spawnable(const QString& path)
{
  // The entry is parsed by hand because the key has to be gone before GLib builds the application
  // from it.
  GKeyFile* file = g_key_file_new();
  AppInfoPtr info;
  if (g_key_file_load_from_file(file, QFile::encodeName(path).constData(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_remove_key(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_DBUS_ACTIVATABLE, nullptr);
    info.reset(g_desktop_app_info_new_from_keyfile(file));
  }
  // The application holds what it needs of the key file by now, so our own reference ends here,
  // whether or not the loading worked.
  g_key_file_unref(file);
  return info;
}

} // namespace

std::optional<DesktopApplication> DesktopApplication::load(const QString& path)
{
  const AppInfoPtr info = entryAt(path);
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
    // Leaves out entries that ask to be hidden, or that are meant for another desktop.
    if (G_IS_DESKTOP_APP_INFO(info) && g_app_info_should_show(info))
      apps.append(describe(G_DESKTOP_APP_INFO(info)));
  }
  // The list and a reference to each element are ours. Freeing both is possible here because
  // describe() has copied the texts.
  g_list_free_full(all, g_object_unref);
  std::sort(apps.begin(), apps.end(),
            [](const DesktopApplication& a, const DesktopApplication& b) { return a.name.localeAwareCompare(b.name) < 0; });
  return apps;
}

bool DesktopApplication::launch(const QString& path, ChildSetup setup)
{
  // `setup.run` has to run in the child before the program starts, which only happens when this
  // process does the spawning. Hence the entry without D-Bus activation, and the launch call that
  // takes a setup function. Without one, the entry is launched as it stands.
  const AppInfoPtr info = setup.run ? spawnable(path) : entryAt(path);
  if (!info) {
    qCWarning(lcApplications).noquote() << "cannot launch" << path << "- the application's entry is gone or not valid";
    return false;
  }
  GError* error = nullptr;
  const bool ok = setup.run ? g_desktop_app_info_launch_uris_as_manager(info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, setup.run,
                                                                         setup.data, nullptr, nullptr, &error)
                            : g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error);
  if (!ok) {
    qCWarning(lcApplications).noquote() << "cannot launch" << path << "-" << (error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return ok;
}

// Finds the user's processes that run the entry's program, by the resolved executable or by the
// name they were started with. The name catches a start script that hands over to a binary
// elsewhere: for /usr/bin/foo ending up as /usr/lib/foo/foo the paths differ, but both are called
// foo.
QList<qint64> DesktopApplication::runningProcesses(const QString& path)
{
  const AppInfoPtr info = entryAt(path);
  const char* executable = info ? g_app_info_get_executable(G_APP_INFO(info.get())) : nullptr;
  if (!executable || !*executable)
    return {};
  const QString program = QString::fromLocal8Bit(executable);
  // A shell, an interpreter or a sandbox's launcher names no one program: every shell of the user's
  // would match.
  static const QStringList wrappers{"sh", "bash", "dash", "zsh", "env", "flatpak", "snap", "python3", "python", "perl"};
  if (wrappers.contains(QFileInfo(program).fileName()))
    return {};
  // Symbolic links are resolved because /proc/<pid>/exe points at the real file too. When the
  // program isn't found this stays empty, and the name alone decides.
  const QString resolved = QFileInfo(QStandardPaths::findExecutable(program)).canonicalFilePath();
  const QString name = QFileInfo(program).fileName();
  QList<qint64> pids;
  const uid_t me = geteuid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool isPid = false;
    const qint64 pid = entry.toLongLong(&isPid);
    // Entries of /proc that are no numbers are not processes. Skyhop itself and other users'
    // processes are left out as well.
    if (!isPid || pid == QCoreApplication::applicationPid() || QFileInfo(QStringLiteral("/proc/%1").arg(entry)).ownerId() != me)
      continue;
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).canonicalFilePath();
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    // The arguments are separated by null bytes, so the part before the first one is the command.
    // It is empty for kernel threads and for a process that has just ended.
    const QString first = cmdline.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(cmdline.readAll().split('\0').value(0)) : QString();
    // Both sides have to be non-empty: an unreadable link gives an empty `exe`, which would
    // otherwise equal an unresolved program.
    if ((!resolved.isEmpty() && exe == resolved) || (!first.isEmpty() && QFileInfo(first).fileName() == name))
      pids.append(pid);
  }
  return pids;
}
