// The finished main window: panes and their saved layout, the preference
// window's panes, the toolbar, item validation, the idle line, the block
// map's pointer and clicks, Jump to File on a built volume, class colours,
// block sizes and eject.
#include "ProgressTestSupport.h"

#include "InterfaceKit/JTPreferencePanel.h"
#include "InterfaceKit/JTToolbarItem.h"
#include "InterfaceKit/JTXCStatusBar.h"
#include "JTMail/JTMailClient.h"
#include "app/style/QVStyleKit.h"
#include "app/views/QVMainWindow.h"
#include "app/views/QVPanels.h"
#include "app/views/QVSegmentedControl.h"
#include "classification/QVClassificationClass.h"
#include "classification/QVClassificationEngine.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "platform/diskarb/memory_backend.h"

#include <QAction>
#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDataStream>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace apptest;

namespace {

// The standard store is shared by the whole process, so a value set here is seen by the
// controller, and it stays until it is removed. That is why the fixture and some tests remove keys
// after use.
JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// Starts a main window inside a temporary application folder. A test writes its defaults first,
// then calls start(), then looks at the controller's widgets and at what was saved back under
// "paneInfo".
class WindowTest : public testing::Test {
  protected:
    WindowTest() : env(folder.path()) {}
    // The controller goes first, so that a pane layout it might store while being destroyed is
    // removed with the rest. Just these two keys are cleared here; a test that sets others has to
    // see to them itself.
    ~WindowTest() override {
        controller.reset();
        defaults().removeObjectForKey(QStringLiteral("paneInfo"));
        defaults().removeObjectForKey(QStringLiteral("mailClientAppName"));
    }
    // Process-wide values are reset and read again before the controller is made, so defaults that
    // steer the start-up, such as "kioskMode", have to be set before this call. The reference is
    // good until the controller is reset.
    QVMainController &start() {
        QVMainController::resetClassForTesting();
        QVMainController::initialize();
        controller = std::make_unique<QVMainController>();
        controller->awakeFromNib();
        return *controller;
    }
    // isHidden() tells whether a child widget was itself hidden, whereas isVisible() would also be
    // false while the main window is not on screen, as in most of these tests.
    bool shown(QWidget *w) { return !w->isHidden(); }
    // The horizontal splitter holds the volume list at 0 and the info pane at 2, and the vertical
    // one holds the log at 1. A change in the order in which the panes are added breaks these
    // helpers.
    QWidget *volumeList() { return controller->horizSplitView->widget(0); }
    QWidget *info() { return controller->horizSplitView->widget(2); }
    QWidget *log() { return controller->vertSplitView->widget(1); }
    // The mask has 1 for the volume list, 2 for the log and 4 for the info pane, so 7 means that
    // all three are shown. A missing entry also reads as 0, so a result of 0 does not prove that
    // something was saved.
    unsigned savedVisibility() {
        return defaults()
            .objectForKey(QStringLiteral("paneInfo"))
            .toMap()
            .value("visibility")
            .toUInt();
    }

