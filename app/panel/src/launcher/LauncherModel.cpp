#include "SkyhopPanel/LauncherModel.h"

#include "SkyhopDesktop/DesktopApplication.h"

#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QJsonArray>

using namespace skyhop;

namespace {

constexpr char kSelectApplicationKey[] = "kSelectApplicationKey";

} // namespace

LauncherModel::LauncherModel(QObject* parent) : QAbstractListModel(parent)
{
  for (const QJsonValue& v : UserDefaults::standard().json(QString::fromLatin1(kSelectApplicationKey)).toArray())
    if (v.isString())
      paths_.append(v.toString());
}

int LauncherModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(paths_.size()); }

QVariant LauncherModel::data(const QModelIndex& index, int role) const { return itemData(index).value(role); }

QMap<int, QVariant> LauncherModel::itemData(const QModelIndex& index) const
{
  if (!index.isValid() || index.row() >= paths_.size())
    return {};
  // An entry that is gone: no icon, its file's name.
  const QString entry = paths_[index.row()];
  const std::optional<DesktopApplication> app = DesktopApplication::load(entry);
  return {{Qt::DisplayRole, app ? app->name : QFileInfo(entry).completeBaseName()},
          {Qt::DecorationRole, app ? app->icon : QIcon()}};
}

QString LauncherModel::name(int row) const { return data(index(row), Qt::DisplayRole).toString(); }

bool LauncherModel::add(const QString& path)
{
  if (path.isEmpty() || paths_.contains(path))
    return false;
  const int row = static_cast<int>(paths_.size());
  beginInsertRows({}, row, row);
  paths_.append(path);
  endInsertRows();
  save();
  return true;
}

void LauncherModel::remove(int row)
{
  if (row < 0 || row >= paths_.size())
    return;
  beginRemoveRows({}, row, row);
  paths_.removeAt(row);
  endRemoveRows();
  save();
}

void LauncherModel::save() const
{
  UserDefaults::standard().setJson(QJsonArray::fromStringList(paths_), QString::fromLatin1(kSelectApplicationKey));
  UserDefaults::standard().synchronize();
}
