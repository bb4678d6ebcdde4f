/*
 * Drives JTPreferencePanel with a small data source and checks which pane it shows, what it stores
 * and how it changes size. The selected pane is seen in four places that must agree:
 * selectedPrefPane, the toolbar's selected item, the central widget and the stored
 * "selectedPrefPane" value. A pane of the same size is installed at once, while one of another
 * size leaves the empty view in place until the frame has reached its final size. The fixture
 * counts writes of the stored choice through the defaults' change notification.
 */
#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKitTestSupport.h"
#include "JTApp/JTException.h"
#include "JTApp/JTNotificationCenter.h"
#include "JTApp/JTUserDefaults.h"
#include "WidgetTestSupport.h"

#include <QActionGroup>
#include <QToolBar>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using widgettest::waitUntil;

// Panes A and B of one size, C taller, a pane without a view, and toolbar
// spaces between them.
class Source : public JTPreferencePanelDataSource {
  public:
    Source() {
        add("A", QSize(300, 120));
        add("B", QSize(300, 120));
        add("C", QSize(300, 260));
        // This pane can be looked up but is missing from identifiers, so it gets no toolbar item
        // and is reached just by asking for it by name.
        panes["NoView"] = JTPreferencePane::preferencePaneWithIdentifier(QStringLiteral("NoView"));
    }
    QStringList preferencePaneIdentifiers() override { return identifiers; }
    std::shared_ptr<JTPreferencePane> preferencePaneForIdentifier(const QString &id) override {
        // find leaves the map alone, where operator[] would add a null entry for an unknown
        // identifier. The null result is how the panel learns that there is no such pane.
        auto it = panes.find(id);
        return it == panes.end() ? nullptr : it->second;
    }
    // The identifier must be one of those added in the constructor, because operator[] yields a
    // null pane for others and view() is called on it.
    QWidget *view(const char *id) { return panes[QString::fromLatin1(id)]->view(); }

    QStringList identifiers = {
        QStringLiteral("A"), QLatin1String(JTToolbarSeparatorItemIdentifier),
        QStringLiteral("B"), QLatin1String(JTToolbarSpaceItemIdentifier),
        QStringLiteral("C"), QLatin1String(JTToolbarFlexibleSpaceItemIdentifier)};
    std::map<QString, std::shared_ptr<JTPreferencePane>> panes;

  private:
    void add(const char *id, QSize size) {
        auto pane = JTPreferencePane::preferencePaneWithIdentifier(QString::fromLatin1(id));
        pane->setLabel(QStringLiteral("Pane %1").arg(QLatin1String(id)));
        // The pane shares ownership of the view, so the view must survive a panel that had it as
        // its central widget.
        auto view = std::make_shared<QWidget>();
        view->setFixedSize(size);
        pane->setView(view);
        panes[pane->paneIdentifier()] = pane;
    }
};

class PreferencePanelTest : public WidgetTest {
  protected:
    PreferencePanelTest() {
        // A pane or frame saved by an earlier test would change what the panel opens with. The
        // removals come before the observer is registered, so they cannot count as writes.
        defaults().removeObjectForKey(QStringLiteral("selectedPrefPane"));
        defaults().removeObjectForKey(QStringLiteral("Preference Panel"));
        token = JTNotificationCenter::defaultCenter().addObserverForName(
            JTUserDefaultsDidChangeNotification, nullptr, [this](const JTNotification &note) {
                if (note.userInfo.value(QStringLiteral("key")) == "selectedPrefPane") ++writes;
            });
    }
    // The observer captures this, so it must be gone before the fixture is.
    ~PreferencePanelTest() override { JTNotificationCenter::defaultCenter().removeObserver(token); }
    static JTUserDefaults &defaults() { return JTUserDefaults::standardUserDefaults(); }

    Source source;
    int writes = 0;
    JTNotificationCenter::Token token;
};

