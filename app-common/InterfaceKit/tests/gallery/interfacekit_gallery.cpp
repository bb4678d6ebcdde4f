// Renders the kit's views to PNG files in the folder it is given, at 1x
// and 2x: the unit field at rest, while editing, hovered and narrow, a table
// with a size column under a unit header, the tab bar, the level indicator
// at 25, 60 and 90, the roll view and an outline with selected rows.
#include "InterfaceKit/JTGradientOutlineView.h"
#include "InterfaceKit/JTLevelIndicator.h"
#include "InterfaceKit/JTRollView.h"
#include "InterfaceKit/JTSizeTableColumn.h"
#include "InterfaceKit/JTTableHeaderView.h"
#include "InterfaceKit/JTUnitHeaderCell.h"
#include "InterfaceKit/JTUnitTextField.h"
#include "InterfaceKit/JTXCTabView.h"
#include "InterfaceKit/testing/GallerySave.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

#include <cstdio>

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

JTUnitTextField *makeField(QWidget *parent, int width, uint64_t bytes, int64_t unit) {
    auto *field = new JTUnitTextField(parent);
    field->setUnitInformation(JTUnitChooser::standardUnitInformationWithIECUnits(false));
    field->setUnit(unit);
    field->setObjectValue(QVariant::fromValue(bytes));
    field->resize(width, 28);
    return field;
}

// A tab image: a simple glyph in black on transparent, at 2x.
QPixmap glyph(int kind) {
    QPixmap pixmap(48, 48);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 2));
    painter.setBrush(kind == 1 ? QBrush(Qt::black) : QBrush(Qt::NoBrush));
    if (kind == 0) {
        painter.drawEllipse(QRectF(3, 3, 18, 18));
        painter.drawLine(QPointF(12, 8), QPointF(12, 17));
    } else if (kind == 1) {
        painter.drawRect(QRectF(4, 4, 7, 7));
        painter.drawRect(QRectF(13, 4, 7, 7));
        painter.drawRect(QRectF(4, 13, 7, 7));
    } else {
        painter.drawRect(QRectF(5, 3, 14, 18));
        painter.drawLine(QPointF(8, 9), QPointF(16, 9));
        painter.drawLine(QPointF(8, 14), QPointF(16, 14));
    }
    return pixmap;
}

