/*
 * Maps the controller's nested dictionaries onto a tree of header, top-level items and children,
 * and derives text, icons, flags and row heights from them. An index carries just its row and an
 * id giving its level and, for a child, its parent's row. item() resolves that against the
 * controller's current list, and the display methods build on it. Since positions are all an index
 * holds, a list replaced outside beginReload() and endReload() would leave old indexes resolving
 * to different items. The colour arithmetic for dimmed icons also lives here.
 */
#include "app/controller/QVVolumeListModel.h"

#include "app/controller/QVMainController.h"

#include <algorithm>

namespace {

// Where an index sits, kept in its internal id: 0 the header (child of the
// root), 1 a top-level item (child of the header), 2 + i a child of the
// top-level item i.
constexpr quintptr kHeaderLevel = 0, kTopLevel = 1, kChildBase = 2;

const QString kChildren = QStringLiteral("Children");

float clamp01(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

} // namespace

void QVColorControls(float rgb[3], float saturation, float brightness, float contrast) {
    // Luma is taken before the loop because the loop overwrites the components in place.
    const float luma = rgb[0] * 0.2125f + rgb[1] * 0.7154f + rgb[2] * 0.0721f;
    for (int k = 0; k < 3; ++k) {
        float c = luma + (rgb[k] - luma) * saturation;
        c += brightness;
        c = (c - 0.5f) * contrast + 0.5f;
        // Clamping waits until the end, so a value pushed above 1 by the brightness can still be
        // brought back by the contrast.
        rgb[k] = clamp01(c);
    }
}

QImage QVDimmedIcon(const QImage &icon) {
    if (icon.isNull()) return icon;
    // This format stores 32-bit pixels with unpremultiplied colour, which both the QRgb cast and
    // the colour arithmetic rely on.
    QImage out = icon.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x];
            float rgb[3] = {qRed(p) / 255.0f, qGreen(p) / 255.0f, qBlue(p) / 255.0f};
            // These settings lift black to 0.26, since (0 + 0.2 - 0.5) * 0.8 + 0.5 = 0.26, while
            // white reaches 1.06 and is clamped to 1.
            QVColorControls(rgb, 0.25f, 0.2f, 0.8f);
            line[x] =
                qRgba(qRound(rgb[0] * 255), qRound(rgb[1] * 255), qRound(rgb[2] * 255), qAlpha(p));
        }
    }
    out.setDevicePixelRatio(icon.devicePixelRatio());
    return out;
}

QVVolumeListModel::QVVolumeListModel(QVMainController *controller) : controller_(controller) {}

QModelIndex QVVolumeListModel::index(int row, int column, const QModelIndex &parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row == 0 ? createIndex(0, 0, kHeaderLevel) : QModelIndex();
    if (parent.internalId() == kHeaderLevel) {
        const QVariantList *list =
            controller_->visibleVolumeList ? &*controller_->visibleVolumeList : nullptr;
        if (!list || row >= list->size()) return {};
        return createIndex(row, 0, kTopLevel);
    }
    if (parent.internalId() == kTopLevel) {
        if (row >= item(parent).value(kChildren).toList().size()) return {};
        // The id records the parent's row: children of top-level item 3 get id 5, and parent()
        // subtracts kChildBase to get 3 back. Children are given no index below them, so the tree
        // ends here.
        return createIndex(row, 0, kChildBase + quintptr(parent.row()));
    }
    return {};
}

QModelIndex QVVolumeListModel::parent(const QModelIndex &child) const {
    if (!child.isValid() || child.internalId() == kHeaderLevel) return {};
    if (child.internalId() == kTopLevel) return createIndex(0, 0, kHeaderLevel);
    // A parent index must equal the one index() hands out, so row, column and id are rebuilt
    // exactly as there.
    return createIndex(int(child.internalId() - kChildBase), 0, kTopLevel);
}

int QVVolumeListModel::rowCount(const QModelIndex &parent) const {
    if (!parent.isValid()) return 1;
    if (parent.internalId() == kHeaderLevel)
        return controller_->visibleVolumeList ? int(controller_->visibleVolumeList->size()) : 0;
    return int(item(parent).value(kChildren).toList().size());
}

int QVVolumeListModel::columnCount(const QModelIndex &) const {
    return 1;
}

bool QVVolumeListModel::hasChildren(const QModelIndex &parent) const {
    return rowCount(parent) > 0;
}

QVariantMap QVVolumeListModel::item(const QModelIndex &index) const {
    if (!index.isValid()) return {};
    if (index.internalId() == kHeaderLevel) {
        // The header's dictionary is created on first use and stored in the controller, so this
        // const method can still change controller state.
        if (controller_->headerItem.isEmpty())
            controller_->headerItem = {{QStringLiteral("Kind"), QStringLiteral("Header")},
                                       {QStringLiteral("Selectable"), false}};
        return controller_->headerItem;
    }
    const QVariantList *list =
        controller_->visibleVolumeList ? &*controller_->visibleVolumeList : nullptr;
    if (!list) return {};
    // Rows are checked against the current list here and for children below; an index that no
    // longer fits resolves to an empty dictionary.
    if (index.internalId() == kTopLevel)
        return index.row() < list->size() ? list->at(index.row()).toMap() : QVariantMap();
    const int top = int(index.internalId() - kChildBase);
    if (top >= list->size()) return {};
    const QVariantList children = list->at(top).toMap().value(kChildren).toList();
    return index.row() < children.size() ? children.at(index.row()).toMap() : QVariantMap();
}

bool QVVolumeListModel::isHeader(const QVariantMap &item) {
    return item.value(QStringLiteral("Kind")).toString() == QLatin1String("Header");
}

QVariant QVVolumeListModel::data(const QModelIndex &index, int role) const {
    const QVariantMap it = item(index);
    switch (role) {
    case Qt::DisplayRole:
        return isHeader(it) ? QStringLiteral("Volumes") : it.value(QStringLiteral("Name"));
    case Qt::DecorationRole: {
        const QImage icon = it.value(QStringLiteral("Icon")).value<QImage>();
        // An item without a "Selectable" entry reads as false and gets the dimmed icon; a null
        // icon passes through QVDimmedIcon() unchanged.
        return it.value(QStringLiteral("Selectable")).toBool() ? icon : QVDimmedIcon(icon);
    }
    case Qt::UserRole:
        return it;
    case DeviceRole:
        return it.value(QStringLiteral("Device"));
    default:
        return {};
    }
}

Qt::ItemFlags QVVolumeListModel::flags(const QModelIndex &index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    // Selection is decided by the controller, while the dimming in data() follows the item's
    // "Selectable" entry, so a change to one rule may need the other to match. Rows that cannot be
    // selected stay enabled.
    if (controller_->outlineViewShouldSelectItem(item(index))) f |= Qt::ItemIsSelectable;
    return f;
}

int QVVolumeListModel::rowHeight(const QModelIndex &index) const {
    return isHeader(item(index)) ? 24 : 38;
}