TEST_F(PreferencePanelTest, SetUpShowsTheStoredPaneOrElseTheFirst) {
    struct Case {
        const char *stored;
        // The case without a stored value comes first because the later ones leave theirs in the
        // defaults. "Gone" names no pane, so the panel falls back to A.
        const char *shown;
    } cases[] = {{nullptr, "A"}, {"C", "C"}, {"Gone", "A"}};
    for (const Case &c : cases) {
        if (c.stored)
            defaults().setObjectForKey(QString::fromLatin1(c.stored),
                                       QStringLiteral("selectedPrefPane"));
        // The panel reads the stored choice while it is constructed, so the value has to be set
        // before this line.
        JTPreferencePanel panel(&source);
        EXPECT_EQ(panel.selectedPrefPane(), QLatin1String(c.shown)) << c.stored;
        EXPECT_EQ(panel.centralWidget(), source.view(c.shown));
        EXPECT_EQ(panel.selectedItemIdentifier(), QLatin1String(c.shown));
        EXPECT_EQ(panel.centralWidget()->size(), source.view(c.shown)->size());
    }
}

TEST_F(PreferencePanelTest, SpacesAndSeparatorsAreShownButNeverSelectable) {
    JTPreferencePanel panel(&source);
    QStringList checkable;
    int separators = 0, others = 0;
    for (QAction *action : panel.toolbar()->actions()) {
        if (action->isCheckable())
            checkable << action->data().toString();
        else if (action->isSeparator())
            ++separators;
        else
            ++others;
    }
    EXPECT_EQ(checkable, (QStringList{"A", "B", "C"}));
    EXPECT_EQ(separators, 1);
    EXPECT_EQ(others, 2); // the two spaces
    EXPECT_TRUE(JTPreferencePanel::isSpaceOrSeparator(source.identifiers[1]));
    EXPECT_FALSE(JTPreferencePanel::isSpaceOrSeparator(QStringLiteral("A")));
    // A toolbar click selects the pane.
    panel.toolbar()->actions()[2]->trigger();
    // Toolbar actions follow the order of the identifiers: A is 0, the separator 1 and B 2.
    EXPECT_EQ(panel.selectedPrefPane(), QStringLiteral("B"));
}

TEST_F(PreferencePanelTest, TheSamePaneAgainWritesNothingAndOneOfTheSameSizeInstallsAtOnce) {
    JTPreferencePanel panel(&source);
    panel.show();
    const QRect frame = panel.geometry();
    // A is already selected, so nothing is stored and the counter stays at 0.
    panel.setSelectedPrefPane(QStringLiteral("A"));
    EXPECT_EQ(writes, 0);
    panel.setSelectedPrefPane(QStringLiteral("B"));
    EXPECT_EQ(writes, 1);
    // A and B are both 300 by 120, so the frame has nothing to change and B is in place when the
    // setter returns.
    EXPECT_FALSE(panel.isSwitching());
    EXPECT_EQ(panel.centralWidget(), source.view("B"));
    EXPECT_EQ(panel.geometry(), frame);
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedPrefPane")), QStringLiteral("B"));
    EXPECT_EQ(panel.selectedItemIdentifier(), QStringLiteral("B"));
}

