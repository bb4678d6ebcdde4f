// The volume list over the in-process disk back end: the list's order and
// shape, the show rules, the list thread's bursts, installing lists during
// runs, the selection and its disappearance, titles, refusals while busy,
// the dimmed icon; and the authorisation of devices.
#include "AppFixture.h"

#include "DiskServices/JTDiskArbitration.h"
#include "DiskServices/QVAuthorisationController.h"
#include "InterfaceKit/JTAuthorizationView.h"
#include "JTApp/testing/JTTestSupport.h"
#include "app/controller/QVVolumeListModel.h"
#include "app/views/QVMainView.h"
#include "app/views/QVMainWindow.h"
#include "libhfs/hfs_error.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;
using namespace diskarb;
using namespace std::chrono_literals;

namespace {

JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

// Without a name the key is left out altogether, rather than set to an empty string.
Description hfs(const char *name = nullptr) {
    Description d{{kDADiskDescriptionVolumeKindKey, std::string("hfs")}};
    if (name) d[kDADiskDescriptionVolumeNameKey] = std::string(name);
    return d;
}

// Works on its own copy, so calls can be nested and a shared base description stays unchanged. An
// existing key is replaced: applied to hfs() with the volume kind "msdos", it gives a disk that is
// no longer hfs.
Description with(Description d, const char *key, DescValue value) {
    d[key] = std::move(value);
    return d;
}

// The entry must carry a disk under "Disk", because the pointer is used directly.
QString nameOf(const QVariant &item) {
    return item.toMap().value(QStringLiteral("Disk")).value<JTDiskPtr>()->mediaBSDName();
}

QStringList namesOf(const QVariantList &items) {
    QStringList names;
    for (const QVariant &item : items) names << nameOf(item);
    return names;
}

// An entry without "Children" gives an empty list.
QStringList childNames(const QVariant &item) {
    return namesOf(item.toMap().value(QStringLiteral("Children")).toList());
}

// Disks are staged in the in-process back end and the controller is driven directly. Most tests
// install lists by hand, so they do not depend on the timing of the list thread.
class VolumeListTest : public testing::Test, protected StagedDisks {
  protected:
    // env needs the path of folder, which is therefore declared before it.
    VolumeListTest() : env(folder.path()) {}
    ~VolumeListTest() override {
        // The controller goes before the staged disks are taken away, so it is not left working on
        // them.
        controller.reset();
        unstage();
    }

    // Stops after awakeFromNib. A test that wants the list thread starts it itself with
    // startVolumeListUpdater.
    QVMainController &start() {
        QVMainController::resetClassForTesting();
        QVMainController::initialize();
        controller = std::make_unique<QVMainController>();
        controller->awakeFromNib();
        return *controller;
    }

    // Installs a list of these disks as the list thread would build it.
    void install(const std::vector<JTDiskPtr> &disks) {
        // Goes through the same two steps in one call, so the order, parent and visibility rules
        // apply to hand-made lists too.
        controller->setVolumeList(controller->volumeListForDisks(disks));
    }

