// The volume list's outline as a tree model over the main controller's
// items: one header row whose children are the top-level items of
// `visibleVolumeList`, whose children are their "Children". Items are the
// controller's dictionaries; the model keeps no copy, so the controller
// resets it whenever it installs a new list. Also the rows' heights and the
// dimmed icon of rows that cannot be selected; the rows' cell views draw them.
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QVariantMap>

class QVMainController;

// The icon of a row that cannot be selected: the colour controls with
// saturation 0.25, brightness 0.2 and contrast 0.8.
QImage QVDimmedIcon(const QImage &icon);

// The colour controls on one unpremultiplied pixel (components 0 to 1):
// the saturation mixes each component with the pixel's luma (weights
// 0.2125, 0.7154, 0.0721), the brightness is added, then the contrast
// scales around the middle grey 0.5; the results are clamped, alpha kept.
void QVColorControls(float rgb[3], float saturation, float brightness, float contrast);

// Text order with runs of digits compared by their value ("sdb2" before
// "sdb10"): negative, 0 or positive.
int QVCompareNumerically(const QString &a, const QString &b);

class QVVolumeListModel : public QAbstractItemModel {
  public:
    // The item's dictionary (Qt::UserRole), "Device" text (DeviceRole).
    enum { DeviceRole = Qt::UserRole + 1 };

    explicit QVVolumeListModel(QVMainController *controller);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    QVariantMap item(const QModelIndex &index) const;
    static bool isHeader(const QVariantMap &item);
    // The index of the header row.
    QModelIndex headerIndex() const { return index(0, 0); }
    // Called around an installation of a new list.
    void beginReload() { beginResetModel(); }
    void endReload() { endResetModel(); }
    // The header row is 24 points high, every other row 38.
    int rowHeight(const QModelIndex &index) const;

  private:
    QVMainController *controller_;
};
