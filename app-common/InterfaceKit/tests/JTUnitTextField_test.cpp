/*
 * Drives a text field that shows a byte count as an editable number with a pop-up for its unit
 * beside it. At rest the text is the grouped number alone; editing swaps in the ungrouped number
 * followed by the unit name, and ending the edit parses that text back into a value and a unit.
 * Mouse clicks, key events and menu actions go to a real widget in a shown window. Some checks
 * render the field first, so that text and menu reflect the latest value.
 */
#include "InterfaceKit/JTUnitTextField.h"

#include "InterfaceKitTestSupport.h"
#include "JTApp/JTUserDefaults.h"
#include "JTApp/testing/JTTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// Holds a shown window with one field of 1,234,567 bytes that has neither focus nor an edit under
// way, which the tests take as their starting point.
class UnitTextFieldTest : public WidgetTest {
  protected:
    void SetUp() override {
        widgetApplication();
        JTUnitChooser::unitChooser().setBlockSize(4096);
        JTUserDefaults::standardUserDefaults().removeObjectForKey("sizesUseBase10Units");
        window.resize(300, 60);
        // The window is the parent and deletes the field, so the fixture keeps a plain pointer.
        field = new JTUnitTextField(&window);
        field->setGeometry(10, 10, 240, 30);
        field->setUnitInformation(JTUnitChooser::standardUnitInformationWithIECUnits(false));
        field->setUnit(JTUnitBytes);
        field->setObjectValue(QVariant::fromValue<uint64_t>(1234567));
        window.show();
        window.activateWindow();
        // Activation comes from the window system through the event loop, and a widget gets
        // keyboard focus only in an active window. The wait gives up after two seconds.
        runEventLoopUntil([&] { return window.isActiveWindow(); }, std::chrono::seconds(2));
        // The window gave its only field the focus; the tests start at rest.
        field->clearFocus();
        // A fatal failure in SetUp keeps the test body from running on a field that is already
        // being edited.
        ASSERT_FALSE(field->isEditing());
    }
    // An open menu and the static pointer position function would otherwise carry over into the
    // next test.
    void TearDown() override {
        if (field->unitMenu()) field->unitMenu()->hide();
        JTRolloverPopupCell::setPointerPositionFunction(nullptr);
    }
    // Worked out anew on a call, since the pop-up's place depends on the current text; the result
    // is null when there is no pop-up.
    QRectF popupFrame() const { return field->cell().popupCellFrameFromFrame(field->cellFrame()); }
    QWidget window;
    JTUnitTextField *field = nullptr;
};

TEST_F(UnitTextFieldTest, FullSelectionOfTheGroupedNumberSelectsItsDigits) {
    EXPECT_EQ(field->text(), "1,234,567");
    // Nine characters are selected in 1,234,567, but only the seven digits in 1234567 bytes, so
    // typing replaces the number and leaves the unit.
    field->beginEditing(0, 9);
    EXPECT_EQ(field->text(), "1234567 bytes");
    EXPECT_EQ(field->selectedText(), "1234567");
    // Tab focus does the same.
    field->endEditing();
    field->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(field->selectedText(), "1234567");
}

// Positions count characters of the grouped text, and both ends lose the separators that stand
// before them. For "4,5" the start 4 has one comma before it and becomes 3, the end 7 has two and
// becomes 5, so the length is 2. The places on either side of a comma map to the same caret
// position.
TEST_F(UnitTextFieldTest, SelectionMappingTable) {
    struct Row {
        qsizetype digits, start, length, editStart, editLength;
    } rows[] = {
        {7, 0, 9, 0, 7}, // "1,234,567" whole
        {7, 3, 0, 2, 0}, // "1,2|34,567": inside a group
        {7, 6, 0, 4, 0}, // "1,234,|567"
        {7, 5, 0, 4, 0}, // "1,234|,567"
        {7, 2, 3, 1, 3}, // "234"
        {7, 1, 2, 1, 1}, // ",2"
        {7, 4, 3, 3, 2}, // "4,5"
        {4, 0, 5, 0, 4}, // "1,234"
        {3, 1, 2, 1, 2}, // no separators
        {1, 1, 0, 1, 0},
    };
    for (const Row &row : rows) {
        const auto [start, length] =
            JTUnitTextFieldCell::mapSelection(row.digits, row.start, row.length);
        EXPECT_EQ(start, row.editStart) << row.digits << " " << row.start << " " << row.length;
        EXPECT_EQ(length, row.editLength) << row.digits << " " << row.start << " " << row.length;
    }
}