    AppFolder folder;
    AppEnvironment env;
    std::unique_ptr<QVMainController> controller;
};

// ---- the list's shape

TEST_F(VolumeListTest, NumericOrderParentsAndDroppedWholeDisks) {
    QVMainController &c = start();
    // The input is deliberately unsorted, with sdb10 before sdb2 and loop10 before loop2, so a
    // correct order can only come from sorting.
    std::vector<JTDiskPtr> disks = {
        add("sdb"), add("sdb10", hfs("Ten")), add("sdb2", hfs("Two")), add("sdb3"), add("loop10"),
        add("loop10p1", hfs()), add("loop2"), add("loop2p1", hfs()), add("image10", hfs("Big")),
        add("image2", hfs()), add("sdc"), add("sdc1"),
        // A volume whose whole disk the layer does not know adds nothing.
        add("sdd1", hfs())};
    // A disk without a name adds nothing either.
    disks.push_back(std::make_shared<JTDADisk>(DADisk()));
    const QVariantList list = c.volumeListForDisks(disks);
    // The numbers decide within a prefix, hence image2 before image10. sdc is missing because
    // neither it nor sdc1 has anything hfs, and sdd1 is missing because sdd was never added.
    EXPECT_EQ(namesOf(list), (QStringList{"image2", "image10", "loop2", "loop10", "sdb"}));
    EXPECT_EQ(childNames(list[2]), QStringList{"loop2p1"});
    EXPECT_EQ(childNames(list[3]), QStringList{"loop10p1"});
    // sdb is not shown itself but comes in as the parent of its volumes.
    EXPECT_EQ(childNames(list[4]), (QStringList{"sdb2", "sdb10"}));
    const QVariantMap sdb = list[4].toMap();
    // A whole disk present only as a parent can be expanded but not selected.
    EXPECT_FALSE(sdb.value(QStringLiteral("Selectable")).toBool());
    EXPECT_FALSE(sdb.contains(QStringLiteral("Parent Disk")));
    EXPECT_EQ(sdb.value(QStringLiteral("Device")).toString(), QStringLiteral("/dev/sdb"));

    const QVariantMap two = sdb.value(QStringLiteral("Children")).toList()[0].toMap();
    EXPECT_EQ(two.value(QStringLiteral("Name")).toString(), QStringLiteral("Two"));
    EXPECT_EQ(two.value(QStringLiteral("Device")).toString(), QStringLiteral("/dev/sdb2"));
    // Compares shared pointers, so the entry must refer to the very object passed in, not to an
    // equal one.
    EXPECT_EQ(two.value(QStringLiteral("Parent Disk")).value<JTDiskPtr>(), disks[0]);
    EXPECT_TRUE(two.value(QStringLiteral("Selectable")).toBool());
    // A volume without children has no "Children" key at all, which childNames reads as an empty
    // list.
    EXPECT_FALSE(two.contains(QStringLiteral("Children")));
    EXPECT_TRUE(two.contains(QStringLiteral("Icon")));
    EXPECT_EQ(list[1].toMap().value(QStringLiteral("Name")).toString(), QStringLiteral("Big"));

    // The model: the header row, then the list; rows 24 and 38 high.
    install(disks);
    const QList<QVariantMap> rows = c.outlineRows();
    // One header, five top-level disks and four volumes: loop2p1, loop10p1, sdb2 and sdb10.
    ASSERT_EQ(rows.size(), 1 + 5 + 4);
    EXPECT_EQ(rows[0].value(QStringLiteral("Kind")).toString(), QStringLiteral("Header"));
    // The header is the only row at the root; the disks are rows beneath it, which is why later
    // tests pass the header as parent index.
    EXPECT_EQ(c.partitionTable->model()->rowCount(), 1);
    const QModelIndex header = c.partitionTable->model()->index(0, 0);
    EXPECT_EQ(c.partitionTable->sizeHintForIndex(header).height(), 24);
    EXPECT_EQ(c.partitionTable->sizeHintForIndex(c.partitionTable->indexBelow(header)).height(),
              38);
    // A row beyond the end must give an invalid index rather than one that points at nothing.
    EXPECT_FALSE(c.partitionTable->model()->index(99, 0, header).isValid());
}

TEST(NumericComparison, RunsOfDigitsCompareByValue) {
    // "sdb02" and "sdb2" have equal numbers, so the tie is settled with the leading zero first and
    // different names never compare as equal. For "sda9" and "sdb1" the letters differ before any
    // digit is reached.
    struct Case {
        const char *a, *b;
        int order;
    } cases[] = {{"sdb2", "sdb10", -1},     {"loop2p1", "loop10p1", -1},
                 {"image2", "image10", -1}, {"sdb10", "sdb10", 0},
                 {"sdb", "sdb1", -1},       {"nvme0n1p9", "nvme0n1p10", -1},
                 {"sdb02", "sdb2", -1},     {"sda9", "sdb1", -1}};
    for (const Case &k : cases) {
        // Only the sign counts, so a result of any size is reduced to -1, 0 or 1.
        const int got = QVCompareNumerically(QLatin1String(k.a), QLatin1String(k.b));
        EXPECT_EQ((got > 0) - (got < 0), k.order) << k.a << " " << k.b;
        // Swapping the arguments must reverse the sign, as sorting with this comparison requires.
        const int back = QVCompareNumerically(QLatin1String(k.b), QLatin1String(k.a));
        EXPECT_EQ((back > 0) - (back < 0), -k.order) << k.b << " " << k.a;
    }
}

// ---- the show rules, one row per rule in order

TEST_F(VolumeListTest, ShouldShowDiskFirstMatchingRuleWins) {
    QVMainController &c = start();
    const std::string snapshots = "/sys/devices/virtual/com_veltrane_systems_SnapshotController/";
    // An hfs volume marked as not to be browsed. With the plain rules it stays hidden, so a case
    // built on it that is shown owes that to the home volume rule.
    const Description hidden = with(hfs(), "com.veltrane-systems.DontBrowse", uint64_t(1));
    const passwd *rootUser = getpwnam("root");
    ASSERT_NE(rootUser, nullptr);
    const std::string rootHome = rootUser->pw_dir;
    // The last component of root's home directory, for example "root" for "/root". The home volume
    // rule needs both this name and the matching path.
    const std::string rootName =
        QFileInfo(QString::fromStdString(rootHome)).fileName().toStdString();
    // Each mode changes one setting from the plain state: the hidden root volume, a read-only root
    // run as from a boot disc, or snapshot mode.
    enum Mode { plain, hideRoot, bootDisc, snapshot };
    // The pairs are chosen so that one detail flips the result: a root mounted at "/" is hidden on
    // request but the same volume at "/mnt" is not, and a disk image is hidden only when running
    // from a boot disc.
    struct Case {
        const char *what;
        Mode mode;
        Description d;
        const char *mountedAt; // the disk's mount, if any
        bool shown;
    } cases[] = {
        {"boot helper content", plain,
         with(hfs(), kDADiskDescriptionMediaContentKey, std::string("Apple_Boot")), nullptr, false},
        {"boot helper GUID", plain,
         with(hfs(), kDADiskDescriptionMediaContentKey,
              std::string("426F6F74-0000-11AA-AA11-00306543ECAC")),
         nullptr, false},
        {"boot helper GUID, lower case", plain,
         with(hfs(), kDADiskDescriptionMediaContentKey,
              std::string("426f6f74-0000-11aa-aa11-00306543ecac")),
         nullptr, false},
        {"root volume hidden", hideRoot, hfs(), "/", false},
        {"root volume shown", plain, hfs(), "/", true},
        {"hidden root elsewhere", hideRoot, hfs(), "/mnt", true},
        {"boot disc image", bootDisc,
         with(hfs(), kDADiskDescriptionDeviceModelKey, std::string("Disk Image")), nullptr, false},
        {"image, no boot disc", plain,
         with(hfs(), kDADiskDescriptionDeviceModelKey, std::string("Disk Image")), nullptr, true},
        {"snapshot mode, not leaf", snapshot, hfs(), nullptr, false},
        {"snapshot mode, leaf", snapshot, with(hfs(), kDADiskDescriptionMediaLeafKey, true),
         nullptr, true},
        {"snapshot device", plain,
         with(Description{}, kDADiskDescriptionMediaPathKey, snapshots + "sdx9"), nullptr, true},
        {"no hfs possible", plain,
         with(hidden, kDADiskDescriptionVolumeKindKey, std::string("msdos")), nullptr, false},
        {"hfs by content", plain,
         with(Description{}, kDADiskDescriptionMediaContentKey, std::string("Apple_HFS")), nullptr,
         true},
        {"browsable", plain, hfs(), nullptr, true},
        {"home volume", plain,
         with(with(hidden, kDADiskDescriptionVolumeNameKey, rootName),
              kDADiskDescriptionVolumePathKey, rootHome),
         nullptr, true},
        {"near miss: elsewhere", plain,
         with(with(hidden, kDADiskDescriptionVolumeNameKey, rootName),
              kDADiskDescriptionVolumePathKey, "/mnt/" + rootName),
         nullptr, false},
        {"near miss: no user", plain,
         with(with(hidden, kDADiskDescriptionVolumeNameKey, std::string("nosuchuserqv")),
              kDADiskDescriptionVolumePathKey, std::string("/home/nosuchuserqv")),
         nullptr, false},
        {"near miss: no path", plain, with(hidden, kDADiskDescriptionVolumeNameKey, rootName),
         nullptr, false},
    };
    int n = 0;
    // The whole disk of the sdq1, sdq2 and later volumes that the loop adds.
    add("sdq");
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Defaults from the previous case, such as hideRootVolume, would otherwise decide this
        // one.
        clearDefaults();
        env.root = env.rootReadOnly = k.mode == bootDisc;
        if (k.mode == hideRoot) defaults().setBoolForKey(true, QStringLiteral("hideRootVolume"));
        if (k.mode == snapshot) defaults().setBoolForKey(true, QStringLiteral("snapshotMode"));
        // Follows the changes to the environment and the defaults, so that nothing the class kept
        // from the case before affects this one.
        QVMainController::resetClassForTesting();
        // A fresh name per case, starting with sdq1, keeps each description apart from those
        // already staged.
        const std::string name = "sdq" + std::to_string(++n);
        if (k.mountedAt)
            setMounts({{QStringLiteral("/dev/%1").arg(QString::fromStdString(name)),
                        QString::fromLatin1(k.mountedAt), 0}});
        const JTDiskPtr disk = add(name, k.d);
        ASSERT_TRUE(disk);
        EXPECT_EQ(c.shouldShowDisk(disk), k.shown);
        // Clears the mount table, so that only cases with a mount of their own see one.
        setMounts({});
    }
}

