/*
 * Checks the gradient outline view, its text cell and some table cells, mostly by rendering into
 * images and comparing pixels with the colours that coloursFor derives from the selection colour.
 * The OutlineTest cases share one window holding a line edit and an outline over a ten-row model;
 * they select rows, then read selectionBlocks or a grab of the viewport. Focus and window
 * activation arrive through the event loop, so those tests wait for them before reading state that
 * depends on them. The cell tests call static helpers or paint straight into an image and need no
 * window.
 */
#include "InterfaceKit/JTGradientOutlineView.h"
#include "InterfaceKit/JTTableViewWithProgressIndicator.h"
#include "InterfaceKitTestSupport.h"
#include "WidgetTestSupport.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using widgettest::near;
using widgettest::waitUntil;

// The line edit gives the focus somewhere else to be, which the click and Tab test needs. Both
// child widgets belong to the window through Qt parenting, so the fixture never deletes them.
class OutlineTest : public WidgetTest {
  protected:
    OutlineTest() {
        window.resize(300, 320);
        auto *layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        outline = new JTGradientOutlineView(&window);
        layout->addWidget(field);
        layout->addWidget(outline);
        outline->setSelectionColour(QColor(40, 110, 220));
        outline->setHeaderHidden(true);
        outline->setSelectionMode(QAbstractItemView::ExtendedSelection);
        QPixmap icon(16, 16);
        icon.fill(Qt::darkGreen);
        for (int i = 0; i < 10; ++i) {
            auto *item = new QStandardItem;
            // The display role carries a shared JTStringWithIcon instead of a plain string, so the
            // rows go through the icon-and-text drawing.
            item->setData(QVariant::fromValue(std::make_shared<JTStringWithIcon>(
                              QStringLiteral("file %1").arg(i), QIcon(icon))),
                          Qt::DisplayRole);
            model.appendRow(item);
        }
        outline->setModel(&model);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
    }
    // Rows are added one by one with the plain Select flag, so separate runs can build up; the
    // clearing must come first or rows from an earlier call would stay selected.
    void select(std::initializer_list<int> rows) {
        outline->selectionModel()->clearSelection();
        for (int row : rows)
            outline->selectionModel()->select(model.index(row, 0), QItemSelectionModel::Select);
    }
    QRect rowRect(int row) const { return outline->visualRect(model.index(row, 0)); }
    QImage shot() const { return outline->viewport()->grab().toImage(); }

    QWidget window;
    QLineEdit *field;
    JTGradientOutlineView *outline;
    QStandardItemModel model;
};

TEST_F(OutlineTest, RunsOfSelectedRowsDrawOneBlockEachWithALineAtTheBottom) {
    outline->setFocus();
    ASSERT_TRUE(waitUntil([&] { return outline->isActive(); }));
    // Rows 2 and 3 touch and merge into one block while row 7 stands alone, so three selected rows
    // give two blocks.
    select({2, 3, 7});
    const auto blocks = outline->selectionBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].top(), rowRect(2).top());
    EXPECT_EQ(blocks[0].bottom(), rowRect(3).bottom());
    EXPECT_EQ(blocks[1].top(), rowRect(7).top());
    EXPECT_EQ(blocks[1].bottom(), rowRect(7).bottom());

    const auto colours = JTGradientOutlineView::coloursFor(QColor(40, 110, 220));
    const QImage image = shot();
    const int x = outline->viewport()->width() - 3; // clear of the text
    for (const QRect &block : blocks) {
        // QRect::bottom() is the last row inside the rectangle, so the line takes that pixel row
        // and the gradient ends one row higher, at bottom() - 1.
        EXPECT_TRUE(near(image.pixelColor(x, block.bottom()), colours.activeLine, 2));
        EXPECT_TRUE(near(image.pixelColor(x, block.top()), colours.activeStart, 4));
        EXPECT_TRUE(near(image.pixelColor(x, block.bottom() - 1), colours.activeEnd, 6));
    }
    // Between the blocks, the tinted background.
    EXPECT_TRUE(near(image.pixelColor(x, rowRect(5).center().y()), colours.background, 2));
}

TEST_F(OutlineTest, LeavingTheActiveWindowRedrawsWithTheOtherGradient) {
    outline->setFocus();
    ASSERT_TRUE(waitUntil([&] { return outline->isActive(); }));
    select({4});
    const auto colours = JTGradientOutlineView::coloursFor(QColor(40, 110, 220));
    const int x = outline->viewport()->width() - 3;
    EXPECT_TRUE(near(shot().pixelColor(x, rowRect(4).top()), colours.activeStart, 4));
    // shot() renders afresh and would show the new colours even if the view never asked for a
    // repaint. The counter, started after the first grab, shows that the view repainted by itself.
    PaintCounter paints(outline->viewport());
    QWidget other;
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(waitUntil([&] { return !outline->isActive() && paints.count > 0; }));
    EXPECT_TRUE(near(shot().pixelColor(x, rowRect(4).top()), colours.inactiveStart, 4));
    EXPECT_TRUE(near(shot().pixelColor(x, rowRect(4).bottom()), colours.inactiveLine, 2));
    EXPECT_TRUE(near(shot().pixelColor(x, rowRect(6).center().y()), colours.inactiveBackground, 2));
}