TEST_F(PreferencePanelTest, ATallerPaneKeepsTheTopEdgeAndWaitsForTheFinalFrame) {
    JTPreferencePanel panel(&source);
    panel.show();
    ASSERT_TRUE(waitUntil([&] { return panel.isVisible(); }));
    const QRect before = panel.geometry();
    // Every frame the switch passes through, with what it showed.
    struct Seen {
        QSize size;
        QWidget *content;
    };
    std::vector<Seen> seen;
    class Watch : public QObject {
      public:
        Watch(JTPreferencePanel *panel, std::vector<Seen> *seen) : panel_(panel), seen_(seen) {}
        // Qt has already updated the size when it delivers a resize event, so size() is the new
        // one. Returning false lets the event go on to the panel.
        bool eventFilter(QObject *, QEvent *event) override {
            if (event->type() == QEvent::Resize)
                seen_->push_back({panel_->size(), panel_->centralWidget()});
            return false;
        }
        JTPreferencePanel *panel_;
        std::vector<Seen> *seen_;
    } watch(&panel, &seen);
    // Installed after the panel is visible, so the resizes of the first showing are not recorded.
    panel.installEventFilter(&watch);

    panel.setSelectedPrefPane(QStringLiteral("C"));
    EXPECT_TRUE(panel.isSwitching());
    // The empty view stands in while the frame changes, so C is not squeezed into a frame that is
    // still too short.
    EXPECT_EQ(panel.centralWidget(), panel.emptyView());
    ASSERT_TRUE(waitUntil([&] { return panel.centralWidget() == source.view("C"); }));
    const QRect after = panel.geometry();
    EXPECT_EQ(after.top(), before.top());
    EXPECT_EQ(after.left(), before.left());
    // The panes differ by 260 - 120 = 140, and the frame grows by just that amount, downwards, as
    // the top edge stays.
    EXPECT_EQ(after.height() - before.height(), 140);
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        // Steps already at the final size may show either view, since C is installed once that
        // size is reached; the last step is left out of the loop for the same reason.
        if (seen[i].size != after.size()) {
            EXPECT_EQ(seen[i].content, panel.emptyView());
        }
    }
    // The final frame is saved.
    EXPECT_EQ(defaults().objectForKey(QStringLiteral("Preference Panel")).toRect(), after);
}

TEST_F(PreferencePanelTest, AnUnknownPaneOrOneWithoutAViewThrowsAndChangesNothing) {
    JTPreferencePanel panel(&source);
    // The first has no pane at all and the second has a pane without a view; both must fail before
    // the selection, the toolbar or the stored value is touched.
    for (const char *id : {"Unknown", "NoView"}) {
        EXPECT_THROW(panel.takeSelectedPrefPaneFrom(QString::fromLatin1(id)), JTAssertionFailure);
        EXPECT_EQ(panel.selectedPrefPane(), QStringLiteral("A"));
        EXPECT_EQ(panel.centralWidget(), source.view("A"));
        EXPECT_EQ(panel.selectedItemIdentifier(), QStringLiteral("A"));
    }
    EXPECT_EQ(writes, 0);
    try {
        panel.setSelectedPrefPane(QStringLiteral("Unknown"));
    } catch (const JTAssertionFailure &failure) {
        EXPECT_EQ(failure.reason(), QStringLiteral("No preference view"));
    }
}

TEST_F(PreferencePanelTest, NoIdentifierShowsNothingAndForgetsTheChoice) {
    JTPreferencePanel panel(&source);
    panel.setSelectedPrefPane(QStringLiteral("B"));
    panel.setSelectedPrefPane(QString());
    EXPECT_EQ(panel.centralWidget(), panel.emptyView());
    EXPECT_TRUE(panel.selectedPrefPane().isNull());
    // The stored value is removed, not replaced by an empty string, so a later panel would start
    // with its first pane.
    EXPECT_FALSE(defaults().objectForKey(QStringLiteral("selectedPrefPane")).isValid());
    EXPECT_TRUE(panel.selectedItemIdentifier().isEmpty());
}

TEST_F(PreferencePanelTest, AnEmptyListIsRefusedAndPaneViewsOutliveThePanel) {
    Source empty;
    empty.identifiers.clear();
    // Without identifiers there is no first pane to fall back on, so construction itself fails.
    EXPECT_THROW(JTPreferencePanel panel(&empty), JTException);
    {
        // The inner scope destroys the panel while the source lives on. Qt deletes a widget's
        // children with it, so a view still parented to the panel would leave its pane with a
        // dangling pointer.
        JTPreferencePanel panel(&source);
        panel.setSelectedPrefPane(QStringLiteral("B"));
    }
    // The shown view went back to its pane, whole.
    EXPECT_EQ(source.view("B")->parent(), nullptr);
    EXPECT_EQ(source.view("B")->size(), QSize(300, 120));
}

} // namespace