// ---- the list thread

TEST_F(VolumeListTest, TenChangesWithinATenthOfASecondGiveOneRebuild) {
    // The thread is started before any disk exists, so the first list received must come from the
    // changes below.
    QVMainController &c = start();
    c.startVolumeListUpdater();
    // The layer's thread takes the ten appearances once it may run again,
    // all at once.
    JTDiskArbitration::instance()->acquireGlobalLock();
    // Ten whole disks, image40 to image49, each hfs itself and therefore a top-level entry without
    // a partition.
    for (int i = 0; i < 10; ++i) add("image" + std::to_string(40 + i), hfs(), false);
    JTDiskArbitration::instance()->releaseGlobalLock();
    ASSERT_TRUE(runEventLoopUntil([&] { return c.volumeListsReceived > 0; }, 30s));
    // Runs on for a while after the first list, so that a surplus second rebuild would have time
    // to arrive and be counted.
    runEventLoopFor(400ms);
    EXPECT_EQ(c.volumeListsReceived, 1u);
    ASSERT_TRUE(c.visibleVolumeList);
    EXPECT_EQ(c.visibleVolumeList->size(), 10);
    EXPECT_EQ(nameOf(c.visibleVolumeList->first()), QStringLiteral("image40"));
    // A volume that goes is gone from the next list.
    diskBackend()->remove_disk("image43");
    // Waits for the counter to pass 1, since the list from the burst is still the visible one
    // until then.
    ASSERT_TRUE(runEventLoopUntil([&] { return c.volumeListsReceived > 1; }, 30s));
    EXPECT_FALSE(namesOf(*c.visibleVolumeList).contains(QStringLiteral("image43")));
    EXPECT_EQ(c.visibleVolumeList->size(), 9);
}

TEST_F(VolumeListTest, VolumeIconsComeFromTheIconThread) {
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // The icon thread may ask until the controller has gone.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // Installed before start(), so the controller finds this source from the beginning. It answers
    // with a copy of the red image, whichever disk is asked about.
    QVAppServices::shared().volumeIcon = [red, asked](const JTDiskPtr &) {
        ++*asked;
        return red;
    };
    QVMainController &c = start();
    c.startVolumeListUpdater();
    add("image60");
    add("image60p1", hfs("Red"), false);
    // The list is installed with the fetched icon, sized 32 by 32.
    ASSERT_TRUE(runEventLoopUntil(
        [&] {
            // The list may be installed before the icon has been fetched. The wait therefore goes
            // on until the first child's icon has a red centre, not merely until a list is there.
            if (!c.visibleVolumeList || c.visibleVolumeList->isEmpty()) return false;
            const QVariantList children =
                c.visibleVolumeList->first().toMap().value(QStringLiteral("Children")).toList();
            return !children.isEmpty() && children[0]
                                                  .toMap()
                                                  .value(QStringLiteral("Icon"))
                                                  .value<QImage>()
                                                  .pixelColor(16, 16) == QColor(Qt::red);
        },
        5s));
    EXPECT_GE(asked->load(), 1);
    const QImage icon = c.visibleVolumeList->first()
                            .toMap()
                            .value(QStringLiteral("Children"))
                            .toList()[0]
                            .toMap()
                            .value(QStringLiteral("Icon"))
                            .value<QImage>();
    // Size is measured in logical units: a 64 by 64 image with a device pixel ratio of 2 counts as
    // 32 by 32.
    EXPECT_EQ(icon.size() / icon.devicePixelRatio(), QSize(32, 32));
}

// ---- installing lists