    // The order of the members matters: the environment is built from the folder's path, and the
    // controller, declared last, is destroyed while both still exist.
    AppFolder folder;
    AppEnvironment env;
    std::unique_ptr<QVMainController> controller;
};

// An engine with a pane of its own.
class PaneEngine : public FakeEngine {
  public:
    using FakeEngine::FakeEngine;
    // This answer is what brings the engine into the list of preference panes; the identifier
    // there is built from the engine's own, as "PrefPane{Tuned}".
    bool hasPreferencePane() const override { return true; }
    // The label differs from the engine's identifier on purpose, so a test can tell that the label
    // shown comes from the pane and not from the name of the engine.
    std::shared_ptr<JTPreferencePane> preferencePaneWithIdentifier(const QString &id) override {
        auto pane = JTPreferencePane::preferencePaneWithIdentifier(id);
        pane->setLabel(QStringLiteral("Engine"));
        pane->setView(view);
        return pane;
    }
    // The engine shares ownership of the view, so the widget outlives a pane that is dropped and
    // asked for again.
    std::shared_ptr<QWidget> view = std::make_shared<QWidget>();
};

// ---- Panes ----

TEST_F(WindowTest, PaneInfoRestoresVisibilityAndLengths) {
    // Absent: every pane shown, and nothing was saved by the restore.
    start();
    EXPECT_TRUE(shown(volumeList()) && shown(info()) && shown(log()));
    // The flag is set even when there was nothing to restore. Saving depends on it, so without
    // this a first run would not record its layout.
    EXPECT_TRUE(controller->haveRestoredSplitPositions);
    // The old controller is dropped before the next start, because assigning a new one would
    // construct it while the old one still exists.
    controller.reset();

    // 5 is 1 + 4: the volume list and the info pane are shown and the log, whose bit is 2, is
    // hidden. The menu titles must follow, offering "Show" for a hidden pane and "Hide" for a
    // shown one.
    defaults().setObjectForKey(QVariantMap{{"visibility", 5}}, QStringLiteral("paneInfo"));
    start();
    EXPECT_TRUE(shown(volumeList()));
    EXPECT_TRUE(shown(info()));
    EXPECT_FALSE(shown(log()));
    EXPECT_FALSE(controller->logPaneIsVisible());
    EXPECT_EQ(controller->showLogMenuItem->text(), "Show Messages");
    EXPECT_EQ(controller->showVolumesMenuItem->text(), "Hide Volumes");
    controller.reset();

    // Hidden panes keep their restored lengths: not positive becomes 128.
    defaults().setObjectForKey(QVariantMap{{"visibility", 0},
                                           {"horzSplitPositions", QVariantList{0, 500, -3}},
                                           {"vertSplitPositions", QVariantList{400, 0}}},
                               QStringLiteral("paneInfo"));
    // The lengths 0 and -3 of the two side panes and 0 of the log all become 128, so a pane that
    // is shown later has a size to open at. The middle 500 and the upper 400 are not looked at
    // here.
    start();
    EXPECT_EQ(controller->horizLengths_[0], 128);
    EXPECT_EQ(controller->horizLengths_[2], 128);
    EXPECT_EQ(controller->vertLengths_[1], 128);
    controller.reset();

    // Malformed: as absent.
    for (const QVariant &bad :
         {QVariant(QStringLiteral("junk")),
          QVariant(QVariantMap{{"visibility", 0}, {"horzSplitPositions", QVariantList{1}}})}) {
        // The second value has one horizontal length where three are needed. The whole entry is
        // then dropped, its visibility of 0 included; if just the lengths were ignored, all three
        // panes would be hidden.
        defaults().setObjectForKey(bad, QStringLiteral("paneInfo"));
        start();
        EXPECT_TRUE(shown(volumeList()) && shown(info()) && shown(log()));
        controller.reset();
    }
}

TEST_F(WindowTest, NothingIsSavedBeforeTheRestoreAndEveryToggleSaves) {
    // The steps of start() are written out here because the save has to be tried between the
    // construction and awakeFromNib(). At that moment the layout has not been restored, and saving
    // it would overwrite the user's stored one.
    QVMainController::initialize();
    controller = std::make_unique<QVMainController>();
    controller->savePaneConfiguration();
    EXPECT_FALSE(defaults().objectForKey(QStringLiteral("paneInfo")).isValid());
    controller->awakeFromNib();
    QVMainController &c = *controller;
    QVSegmentedControl *segments = c.showHideViewControl;
    ASSERT_TRUE(segments);
    // Segment 0 stands for the volume list, 1 for the log and 2 for the info pane, so segment n
    // belongs to the bit 1 << n of the saved mask.
    EXPECT_TRUE(segments->isSelectedForSegment(0) && segments->isSelectedForSegment(1) &&
                segments->isSelectedForSegment(2));

    // From here the saved mask is followed step by step. It starts at 7 with the three panes
    // shown, and hiding the volume list takes away 1, which leaves 6.
    c.toggleShowHideVolumes();
    EXPECT_FALSE(shown(volumeList()));
    EXPECT_EQ(c.showVolumesMenuItem->text(), "Show Volumes");
    EXPECT_FALSE(segments->isSelectedForSegment(0));
    EXPECT_EQ(savedVisibility(), 6u);

    // Hiding the info pane takes 4 from 6 and leaves 2, the log alone.
    c.toggleInfo();
    EXPECT_EQ(c.showInfoPanelMenuItem->text(), "Show Info Pane");
    EXPECT_FALSE(segments->isSelectedForSegment(2));
    EXPECT_EQ(savedVisibility(), 2u);

    c.toggleLog();
    EXPECT_EQ(c.showLogMenuItem->text(), "Show Messages");
    EXPECT_EQ(savedVisibility(), 0u);

    // The menu's items and the segments do the same.
    c.mainWindow->menuBar()->findChild<QAction *>("toggleLog:")->trigger();
    EXPECT_EQ(c.showLogMenuItem->text(), "Hide Messages");
    EXPECT_TRUE(segments->isSelectedForSegment(1));
    // The log came back through its menu item, which gives 2, and this click adds 1 for the volume
    // list, so 3 is saved. Title, segment and saved mask must agree whichever control was used.
    segments->clickSegment(0);
    EXPECT_TRUE(shown(volumeList()));
    EXPECT_EQ(c.showVolumesMenuItem->text(), "Hide Volumes");
    EXPECT_EQ(savedVisibility(), 3u);
    // The segment of a shown pane carries the highlit picture.
    const QColor highlight = c.mainWindow->palette().color(QPalette::Highlight);
    // QIcon has no comparison of its own, so both icons are rendered at 24 by 24 and the pixels
    // are compared. The highlight colour comes from the window's palette, since the expected
    // picture has to be drawn with the same one.
    EXPECT_EQ(segments->imageForSegment(0).pixmap(24, 24).toImage(),
              QVStyleKit::imageOfLeftSidebarWithSystemHighlightColor(highlight, false, true)
                  .pixmap(24, 24)
                  .toImage());

    // Setting the visibility directly saves just as the toggles do: 3 less the log's 2 is 1.
    c.setLogPaneIsVisible(false);
    EXPECT_EQ(savedVisibility(), 1u);
    const QVariantMap saved = defaults().objectForKey(QStringLiteral("paneInfo")).toMap();
    // One length is written for each child of a splitter, three and two. The counts matter because
    // a restore refuses a list of the wrong length.
    EXPECT_EQ(saved.value("horzSplitPositions").toList().size(), 3);
    EXPECT_EQ(saved.value("vertSplitPositions").toList().size(), 2);
}

TEST_F(WindowTest, ResizingKeepsTheSidePanesWithinLimits) {
    QVMainController &c = start();
    c.mainWindow->resize(800, 600);
    // The splitters get their real sizes when the window is shown and its events have been
    // handled, so the lengths mean nothing before both steps.
    c.mainWindow->show();
    QApplication::processEvents();
    const int t = c.horizSplitView->handleWidth();
    // The three panes and the two handles between them fill the splitter exactly. A handle that is
    // left out of the sum would make the panes drift at each resize.
    EXPECT_EQ(c.horizLengths_[0] + c.horizLengths_[1] + c.horizLengths_[2] + 2 * t,
              c.horizSplitView->width());
    c.mainWindow->resize(700, 600);
    QApplication::processEvents();
    // With the window narrowed to 700 the side panes keep their least widths, 254 for the info
    // pane and 200 for the volume list, and the middle pane gives way.
    EXPECT_GE(c.horizLengths_[2], 254);
    EXPECT_GE(c.horizLengths_[0], 200);
    // The upper pane keeps at least half the height, rounded up: for a height of 575 that is (575
    // + 1) / 2 = 288.
    EXPECT_GE(c.vertLengths_[0], (c.vertSplitView->height() + 1) / 2);
    // Saved as laid out.
    const QVariantList widths = defaults()
                                    .objectForKey(QStringLiteral("paneInfo"))
                                    .toMap()
                                    .value("horzSplitPositions")
                                    .toList();
    ASSERT_EQ(widths.size(), 3);
    EXPECT_EQ(widths[2].toInt(), c.horizLengths_[2]);
    c.mainWindow->hide();
}

// ---- Preferences ----

TEST_F(WindowTest, PreferencePaneIdentifiersAndPanes) {
    QVMainController &c = start();
    // The engine is registered after the start-up and still appears in the list below, so the
    // identifiers are worked out when asked for and not kept from the start.
    auto engine = std::make_shared<PaneEngine>(nullptr, QStringLiteral("Tuned"));
    QVDefragEngine::registerEngine(engine);
    // The order is fixed: the built-in panes, a separator, then the engines that offer a pane.
    // Engines without one add nothing.
    EXPECT_EQ(c.preferencePaneIdentifiers(),
              (QStringList{"General", "Safety", "Email", "Updates", "Delete Files",
                           QLatin1String(JTToolbarSeparatorItemIdentifier), "PrefPane{Tuned}"}));
    c.orderFrontPreferencePanel();
    ASSERT_TRUE(c.preferencePanel);
    const std::pair<const char *, const char *> labels[] = {{"General", "General"},
                                                            {"Safety", "Safety"},
                                                            {"Email", "E-mail"},
                                                            {"Updates", "Updates"},
                                                            {"Delete Files", "Files to Delete"},
                                                            {"PrefPane{Tuned}", "Engine"}};
    for (const auto &[id, label] : labels) {
        // Identifier and label are separate things: "Email" is labelled "E-mail" and "Delete
        // Files" is labelled "Files to Delete". Code that looks up a pane has to use the
        // identifier.
        auto pane = c.preferencePaneForIdentifier(QLatin1String(id));
        ASSERT_TRUE(pane) << id;
        EXPECT_EQ(pane->label(), QLatin1String(label));
        EXPECT_TRUE(pane->view()) << id;
    }
    EXPECT_FALSE(c.preferencePaneForIdentifier(QStringLiteral("Nope")));
    // The right form of identifier is not enough; without a pane to offer for that name the answer
    // is null, as it is for an unknown identifier.
    EXPECT_FALSE(c.preferencePaneForIdentifier(QStringLiteral("PrefPane{Compact}")));

    // The mail pop-up lists the installed clients and stores the choice.
    int installed = 0;
    // The number depends on the machine and may be 0, so the test counts for itself and tries the
    // choice only when there is something to choose. Each true adds 1 to the sum.
    for (const auto &client : JTMailClient::installedClients())
        installed += client->applicationIsInstalled();
    ASSERT_EQ(c.mailClientPopUp->count(), installed);
    if (installed) {
        // The last entry is taken and the handler is called directly. What gets stored is the
        // item's data, not its visible text.
        c.mailClientPopUp->setCurrentIndex(installed - 1);
        c.selectMailClient();
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("mailClientAppName")),
                  c.mailClientPopUp->itemData(installed - 1).toString());
    }

    // The update check from the panel's button reports to the panel.
    c.applicationDidFinishLaunching();
    // The updater comes into being in applicationDidFinishLaunching(), so it has to be there
    // before the button's effect can be counted.
    ASSERT_TRUE(env.updater);
    c.preferencePanel->setSelectedPrefPane(QStringLiteral("Updates"));
    // The panel changes panes over several turns of the event loop. The button is clicked once the
    // change is complete.
    ASSERT_TRUE(runMainUntil([&] { return !c.preferencePanel->isSwitching(); }));
    c.checkForUpdatesButton->click();
    EXPECT_EQ(env.updater->userChecks, 1);
    // The flag remembers where the check began, and updaterWindowForAlert() uses it to attach the
    // updater's alerts to the preference panel.
    EXPECT_TRUE(c.updateFromPrefPanel);
    EXPECT_EQ(c.updaterWindowForAlert(), c.preferencePanel);
    // While a check is under way the button is disabled, which prevents a second one, and the date
    // of the last check is hidden. The matching call afterwards enables the button again.
    c.updaterWillCheckForUpdates();
    EXPECT_FALSE(c.checkForUpdatesButton->isEnabled());
    EXPECT_TRUE(c.lastCheckDate->isHidden());
    c.updaterDidCheckForUpdates();
    EXPECT_TRUE(c.checkForUpdatesButton->isEnabled());
    // A check that does not come from the panel's button clears the flag, so the alerts have no
    // window to attach to.
    c.checkForUpdates(nullptr);
    EXPECT_EQ(c.updaterWindowForAlert(), nullptr);
    c.preferencePanel->hide();
    c.mainWindow->hide();
}

