/*
 * Checks how toolbar items decide whether their views are enabled, and how an authorisation view
 * locks and unlocks. The item tests give an item a target with fixed answers, call for validation
 * and read the view's state. The authorisation tests run against a fake helper that records
 * requests and replies with an answer set beforehand, and they compare the lock's state with that
 * record. Both kinds create real widgets, so an application object has to exist first.
 */
#include "InterfaceKit/JTAuthorizationView.h"
#include "InterfaceKit/JTToolbarItem.h"
#include "InterfaceKitTestSupport.h"
#include "JTApp/testing/FakeHelper.h"

#include <QLabel>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

#include <optional>

namespace {

// A target that answers only the questions it is given answers for.
class Target : public JTToolbarItemTarget {
  public:
    // An empty optional means that the target gives no answer to that question, which is not the
    // same as answering false.
    Target(std::optional<bool> ui, std::optional<bool> toolbar) : ui_(ui), toolbar_(toolbar) {}
    std::optional<bool> validateUserInterfaceItem(const JTToolbarItemBase &) override {
        // Counts questions left unanswered as well, so a test can prove that the target was not
        // asked at all.
        ++asked;
        return ui_;
    }
    std::optional<bool> validateToolbarItem(const JTToolbarItemBase &) override {
        ++asked;
        return toolbar_;
    }
    int asked = 0;

  private:
    std::optional<bool> ui_, toolbar_;
};

using ToolbarItemTest = WidgetTest;

TEST_F(ToolbarItemTest, AControlItemFollowsTheFirstAnswerItsTargetGives) {
    const std::optional<bool> none;
    struct Case {
        std::optional<bool> ui, toolbar;
        bool enabled;
    } cases[] = {
        {true, false, true}, {false, true, false}, // the interface item's answer first
        {none, true, true},  {none, false, false}, // then the toolbar item's
        {none, none, false},                       // neither: disabled
    };
    for (const Case &c : cases) {
        // Made before the item, so that it is destroyed after the item that was given its address.
        Target target(c.ui, c.toolbar);
        JTToolbarItem item(QStringLiteral("run"));
        auto *button = new QPushButton;
        // The button starts in the opposite state, so a validation that did nothing would fail.
        button->setEnabled(!c.enabled);
        item.setView(button);
        item.setTarget(&target);
        // The action may do nothing but must be there: an item without one does not ask its
        // target.
        item.setItemAction([](JTToolbarItemBase &) {});
        item.validate();
        EXPECT_EQ(button->isEnabled(), c.enabled) << c.ui.value_or(-1) << c.toolbar.value_or(-1);
    }
}

// Each case leaves out one of target, action and control. The target would answer yes, so a view
// that ends up disabled when itemEnabled is false shows that the item's own state decides.
TEST_F(ToolbarItemTest, WithoutTargetActionOrControlTheItemValidatesAsAPlainOne) {
    Target yes(true, true);
    struct Case {
        bool target, action, control;
    } cases[] = {{false, true, true}, {true, false, true}, {true, true, false}};
    for (const Case &c : cases)
        for (bool itemEnabled : {false, true}) {
            JTToolbarItem item(QStringLiteral("run"));
            // A label is a widget but not a control, which is what sets the third case apart.
            QWidget *view = c.control ? static_cast<QWidget *>(new QPushButton)
                                      : new QLabel(QStringLiteral("label"));
            item.setView(view);
            if (c.target) item.setTarget(&yes);
            if (c.action) item.setItemAction([](JTToolbarItemBase &) {});
            item.setEnabled(itemEnabled);
            // Comes after the item's own setEnabled, so that the view is in the wrong state when
            // validation runs, whatever that call did to it.
            view->setEnabled(!itemEnabled);
            // The same target serves all the passes, so its count is compared with the value just
            // before.
            const int before = yes.asked;
            item.validate();
            EXPECT_EQ(view->isEnabled(), itemEnabled) << c.target << c.action << c.control;
            EXPECT_EQ(yes.asked, before);
        }
}

TEST_F(ToolbarItemTest, AnItemWithAnyViewAsksOnlyValidateToolbarItem) {
    const std::optional<bool> none;
    // The first answer is to the interface question, which this kind of item does not heed: uiOnly
    // says yes there and still leaves the view disabled, while toolbarYes says no there and the
    // view is enabled.
    Target uiOnly(true, none), toolbarNo(true, false), toolbarYes(false, true);
    struct Case {
        Target *target;
        bool enabled;
    } cases[] = {{nullptr, false}, {&uiOnly, false}, {&toolbarNo, false}, {&toolbarYes, true}};
    for (const Case &c : cases) {
        JTToolbarItemWithViewAndNormalValidation item(QStringLiteral("search"));
        auto *view = new QLabel(QStringLiteral("any"));
        view->setEnabled(!c.enabled);
        item.setView(view);
        // A null target means disabled here, where a plain item would fall back on its own state.
        item.setTarget(c.target);
        item.validate();
        EXPECT_EQ(view->isEnabled(), c.enabled);
    }
}

TEST_F(ToolbarItemTest, TheToolbarValidatesEveryItemItShows) {
    Target no(false, false);
    QToolBar toolbar;
    auto *item = new JTToolbarItem(QStringLiteral("run"), &toolbar);
    auto *button = new QPushButton;
    item->setView(button);
    item->setTarget(&no);
    item->setItemAction([](JTToolbarItemBase &) {});
    toolbar.addAction(item);
    // An ordinary action among the items, which validation has to get past.
    toolbar.addAction(QStringLiteral("plain"));
    JTToolbarValidation::validateVisibleItems(&toolbar);
    EXPECT_FALSE(button->isEnabled());
    // One question is enough: the false given to the interface question settles it, so the toolbar
    // question is not put.
    EXPECT_EQ(no.asked, 1);
}

class AuthorizationViewTest : public FakeHelper::Test {
  protected:
    void SetUp() override {
        widgetApplication();
        // The override replaces the base SetUp, which therefore has to be called here for the fake
        // helper to be prepared.
        FakeHelper::Test::SetUp();
    }
};

TEST_F(AuthorizationViewTest, UnlockingAuthorisesTheHelperClientsOwnReference) {
    JTAuthorizationView view(nullptr, QRect(0, 0, 40, 32));
    EXPECT_EQ(view.lockView()->authorization(), JTHelperTool::sharedInstance()->authorization());
    view.setString("com.veltrane.korvane.disks");
    EXPECT_FALSE(view.lockView()->isUnlocked());

    // The lock's click asks with interaction for the named right.
    view.lockView()->findChild<QToolButton *>()->click();
    EXPECT_TRUE(view.lockView()->isUnlocked());
    EXPECT_EQ(JTHelperTool::sharedInstance()->performCommand(QStringLiteral("echo next")), 0);
    const auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 2u);
    // Entry 0 of a request is its whole line and the single words follow, so index 1 is the
    // command's name.
    EXPECT_EQ(requests[0],
              (std::vector<std::string>{"1 authorise_global com.veltrane.korvane.disks 1",
                                        "authorise_global", "com.veltrane.korvane.disks", "1"}));
    EXPECT_EQ(requests[1][1], "echo");
    // One helper, started with this process's form: the next request runs
    // under the authorisation the lock unlocked.
    const auto starts = FakeHelper::entries("START");
    ASSERT_EQ(starts.size(), 1u);
    AuthorizationExternalForm form;
    ASSERT_EQ(authorization_make_external_form(view.lockView()->authorization(), &form), 0);
    // The form is raw bytes and the record is text, so the two are compared as hex.
    EXPECT_EQ(starts[0][1],
              QByteArray(reinterpret_cast<const char *>(form.bytes), sizeof form.bytes)
                  .toHex()
                  .toStdString());
    EXPECT_EQ(starts[0][2], "0");