TEST_F(VolumeListTest, AListDuringARunWaitsTheLatestWinsAndCollapsedParentsStay) {
    QVMainController &c = start();
    const JTDiskPtr a = add("image20"), a1 = add("image20p1", hfs());
    const JTDiskPtr b = add("image21"), b1 = add("image21p1", hfs());
    const JTDiskPtr d = add("image22"), d1 = add("image22p1", hfs());
    install({a, a1, b, b1});
    // A copy, because the visible list is compared with it after further lists have been offered.
    const QVariantList before = *c.visibleVolumeList;
    c.weAreBusy = true;
    // Both lists are made up front, one shorter and one longer than the visible list, so
    // installing either by mistake would change the names.
    const QVariantList first = c.volumeListForDisks({a, a1});
    const QVariantList latest = c.volumeListForDisks({a, a1, b, b1, d, d1});
    c.setVolumeList(first);
    c.setVolumeList(latest);
    EXPECT_EQ(namesOf(*c.visibleVolumeList), namesOf(before));
    // Only one list waits. The second offer replaces the first, and the visible list stays as it
    // was.
    ASSERT_TRUE(c.newVolumeList);
    EXPECT_EQ(namesOf(*c.newVolumeList), namesOf(latest));

    // Collapse image21, then install the waiting list at the end of the run.
    QAbstractItemModel *model = c.partitionTable->model();
    const QModelIndex header = model->index(0, 0);
    // Row 1 under the header is image21. It is collapsed by hand to see whether that state
    // outlives the new list.
    c.partitionTable->collapse(model->index(1, 0, header));
    c.weAreBusy = false;
    c.setVolumeList(*c.newVolumeList);
    // Installing the waiting list empties the waiting place, so it is not installed a second time.
    EXPECT_FALSE(c.newVolumeList);
    ASSERT_EQ(namesOf(*c.visibleVolumeList), (QStringList{"image20", "image21", "image22"}));
    EXPECT_TRUE(c.partitionTable->isExpanded(header));
    EXPECT_TRUE(c.partitionTable->isExpanded(model->index(0, 0, header)));
    // The collapsed state belongs to the disk and is carried over to the new list, while image20
    // stays open.
    EXPECT_FALSE(c.partitionTable->isExpanded(model->index(1, 0, header)));
    EXPECT_TRUE(c.partitionTable->isExpanded(model->index(2, 0, header))); // new: open
}

TEST_F(VolumeListTest, TheSelectionSurvivesANewNameIconOrMountPointOnly) {
    QVMainController &c = start();
    const JTDiskPtr whole = add("image23"), volume = add("image23p1", hfs("Old"));
    install({whole, volume});
    c.setSelectedDisk(volume);
    ASSERT_EQ(c.selectedDisk, volume);
    ASSERT_EQ(c.partitionTable->selectionModel()->selectedRows().size(), 1);
    // These keys change how a volume looks or where it is mounted, not what it is, so the
    // selection has to hold.
    for (const char *key : {kDADiskDescriptionVolumeNameKey, kDADiskDescriptionMediaIconKey,
                            kDADiskDescriptionVolumePathKey}) {
        SCOPED_TRACE(key);
        diskBackend()->set_value("image23p1", key, std::string("changed"));
        // The change is first delivered by the back end, then the event loop gets 50 ms, so that a
        // wrongly dropped selection would show up before the check.
        diskBackend()->settle();
        runEventLoopFor(50ms);
        EXPECT_EQ(c.selectedDisk, volume);
    }
    // The cached name went with the change.
    EXPECT_EQ(volume->volumeName(), QStringLiteral("changed"));
    // The media size is not one of the harmless keys. A new size of 1048576 means other contents,
    // and the selection is dropped.
    diskBackend()->set_value("image23p1", kDADiskDescriptionMediaSizeKey, uint64_t(1) << 20);
    EXPECT_TRUE(runEventLoopUntil([&] { return !c.selectedDisk; }, 30s));
    EXPECT_FALSE(c.partitionTable->selectionModel()->hasSelection());
    EXPECT_EQ(c.mainWindow->windowTitle(), QStringLiteral("Korvane"));
}

TEST_F(VolumeListTest, TheSelectedDiskVanishing) {
    QVMainController &c = start();
    const JTDiskPtr whole = add("image24"), volume = add("image24p1", hfs("Gone"));
    const JTDiskPtr other = add("image25", hfs());
    install({whole, volume, other});
    c.setSelectedDisk(volume);
    // Hides the overlay first, so that its return below is an effect of the vanished disk.
    c.showMainView();
    const uint64_t reads = c.volumeReadsRequested;
    // Starts recording just before the list changes, so that the exact counts below are not
    // disturbed by earlier messages.
    LogRecorder log;
    // The new list lacks image24p1 while it is still selected, which is the situation under test.
    install({other});
    EXPECT_TRUE(log.contains(QStringLiteral("Didn't find disk %1").arg(volume->description())));
    // The log numbers the rows: row 0 is the header, which has no disk, and row 1 is the remaining
    // disk.
    EXPECT_EQ(log.count(QStringLiteral("  0: (null)")), 1);
    EXPECT_EQ(log.count(QStringLiteral("  1: %1").arg(other->description())), 1);
    EXPECT_FALSE(c.selectedDisk);
    EXPECT_TRUE(c.overlayViews->isVisibleTo(c.mainView));
    EXPECT_EQ(c.overlayViews->currentWidget()->objectName(), QStringLiteral("kNothingSelectedTab"));
    // Losing the selection asks for one more volume read, counted against the number taken before.
    EXPECT_EQ(c.volumeReadsRequested, reads + 1);
    EXPECT_EQ(c.mainWindow->windowTitle(), QStringLiteral("Korvane"));
}

// ---- titles, overlays and refusals

TEST_F(VolumeListTest, WindowTitles) {
    QVMainController &c = start();
    const JTDiskPtr whole = add("image26"), volume = add("image26p1", hfs("Data"));
    install({whole, volume});
    // On a boot disc the volume name is left out and only the device is shown. Test mode wraps
    // whatever the title would otherwise be, with or without a selection.
    struct Case {
        bool bootDisc, testMode;
        bool selected;
        const char *title;
    } cases[] = {
        {false, false, false, "Korvane"},
        {false, false, true, "Korvane — Data — /dev/image26p1"},
        {true, false, true, "Korvane — /dev/image26p1"},
        {false, true, true,
         "** TEST MODE ** TEST MODE ** Korvane — Data — /dev/image26p1 ** TEST MODE ** TEST MODE "
         "**"},
        {false, true, false, "** TEST MODE ** TEST MODE ** Korvane ** TEST MODE ** TEST MODE **"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.title);
        env.root = env.rootReadOnly = k.bootDisc;
        // Has to follow the change of environment, so that the class does not go on with the boot
        // disc answer of the row before.
        QVMainController::resetClassForTesting();
        // The option belongs to the library as a whole, not to the controller, so each row sets or
        // clears it explicitly.
        if (k.testMode)
            hfs_set_options(HFS_OPTION_TEST_MODE);
        else
            hfs_clear_options(HFS_OPTION_TEST_MODE);
        // Selects the opposite first, so that the second call is a real change and the title is
        // built anew even when two rows in succession have a disk selected.
        c.setSelectedDisk(k.selected ? nullptr : volume);
        c.setSelectedDisk(k.selected ? volume : nullptr);
        EXPECT_EQ(c.mainWindow->windowTitle(), QString::fromUtf8(k.title));
        // Selecting a disk selects its row.
        EXPECT_EQ(c.partitionTable->selectionModel()->selectedRows().size(), k.selected ? 1 : 0);
    }
}