TEST_F(WindowTest, KioskModeHasNoEmailOrUpdatesPane) {
    // Kiosk mode is read when the class is initialised, so it has to be set before start().
    defaults().setBoolForKey(true, QStringLiteral("kioskMode"));
    QVMainController &c = start();
    // The separator stays at the end even though no engine pane follows it.
    EXPECT_EQ(c.preferencePaneIdentifiers(),
              (QStringList{"General", "Safety", "Delete Files",
                           QLatin1String(JTToolbarSeparatorItemIdentifier)}));
}

// ---- Toolbar and validation ----

TEST_F(WindowTest, ToolbarHoldsTheDefaultItemsInOrder) {
    QVMainController &c = start();
    QToolBar *bar = c.mainWindow->toolbar();
    QStringList shownItems;
    // A toolbar action is either an item with an identifier, the pause action, or something plain,
    // which counts as a space. Comparing the whole list checks both the order and that nothing
    // extra was added.
    for (QAction *action : bar->actions()) {
        if (auto *item = dynamic_cast<JTToolbarItem *>(action))
            shownItems << item->itemIdentifier();
        else if (action == c.pauseItem())
            shownItems << QStringLiteral("Pause");
        else
            shownItems << QLatin1String(JTToolbarSpaceItemIdentifier);
    }
    // Pause (Resume while paused) follows Stop.
    QStringList expected = QVMainController::toolbarDefaultItemIdentifiers();
    // Pause is not among the default identifiers, so it is put into the expected list by hand, at
    // the place after Stop.
    expected.insert(expected.indexOf(QVMainController::kStopToolbarID) + 1,
                    QStringLiteral("Pause"));
    EXPECT_EQ(shownItems, expected);
    EXPECT_FALSE(bar->isMovable());
    EXPECT_FALSE(bar->isFloatable());
    EXPECT_EQ(bar->contextMenuPolicy(), Qt::PreventContextMenu);
    // Items are made once.
    EXPECT_EQ(c.toolbarItemForItemIdentifier(QVMainController::kGoToolbarID),
              c.toolbarItemForItemIdentifier(QVMainController::kGoToolbarID));
    EXPECT_FALSE(c.toolbarItemForItemIdentifier(QStringLiteral("Other")));
    // The status bar takes the spare width.
    EXPECT_EQ(c.statusBar->minimumSize(), QSize(128, 24));
    EXPECT_EQ(c.statusBar->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // Go and Stop show the style kit's pictures.
    const QColor highlight = c.mainWindow->palette().color(QPalette::Highlight);
    // The cast is unchecked and holds for items whose view is a QToolButton, as with Go and Stop;
    // do not use this helper for other items without making sure.
    auto image = [](JTToolbarItem *item) {
        return static_cast<QToolButton *>(item->view())->icon().pixmap(24, 24).toImage();
    };
    EXPECT_EQ(image(c.toolbarItemForItemIdentifier(QVMainController::kGoToolbarID)),
              QVStyleKit::imageOfGoWithSystemHighlightColor(highlight, false, false)
                  .pixmap(24, 24)
                  .toImage());
    EXPECT_EQ(image(c.toolbarItemForItemIdentifier(QVMainController::kStopToolbarID)),
              QVStyleKit::imageOfStopWithSystemHighlightColor(highlight, false, false)
                  .pixmap(24, 24)
                  .toImage());
}

TEST_F(WindowTest, ItemsFollowTheRunStateAndTheSelectedDisk) {
    QVMainController &c = start();
    auto item = [&](const QString &id) { return c.toolbarItemForItemIdentifier(id)->view(); };
    // One key in each description is enough to rule a disk out: media that cannot be written, or a
    // volume on the network. The empty description of "sdw" says neither, so that disk can be
    // worked on.
    diskarb::Description locked{{diskarb::kDADiskDescriptionMediaWritableKey, false}};
    diskarb::Description network{{diskarb::kDADiskDescriptionVolumeNetworkKey, true}};
    diskBackend()->add_disk("sdw", {});
    diskBackend()->add_disk("sdx", locked);
    diskBackend()->add_disk("sdy", network);
    // The backend has to settle first, so that the added disks are known before they are looked up
    // by name.
    diskBackend()->settle();
    auto disk = [](const char *name) {
        return JTDiskArbitration::instance()->diskFromBSDName(QLatin1String(name));
    };
    // Selecting revalidates the items at once.
    c.setSelectedDisk(disk("sdw"));
    EXPECT_TRUE(item(QVMainController::kGoToolbarID)->isEnabled());
    EXPECT_FALSE(item(QVMainController::kStopToolbarID)->isEnabled());
    EXPECT_TRUE(c.stopGoMenuItem->isEnabled());
    // No volume is open: no Jump to File.
    EXPECT_FALSE(c.mainWindow->menuBar()->findChild<QAction *>("runJumpToFilePanel:")->isEnabled());
    c.setSelectedDisk(disk("sdx"));
    EXPECT_FALSE(item(QVMainController::kGoToolbarID)->isEnabled());
    c.setSelectedDisk(disk("sdy"));
    EXPECT_FALSE(item(QVMainController::kGoToolbarID)->isEnabled());
    c.setSelectedDisk(disk("sdw"));
    // The selection is still the writable disk, so it is the busy state alone that turns Go off.
    // The algorithm and class set items go with it, as neither may change during a run.
    c.setWeAreBusy(true);
    EXPECT_FALSE(item(QVMainController::kGoToolbarID)->isEnabled());
    EXPECT_FALSE(item(QVMainController::kAlgorithmToolbarID)->isEnabled());
    EXPECT_FALSE(item(QVMainController::kClassSetToolbarID)->isEnabled());
    c.setWeAreBusy(false);
    EXPECT_TRUE(item(QVMainController::kAlgorithmToolbarID)->isEnabled());
    // Block sizes at their ends: through the View menu in the window controls' tests.

    // Eject of the selected disk's whole disk deselects it; another does not.
    diskBackend()->add_disk("sdw1", {});
    diskBackend()->settle();
    // The field is set directly, so the eject check starts from a known selection without the
    // other effects of setSelectedDisk().
    c.selectedDisk = disk("sdw1");
    c.aboutToEjectDisk(disk("sdx"));
    EXPECT_EQ(c.selectedDisk, disk("sdw1"));
    // Ejecting "sdw" takes its partition "sdw1" along, so the selection is cleared, whereas
    // ejecting the unrelated "sdx" above left it alone.
    c.aboutToEjectDisk(disk("sdw"));
    EXPECT_FALSE(c.selectedDisk);
    // The disk backend is shared between tests, so the disks are taken away again, the partition
    // before its whole disk.
    for (const char *name : {"sdw1", "sdw", "sdx", "sdy"}) diskBackend()->remove_disk(name);
    diskBackend()->settle();
    defaults().removeObjectForKey(QStringLiteral("diskViewBlockSize"));
}

TEST_F(WindowTest, IdleLineAndAboutPanel) {
    QVMainController &c = start();
    c.setIdleStatus();
    // Only the start is compared, because the build number follows the bracket and can change from
    // build to build.
    EXPECT_TRUE(c.statusBar->message().startsWith(QStringLiteral("Korvane 5 | Version 5.0.0 (")));
    EXPECT_FALSE(c.statusBar->showsProgressIndicator());
    // Three forms of the message are kept for the status bar to choose from.
    EXPECT_EQ(c.statusBar->messageFormats().size(), 3);
    c.orderFrontAboutPanel();
    ASSERT_TRUE(c.aboutVersion);
    // The build number is read from the bundle here as well, so the test holds for whatever number
    // the test folder carries.
    EXPECT_EQ(c.aboutVersion->text(),
              QStringLiteral("5.0.0 (%1)")
                  .arg(JTBundle::mainBundle()
                           .objectForInfoDictionaryKey(QStringLiteral("CFBundleVersion"))
                           .toString()));
    c.aboutPanel->hide();
}

// ---- Pointer, clicks, Jump to File and colours on a built volume ----

class VolumeWindowTest : public testing::Test, public ProgressFixture {
  protected:
    // Builds a small volume with one object for each outcome the tests need: a folder, an empty
    // file, a file with data and a file with two hard links. The folder is added first and so gets
    // the first free node ID, which the Jump to File test relies on.
    void SetUp() override {
        hfs_test::BuilderOptions o;
        o.size = 2 << 20;
        hfs_test::ImageBuilder b(o);
        const uint32_t root = hfs_test::ImageBuilder::kRoot;
        folderID = b.add_folder(root, "Docs");
        emptyID = b.add_file(root, "empty", "");
        // Twice 4096 bytes gives the file a second block after the first, which the click test
        // uses as dataBlock + 1.
        dataID = b.add_file(root, "data.txt", std::string(4096 * 2, 'd'));
        inodeID =
            b.add_hard_linked_file(std::string(4096, 'h'), {{root, "link1"}, {folderID, "link2"}});
        std::string error;
        image = dir.path() + "/win.img";
        ASSERT_TRUE(b.write(image, &error)) << error;
        // The first block of a file is the start of its first extent. It is taken from the
        // builder, so the expected positions do not depend on the code under test.
        dataBlock = uint32_t(b.extents(dataID)[0].start);
        inodeBlock = uint32_t(b.extents(inodeID)[0].start);
        disk = readImage(image);
        // The set of selected files is optional and has to exist before a test selects something
        // or reads the selection through selectedIDs().
        c().selectedFiles.emplace();
    }
    // The volume list tests see only their own disks.
    void TearDown() override {
        diskBackend()->remove_disk(disk.toStdString());
        diskBackend()->settle();
    }
    QVMainController &c() { return *controller; }
    // Needs the set to be present, as SetUp() leaves it; the order is that of the set.
    std::vector<uint32_t> selectedIDs() {
        std::vector<uint32_t> out;
        for (const auto &f : *c().selectedFiles) out.push_back(f->cnid());
        return out;
    }
    // Jump to File with a kind and text; the sheet's result code.
    int jump(int kind, const QString &text) {
        // The result is preset to -1, a value that neither accepting (1) nor cancelling (0) gives.
        // If it is still -1 afterwards, the sheet stayed open. Earlier alerts are dropped, so
        // lastAlert() speaks of this attempt alone.
        c().runJumpToFilePanel();
        c().jumpToFilePopUpButton->setCurrentIndex(kind);
        c().jumpToFileTextField->setText(text);
        c().jumpToFilePanel->setResult(-1);
        env.alerts->alerts.clear();
        c().okToJumpToFile();
        return c().jumpToFilePanel->result();
    }
    QString lastAlert() {
        return env.alerts->alerts.empty() ? QString() : env.alerts->alerts.back().alert.messageText;
    }

    hfs_test::TempDir dir;
    std::string image;
    QString disk;
    uint32_t folderID = 0, emptyID = 0, dataID = 0, inodeID = 0, dataBlock = 0, inodeBlock = 0;
};

TEST_F(VolumeWindowTest, PointingAndClickingAtBlocks) {
    // Hovering finds the file that owns the block and fills the info fields, such as the node ID,
    // without selecting it.
    c().hoveringOverBlock(dataBlock);
    EXPECT_TRUE(c().hoveringOverFile);
    ASSERT_TRUE(c().hoverFile);
    EXPECT_EQ(c().hoverFile->cnid(), dataID);
    EXPECT_EQ(c().fileIDField->text(), QString::number(dataID));
    EXPECT_EQ(c().hoverBlock, dataBlock);
    // Leaving the map refreshes only when a file was shown.
    c().fileInfoNeedsUpdate = true;
    // The first call ends a hover over a file, so the info is refreshed and the flag is cleared.
    // The second finds no file to leave and must not touch the flag, which saves needless
    // refreshes.
    c().notHoveringOverBlock();
    EXPECT_FALSE(c().hoveringOverFile);
    EXPECT_FALSE(c().fileInfoNeedsUpdate);
    c().fileInfoNeedsUpdate = true;
    c().notHoveringOverBlock();
    EXPECT_TRUE(c().fileInfoNeedsUpdate);
    // A free block clears the hover file.
    const uint32_t free = c().diskController->totalBlocks() - 2;
    // The block is the last but one, because an HFS Plus volume keeps its alternate volume header
    // at the very end.
    c().hoveringOverBlock(free);
    EXPECT_FALSE(c().hoveringOverFile);
    EXPECT_FALSE(c().hoverFile);

    c().selectedBlock(dataBlock);
    EXPECT_EQ(selectedIDs(), std::vector<uint32_t>{dataID});
    blockMap.clear();
    // This is another block of the file that is already selected, so nothing changes and the block
    // map gets no call.
    c().selectedBlock(dataBlock + 1);
    EXPECT_TRUE(blockMap.calls().empty());
    // The second argument adds to the selection instead of replacing it, so both files are now
    // selected. The plain click on a free block that follows clears it.
    c().selectedBlock(inodeBlock, true);
    EXPECT_EQ(selectedIDs().size(), 2u);
    c().selectedBlock(free);
    EXPECT_TRUE(selectedIDs().empty());
}

TEST_F(VolumeWindowTest, JumpToFile) {
    EXPECT_TRUE(c().validateUserInterfaceItem(QStringLiteral("runJumpToFilePanel:")) ||
                !c().selectedDisk);
    c().runJumpToFilePanel();
    // Window modality is what makes the panel a sheet of its window and leaves other windows
    // usable.
    EXPECT_EQ(c().jumpToFilePanel->windowModality(), Qt::WindowModal);
    const std::pair<int, const char *> labels[] = {{0, "Name:"}, {1, "Node ID:"}, {2, "Block:"}};
    // The pop-up's index and its item data are both the kind: 0 for a name, 1 for a node ID and 2
    // for a block. jump() relies on this when it sets the index.
    for (const auto &[kind, label] : labels) {
        c().jumpToFilePopUpButton->setCurrentIndex(kind);
        EXPECT_EQ(c().jumpToFilePopUpButton->currentData().toInt(), kind);
        EXPECT_EQ(c().jumpToFileFieldLabel->text(), QLatin1String(label));
    }

    blockMap.clear();
    // The largest 32-bit number is accepted and passed on unchanged, although this volume is far
    // smaller, so the check here is on the range of the number and not on the size of the volume.
    EXPECT_EQ(jump(2, QStringLiteral("4294967295")), 1);
    EXPECT_TRUE(env.alerts->alerts.empty());
    EXPECT_EQ(blockMap.named("scrollToBlock").back().a, 4294967295u);
    // 4294967296 is one past the limit. The others fail as numbers: a sign, letters, a fraction
    // and no text at all. In each case the sheet stays open so the entry can be corrected.
    for (const char *bad : {"4294967296", "-1", "abc", "1.5", ""}) {
        EXPECT_EQ(jump(2, QLatin1String(bad)), -1) << bad;
        EXPECT_EQ(lastAlert(), "Bad Block Number") << bad;
        EXPECT_EQ(env.alerts->alerts.back().alert.informativeText,
                  "Block numbers must be a number between 0 and 4,294,967,295 inclusive.");
    }
    EXPECT_EQ(jump(1, QStringLiteral("4294967296")), -1);
    EXPECT_EQ(env.alerts->alerts.back().alert.informativeText,
              "Catalog node IDs must be a number between 0 and 4,294,967,295 inclusive.");

    // 5 fits the range but lies below 16 and is not one of the IDs the alert lists, so it gets the
    // alert about reserved IDs and not the one for a file that is not found.
    EXPECT_EQ(jump(1, QStringLiteral("5")), -1);
    EXPECT_EQ(lastAlert(), "Bad Catalog Node ID");
    EXPECT_EQ(env.alerts->alerts.back().alert.informativeText,
              "Catalog node IDs below 16 are reserved for system use; the following IDs are "
              "currently in use for files:\n\n\t3\tExtents Overflow File\n\t4\tCatalog File\n"
              "\t6\tAllocation File\n\t7\tStartup File (not usually present)\n"
              "\t8\tAttributes File\n");
    const QString notFound = QString::fromUtf8(
        "The specified file cannot be located. If you are entering a filename, please include "
        "the full path of the file within the volume, starting with a \xe2\x80\x98/\xe2\x80\x99 "
        "for the root directory.  Do not include any /Volumes/<volume name> prefix.");
    // An unused node ID, an empty name and a path that leads nowhere all end in the same alert.
    for (auto [kind, text] : {std::pair{1, "1000"}, std::pair{0, ""}, std::pair{0, "/nothing"}}) {
        EXPECT_EQ(jump(kind, QLatin1String(text)), -1) << text;
        EXPECT_EQ(lastAlert(), "File not found") << text;
        EXPECT_EQ(env.alerts->alerts.back().alert.informativeText, notFound);
    }
    EXPECT_EQ(jump(0, QStringLiteral("/Docs")), -1);
    EXPECT_EQ(lastAlert(), "The details you have specified identify something other than a file.");
    // 16 is the lowest ID that is not reserved. That the folder gets the "other than a file" alert
    // below shows that the limit itself passes the check for reserved IDs.
    ASSERT_EQ(folderID, 16u); // the first node ID of files and folders
    EXPECT_EQ(jump(1, QString::number(folderID)), -1);
    EXPECT_EQ(lastAlert(), "The details you have specified identify something other than a file.");
    // An empty file has no blocks, so there is no place in the map to scroll to.
    EXPECT_EQ(jump(0, QStringLiteral("/empty")), -1);
    EXPECT_EQ(lastAlert(), "File has zero size");

    blockMap.clear();
    // The selection is emptied first, so what is found selected afterwards comes from the jump.
    c().deselectAllFiles();
    EXPECT_EQ(jump(0, QStringLiteral("/data.txt")), 1);
    EXPECT_EQ(blockMap.named("scrollToBlock").back().a, dataBlock);
    EXPECT_EQ(selectedIDs(), std::vector<uint32_t>{dataID});
    // A hard link leads to the file that holds the data, so the map scrolls to the first block of
    // the shared contents.
    EXPECT_EQ(jump(0, QStringLiteral("/link1")), 1);
    EXPECT_EQ(blockMap.named("scrollToBlock").back().a, inodeBlock);
    EXPECT_EQ(jump(1, QString::number(dataID)), 1);
    EXPECT_EQ(blockMap.named("scrollToBlock").back().a, dataBlock);
    // Cancelling gives 0, the third outcome beside 1 for a successful jump and the untouched -1.
    c().cancelSheet();
    EXPECT_EQ(c().jumpToFilePanel->result(), 0);
}

TEST_F(VolumeWindowTest, ClassOfAFileAndColourOverrides) {
    // The classes the read used.
    c().classifier = engine_test::nameOnlyClassSet();
    const QVCatalogObjectRef data = c().catalogObjectAtBlock(dataBlock);
    ASSERT_TRUE(data);
    QVClassificationClass *cls = c().classForFile(*data);
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->name(), "Text");
    // The set goes by names, and nothing in it matches the hard-linked file, so there is no class.
    // Callers have to expect null.
    EXPECT_FALSE(c().classForFile(*c().catalogObjectAtBlock(inodeBlock)));
    const QList<QVClassificationClass *> classes = c().classifier->classes();
    // The row in the key table is the position of the class in the classifier's list, which is
    // what editColourForClass() expects.
    const int row = int(classes.indexOf(cls));
    ASSERT_GE(row, 0);

    c().editColourForClass(row, 1); // not the colour column
    EXPECT_FALSE(c().colourEditingClass);
    c().editColourForClass(row);
    EXPECT_EQ(c().colourEditingClass, cls);
    blockMap.clear();
    // One call does three things, checked in turn below: it stores the override, changes the class
    // and redraws the map once.
    c().updateColourForClass(QColor(255, 0, 0));
    // Overrides are kept in a dictionary by class name, each as a QColor written through a
    // QDataStream. The test reads the bytes back the same way, so a change of format shows up
    // here.
    QByteArray archived = defaults()
                              .dictionaryForKey(QStringLiteral("colourOverrides"))
                              .value(cls->name())
                              .toByteArray();
    QDataStream in(&archived, QIODevice::ReadOnly);
    QColor stored;
    in >> stored;
    EXPECT_EQ(stored, QColor(255, 0, 0));
    // The class holds its parts as fractions, so 255 becomes 1 and the opaque alpha becomes 1 as
    // well.
    EXPECT_EQ(cls->color(), (QVClassificationColor{1, 0, 0, 1}));
    EXPECT_EQ(blockMap.named("redrawAll").size(), 1u);
    // What the next start reads back.
    cls->setColor({0, 0, 1, 1});
    // The class was just turned blue, so the red found afterwards can only have come from the
    // stored override.
    c().processColourOverrides();
    EXPECT_EQ(cls->color(), (QVClassificationColor{1, 0, 0, 1}));
    // A corrupt archive: the class keeps its colour.
    defaults().setObjectForKey(QVariantMap{{cls->name(), QByteArray("\x01\x02")}},
                               QStringLiteral("colourOverrides"));
    // Two bytes are too few for a stored QColor, so the reading fails and the red from the step
    // before has to survive.
    c().processColourOverrides();
    EXPECT_EQ(cls->color(), (QVClassificationColor{1, 0, 0, 1}));
    c().colourPanel->hide();
}

TEST_F(WindowTest, NoColourOverrideIsWrittenFromAReadOnlyStartup) {
    // Running as root from a read-only root file system counts as running from a boot disc. Both
    // values are set before start(), since they are read at that point.
    env.root = true;
    env.rootReadOnly = true;
    QVMainController &c = start();
    ASSERT_TRUE(c.runningFromCD());
    // The request is turned down before a class is taken for editing, so no colour can be written
    // later either.
    c.editColourForClass(0);
    EXPECT_FALSE(c.colourEditingClass);
    EXPECT_FALSE(defaults().objectForKey(QStringLiteral("colourOverrides")).isValid());
}

} // namespace
