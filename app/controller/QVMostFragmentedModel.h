// The most-fragmented list as a table model: the rows are the controller's
// items in the order the extent map produced them; a sort proxy over it
// shows them by "fragments", descending, as the list's array controller.
#pragma once

#include <QAbstractTableModel>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One file of the list: its CNID, its extent count (re-counted off the main
// thread while the window shows it) and what the read found of it
// ("filename", "path", "size"). Items are compared by identity.
struct QVFragmentedItem {
    QVFragmentedItem(uint32_t id, uint64_t count, QVariantMap found)
        : fileID(id), fragments(count), info(std::move(found)) {}
    const uint32_t fileID;
    std::atomic<uint64_t> fragments;
    const QVariantMap info;
};
using QVFragmentedItemRef = std::shared_ptr<QVFragmentedItem>;

class QVMostFragmentedModel : public QAbstractTableModel {
  public:
    enum Column { FragmentsColumn = 0, NameColumn, SizeColumn, PathColumn, ColumnCount };
    // The item of a row, as a pointer in this role; sorting uses SortRole.
    static constexpr int ItemRole = Qt::UserRole;
    static constexpr int SortRole = Qt::UserRole + 1;

    // The rows: the list the controller keeps (null: none).
    QVMostFragmentedModel(const std::optional<std::vector<QVFragmentedItemRef>> *items,
                          QObject *parent);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static QVFragmentedItem *itemAt(const QModelIndex &index);

    // The announcements around the controller's edits of its list.
    void willReplaceAll() { beginResetModel(); }
    void didReplaceAll() { endResetModel(); }
    void willRemoveRow(int row) { beginRemoveRows({}, row, row); }
    void didRemoveRow() { endRemoveRows(); }
    void didChangeRow(int row);

  private:
    const std::vector<QVFragmentedItemRef> *list() const { return *items_ ? &**items_ : nullptr; }
    const std::optional<std::vector<QVFragmentedItemRef>> *items_;
};
