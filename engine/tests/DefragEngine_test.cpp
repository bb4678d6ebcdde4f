// The engine base: the registry, the abstract base, options from scripts,
// and the flush at a run's safe points.
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"
#include "engine/testing/EngineTestSupport.h"

#include "JTApp/JTException.h"
#include "JTApp/JTUserDefaults.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The least an engine needs to be usable: it overrides the three methods that throw in the base.
// Its run does no work and reports success.
class NamedEngine : public QVDefragEngine {
  public:
    explicit NamedEngine(QVDiskController *c) : QVDefragEngine(c) {}
    QString identifier() const override { return QStringLiteral("Named"); }
    QString name() const override { return QStringLiteral("Named Engine"); }
    bool run() override { return true; }
};
// Inherits the identifier and name unchanged, so in the registry only its class sets it apart from
// NamedEngine.
class NamedSubEngine : public NamedEngine {
  public:
    using NamedEngine::NamedEngine;
};
// Only looked up and not registered, to show that a lookup can come back empty.
class NeverRegisteredEngine : public NamedEngine {
  public:
    using NamedEngine::NamedEngine;
};
// Lacks its own identifier, name and run.
class BareEngine : public QVDefragEngine {
  public:
    explicit BareEngine(QVDiskController *c) : QVDefragEngine(c) {}
};

// A controller whose holder a test fills.
class HolderController : public QVDiskController {
  public:
    // Stops the worker while this object is still whole, before the base class destructor runs.
    ~HolderController() override { stopWorker(); }
    using QVDiskController::setRunningFromScript;
    using QVDiskController::volumeHolder;
};

TEST(DefragEngine, RegistryFindsExactClassesInOrder) {
    // The registry is shared by the whole process. Inside this scope it starts out empty, which
    // the next line relies on.
    QVDefragEngineRegistryScope scope;
    EXPECT_FALSE(QVDefragEngine::engines()); // nil before the first registration
    EXPECT_EQ(QVDefragEngine::engineOfClass<NeverRegisteredEngine>(), nullptr);
    auto named = QVDefragEngine::engineWithDiskController<NamedEngine>(nullptr);
    auto sub = QVDefragEngine::engineWithDiskController<NamedSubEngine>(nullptr);
    // Positions below are counted from this number. It is 0 when there is no list yet, so the new
    // entries are then found at 0 and 1.
    const size_t before = QVDefragEngine::engines() ? QVDefragEngine::engines()->size() : 0;
    QVDefragEngine::registerEngine(named);
    EXPECT_EQ(QVDefragEngine::engineOfClass<NamedSubEngine>(), nullptr); // not a subclass match
    QVDefragEngine::registerEngine(sub);
    auto all = QVDefragEngine::engines();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), before + 2);
    const auto &entry = (*all)[before];
    EXPECT_EQ(entry.name, QStringLiteral("Named Engine"));
    EXPECT_EQ(entry.identifier, QStringLiteral("Named"));
    EXPECT_EQ(entry.engineClass, std::type_index(typeid(NamedEngine)));
    EXPECT_EQ(entry.instance, named);
    EXPECT_EQ((*all)[before + 1].instance, sub); // same identifier, told apart by class
    // Asked again with both registered: each class must give its own instance, though the two
    // entries share a name and an identifier.
    EXPECT_EQ(QVDefragEngine::engineOfClass<NamedEngine>(), named);
    EXPECT_EQ(QVDefragEngine::engineOfClass<NamedSubEngine>(), sub);
    EXPECT_EQ(QVDefragEngine::engineOfClass<NeverRegisteredEngine>(), nullptr);
}

TEST(DefragEngine, BaseIsAbstractAndDefaultsAreTheBases) {
    try {
        // A try block and not EXPECT_THROW, because the exception's name and reason are checked as
        // well as its type. FAIL is reached only if nothing is thrown.
        QVDefragEngine::engineWithDiskController<QVDefragEngine>(nullptr);
        FAIL() << "no exception";
    } catch (const JTException &e) {
        EXPECT_EQ(e.name(), QStringLiteral("abstractClassInstantiated"));
        EXPECT_EQ(
            e.reason(),
            QStringLiteral("The class QVDefragEngine is abstract and cannot be instantiated."));
    }
    // The factory refuses the base class itself but accepts a subclass that lacks the required
    // methods. The failure then comes when one of them is called.
    auto bare = QVDefragEngine::engineWithDiskController<BareEngine>(nullptr);
    EXPECT_THROW(bare->identifier(), JTUnimplementedMethodException);
    EXPECT_THROW(bare->name(), JTUnimplementedMethodException);
    EXPECT_THROW(bare->run(), JTUnimplementedMethodException);
    EXPECT_FALSE(bare->wantsCatalogInfo());
    EXPECT_TRUE(bare->isOffline());
    EXPECT_FALSE(bare->hasPreferencePane());
    EXPECT_TRUE(bare->prepareToDefragment());
}

