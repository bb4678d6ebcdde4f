// The volume list: disks and volumes from the disk arbitration layer, the
// selection and the authorisation of devices.
#include "app/controller/QVMainController.h"

#include <QAbstractItemModel>
#include <QTreeView>

// Headers and rows with children open; the first selectable row is
// selected. The row count is read again after every row, as opening a
// header adds rows.
void QVMainController::expandAndSelectFirstVolumeRow() {
    QAbstractItemModel *model = partitionTable->model();
    if (!model) return;
    bool selected = false;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        const QVariantMap item = index.data(Qt::UserRole).toMap();
        if (item.value(QStringLiteral("Kind")).toString() == QLatin1String("Header") ||
            item.contains(QStringLiteral("Children"))) {
            partitionTable->expand(index);
        } else if (!selected && item.value(QStringLiteral("Selectable")).toBool()) {
            partitionTable->setCurrentIndex(index);
            selected = true;
        }
    }
}

void QVMainController::showNothingSelectedOverlay(bool) {}