TEST_F(VolumeListTest, OverlaysAndTheAuthorisationRight) {
    QVMainController &c = start();
    const JTDiskPtr whole = add("image27"), volume = add("image27p1", hfs());
    install({whole, volume});
    c.setSelectedDisk(volume);
    c.showNotAuthorisedView();
    // The need for authorisation goes with the overlay: it holds while the not-authorised view is
    // up and ends when another one replaces it.
    EXPECT_TRUE(c.needsAuthorisation());
    auto *lock = dynamic_cast<JTAuthorizationView *>(c.lockView);
    ASSERT_NE(lock, nullptr);
    // The right consists of a fixed prefix and the device path, so it names exactly the selected
    // device.
    EXPECT_EQ(lock->lockView()->string(), QByteArray("sys.openfile.read./dev/image27p1"));
    EXPECT_FALSE(lock->isHidden());
    c.showErrorOpeningVolumeView();
    EXPECT_FALSE(c.needsAuthorisation());
    EXPECT_EQ(c.overlayViews->currentWidget()->objectName(),
              QStringLiteral("kErrorOpeningVolumeTab"));
    // The window is not shown in this test, so visibility is asked relative to mainView;
    // isVisible() would be false throughout.
    EXPECT_TRUE(c.overlayViews->isVisibleTo(c.mainView));
    c.showMainView();
    EXPECT_FALSE(c.overlayViews->isVisibleTo(c.mainView));
    // No disk: the lock is hidden.
    c.setSelectedDisk(nullptr);
    c.showNotAuthorisedView();
    EXPECT_TRUE(lock->isHidden());
}

TEST_F(VolumeListTest, SelectionAndExpansionRefusedWhileBusyOrWaitingToGo) {
    QVMainController &c = start();
    // Busy and waiting to go refuse in the same way. While the list is changing, expansion is
    // allowed again even then, so an installation can open parents; selecting and collapsing
    // remain refused.
    struct Case {
        bool busy, waiting, changing;
        bool select, expand;
    } cases[] = {{false, false, false, true, true},
                 {true, false, false, false, false},
                 {false, true, false, false, false},
                 {true, false, true, false, true},
                 {false, true, true, false, true}};
    const QVariantMap item{{QStringLiteral("Selectable"), true}};
    for (const Case &k : cases) {
        c.weAreBusy = k.busy;
        c.waitingToGo = k.waiting;
        c.volumeListChanging = k.changing;
        EXPECT_EQ(c.selectionShouldChangeInOutlineView(), k.select);
        EXPECT_EQ(c.outlineViewShouldExpandItem(item), k.expand);
        // Collapsing follows the column for selecting, not the one for expanding: in the last two
        // rows it is refused although expansion is allowed.
        EXPECT_EQ(c.outlineViewShouldCollapseItem(item), k.select);
    }
    // Back to idle, so that the refusals below come from the items themselves and not from a run.
    c.volumeListChanging = c.waitingToGo = c.weAreBusy = false;
    EXPECT_FALSE(c.outlineViewShouldSelectItem({{QStringLiteral("Selectable"), false}}));
    EXPECT_FALSE(
        c.outlineViewShouldSelectItem({{QStringLiteral("Kind"), QStringLiteral("Header")}}));

    // A click on a row while busy selects nothing; idle, it selects.
    const JTDiskPtr whole = add("image28"), volume = add("image28p1", hfs());
    install({whole, volume});
    // The window has to be shown and laid out before visualRect can give a usable position for the
    // click.
    c.mainWindow->show();
    QApplication::processEvents();
    QAbstractItemModel *model = c.partitionTable->model();
    // Three levels down: the header, image28 beneath it, then image28p1.
    const QModelIndex row = model->index(0, 0, model->index(0, 0, model->index(0, 0)));
    ASSERT_TRUE(row.isValid());
    const QPoint at = c.partitionTable->visualRect(row).center();
    // Sends press and release straight to the viewport, so the view's own mouse handling is tested
    // without depending on the window system's pointer.
    auto click = [&] {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, at, c.partitionTable->viewport()->mapToGlobal(at),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(c.partitionTable->viewport(), &event);
        }
    };
    c.weAreBusy = true;
    click();
    EXPECT_FALSE(c.selectedDisk);
    c.weAreBusy = false;
    click();
    // The same click at the same place now works, so the refusal before was due to the busy flag
    // and not to a missed row.
    EXPECT_EQ(c.selectedDisk, volume);
}

// ---- the dimmed icon

TEST(DimmedIcon, ColourControlsOfKnownPixels) {
    // Saturation 0.25 towards the luma, brightness +0.2, contrast 0.8 around
    // 0.5, clamped at the end, worked out by hand.
    struct Case {
        QRgb in, out;
    } cases[] = {{qRgba(255, 255, 255, 255), qRgba(255, 255, 255, 255)},
                 {qRgba(0, 0, 0, 255), qRgba(66, 66, 66, 255)},
                 {qRgba(255, 0, 0, 255), qRgba(150, 99, 99, 255)},
                 {qRgba(0, 0, 255, 128), qRgba(77, 77, 128, 128)}};
    for (const Case &k : cases) {
        // Two equal pixels, of which the second is read, so a routine that handled just the first
        // pixel would fail.
        QImage in(2, 1, QImage::Format_ARGB32);
        in.setPixel(0, 0, k.in);
        in.setPixel(1, 0, k.in);
        const QImage out = QVDimmedIcon(in);
        ASSERT_EQ(out.size(), in.size());
        const QRgb got = out.pixel(1, 0);
        EXPECT_NEAR(qRed(got), qRed(k.out), 1) << std::hex << k.in;
        EXPECT_NEAR(qGreen(got), qGreen(k.out), 1) << std::hex << k.in;
        EXPECT_NEAR(qBlue(got), qBlue(k.out), 1) << std::hex << k.in;
        // Alpha has to match exactly: the half-transparent blue keeps its 128 and its colour is
        // worked out as if it were opaque.
        EXPECT_EQ(qAlpha(got), qAlpha(k.out));
    }
    // A null image goes through as a null image, so a missing icon needs no special treatment by
    // the caller.
    EXPECT_TRUE(QVDimmedIcon(QImage()).isNull());
}