TEST_F(UnitTextFieldTest, ClickOnTheUnitOpensTheMenuAndOnTheNumberStartsEditing) {
    const QRectF popup = popupFrame();
    ASSERT_GT(popup.width(), 0);
    click(field, popup.center());
    EXPECT_TRUE(field->unitMenu()->isVisible());
    EXPECT_FALSE(field->isEditing());
    EXPECT_FALSE(field->hasFocus());
    // Closes the menu so that the second click starts from a field at rest.
    field->unitMenu()->hide();
    // Three pixels from the left edge fall on the first digit, which is why the cursor ends up at
    // 0.
    click(field, QPointF(field->cellFrame().x() + 3, popup.center().y()));
    EXPECT_TRUE(field->hasFocus());
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(field->text(), "1234567 bytes");
    EXPECT_EQ(field->cursorPosition(), 0);
}

// The pop-up follows the text at tw + 6 while it fits. One pixel less than that and it is placed 2
// from the right edge instead: tw + 5 + its width, minus its width, minus 2, is tw + 3. At its
// width + 2 it reaches the left edge and covers the text; any narrower and it is left out.
TEST_F(UnitTextFieldTest, PopupFrameRules) {
    JTUnitTextFieldCell &cell = field->cell();
    const QSizeF popup = cell.popupCell()->cellSize();
    const qreal tw = QFontMetricsF(cell.font()).horizontalAdvance("1,234,567");
    struct Row {
        qreal width;
        // Measured from the left edge of the frame, which itself starts at 10.
        qreal x; // -1: no pop-up
    } rows[] = {
        {400, static_cast<float>(tw + 6)},
        {tw + 6 + popup.width(), static_cast<float>(tw + 6)},
        {tw + 5 + popup.width(), tw + 3}, // pushed to 2 from the right edge
        {popup.width() + 2, 0},
        {popup.width() + 1, -1}, // does not fit at all
    };
    for (const Row &row : rows) {
        const QRectF frame = cell.popupCellFrameFromFrame(QRectF(10, 0, row.width, 30));
        if (row.x < 0) {
            EXPECT_TRUE(frame.isNull()) << row.width;
        } else {
            EXPECT_NEAR(frame.x(), 10 + row.x, 0.01) << row.width;
            EXPECT_NEAR(frame.y(), (30 - popup.height()) / 2, 0.01);
            EXPECT_EQ(frame.size(), popup);
        }
    }
    // Empty text: no pop-up, and none drawn.
    field->setObjectValue(QVariant());
    EXPECT_TRUE(popupFrame().isNull());
    const QImage image = field->grab().toImage();
    const QColor capsule = field->palette().color(QPalette::Highlight);
    EXPECT_EQ(countPixels(image, image.rect(), capsule, 40), 0);
}

TEST_F(UnitTextFieldTest, AutomaticUnitShowsTheChosenUnitWhileAutoStaysSelected) {
    field->setUnit(JTUnitAuto);
    field->setObjectValue(QVariant::fromValue<uint64_t>(8192));
    // Rendering brings the pop-up up to date with the new value without waiting for a paint event.
    field->grab();
    EXPECT_EQ(field->cell().popupCell()->title(), "Auto");
    EXPECT_EQ(field->cell().popupCell()->displayValue(), "KB");
    EXPECT_EQ(field->text(), "8");
}

TEST_F(UnitTextFieldTest, ChoosingUnitsFromTheMenu) {
    int actions = 0;
    field->setUnitChangedAction([&](JTUnitTextFieldCell &) { ++actions; });
    JTRolloverPopupCell &popup = *field->cell().popupCell();
    field->grab();
    const QList<QAction *> before = field->unitMenu()->actions();
    ASSERT_EQ(before.size(), 15);

    // A separator puts the selection back.
    popup.selectItemAtIndex(1);
    field->cell().unitChanged();
    EXPECT_EQ(popup.selectedTag(), JTUnitBytes);
    EXPECT_EQ(actions, 0);

    // Another unit: same bytes, new text, the action once.
    click(field, popupFrame().center());
    ASSERT_TRUE(field->unitMenu()->isVisible());
    popup.itemWithTag(JTUnitKB)->trigger();
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(field->unit(), JTUnitKB);
    // Only the tag changes, the byte count stays: 1234567 / 1024 is 1205.63 and becomes the new
    // text.
    EXPECT_EQ(field->objectValue().value<JTNumberWithUnit>(), JTNumberWithUnit(1234567, JTUnitKB));
    field->grab();
    EXPECT_EQ(field->text(), "1,205.63");
    // The same unit again sends nothing.
    popup.itemWithTag(JTUnitKB)->trigger();
    EXPECT_EQ(actions, 1);
    // The rebuild after the new value kept every item in place.
    EXPECT_EQ(field->unitMenu()->actions(), before);
    EXPECT_EQ(popup.itemWithTag(JTUnitBytes)->text(), "bytes");
    // A value of one turns the plural title into the singular on the same item; the comparison is
    // by QAction pointer, so a rebuilt item would fail it.
    field->setObjectValue(QVariant::fromValue<uint64_t>(1));
    field->grab();
    EXPECT_EQ(field->unitMenu()->actions(), before);
    EXPECT_EQ(popup.itemWithTag(JTUnitBytes)->text(), "byte");
}

