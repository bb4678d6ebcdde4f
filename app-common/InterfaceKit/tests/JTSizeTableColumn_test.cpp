/*
 * Tests a table column that shows byte counts, together with the unit pop-up in its header. The
 * fixture builds a ten-row model, a table, the column and the header cell, wired so that a unit
 * chosen in the header reaches the column's data cell. Drawing a row puts a cell for it in the
 * column's cache, and the tests draw rows by hand or through the table before they read those
 * cells. They cover unit changes, clicks on the header, painting and fitting the width.
 */
#include "InterfaceKit/JTSizeTableColumn.h"
#include "InterfaceKit/JTTableHeaderView.h"
#include "InterfaceKit/JTUnitHeaderCell.h"

#include "InterfaceKitTestSupport.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"

#include <QPainter>
#include <QStandardItemModel>
#include <gtest/gtest.h>

namespace {

class SizeColumnTest : public WidgetTest {
  protected:
    void SetUp() override {
        widgetApplication();
        // Clears a stored setting so that the tests start from the default; the numbers expected
        // below count 1024 bytes to the KB.
        JTUserDefaults::standardUserDefaults().removeObjectForKey("sizesUseBase10Units");
        model.setHorizontalHeaderLabels({"Name", "Size"});
        for (int row = 0; row < 10; ++row) {
            auto *size = new QStandardItem;
            // Row n holds 1000 times 2 to the power n: 1,000 in row 0, 32,000 in row 5 and 512,000
            // in row 9.
            size->setData(QVariant::fromValue<qulonglong>(1000ull << row), Qt::EditRole);
            model.appendRow({new QStandardItem(QStringLiteral("file %1").arg(row)), size});
        }
        // headerView() casts the table's header to this type, so it has to be installed before
        // that helper is used.
        table.setHorizontalHeader(new JTTableHeaderView(&table));
        table.setModel(&model);
        table.setSortingEnabled(true);
        table.sortByColumn(0, Qt::AscendingOrder);
        table.resize(400, 200);
        // The header has a section 1 once the model is set, so the width cannot be given earlier.
        table.horizontalHeader()->resizeSection(1, 200);
        column = new JTSizeTableColumn(&table, 1);
        const JTUnitInformation units = JTUnitChooser::standardUnitInformationWithIECUnits(false);
        column->dataCell()->setUnitInformation(units);
        column->dataCell()->setUnit(JTUnitAuto);
        header = JTUnitHeaderCell::initWithColumnAndUnitInfo(column, units);
        // Without this the data cell would keep its old unit, and rows first drawn after a change
        // would not follow it.
        header->setUnitChangedAction([this](JTUnitHeaderCell &cell) {
            ++actions;
            column->dataCell()->setUnit(cell.unit());
        });
    }
    // Closes a menu that a test left open before the fixture's members are destroyed.
    void TearDown() override { header->unitMenu()->hide(); }
    // Draws one row of the size column, as the table does when it shows it.
    void drawRow(int row) {
        // Declared before the painter, so that the painter ends before its image goes away.
        QImage image(200, 30, QImage::Format_ARGB32);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 200, 30);
        option.font = table.font();
        column->paint(&painter, option, model.index(row, 1));
    }
    auto *headerView() { return static_cast<JTTableHeaderView *>(table.horizontalHeader()); }
    QPointF headerPopupCentre() {
        // The frame is in the coordinates of the header's viewport, which is where the tests send
        // their clicks.
        const QRectF frame = headerView()->cellFrameForSection(1);
        return header->popupCellFrameFromFrame(frame, headerView()->titleWidthForSection(1))
            .center();
    }

    QStandardItemModel model;
    QTableView table;
    JTSizeTableColumn *column = nullptr;
    JTUnitHeaderCell *header = nullptr;
    int actions = 0;
};