TEST_F(OutlineTest, AClickSelectsWithoutTheFocusUnlessAllowedAndTabStillEnters) {
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    click(outline->viewport(), rowRect(5).center());
    EXPECT_TRUE(outline->selectionModel()->isRowSelected(5, QModelIndex()));
    // A focus change could still be pending after the click; running the events first keeps the
    // next check from passing too early.
    QApplication::processEvents();
    EXPECT_TRUE(field->hasFocus());
    // Refusing focus on a click must not take the view out of the Tab chain, so the key goes to
    // the line edit, which passes the focus on.
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(field, &tab);
    EXPECT_TRUE(waitUntil([&] { return outline->hasFocus(); }));

    field->setFocus();
    outline->setCanClickToFocus(true);
    click(outline->viewport(), rowRect(6).center());
    EXPECT_TRUE(waitUntil([&] { return outline->hasFocus(); }));
}

TEST(OutlineTextCell, SelectedTextTurnsWhiteUnlessColouredAndGainsAShadow) {
    const QColor controlText(30, 30, 30);
    struct Case {
        std::optional<QColor> colour;
        QColor shown;
    } cases[] = {{std::nullopt, Qt::white},
                 {QColor(Qt::black), Qt::white},
                 {controlText, Qt::white},
                 {QColor(Qt::red), Qt::red}};
    // The active state changes the strength of the shadow, 0.7 against 0.3, but not the text
    // colour.
    for (const Case &c : cases)
        for (bool active : {true, false}) {
            const auto h = JTGradientOutlineViewTextFieldCell::highlightedValue(
                {QStringLiteral("name"), std::nullopt, c.colour}, active, controlText);
            EXPECT_EQ(h.text.foregroundColor, c.shown);
            EXPECT_EQ(h.text.string, QStringLiteral("name"));
            EXPECT_NEAR(h.shadowColour.alphaF(), active ? 0.7 : 0.3, 0.01);
            // rgb() carries an alpha byte, so the mask leaves just the red, green and blue parts,
            // which must be black.
            EXPECT_EQ(h.shadowColour.rgb() & 0xFFFFFF, 0u);
            EXPECT_EQ(h.shadowOffset, QPointF(0, 1.5)); // below, as the y-up offset −1.5 is
        }
    const auto [icon, text] = JTGradientOutlineViewTextFieldCell::iconAndTextFrames(
        QRectF(10, 20, 200, 30), QSizeF(16, 16));
    // The icon is inset by 4, so x is 10 + 4 = 14, and centred, so y is 20 + (30 - 16) / 2 = 27.
    // The text starts 4 past the icon, at 14 + 16 + 4 = 34, and runs to the right edge at 210,
    // which leaves 176.
    EXPECT_EQ(icon, QPointF(14, 27));
    EXPECT_EQ(text, QRectF(34, 20, 176, 30));
}

TEST(TableCells, ACentredLineStartsHalfTheSpareHeightDown) {
    // Half the spare height is (30 - 14) / 2 = 8; the next case adds the rectangle's own top, 40 +
    // 8 = 48.
    EXPECT_EQ(JTVCTextCell::textTop(QRectF(0, 0, 100, 30), 14), 8);
    EXPECT_EQ(JTVCTextCell::textTop(QRectF(5, 40, 100, 30), 14), 48);
    widgetApplication();
    const QFont font(QStringLiteral("DejaVu Sans"), 10);
    const qreal line = JTVCTextCell::layoutHeight(QStringLiteral("one line"), font, 200);
    EXPECT_NEAR(line, QFontMetricsF(font).height(), 1.0);
    // QChar::LineSeparator breaks the line without starting a new paragraph, so the height is
    // exactly two lines with no extra spacing.
    const QString twoLines =
        QStringLiteral("first") + QChar(QChar::LineSeparator) + QStringLiteral("second");
    EXPECT_EQ(JTVCTextCell::layoutHeight(twoLines, font, 200), 2 * line);
}

using TableTest = WidgetTest;

TEST_F(TableTest, APaddedImageKeepsEightPointsClear) {
    QStandardItemModel model(1, 1);
    QPixmap red(30, 30);
    red.fill(Qt::red);
    model.setData(model.index(0, 0), red, Qt::DecorationRole);
    JTPaddedImageCell cell;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 40, 40);
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        cell.paint(&painter, option, model.index(0, 0));
    }
    // Scaled down into the 24-point square inside the padding.
    EXPECT_EQ(countPixels(image, QRect(8, 8, 24, 24), Qt::red), 24 * 24);
    // Counting over the whole image as well shows that no red fell into the padding.
    EXPECT_EQ(countPixels(image, image.rect(), Qt::red), 24 * 24);
}

TEST_F(TableTest, TheProgressIndicatorIsShownOnceInTheMiddle) {
    JTTableViewWithProgressIndicator table;
    table.resize(201, 150);
    table.showProgressIndicator();
    QWidget *first = table.progressIndicator();
    ASSERT_NE(first, nullptr);
    // Centred, the x is (201 - 32) / 2 = 84.5, rounded down to 84, and the y is (150 - 32) / 2 =
    // 59.
    EXPECT_EQ(first->geometry(), QRect(84, 59, 32, 32));
    table.showProgressIndicator();
    EXPECT_EQ(table.progressIndicator(), first);
    int spinners = 0;
    for (QObject *child : table.children())
        if (child == first) ++spinners;
    EXPECT_EQ(spinners, 1);
    table.hideProgressIndicator();
    EXPECT_EQ(table.progressIndicator(), nullptr);
    table.showProgressIndicator();
    EXPECT_NE(table.progressIndicator(), nullptr);
}

} // namespace