TEST_F(UnitTextFieldTest, EntriesKeptOutOfTheMenuUseNoItem) {
    JTUnitInformation table = JTUnitChooser::standardUnitInformationWithIECUnits(false);
    // Only the entry goes; the separators on both sides of it stay, which gives the two dashes in
    // a row.
    table[2].inMenu = false; // blocks
    field->setUnitInformation(table);
    QStringList titles;
    for (QAction *item : field->unitMenu()->actions())
        titles << (item->isSeparator() ? "-" : item->text());
    EXPECT_EQ(titles.join(' '), "Auto - - bytes - KB MB GB TB - KB10 MB10 GB10 TB10");
}

TEST_F(UnitTextFieldTest, TypedTextIsParsedWhenEditingEnds) {
    field->beginEditing(0, 9);
    field->setText("1.5 kb");
    // The live value is parsed from the text while editing is still going on; the field takes over
    // the typed unit when editing ends.
    EXPECT_EQ(field->liveObjectValue().value<JTNumberWithUnit>(), JTNumberWithUnit(1536, JTUnitKB));
    ASSERT_TRUE(field->endEditing());
    EXPECT_EQ(field->unit(), JTUnitKB);
    EXPECT_EQ(field->text(), "1.50");
    field->beginEditing(0, 4);
    field->setText("12 parsecs");
    EXPECT_FALSE(field->liveObjectValue().isValid());
    EXPECT_FALSE(field->endEditing());
    EXPECT_EQ(field->errorDescription(), "Bad unit");
    EXPECT_TRUE(field->isEditing());
}

} // namespace

namespace {

// Sends press and release straight to the widget and returns once both are handled. sendEvent does
// not take ownership, so the event can live on the stack.
void typeKey(QWidget *widget, int key, const QString &text = {}) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::NoModifier, text);
        QApplication::sendEvent(widget, &event);
    }
}

// The key code is 0 because a line edit inserts the event's text, not its code.
void typeText(QWidget *widget, const QString &text) {
    for (QChar ch : text) typeKey(widget, 0, QString(ch));
}

TEST_F(UnitTextFieldTest, TextThatDoesNotParseIsKeptWithItsErrorUntilEscape) {
    // Somewhere for the focus to go. It is destroyed before the window, which then no longer lists
    // it as a child.
    QLineEdit other(&window);
    other.setGeometry(10, 40, 100, 20);
    other.show();
    struct Case {
        const char *typed;
        const char *error;
    } cases[] = {{"12 parsecs", "Bad unit"},
                 {"12 KB and more", "Unexpected extra characters are unit"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.typed);
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(field->isEditing());
        // Tab focus selects the digits alone, so without this the old unit name would remain
        // behind the typed text.
        field->selectAll();
        typeText(field, QString::fromUtf8(k.typed));
        // Return: the error is shown and the text stays.
        typeKey(field, Qt::Key_Return);
        EXPECT_TRUE(field->isEditing());
        EXPECT_EQ(field->text(), QString::fromUtf8(k.typed));
        EXPECT_EQ(field->errorDescription(), QString::fromUtf8(k.error));
        EXPECT_EQ(field->toolTip(), QString::fromUtf8(k.error));
        // Leaving the field keeps the text too.
        other.setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        EXPECT_TRUE(field->isEditing());
        EXPECT_EQ(field->text(), QString::fromUtf8(k.typed));
        // Failed text never reaches the value, which is what Escape can go back to.
        EXPECT_EQ(JTNumberWithUnit::unsignedValueOf(field->objectValue()), 1234567u);
        // Escape gives the value back.
        field->setFocus(Qt::TabFocusReason);
        typeKey(field, Qt::Key_Escape);
        EXPECT_TRUE(field->errorDescription().isEmpty());
        EXPECT_TRUE(field->toolTip().isEmpty());
        // Escape restores the editing form, unit name included; the grouped form returns when the
        // focus leaves.
        EXPECT_EQ(field->text(), "1234567 bytes");
        other.setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        EXPECT_FALSE(field->isEditing());
        EXPECT_EQ(field->text(), "1,234,567");
    }
    // Text that parses after a failure is taken.
    field->setFocus(Qt::TabFocusReason);
    field->selectAll();
    typeText(field, QStringLiteral("3 KB"));
    typeKey(field, Qt::Key_Return);
    EXPECT_TRUE(field->errorDescription().isEmpty());
    EXPECT_EQ(JTNumberWithUnit::unsignedValueOf(field->objectValue()), 3072u);
}

// The pop-up draws the unit apart from the text, so the accessible value adds it, ungrouped as in
// editing. The interface reads the field when asked, so the pointer obtained once also reports the
// later unit.
TEST_F(UnitTextFieldTest, AccessibleValueCarriesTheUnit) {
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Value), "1234567 bytes");
    field->setUnit(JTUnitKB);
    EXPECT_EQ(accessible->text(QAccessible::Value), "1205.63 KB");
}

} // namespace