// ---- device authorisation

// Answers per path and records every question.
class FakeAuthorisation : public QVAuthorisationController {
  public:
    struct Call {
        std::string what;
        QString path;
        bool interactive;
    };
    // Reading and writing differ in the recorded word and the open mode; answer() holds the rest.
    int fdForReadAccessToDiskAllowInteraction(const QString &path, bool interactive) override {
        return answer("read", path, interactive, O_RDONLY);
    }
    int fdForWriteAccessToDiskAllowInteraction(const QString &path, bool interactive) override {
        return answer("write", path, interactive, O_RDWR);
    }
    // Gives a yes or no without a descriptor, and leaves errno alone, unlike answer().
    bool authoriseReadAccessForDiskAllowInteraction(const QString &path, bool i) override {
        calls.push_back({"authorise read", path, i});
        return !failures.contains(path);
    }
    bool authoriseWriteAccessForDiskAllowInteraction(const QString &path, bool i) override {
        calls.push_back({"authorise write", path, i});
        return !failures.contains(path);
    }
    // Recorded with interactive false, as revoking has no such flag.
    void revokeReadAccessForDisk(const QString &path) override {
        calls.push_back({"revoke read", path, false});
    }
    void revokeWriteAccessForDisk(const QString &path) override {
        calls.push_back({"revoke write", path, false});
    }
    // Grants unless the path has a failure (its errno).
    QMap<QString, int> failures;
    // In order of arrival. Tests clear it after their preparations, so that the counts cover only
    // the step under test.
    std::vector<Call> calls;

  private:
    int answer(const char *what, const QString &path, bool interactive, int flags) {
        // Recorded before the outcome is decided, so refused questions appear as well.
        calls.push_back({what, path, interactive});
        if (failures.contains(path)) {
            // Fails as open() does, with -1 and the reason in errno, because the controller's
            // result is checked through errno.
            errno = failures.value(path);
            return -1;
        }
        // The helper's descriptor: any file it could open.
        return ::open("/dev/null", flags | O_CLOEXEC);
    }
};

// The plain opens of these tests run as the user nobody when the tests run
// as root, so that a file's mode refuses them.
class AsNobody {
  public:
    AsNobody() {
        // Without root there is no way to become another user, so the process stays as it is and
        // the destructor has nothing to undo.
        if (geteuid() != 0) return;
        const passwd *nobody = getpwnam("nobody");
        // The group has to change first: once the effective user is nobody, setegid to another
        // group would be refused. Only the effective ids change, which is what lets the destructor
        // return to root.
        dropped_ = nobody && setegid(nobody->pw_gid) == 0 && seteuid(nobody->pw_uid) == 0;
    }
    ~AsNobody() {
        if (!dropped_) return;
        // In reverse order, because the user must be root again before the group can be restored.
        // Failing here aborts, since every later test would run with the wrong rights.
        if (seteuid(0) != 0 || setegid(0) != 0) std::abort();
    }

  private:
    bool dropped_ = false;
};