    // Clicking again gives the right back.
    view.lockView()->findChild<QToolButton *>()->click();
    EXPECT_FALSE(view.lockView()->isUnlocked());
    EXPECT_EQ(FakeHelper::requests().back()[1], "deauthorise_global");
}

TEST_F(AuthorizationViewTest, ARefusalKeepsItLockedAndStatusAsksWithoutInteraction) {
    JTAuthorizationView view;
    view.setString("com.veltrane.korvane.disks");
    // The answer stands until the next setAnswer, so it refuses both the authorize call and the
    // first status query.
    FakeHelper::setAnswer(-60005);
    EXPECT_FALSE(view.authorize());
    EXPECT_FALSE(view.lockView()->isUnlocked());
    EXPECT_FALSE(view.updateStatus());
    FakeHelper::setAnswer(0);
    EXPECT_TRUE(view.updateStatus());
    EXPECT_TRUE(view.lockView()->isUnlocked());
    const auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 3u);
    // The last word tells whether the user may be asked: 0 for a status query, where the lock's
    // click sent 1.
    EXPECT_EQ(requests[1].back(), "0");
    EXPECT_EQ(requests[2].back(), "0");

    // Without a right nothing is asked.
    JTAuthorizationView unnamed;
    EXPECT_FALSE(unnamed.authorize());
    EXPECT_EQ(FakeHelper::requests().size(), 3u);
}

} // namespace
