/*
 * Presents a list owned elsewhere as table rows, reading it through a pointer to an optional
 * vector on every call, so no row is copied here. Edits to that vector therefore have to be
 * bracketed by the will/did announcements, or attached views and proxies keep stale indexes.
 * Extent counts are atomics read afresh in data(), and a row change notice makes views fetch them
 * again.
 */
#include "app/controller/QVMostFragmentedModel.h"

QVMostFragmentedModel::QVMostFragmentedModel(
    const std::optional<std::vector<QVFragmentedItemRef>> *items, QObject *parent)
    : QAbstractTableModel(parent), items_(items) {}

int QVMostFragmentedModel::rowCount(const QModelIndex &parent) const {
    if (parent.isValid() || !list()) return 0;
    return int(list()->size());
}

int QVMostFragmentedModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// Going through data() lets a sort proxy's index work too, as the proxy forwards the role; an
// invalid index gives null.
QVFragmentedItem *QVMostFragmentedModel::itemAt(const QModelIndex &index) {
    return static_cast<QVFragmentedItem *>(index.data(ItemRole).value<void *>());
}

QVariant QVMostFragmentedModel::data(const QModelIndex &index, int role) const {
    // An index made before the list shrank or went away gets an empty value instead of reading
    // past the end.
    if (!index.isValid() || !list() || index.row() >= int(list()->size())) return {};
    QVFragmentedItem &item = *(*list())[size_t(index.row())];
    // The pointer is borrowed: it stays valid only while some shared reference, such as the list's
    // own, holds the item.
    if (role == ItemRole) return QVariant::fromValue<void *>(&item);
    if (role == SortRole)
        return index.column() == FragmentsColumn ? QVariant(qulonglong(item.fragments.load()))
                                                 : data(index, Qt::DisplayRole);
    if (role == Qt::TextAlignmentRole && index.column() == FragmentsColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    switch (index.column()) {
    case FragmentsColumn:
        return qulonglong(item.fragments.load());
    case NameColumn:
        return item.info.value(QStringLiteral("filename"));
    case SizeColumn:
        return item.info.value(QStringLiteral("size"));
    case PathColumn:
        return item.info.value(QStringLiteral("path"));
    default:
        return {};
    }
}

QVariant QVMostFragmentedModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case FragmentsColumn:
        return QStringLiteral("Fragments");
    case NameColumn:
        return QStringLiteral("Name");
    case SizeColumn:
        return QStringLiteral("Size");
    case PathColumn:
        return QStringLiteral("Path");
    default:
        return {};
    }
}

// No roles are named, which in Qt means all of them, SortRole included.
void QVMostFragmentedModel::didChangeRow(int row) {
    Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
}
