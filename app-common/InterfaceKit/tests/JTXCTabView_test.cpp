/*
 * Tests a tab view that shows a centred strip of icon slots above the content of the selected
 * item. The fixture makes three items but adds none, so each test picks its count with add(), and
 * it counts the actions the view sends. Keys and mouse events go straight to the view; they first
 * move a tracked item, which is only a candidate, and the selection follows on release, on Return
 * or after a delay. The tests compare tracked item, selected item and action count at each of
 * these steps.
 */
#include "InterfaceKit/JTXCTabView.h"
#include "InterfaceKitTestSupport.h"
#include "WidgetTestSupport.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <gtest/gtest.h>

namespace {

using widgettest::waitUntil;

QPixmap square(const QColor &colour) {
    QPixmap pixmap(24, 24);
    pixmap.fill(colour);
    return pixmap;
}

class TabViewTest : public WidgetTest {
  protected:
    TabViewTest() {
        view.resize(200, 100);
        view.setPalette(QPalette(Qt::lightGray));
        // Adding the first item already selects it and sends the action once, so tests that count
        // later actions set the counter back to 0 after add().
        view.setAction([this](JTXCTabView &) { ++actions; });
        for (const char *label : {"Filesystem Info", "Key", "File Info"})
            items.push_back(JTXCTabViewItem::itemWithView(new QWidget, QString::fromLatin1(label),
                                                          square(Qt::gray), square(Qt::black)));
    }
    // An added view is a child of the tab view and is deleted with it. Views that were never
    // added, or were removed again, have no parent and would leak. This body runs before the
    // members are destroyed, so the parents can still be asked.
    ~TabViewTest() override {
        // Views outside the tab view are the test's.
        for (const auto &item : items)
            if (item->view() && !item->view()->parent()) delete item->view();
    }
    // Adds the first items in order, so indices in the view match those in the vector. The count
    // may not exceed the three items made above.
    void add(int count) {
        for (int i = 0; i < count; ++i) view.addItem(items[static_cast<size_t>(i)]);
    }
    // Sent directly to the view, so the event doesn't pass through the window system.
    void key(int code) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
        QApplication::sendEvent(&view, &press);
    }
    void focus() {
        view.show();
        view.activateWindow();
        QApplication::setActiveWindow(&view);
        view.setFocus();
        // A failed ASSERT leaves only this helper, and the calling test would continue.
        ASSERT_TRUE(waitUntil([&] { return view.hasFocus(); }));
    }
    // A move with the left button held, as a drag delivers it.
    void drag(QPointF position) {
        QMouseEvent event(QEvent::MouseMove, position, view.mapToGlobal(position), Qt::NoButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }
    // For an item that hasn't been added the rectangle is empty, so this is useful only after
    // add().
    QPointF centre(int index) const { return view.rectForItem(items[size_t(index)]).center(); }

    JTXCTabView view;
    std::vector<JTXCTabView::ItemRef> items;
    int actions = 0;
};

TEST_F(TabViewTest, SlotsAreCentredAlongTheTopInsideTheBorder) {
    // The y-up layout as written: the strip touches the top edge.
    EXPECT_EQ(JTXCTabView::slotYUp(200, 100, 2, false, 1), QRectF(100, 68, 32, 32));
    // With the border the strip covers y from 67 to 99 counted upwards, and the separator is its
    // lowest row. Turned over in a view 100 high, that row is at 100 - 67 - 1 = 32, as in the
    // second case below.
    EXPECT_EQ(JTXCTabView::separatorYUp(200, 100, true), QRectF(1, 67, 198, 1));
    add(2);
    // Two slots of 32 take 64 of the 200 points, so the first starts at (200 - 64) / 2 = 68 and
    // the second at 100. The border moves the strip down by 1 and shortens the separator at both
    // ends, but leaves the x positions alone.
    struct Case {
        bool border;
        QRectF first, second, separator;
    } cases[] = {
        // The separator is the strip's bottom row.
        {false, {68, 0, 32, 32}, {100, 0, 32, 32}, {0, 31, 200, 1}},
        {true, {68, 1, 32, 32}, {100, 1, 32, 32}, {1, 32, 198, 1}},
    };
    for (const Case &c : cases) {
        view.setBorder(c.border);
        EXPECT_EQ(view.rectForItem(items[0]), c.first);
        EXPECT_EQ(view.rectForItem(items[1]), c.second);
        EXPECT_EQ(view.separatorRect(), c.separator);
        // The content fills the rest inside the border.
        EXPECT_EQ(items[0]->view()->geometry().top(), 32 + (c.border ? 1 : 0));
    }
    // This item was never added, so it has no slot.
    EXPECT_EQ(view.rectForItem(items[2]), QRectF());
}

TEST_F(TabViewTest, HitTestingStopsAtTheStripsRightEdge) {
    add(2);
    // A slot includes its left edge and excludes its right one: x = 100 belongs to the second item
    // only, and x = 132 to none. Without this rule, neighbouring slots would both claim the shared
    // edge.
    struct Case {
        QPointF point;
        int item;
    } cases[] = {{{68, 5}, 0},    {{99.9, 31}, 0},  {{100, 0}, 1},  {{131.9, 16}, 1},
                 {{132, 16}, -1}, {{67.9, 16}, -1}, {{80, 33}, -1}, {{80, 60}, -1}};
    for (const Case &c : cases) {
        const auto item = view.itemAtPoint(c.point);
        EXPECT_EQ(item ? (item == items[0] ? 0 : 1) : -1, c.item)
            << c.point.x() << "," << c.point.y();
    }
    // The tool tips are the labels.
    EXPECT_EQ(view.toolTipAt({80, 10}), QStringLiteral("Filesystem Info"));
    EXPECT_EQ(view.toolTipAt({110, 10}), QStringLiteral("Key"));
    EXPECT_EQ(view.toolTipAt({150, 10}), QString());
}

TEST_F(TabViewTest, TheFirstItemIsSelectedAndLaterOnesDoNotChangeIt) {
    EXPECT_EQ(view.selectedIndex(), -1);
    add(3);
    EXPECT_EQ(view.selectedItem(), items[0]);
    EXPECT_EQ(actions, 1);
    view.show();
    EXPECT_TRUE(items[0]->view()->isVisible());
    EXPECT_FALSE(items[1]->view()->isVisible());
    // Out of range only empties the selection.
    view.selectItemAtIndex(7);
    EXPECT_EQ(view.selectedIndex(), -1);
    // Emptying the selection sends no action; the count is still the 1 from adding the first item.
    EXPECT_EQ(actions, 1);
    view.selectItemAtIndex(1);
    EXPECT_EQ(view.selectedIndex(), 1);
    EXPECT_TRUE(items[1]->view()->isVisible());
}

TEST_F(TabViewTest, RemovingTheSelectedItemSelectsTheFirstAndSendsTheActionOnce) {
    add(3);
    view.setSelectedItem(items[2]);
    actions = 0;
    // The removed item lets go of the tab view, and its content loses its parent, so from here on
    // the fixture's destructor has to delete that content.
    view.removeItem(items[2]);
    EXPECT_EQ(view.selectedItem(), items[0]);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(items[2]->tabView(), nullptr);
    EXPECT_EQ(items[2]->view()->parent(), nullptr);
    view.removeItem(items[0]);
    view.removeItem(items[1]);
    EXPECT_EQ(view.selectedIndex(), -1);
}

TEST_F(TabViewTest, ArrowsWrapAndTheSelectionFollowsAQuarterSecondLater) {
    add(3);
    focus();
    // Starts on the last item, so that Right has to wrap from index 2 to 0. The two Left presses
    // then lead from 0 to 2 and on to 1.
    view.setSelectedItem(items[2]);
    actions = 0;
    QElapsedTimer clock;
    clock.start();
    key(Qt::Key_Right);
    EXPECT_EQ(view.trackedItem(), items[0]);
    EXPECT_EQ(view.selectedItem(), items[2]);
    key(Qt::Key_Left); // from the tracked item, not the selection
    EXPECT_EQ(view.trackedItem(), items[2]);
    key(Qt::Key_Left);
    EXPECT_EQ(view.trackedItem(), items[1]);
    EXPECT_EQ(actions, 0);
    ASSERT_TRUE(waitUntil([&] { return view.selectedItem() == items[1]; }));
    // The clock started before the first key press. The 10 ms of slack allow for a timer that
    // fires a little early.
    EXPECT_GE(clock.elapsed(), JTXCTabView::kKeySelectionDelayMs - 10);
    // Three key presses end in a single selection, so the items passed on the way send nothing.
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(view.trackedItem(), nullptr);

    // Left on the first tracks the last; Return selects at once.
    view.setSelectedItem(items[0]);
    key(Qt::Key_Left);
    EXPECT_EQ(view.trackedItem(), items[2]);
    key(Qt::Key_Return);
    EXPECT_EQ(view.selectedItem(), items[2]);
    // Return also ends the wait, so no delayed selection can follow and send the action again.
    EXPECT_FALSE(view.isKeySelectionPending());
    // Return without a pending choice does nothing.
    actions = 0;
    key(Qt::Key_Return);
    EXPECT_EQ(actions, 0);
}

// With no items there is no index to wrap around, so the keys must neither track anything nor
// start the delay.
TEST_F(TabViewTest, ArrowsWithoutItemsDoNothing) {
    focus();
    key(Qt::Key_Right);
    key(Qt::Key_Left);
    EXPECT_EQ(view.trackedItem(), nullptr);
    EXPECT_FALSE(view.isKeySelectionPending());
}

TEST_F(TabViewTest, APressSelectsWhereItIsReleased) {
    add(2);
    actions = 0;
    // Released outside the strip: nothing changes.
    sendMouse(&view, QEvent::MouseButtonPress, centre(1));
    EXPECT_EQ(view.trackedItem(), items[1]);
    drag({10, 60});
    EXPECT_EQ(view.trackedItem(), nullptr);
    sendMouse(&view, QEvent::MouseButtonRelease, {10, 60});
    EXPECT_EQ(view.selectedItem(), items[0]);
    EXPECT_EQ(actions, 0);
    // Dragged from the first slot to the second: the second.
    sendMouse(&view, QEvent::MouseButtonPress, centre(0));
    drag(centre(1));
    EXPECT_EQ(view.trackedItem(), items[1]);
    sendMouse(&view, QEvent::MouseButtonRelease, centre(1));
    EXPECT_EQ(view.selectedItem(), items[1]);
    EXPECT_EQ(actions, 1);
    // A press outside every slot does nothing at all.
    sendMouse(&view, QEvent::MouseButtonPress, {5, 5});
    EXPECT_EQ(view.trackedItem(), nullptr);
    sendMouse(&view, QEvent::MouseButtonRelease, {5, 5});
    EXPECT_EQ(view.selectedItem(), items[1]);
}

TEST_F(TabViewTest, TheSelectedImageIsDarkerAtTheTopAndTrackedOnesArePlain) {
    add(2);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Highlight, QColor(40, 110, 220));
    view.setPalette(palette);
    const QImage shot = view.grab().toImage();
    // The images are 24 pixels in a slot of 32, which leaves 8 pixels free, so the samples are
    // taken 5 pixels in from the top and bottom.
    const QRect slot = view.rectForItem(items[0]).toRect();
    const QColor top = shot.pixelColor(slot.center().x(), slot.top() + 5);
    const QColor bottom = shot.pixelColor(slot.center().x(), slot.bottom() - 5);
    EXPECT_LT(top.valueF() + 0.1, bottom.valueF());
    // The highlight set above has far more blue than red, while the item's own images are grey and
    // black, so a blue cast can only come from the palette.
    EXPECT_GT(top.blue(), top.red());
    // The other item shows its plain image; a tracked one its selected image.
    const QRect other = view.rectForItem(items[1]).toRect();
    EXPECT_TRUE(widgettest::near(shot.pixelColor(other.center()), Qt::gray));
    // Tracking alone switches the picture to the black selected image; the first item is still the
    // selected one at this point.
    sendMouse(&view, QEvent::MouseButtonPress, centre(1));
    EXPECT_TRUE(widgettest::near(view.grab().toImage().pixelColor(other.center()), Qt::black));
    sendMouse(&view, QEvent::MouseButtonRelease, centre(1));
}

TEST_F(TabViewTest, AccessibilityShowsAPageTabListOfRadioButtons) {
    add(3);
    QAccessibleInterface *tabs = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->role(), QAccessible::PageTabList);
    ASSERT_EQ(tabs->childCount(), 4); // the items and the selected content
    QAccessibleInterface *key = tabs->child(1);
    EXPECT_EQ(key->role(), QAccessible::RadioButton);
    EXPECT_EQ(key->text(QAccessible::Name), QStringLiteral("Key"));
    EXPECT_EQ(key->parent(), tabs);
    EXPECT_FALSE(key->state().checked);
    // The selected item is reported as the focus child even though the view was never given the
    // focus.
    EXPECT_EQ(tabs->focusChild(), tabs->child(0));
    QAccessibleActionInterface *action = key->actionInterface();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    // Selects at once, without the delay that applies to the arrow keys, and the same interface
    // then reports the new checked state.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view.selectedItem(), items[1]);
    EXPECT_TRUE(key->state().checked);
}

} // namespace