TEST(DefragEngine, ScriptParametersOverrideDefaultsOnlyFromAScript) {
    engine_test::diskBackend();
    HolderController controller;
    auto engine = QVDefragEngine::engineWithDiskController<NamedEngine>(&controller);
    // One key is also in the defaults below, with the opposite value, and the other is not there
    // at all. This lets the merge show both replacing and adding.
    engine->setScriptingParameters(
        {{QString::fromLatin1(kCompactFully), false}, {QString::fromLatin1(kCompactLimit), 100u}});
    const QVariantMap defaults{{QString::fromLatin1(kCompactFully), true},
                               {QString::fromLatin1(kCompactBTrees), false}};
    // Outside a script the stored parameters are ignored, and kCompactLimit does not appear in the
    // result either.
    EXPECT_EQ(engine->optionsWithDefaults(defaults), defaults);
    controller.setRunningFromScript(true);
    // From a script, kCompactFully changes from true to false, kCompactBTrees keeps its default
    // and kCompactLimit is added as 100.
    QVariantMap merged = engine->optionsWithDefaults(defaults);
    EXPECT_EQ(merged.value(QString::fromLatin1(kCompactFully)).toBool(), false);
    EXPECT_EQ(merged.value(QString::fromLatin1(kCompactBTrees)).toBool(), false);
    EXPECT_EQ(merged.value(QString::fromLatin1(kCompactLimit)).toUInt(), 100u);
}

TEST(DefragEngine, RegisteredDefaults) {
    QVRegisterDefragEngineDefaults();
    auto &d = JTUserDefaults::standardUserDefaults();
    EXPECT_TRUE(d.boolForKey(QStringLiteral("verifyWrites")));
    EXPECT_TRUE(d.boolForKey(QStringLiteral("simpleCompactRespectsMetadata")));
    EXPECT_TRUE(d.boolForKey(QStringLiteral("simpleCompactFullyCompact")));
    EXPECT_TRUE(d.boolForKey(QStringLiteral("advancedDefragPerClassSort")));
    EXPECT_FALSE(d.boolForKey(QStringLiteral("compactUseOldEngine")));
    // Tested for having no value at all, which is not the same as being registered as false.
    EXPECT_FALSE(d.objectForKey(QStringLiteral("simpleCompactRebuildsBTrees")).isValid());
}

// The image with an attribute in a fork of its own, opened writable in the
// controller's holder.
struct SyncFixture {
    // Must be declared before image, whose initialiser uses the directory's path. Members are
    // initialised in the order of their declaration.
    hfs_test::TempDir dir;
    std::string image = dir.path() + "/sync.img";
    // The ID of the file that owns the attribute, set by make.
    uint32_t file = 0;
    bool make(std::string *error) {
        hfs_test::BuilderOptions o;
        o.size = 8 << 20;
        hfs_test::ImageBuilder b(o);
        b.add_file(hfs_test::ImageBuilder::kRoot, "data", std::string(9000, 'o'));
        // The file itself is empty, so the extents found later under its ID belong to the
        // attribute and not to file data.
        file = b.add_file(hfs_test::ImageBuilder::kRoot, "owner", std::string());
        b.add_attribute(file, "user.big", std::string(20000, 'a'), true, {2, 3});
        return b.write(image, error);
    }
    // Opens the image for writing and hands the volume to the holder, through which the tests
    // later close it. The holder must really be a QVHFSVolumeHolder, as the static_cast does not
    // check. Returns false if the file or the volume cannot be opened.
    static bool open(QVVolumeHolder &holder, const std::string &path) {
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        if (!fd) return false;
        struct stat st;
        stat(path.c_str(), &st);
        HFSVolume *v = hfs_open(fd, 0, 0, uint64_t(st.st_size), "w");
        // Our own reference is dropped whether or not the volume opened, so neither path leaks it.
        cache_release(fd);
        if (!v) return false;
        static_cast<QVHFSVolumeHolder &>(holder).setHFSVolume(v);
        return true;
    }
};