TEST_F(VolumeListTest, AuthorisedOpensTable) {
    QVMainController &c = start();
    auto fake = std::make_unique<FakeAuthorisation>();
    // Keeps a reference to the fake, because ownership passes to the controller on the next line.
    // It stays valid as long as the controller holds this authController.
    FakeAuthorisation &auth = *fake;
    c.authController = std::move(fake);
    QTemporaryDir dir;
    // QTemporaryDir creates a directory for its owner alone. Opening it up lets nobody reach the
    // files, so that their own modes decide.
    ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    auto file = [&](const char *name, mode_t mode) {
        const QString path = dir.filePath(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        // The mode is set after writing and by chmod, so the umask has no influence on it.
        chmod(path.toLocal8Bit().constData(), mode);
        return path;
    };
    // Under nobody only "readable" opens directly. The 0600 files are refused and lead to the
    // helper, while "missing" was never created and fails for another reason.
    const QString readable = file("readable", 0644), locked = file("locked", 0600),
                  refused = file("refused", 0600), quiet = file("quiet", 0600),
                  missing = dir.filePath(QStringLiteral("missing"));
    // "locked" gets no entry here, so the helper grants it; the other two fail with different
    // errors to tell the logging rules apart.
    auth.failures.insert(refused, EPERM);
    auth.failures.insert(quiet, EACCES);

    // Only a refused open goes to the helper; a missing file or an empty path is logged and
    // returned at once. A helper failure is logged for EPERM without interaction, but neither for
    // EACCES nor after an interactive attempt. Access is recorded only where the helper granted
    // it, so the file that opened directly is not.
    struct Case {
        const char *what;
        QString path;
        bool writable, interactive;
        bool opened;
        int error;
        QString logged;              // empty: nothing logged
        std::vector<bool> questions; // interactive flag of each question asked
        bool recorded;
    } cases[] = {
        {"readable file", readable, false, false, true, 0, {}, {}, false},
        {"refused, helper grants", locked, false, true, true, 0, {}, {true}, true},
        {"missing",
         missing,
         false,
         true,
         false,
         ENOENT,
         QStringLiteral("unexpected error %1 whilst trying to open \"%2\".")
             .arg(ENOENT)
             .arg(missing),
         {},
         false},
        {"empty path",
         QString(),
         false,
         true,
         false,
         ENOENT,
         QStringLiteral("unexpected error %1 whilst trying to open \"\".").arg(ENOENT),
         {},
         false},
        {"helper fails with EPERM",
         refused,
         false,
         false,
         false,
         EPERM,
         QStringLiteral("unable to gain access to \"%1\" (error %2).").arg(refused).arg(EPERM),
         {false},
         false},
        {"helper fails with EACCES", quiet, false, false, false, EACCES, {}, {false}, false},
        {"interactive failure", refused, true, true, false, EPERM, {}, {true}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auth.calls.clear();
        LogRecorder log;
        int fd, error;
        {
            // Limits the dropped rights to the call itself, so that the checks and the closing run
            // as the original user.
            AsNobody nobody;
            errno = 0;
            fd = c.authOpenFileWritableInteractive(k.path, k.writable, k.interactive);
            // Saved inside the block, because the destructor of AsNobody makes system calls that
            // may change errno.
            error = errno;
        }
        EXPECT_EQ(fd >= 0, k.opened);
        if (fd >= 0) close(fd);
        if (!k.opened) {
            EXPECT_EQ(error, k.error);
        }
        if (k.logged.isEmpty())
            EXPECT_TRUE(log.recorded().isEmpty()) << qPrintable(log.recorded().join(';'));
        else
            EXPECT_EQ(log.count(k.logged), 1) << qPrintable(log.recorded().join(';'));
        // Stops here on a wrong count, so that the loop below cannot index past the end of either
        // vector.
        ASSERT_EQ(auth.calls.size(), k.questions.size());
        for (size_t i = 0; i < k.questions.size(); ++i) {
            EXPECT_EQ(auth.calls[i].interactive, k.questions[i]);
            EXPECT_EQ(auth.calls[i].what, k.writable ? "write" : "read");
        }
        EXPECT_EQ(c.haveAuthorisedAccessFor(k.path), k.recorded);
    }

    // The disk controller's opens: a read never prompts for a device never
    // authorised, prompts once more for one authorised before; a write
    // prompts at once.
    const QString device = file("device", 0600);
    auth.failures.insert(device, EACCES);
    // The device keeps failing with EACCES, so that each request runs through all the questions it
    // is prepared to ask: a silent one and then a prompting one for a read authorised before, a
    // single prompting one for a write.
    struct Request {
        const char *what;
        bool authorisedBefore, writing;
        std::vector<bool> questions;
    } requests[] = {{"read, never authorised", false, false, {false}},
                    {"read, authorised before", true, false, {false, true}},
                    {"write", false, true, {true}}};
    for (const Request &r : requests) {
        SCOPED_TRACE(r.what);
        // With false for the last argument both kinds of access are given up, so each row starts
        // from a device that is not authorised.
        c.deauthoriseAccessToForWritingOnly(device, false);
        EXPECT_FALSE(c.haveAuthorisedAccessFor(device));
        if (r.authorisedBefore) {
            // The failure is lifted just long enough to obtain an authorisation without a prompt,
            // then put back so that the open below is refused again.
            auth.failures.remove(device);
            EXPECT_TRUE(c.authoriseAccessToForWriting(device, false));
            auth.failures.insert(device, EACCES);
        }
        // Drops the calls made by the preparation above, which would otherwise be counted as
        // questions.
        auth.calls.clear();
        // An optional keeps two outcomes apart: no value would mean the request was not answered
        // at all, while -1 is an answer that says the open failed.
        std::optional<int> fd;
        {
            AsNobody nobody;
            fd =
                c.openFileDescriptorForDiskControllerWithNameForWriting(nullptr, device, r.writing);
        }
        ASSERT_TRUE(fd);
        EXPECT_EQ(*fd, -1);
        ASSERT_EQ(auth.calls.size(), r.questions.size());
        for (size_t i = 0; i < r.questions.size(); ++i) {
            EXPECT_EQ(auth.calls[i].interactive, r.questions[i]);
            EXPECT_EQ(auth.calls[i].what, r.writing ? "write" : "read");
        }
    }
    // Revoking write access only keeps the device authorised.
    auth.failures.remove(device);
    // Authorised for writing, without interaction. Giving up only the write access afterwards must
    // reach the helper as "revoke write" and leave the device on record.
    EXPECT_TRUE(c.authoriseAccessToForWritingInteractive(device, true, false));
    EXPECT_TRUE(c.deauthoriseAccessToForWritingOnly(device, true));
    EXPECT_TRUE(c.haveAuthorisedAccessFor(device));
    EXPECT_EQ(auth.calls.back().what, "revoke write");
}

} // namespace

namespace {

// The list with three disks, one of them dimmed, each overlay and the file
// panel filled; the pictures go to KORVANE_SCREENSHOT_DIR when it is set.
TEST_F(VolumeListTest, PicturesOfTheListOverlaysAndFilePanel) {
    // The icon files have to be in the application's folder before start(), as the descriptions
    // below refer to them by name.
    for (const char *icon : {"Internal.png", "DiskImage.png", "Removable.png"})
        writeFile(folder.path() + QStringLiteral("/share/korvane/") + QLatin1String(icon),
                  readFile(QStringLiteral(KORVANE_RESOURCES "/") + QLatin1String(icon)));
    QVMainController &c = start();
    // The common part of the disk image entries; with() copies it, so each entry adds its own name
    // and kind.
    const Description image{{kDADiskDescriptionMediaIconKey, media_icon("DiskImage.png")},
                            {kDADiskDescriptionDeviceModelKey, std::string("Disk Image")}};
    // image30 is msdos itself and appears only as the parent of image30p1, so it is dimmed.
    // image31 is hfs as a whole disk and can be selected. Both use the same icon, which makes
    // their rows comparable.
    const std::vector<JTDiskPtr> disks = {
        add("image30",
            with(with(image, kDADiskDescriptionMediaNameKey, std::string("Backup Image")),
                 kDADiskDescriptionVolumeKindKey, std::string("msdos"))),
        add("image30p1", with(with(image, kDADiskDescriptionVolumeKindKey, std::string("hfs")),
                              kDADiskDescriptionVolumeNameKey, std::string("Backup"))),
        add("image31", with(with(image, kDADiskDescriptionMediaNameKey, std::string("Projects")),
                            kDADiskDescriptionVolumeKindKey, std::string("hfs"))),
        // A stick formatted without a partition map.
        add("sdb", {{kDADiskDescriptionMediaIconKey, media_icon("Internal.png")},
                    {kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                    {kDADiskDescriptionVolumeNameKey, std::string("Scratch")}})};
    install(disks);
    c.mainWindow->resize(1000, 680);
    c.mainWindow->show();
    QApplication::processEvents();

    // The dimmed row's icon (the same picture as the shown row's): its
    // coloured dot greyer, its dark stripe lighter.
    const QModelIndex header = c.partitionTable->model()->index(0, 0);
    const QModelIndex dimmed = c.partitionTable->model()->index(0, 0, header); // image30
    const QModelIndex shown = c.partitionTable->model()->index(1, 0, header);  // image31
    // Confirms that the two rows really differ in state before their pixels are compared.
    ASSERT_FALSE(dimmed.data(Qt::UserRole).toMap().value(QStringLiteral("Selectable")).toBool());
    ASSERT_TRUE(shown.data(Qt::UserRole).toMap().value(QStringLiteral("Selectable")).toBool());
    const QImage list = c.partitionTable->viewport()->grab().toImage();
    // The starting values are the neutral ones for a search: 0 for the maximum saturation and 255
    // for the darkest grey.
    struct Look {
        double saturation = 0;
        int darkest = 255;
    };
    // Searches a 32 by 32 square near the left edge of the row, where the icon is drawn: columns 2
    // to 33 and rows 3 to 34 of the 38 pixel row. The positions are logical and are multiplied by
    // the ratio of the grabbed image.
    auto look = [&](const QModelIndex &index) {
        const QRect r = c.partitionTable->visualRect(index);
        Look l;
        const qreal dpr = list.devicePixelRatio();
        for (int y = r.top() + 3; y < r.top() + 35; ++y)
            for (int x = r.left() + 2; x < r.left() + 34; ++x) {
                const QColor p = list.pixelColor(int(x * dpr), int(y * dpr));
                l.saturation = std::max(l.saturation, double(p.hsvSaturationF()));
                l.darkest = std::min(l.darkest, qGray(p.rgb()));
            }
        return l;
    };
    const Look plain = look(shown), grey = look(dimmed);
    // Makes sure that the normal icon has a clear colour, as otherwise the comparison on the next
    // line would prove little.
    EXPECT_GT(plain.saturation, 0.3);
    // The bounds are relative to the normal row: with a saturation of 0.8 there, the dimmed icon
    // must stay below 0.4, and its darkest point must be more than 20 grey levels lighter.
    EXPECT_LT(grey.saturation, plain.saturation * 0.5);
    EXPECT_GT(grey.darkest, plain.darkest + 20);

    const QString dir = qEnvironmentVariable("KORVANE_SCREENSHOT_DIR");
    auto save = [&](QWidget *w, const char *name) {
        // Without the variable nothing is written, and the test still checks the pixels above.
        if (dir.isEmpty()) return;
        QDir().mkpath(dir);
        QApplication::processEvents();
        for (int scale : {1, 2}) {
            // The pixmap grows with the scale while the ratio keeps the drawing in logical units.
            // A 1000 by 680 window gives 2000 by 1360 pixels at scale 2, saved with "@2x" in its
            // name.
            QPixmap shot(w->size() * scale);
            shot.setDevicePixelRatio(scale);
            shot.fill(Qt::white);
            w->render(&shot);
            EXPECT_TRUE(shot.save(
                QStringLiteral("%1/%2@%3x.png").arg(dir, QLatin1String(name)).arg(scale)));
        }
    };
    save(c.partitionTable->parentWidget(), "volumelist");
    // Without animation, so that the picture shows the finished overlay and not a stage in
    // between.
    c.showNothingSelectedViewWithAnimation(false);
    save(c.mainWindow, "overlay-nothing-selected");
    // image30p1, the hfs volume inside the dimmed disk, gives the following overlays a selected
    // device.
    c.setSelectedDisk(disks[1]);
    c.showNotAuthorisedView();
    save(c.mainWindow, "overlay-not-authorised");
    c.showErrorOpeningVolumeView();
    save(c.mainWindow, "overlay-error-opening");
    // Takes the overlay away again, so that the last picture of the whole window shows the file
    // panel.
    c.showMainView();
    // The file panel with a described file.
    c.tabView->setCurrentWidget(c.fileInfoPane);
    // Starts from the empty set of fields and overwrites those given below, so any field not
    // mentioned keeps its empty value. The two dates passed as empty QVariants show how the panel
    // looks without a date.
    QVariantMap info = QVMainController::emptyFileInfo();
    info.insert(
        {{QStringLiteral("size"), QVariant::fromValue<qulonglong>(1234567)},
         {QStringLiteral("cnid"), QStringLiteral("4711")},
         {QStringLiteral("className"), QStringLiteral("Applications")},
         {QStringLiteral("classColor"), QColor(0x3a, 0x9a, 0x3a)},
         {QStringLiteral("type"), QStringLiteral("Normal File")},
         {QStringLiteral("creationDate"), QDateTime(QDate(2025, 11, 3), QTime(9, 12))},
         {QStringLiteral("modificationDate"), QDateTime(QDate(2026, 1, 14), QTime(17, 40))},
         {QStringLiteral("attributeModificationDate"),
          QDateTime(QDate(2026, 1, 14), QTime(17, 41))},
         {QStringLiteral("accessDate"), QVariant()},
         {QStringLiteral("backupDate"), QVariant()},
         {QStringLiteral("owner"), 501u},
         {QStringLiteral("group"), 20u},
         {QStringLiteral("mode"), QStringLiteral("0755 (rwxr-xr-x)")},
         {QStringLiteral("paths"),
          QStringList{"/Applications/Korvane.app/Contents/MacOS/Korvane", "/Users/anne/Korvane"}}});
    c.updateFileInfoPanelFromInfo(info);
    save(c.tabView, "fileinfo");
    save(c.mainWindow, "window-with-list");
}

} // namespace
