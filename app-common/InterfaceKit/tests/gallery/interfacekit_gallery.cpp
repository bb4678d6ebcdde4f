// Renders the kit's size views to PNG files in the folder it is given, at
// 1x and 2x: the unit field at rest, while editing, hovered and narrow, and
// a table with a size column under a unit header.
#include "InterfaceKit/JTSizeTableColumn.h"
#include "InterfaceKit/JTTableHeaderView.h"
#include "InterfaceKit/JTUnitHeaderCell.h"
#include "InterfaceKit/JTUnitTextField.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

#include <cstdio>

// LeakSanitizer finds this function by its name; the returned line drops the reports whose stack
// runs through libfontconfig.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

// Draws the widget once per scale into an image of size times scale pixels. The device pixel ratio
// keeps the widget's own coordinates, so a 220 by 28 field fills 220x28 and then 440x56 pixels. A
// failed write is reported, and the other scale is still tried.
bool save(QWidget *widget, const QString &folder, const QString &name) {
    bool ok = true;
    for (int scale : {1, 2}) {
        QImage image(widget->size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::white);
        widget->render(&image);
        const QString path = QStringLiteral("%1/%2@%3x.png").arg(folder, name).arg(scale);
        if (!image.save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ok = false;
        }
    }
    return ok;
}

// The parent owns the field, so main deletes none of them.
JTUnitTextField *makeField(QWidget *parent, int width, uint64_t bytes, int64_t unit) {
    auto *field = new JTUnitTextField(parent);
    field->setUnitInformation(JTUnitChooser::standardUnitInformationWithIECUnits(false));
    field->setUnit(unit);
    field->setObjectValue(QVariant::fromValue(bytes));
    field->resize(width, 28);
    return field;
}

} // namespace

int main(int argc, char **argv) {
    // Has to come before the QApplication, which picks its platform plug-in while it is
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Checked after the QApplication has taken Qt's own options out of argc, so that just the
    // folder remains.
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
    // &= evaluates its right side in any case, so one failed picture does not keep the later ones
    // from being drawn.
    ok &= save(rest, folder, "unit-field-rest");

    JTUnitTextField *automatic = makeField(&window, 220, 8192, JTUnitAuto);
    ok &= save(automatic, folder, "unit-field-auto");

    JTUnitTextField *hovered = makeField(&window, 220, 1536, JTUnitKB);
    hovered->move(0, 40);
    // The picture is thrown away; the call is made for its side effects, such as delivering a
    // pending resize before the popup's frame is asked for.
    hovered->grab();
    const QPointF over = hovered->cell().popupCellFrameFromFrame(hovered->cellFrame()).center();
    const QPoint global = hovered->mapToGlobal(over.toPoint());
    // Stands in for the real pointer. It has to be set before the move event is sent and stay
    // until the picture is taken; it is cleared afterwards so that the later fields see no pointer
    // at this place.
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
    // Delivers the pending events of the activation and the focus change before editing begins.
    QApplication::processEvents();
    editing->beginEditing(0, 9);
    ok &= save(editing, folder, "unit-field-editing");

    QStandardItemModel model;
    model.setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    // Values at the edges of units: 8191 and 8192 lie on both sides of 8 * 1024, 2097151 is one
    // below 2 * 1024 * 1024, and 5368709120 (5 * 1024^3) no longer fits 32 bits.
    const uint64_t sizes[] = {512, 8191, 8192, 1536000, 2097151, 5368709120ull};
    for (uint64_t size : sizes) {
        auto *item = new QStandardItem;
        item->setData(QVariant::fromValue<qulonglong>(size), Qt::EditRole);
        model.appendRow({new QStandardItem(QStringLiteral("file of %1 bytes").arg(size)), item});
    }
    // Declared after the window and the model, so it is destroyed before both and the window never
    // deletes this stack object as its child.
    QTableView table(&window);
    // Replacing the header discards the old one with its widths, and sections exist only once the
    // model is set; hence header, model, then resizeSection.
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

    return ok ? 0 : 1;
}