TEST(DefragEngine, SynchroniseWritesNothingInTestModeOrWhenDisabled) {
    engine_test::diskBackend();
    SyncFixture f;
    std::string error;
    ASSERT_TRUE(f.make(&error)) << error;
    HolderController controller;
    auto engine = QVDefragEngine::engineWithDiskController<NamedEngine>(&controller);
    // No disk selected, no volume: a failed step.
    EXPECT_FALSE(engine->synchroniseWithDisk());
    controller.setDiskByName(QStringLiteral("sdx1"));
    // A disk name alone is not enough: the step still fails until the holder has a volume.
    EXPECT_FALSE(engine->synchroniseWithDisk());
    ASSERT_TRUE(SyncFixture::open(*controller.volumeHolder(), f.image));
    HFSVolume *v = controller.volumeHolder()->hfsVolume();

    // A released run stays busy until a durable flush: whether it is free
    // afterwards tells whether the flush happened. (Comparing the image's
    // bytes would race with the cache's background writer.)
    auto &defaults = JTUserDefaults::standardUserDefaults();
    struct Case {
        bool testMode, disabled, writes;
    } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}};
    // Each case gets four blocks of its own, 8 apart, starting 40, 32 and 24 blocks before the
    // volume's end. A run that an earlier case left busy is therefore not used again.
    uint32_t block = hfs_total_blocks(v) - 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.testMode << c.disabled);
        HFSPlusExtentDescriptor run{block, 4};
        block += 8;
        ASSERT_EQ(hfs_mark_allocated(v, &run), 0);
        // The allocation is flushed first, so the release that follows is the only change to this
        // run that is still waiting for a flush.
        ASSERT_EQ(hfs_fs_sync(v), 0);
        ASSERT_EQ(hfs_release(v, &run), 0);
        EXPECT_NE(hfs_extent_is_free(v, &run), 0);
        // Set only after the preparing flush, so that it affects the engine's step and not the
        // setup.
        if (c.testMode) hfs_set_options(HFS_OPTION_TEST_MODE);
        defaults.setBoolForKey(c.disabled, QStringLiteral("DisableDiskSynchronisation"));
        // The step reports success even when it is told to write nothing, so the return value
        // cannot show whether a flush took place.
        EXPECT_TRUE(engine->synchroniseWithDisk());
        // The option is not tied to a volume and would otherwise carry over into the next case.
        hfs_clear_options(HFS_OPTION_TEST_MODE);
        // hfs_extent_is_free gives 0 for a free run. In the third case the flush happens, the
        // result is 0 and both sides are true. In the first two the run stays busy and both sides
        // are false.
        EXPECT_EQ(hfs_extent_is_free(v, &run) == 0, c.writes);
    }
    // The defaults object is shared with other tests, so the key is taken out again.
    defaults.removeObjectForKey(QStringLiteral("DisableDiskSynchronisation"));
    controller.volumeHolder()->close();
}

// A copy taken right after the flush that follows an attribute-fork move
// is consistent without repair: the attributes tree reached the disk with
// the bitmap that freed the old run.
TEST(DefragEngine, SynchroniseLeavesTheDiskConsistentAfterAnAttributeMove) {
    engine_test::diskBackend();
    SyncFixture f;
    std::string error;
    ASSERT_TRUE(f.make(&error)) << error;
    HolderController controller;
    controller.setDiskByName(QStringLiteral("sdx1"));
    auto engine = QVDefragEngine::engineWithDiskController<NamedEngine>(&controller);
    ASSERT_TRUE(SyncFixture::open(*controller.volumeHolder(), f.image));
    HFSVolume *v = controller.volumeHolder()->hfsVolume();
    // The attribute's first extent, found through the volume model's map,
    // moved to the volume's end the way an engine moves it.
    auto map = controller.volumeHolder()->extentMap();
    ASSERT_TRUE(map->buildExtentMapWithBitmap(nullptr, true, nullptr));
    // A blockCount of 0 means that nothing has been found yet. The loop visits the whole map, but
    // this condition keeps the first match from being replaced by a later extent.
    HFSPlusExtentDescriptor from{0, 0};
    for (auto it = map->inOrderIterator(); it && it->moveToNext();)
        if (it->fork() == 2 && it->fileID() == f.file && from.blockCount == 0)
            from = {it->startBlock(), it->blockCount()};
    // The map describes the layout before the move, so it is dropped before the blocks change.
    map.reset();
    ASSERT_NE(from.blockCount, 0u);
    // Starts 10 blocks before the end, so the run must be no longer than that. A run of 2 blocks
    // would leave the last 8 untouched.
    HFSPlusExtentDescriptor to{hfs_total_blocks(v) - 10, from.blockCount};
    // The order matters: the new run is reserved, the extent is moved, and only then is the old
    // run released. Released earlier, those blocks could be handed out while the attribute still
    // lay in them.
    ASSERT_EQ(hfs_mark_allocated(v, &to), 0) << hfs_test::last_message();
    ASSERT_EQ(hfs_move_attr_extent(v, f.file, "user.big", &from, &to, 0, nullptr, nullptr), 0)
        << hfs_test::last_message();
    ASSERT_EQ(hfs_release(v, &from), 0) << hfs_test::last_message();
    ASSERT_TRUE(engine->synchroniseWithDisk());
    const std::string copy = f.dir.path() + "/copy.img";
    // The copy is made before the holder is closed. Closing could write what the flush had left
    // behind, and the test would then pass without the flush having done its work.
    engine_test::writeImage(copy, engine_test::readImage(f.image));
    controller.volumeHolder()->close();

    std::string why;
    auto holder = engine_test::openHolder(copy, "r", &why);
    ASSERT_TRUE(holder) << why;
    hfs_error_clear();
    // Three views of the copy must agree: the volume check, the comparison of the allocation and
    // the outside tools. An empty string means no complaint.
    EXPECT_EQ(hfs_check_volume(holder->hfsVolume(), 0, 1), 0) << hfs_test::last_message();
    EXPECT_EQ(hfs_test::check_allocation(holder->hfsVolume()), "");
    EXPECT_EQ(hfs_test::check_with_tools(copy, holder->hfsVolume()), "");
}

} // namespace
