#pragma once

#include <QAbstractListModel>
#include <QStringList>

// The applications the user chose for the launcher, by desktop entry, in the order chosen: a row per
// entry, its name (DisplayRole; an entry that is gone: its file's name) and icon (DecorationRole),
// read from the entry each time. The list is kept in the settings.
class LauncherModel : public QAbstractListModel {
  Q_OBJECT
public:
  explicit LauncherModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Name and icon from one read of the entry (a tile shows both).
  QMap<int, QVariant> itemData(const QModelIndex& index) const override;

  const QStringList& paths() const { return paths_; }
  QString path(int row) const { return paths_.value(row); }
  QString name(int row) const;
  // Adds the entry at `path` at the end; false when it is there already (or empty).
  bool add(const QString& path);
  void remove(int row);

private:
  void save() const;
  QStringList paths_;
};