TEST_F(SizeColumnTest, NewHeaderStartsOnAuto) {
    EXPECT_EQ(header->unit(), JTUnitAuto);
    EXPECT_EQ(header->popupCell().title(), "Auto");
    EXPECT_EQ(header->nameForUnit(JTUnitBytes), "byte(s)");
    EXPECT_EQ(header->unitForName("BLOCKS")->tag, JTUnitBlocks);
    EXPECT_EQ(header->scaleFactorForUnit(JTUnitMB), 1048576u);
    // The header was on auto already, so this shows that such a tag does not take hold, but not
    // whether it is ignored or replaced by auto.
    header->setUnit(42);
    EXPECT_EQ(header->unit(), JTUnitAuto);
}

TEST_F(SizeColumnTest, HeaderUnitChangesEveryRowOnce) {
    drawRow(0);
    drawRow(5);
    ASSERT_EQ(column->cellCache().size(), 2u);
    // A drawn row has a cell and a pop-up of its own, so changing the data cell alone would not
    // reach it.
    EXPECT_NE(column->dataCellForRow(0), column->dataCellForRow(-1));
    EXPECT_NE(column->dataCellForRow(0)->popupCell(), column->dataCell()->popupCell());
    table.show();
    table.grab();
    // Grabbing the table drew its visible rows and cached them; the flush makes sure that just the
    // two rows drawn by hand are counted next.
    column->flushCellCache();
    drawRow(0);
    drawRow(5);
    ASSERT_EQ(column->cellCache().size(), 2u);
    // Paints still pending from showing the table must be done before the counter starts, or they
    // would be counted too.
    QApplication::processEvents();
    PaintCounter paints(table.viewport());

    header->popupCell().itemWithTag(JTUnitKB)->trigger();
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(column->dataCellForRow(0)->unit(), JTUnitKB);
    EXPECT_EQ(column->dataCellForRow(5)->unit(), JTUnitKB);
    // Row 5 holds 32,000, and 32,000 / 1024 is 31.25.
    EXPECT_EQ(column->dataCellForRow(5)->displayString(), "31.25");
    QApplication::processEvents();
    // More than one cached row changed, yet the redraws come together in a single paint.
    EXPECT_EQ(paints.count, 1);

    // A row drawn later takes the data cell's unit, which the action set.
    column->flushCellCache();
    drawRow(7);
    EXPECT_EQ(column->dataCellForRow(7)->unit(), JTUnitKB);
    // The same unit again does nothing.
    header->popupCell().itemWithTag(JTUnitKB)->trigger();
    EXPECT_EQ(actions, 1);
}

TEST_F(SizeColumnTest, ClickOnTheHeaderPopupNeitherSortsNorSelects) {
    // Showing and drawing the table first gives the header's sections their places before the
    // click point is worked out.
    table.show();
    table.grab();
    int sorts = 0, clicks = 0;
    QObject::connect(headerView(), &QHeaderView::sortIndicatorChanged, [&] { ++sorts; });
    QObject::connect(headerView(), &QHeaderView::sectionClicked, [&] { ++clicks; });
    click(headerView()->viewport(), headerPopupCentre());
    EXPECT_TRUE(header->unitMenu()->isVisible());
    EXPECT_EQ(sorts, 0);
    EXPECT_EQ(clicks, 0);
    // SetUp sorted by column 0, so the indicator is still where it was before the click.
    EXPECT_EQ(headerView()->sortIndicatorSection(), 0);
    EXPECT_FALSE(table.selectionModel()->hasSelection());
    // The menu goes first, so that the next click meets the header with no pop-up open.
    header->unitMenu()->hide();
    // The title itself still sorts.
    const QRectF frame = headerView()->cellFrameForSection(1);
    click(headerView()->viewport(), QPointF(frame.x() + 3, frame.center().y()));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(headerView()->sortIndicatorSection(), 1);
}

