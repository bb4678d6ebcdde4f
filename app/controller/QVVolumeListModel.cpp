#include "app/controller/QVVolumeListModel.h"

#include "app/controller/QVMainController.h"

#include <QApplication>
#include <QPainter>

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
    const float luma = rgb[0] * 0.2125f + rgb[1] * 0.7154f + rgb[2] * 0.0721f;
    for (int k = 0; k < 3; ++k) {
        float c = luma + (rgb[k] - luma) * saturation;
        c += brightness;
        c = (c - 0.5f) * contrast + 0.5f;
        rgb[k] = clamp01(c);
    }
}

QImage QVDimmedIcon(const QImage &icon) {
    if (icon.isNull()) return icon;
    QImage out = icon.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x];
            float rgb[3] = {qRed(p) / 255.0f, qGreen(p) / 255.0f, qBlue(p) / 255.0f};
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
        return createIndex(row, 0, kChildBase + quintptr(parent.row()));
    }
    return {};
}

QModelIndex QVVolumeListModel::parent(const QModelIndex &child) const {
    if (!child.isValid() || child.internalId() == kHeaderLevel) return {};
    if (child.internalId() == kTopLevel) return createIndex(0, 0, kHeaderLevel);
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
        if (controller_->headerItem.isEmpty())
            controller_->headerItem = {{QStringLiteral("Kind"), QStringLiteral("Header")},
                                       {QStringLiteral("Selectable"), false}};
        return controller_->headerItem;
    }
    const QVariantList *list =
        controller_->visibleVolumeList ? &*controller_->visibleVolumeList : nullptr;
    if (!list) return {};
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
    if (controller_->outlineViewShouldSelectItem(item(index))) f |= Qt::ItemIsSelectable;
    return f;
}

void QVVolumeListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) const {
    const QVariantMap item = index.data(Qt::UserRole).toMap();
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    // The background and selection as the style draws them, without text.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    if (QVVolumeListModel::isHeader(item)) {
        QFont font = option.font;
        font.setBold(true);
        font.setPointSizeF(std::max<qreal>(font.pointSizeF() - 1, 7));
        painter->setFont(font);
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        painter->drawText(option.rect.adjusted(4, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
                          index.data(Qt::DisplayRole).toString().toUpper());
    } else {
        const QRect r = option.rect;
        const QImage icon = index.data(Qt::DecorationRole).value<QImage>();
        const QRect iconRect(r.left() + 2, r.top() + (r.height() - 32) / 2, 32, 32);
        if (!icon.isNull()) painter->drawImage(iconRect, icon);
        const QRect textRect = r.adjusted(iconRect.right() + 6 - r.left(), 2, -2, -2);
        QFont name = option.font;
        painter->setFont(name);
        painter->setPen(item.value(QStringLiteral("Selectable")).toBool()
                            ? text
                            : option.palette.color(QPalette::Disabled, QPalette::Text));
        const QFontMetrics nm(name);
        painter->drawText(
            QRect(textRect.left(), textRect.top(), textRect.width(), textRect.height() / 2),
            Qt::AlignLeft | Qt::AlignBottom,
            nm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                          textRect.width()));
        QFont small = option.font;
        small.setPointSizeF(std::max<qreal>(small.pointSizeF() - 2, 7));
        painter->setFont(small);
        painter->setPen(selected ? text : option.palette.color(QPalette::PlaceholderText));
        painter->drawText(QRect(textRect.left(), textRect.center().y() + 1, textRect.width(),
                                textRect.height() / 2),
                          Qt::AlignLeft | Qt::AlignTop,
                          index.data(QVVolumeListModel::DeviceRole).toString());
    }
    painter->restore();
}

QSize QVVolumeListDelegate::sizeHint(const QStyleOptionViewItem &option,
                                     const QModelIndex &index) const {
    const bool header = QVVolumeListModel::isHeader(index.data(Qt::UserRole).toMap());
    return QSize(option.rect.width() > 0 ? option.rect.width() : 120, header ? 24 : 38);
}
