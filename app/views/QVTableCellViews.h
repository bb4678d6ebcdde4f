// The cell views of the window's small tables: a row of the colour key (the
// class's swatch and name) and a row of the volume list (icon, name and
// device name). The table places one per row over the row's background;
// the cell views let the mouse through to the table, so a click on a row
// still selects it (or, in the key, edits its colour).
#pragma once

#include "app/views/QVColorIndicator.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>

// What a cell view's texts are drawn in: the row's own colours, or the
// selected row's.
enum class QVCellBackgroundStyle { Normal, Selected };

class QVKeyTableCellView : public QWidget {
  public:
    explicit QVKeyTableCellView(QWidget *parent = nullptr);

    QVColorIndicator *colorIndicator() const { return colorIndicator_; }
    void setColorIndicator(QVColorIndicator *indicator) { colorIndicator_ = indicator; }
    QLabel *textField() const { return textField_; }

  private:
    QPointer<QVColorIndicator> colorIndicator_;
    QLabel *textField_;
};

class QVVolumeTableCellView : public QWidget {
  public:
    explicit QVVolumeTableCellView(QWidget *parent = nullptr);

    QLabel *deviceField() const { return deviceField_; }
    void setDeviceField(QLabel *field) { deviceField_ = field; }
    QLabel *imageView() const { return imageView_; }
    QLabel *textField() const { return textField_; }

    // The row's icon (32 by 32 points), its name and device; a row that
    // cannot be selected shows its name in the disabled text colour.
    void setItem(const QImage &icon, const QString &name, const QString &device, bool selectable);
    void setBackgroundStyle(QVCellBackgroundStyle style);
    QVCellBackgroundStyle backgroundStyle() const { return style_; }

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void applyColours();

    QLabel *imageView_;
    QLabel *textField_;
    QPointer<QLabel> deviceField_;
    bool selectable_ = true;
    QVCellBackgroundStyle style_ = QVCellBackgroundStyle::Normal;
};

// The header row of the volume list: its title in small capitals.
class QVHeaderTableCellView : public QWidget {
  public:
    explicit QVHeaderTableCellView(const QString &title, QWidget *parent = nullptr);
    QLabel *textField() const { return textField_; }

  private:
    QLabel *textField_;
};

// A table whose rows show cell views: the row's background (and the
// selection's) drawn as the style draws it, nothing else; the row's height.
class QVCellViewRowDelegate : public QStyledItemDelegate {
  public:
    explicit QVCellViewRowDelegate(std::function<int(const QModelIndex &)> rowHeight,
                                   QObject *parent = nullptr)
        : QStyledItemDelegate(parent), rowHeight_(std::move(rowHeight)) {}
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // A cell view covers its whole row.
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

  private:
    std::function<int(const QModelIndex &)> rowHeight_;
};