TEST_F(SizeColumnTest, RowsDrawTheirNumbersAndPopups) {
    table.show();
    const QImage image = table.grab().toImage();
    const QColor capsule = table.palette().color(QPalette::Highlight);
    // Some light capsule pixels in the size column's rows and in its header.
    const QRect sizes(table.columnViewportPosition(1), 0, 200, image.height());
    // The colour looked for is the highlight moved 40% of the way to white: a channel at 0 becomes
    // 0.4 and one at 0.5 becomes 0.7.
    EXPECT_GT(countPixels(image, sizes,
                          QColor::fromRgbF(capsule.redF() + (1 - capsule.redF()) * 0.4,
                                           capsule.greenF() + (1 - capsule.greenF()) * 0.4,
                                           capsule.blueF() + (1 - capsule.blueF()) * 0.4),
                          30),
              10);
    // On auto, 8,000 stays in bytes, while the 16,000 of row 4 becomes 16,000 / 1024 = 15.625,
    // shown with two places.
    EXPECT_EQ(column->dataCellForRow(3)->displayString(), "8,000");
    EXPECT_EQ(column->dataCellForRow(4)->displayString(), "15.63");
}

// Fitted, the column is as wide as its widest row (the longest number with
// its unit pop-up) and its header's title with the widest unit; a width the
// user dragged to stays.
TEST_F(SizeColumnTest, FitWidensToTheWidestRowAndKeepsTheUsersWidth) {
    table.show();
    // Bytes give the longest numbers ("512,000 bytes").
    column->dataCell()->setUnit(JTUnitBytes);
    QHeaderView *sections = table.horizontalHeader();
    sections->resizeSection(1, 30);
    column->fitContents(); // the resize above counts as the user's
    EXPECT_EQ(sections->sectionSize(1), 30);

    // A second table is needed because the first column now holds on to its width of 30.
    auto fitted = std::make_unique<QTableView>();
    fitted->setHorizontalHeader(new JTTableHeaderView(fitted.get()));
    fitted->setModel(&model);
    // Set before the column exists, this width does not count as the user's, so fitting may change
    // it.
    fitted->horizontalHeader()->resizeSection(1, 30);
    auto *fresh = new JTSizeTableColumn(fitted.get(), 1);
    const JTUnitInformation units = JTUnitChooser::standardUnitInformationWithIECUnits(false);
    fresh->dataCell()->setUnitInformation(units);
    fresh->dataCell()->setUnit(JTUnitBytes);
    JTUnitHeaderCell::initWithColumnAndUnitInfo(fresh, units);
    fitted->show();
    fresh->fitContents();
    const int width = fitted->horizontalHeader()->sectionSize(1);
    EXPECT_EQ(width, fresh->widthToFitContents());
    QStyleOptionViewItem option;
    option.font = fitted->font();
    int widest = 0;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 1);
        widest = std::max(widest, fresh->sizeHint(option, index).width());
        // The cell (a grid line narrower than the column) holds the number
        // and its whole pop-up.
        const QRectF frame = QRectF(fitted->visualRect(index)).adjusted(4, 0, 0, 0);
        const std::shared_ptr<JTUnitTextFieldCell> cell = fresh->dataCellForRow(row);
        const QRectF popup = cell->popupCellFrameFromFrame(frame);
        // An empty frame could pass the right-edge check below without showing anything.
        ASSERT_GT(popup.width(), 0) << row;
        EXPECT_LE(popup.right(), frame.right()) << row;
        // The pop-up must leave room on its left for an inset of 6 and the whole number; the half
        // pixel allows for rounding.
        EXPECT_GE(popup.x(),
                  frame.x() + 6 +
                      QFontMetricsF(cell->font()).horizontalAdvance(cell->displayString()) - 0.5)
            << row;
    }
    EXPECT_EQ(fresh->dataCellForRow(9)->displayString(), "512,000");
    // The fitted width goes beyond the widest row's hint, and what the header needs is a second
    // lower bound.
    EXPECT_GT(width, widest);
    EXPECT_GE(width,
              static_cast<JTTableHeaderView *>(fitted->horizontalHeader())->widthToFitSection(1));
}

} // namespace