QPixmap faded(const QPixmap &pixmap) {
    QPixmap result(pixmap.size());
    result.setDevicePixelRatio(pixmap.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setOpacity(0.55);
    painter.drawPixmap(0, 0, pixmap);
    return result;
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    JTUnitChooser::unitChooser().setBlockSize(4096);
    bool ok = true;

    QWidget window;
    window.resize(600, 400);
    window.show();

    JTUnitTextField *rest = makeField(&window, 220, 1234567, JTUnitBytes);
    ok &= save(rest, folder, "unit-field-rest");

    JTUnitTextField *automatic = makeField(&window, 220, 8192, JTUnitAuto);
    ok &= save(automatic, folder, "unit-field-auto");

    JTUnitTextField *hovered = makeField(&window, 220, 1536, JTUnitKB);
    hovered->move(0, 40);
    hovered->grab();
    const QPointF over = hovered->cell().popupCellFrameFromFrame(hovered->cellFrame()).center();
    const QPoint global = hovered->mapToGlobal(over.toPoint());
    JTRolloverPopupCell::setPointerPositionFunction([global] { return global; });
    QMouseEvent move(QEvent::MouseMove, over, QPointF(global), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(hovered, &move);
    ok &= save(hovered, folder, "unit-field-hovered");
    JTRolloverPopupCell::setPointerPositionFunction(nullptr);

    JTUnitTextField *narrow = makeField(&window, 110, 1234567, JTUnitBytes);
    narrow->move(0, 80);
    ok &= save(narrow, folder, "unit-field-narrow");

    JTUnitTextField *editing = makeField(&window, 220, 1234567, JTUnitBytes);
    editing->move(0, 120);
    window.activateWindow();
    editing->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    editing->beginEditing(0, 9);
    ok &= save(editing, folder, "unit-field-editing");

    QStandardItemModel model;
    model.setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    const uint64_t sizes[] = {512, 8191, 8192, 1536000, 2097151, 5368709120ull};
    for (uint64_t size : sizes) {
        auto *item = new QStandardItem;
        item->setData(QVariant::fromValue<qulonglong>(size), Qt::EditRole);
        model.appendRow({new QStandardItem(QStringLiteral("file of %1 bytes").arg(size)), item});
    }
    QTableView table(&window);
    table.setHorizontalHeader(new JTTableHeaderView(&table));
    table.setModel(&model);
    table.resize(420, 230);
    table.horizontalHeader()->resizeSection(0, 200);
    table.horizontalHeader()->resizeSection(1, 200);
    auto *column = new JTSizeTableColumn(&table, 1);
    const JTUnitInformation units = JTUnitChooser::standardUnitInformationWithIECUnits(false);
    column->dataCell()->setUnitInformation(units);
    column->dataCell()->setUnit(JTUnitAuto);
    JTUnitHeaderCell::initWithColumnAndUnitInfo(column, units);
    table.move(0, 160);
    ok &= save(&table, folder, "size-column");

    // The information pane's tab bar, its first item selected.
    JTXCTabView tabs(&window);
    tabs.setBorder(true);
    tabs.resize(220, 90);
    const char *labels[] = {"Filesystem Info", "Key", "File Info"};
    for (int i = 0; i < 3; ++i) {
        auto *content = new QLabel(QString::fromLatin1(labels[i]));
        content->setAlignment(Qt::AlignCenter);
        tabs.addItem(JTXCTabViewItem::itemWithView(content, QString::fromLatin1(labels[i]),
                                                   faded(glyph(i)), glyph(i)));
    }
    ok &= save(&tabs, folder, "tab-view");

    for (float value : {25.f, 60.f, 90.f}) {
        JTLevelIndicator gauge(&window);
        gauge.resize(160, 20);
        gauge.setValue(value);
        ok &= save(&gauge, folder, QStringLiteral("level-%1").arg(int(value)));
    }

    JTRollView roll(&window);
    roll.resize(140, 70);
    roll.setContent({QStringLiteral("Compact"), QStringLiteral("Metadata"),
                     QStringLiteral("Optimize"), QStringLiteral("Full Defrag"),
                     QStringLiteral("Quick")});
    roll.setSelectedIndex(2);
    ok &= save(&roll, folder, "roll-view");

    QStandardItemModel files;
    QPixmap icon(16, 16);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        painter.setBrush(QColor(90, 140, 210));
        painter.setPen(QColor(40, 80, 150));
        painter.drawRect(QRectF(2.5, 1.5, 11, 13));
    }
    const char *names[] = {"Applications", "Library", "System",  "Users", "Volumes",
                           "bin",          "etc",     "private", "usr",   "var"};
    for (const char *name : names) {
        auto *item = new QStandardItem;
        auto value = std::make_shared<JTStringWithIcon>(QString::fromLatin1(name), QIcon(icon));
        if (QLatin1String(name) == QLatin1String("System"))
            value->setAttributedString({QStringLiteral("System"), std::nullopt, QColor(Qt::red)});
        item->setData(QVariant::fromValue(value), Qt::DisplayRole);
        files.appendRow(item);
    }
    JTGradientOutlineView outline(&window);
    outline.setHeaderHidden(true);
    outline.setSelectionMode(QAbstractItemView::ExtendedSelection);
    outline.setSelectionColour(QColor(40, 110, 220));
    outline.setModel(&files);
    outline.resize(220, 230);
    outline.show();
    outline.setFocus();
    QApplication::processEvents();
    for (int row : {2, 3, 7})
        outline.selectionModel()->select(files.index(row, 0), QItemSelectionModel::Select);
    ok &= save(&outline, folder, "outline-selected");

    return ok ? 0 : 1;
}
