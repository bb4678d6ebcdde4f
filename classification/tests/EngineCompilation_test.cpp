// A loaded class set compiled for a volume through the engine: operation
// texts and aborts, volume sequences and flushes, readers while a
// compilation replaces the classifiers, and maps built with a controller
// that classifies every extent.
#include "ClassifierFixture.h"
#include "RuleFixture.h"

#include "JTApp/JTException.h"
#include "fixture_support.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/testing/ScriptedDiskController.h"

#include <QFile>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace classifier_test;

// The directory is fixed at build time by KORVANE_RESOURCES. The check is EXPECT because ASSERT
// can't be used in a function that returns a value: if the file doesn't open, the test is marked
// failed, but the caller still goes on with an empty array.
QByteArray resource(const char *name) {
    QFile file(QStringLiteral(KORVANE_RESOURCES "/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The classes overlap on purpose and their order counts: /Docs/a.txt satisfies both Docs and Text,
// and the tests expect Docs. The raw string keeps both backslashes, so the rule text holds an
// escaped one and the pattern that results is \.txt$. Docs names a folder, which ties the compiled
// main classifier to one volume; the sequence test relies on that.
const char *const kRules = R"(
class "Docs"
{
    match files where file is within "/Docs"
}
class "Text"
{
    match files where name ~= "\\.txt$"
}
class "Big"
{
    match files where size > 4000
}
)";

// GoogleTest builds a new fixture object for each test, so no test sees the reloads, recorded
// texts or abort settings that another one left in volume_ or controller_.
class EngineCompilation : public RuleFixture {
  protected:
    // The base class is set up first, then the built-in set is installed, before a test calls
    // load(). Results such as Journal, which kRules doesn't define, depend on it.
    void SetUp() override {
        RuleFixture::SetUp();
        setBuiltin(resource("builtin.classes"));
    }
    BuilderVolume volume_;
    // Passed to compileForVolume twice, once for each of two parameters. Other tests pass null for
    // both, so compilation has to work without a controller.
    ScriptedDiskController controller_;
};

TEST_F(EngineCompilation, CompilesBothClassifiersAndTellsEachClass) {
    auto engine = load(kRules);
    ASSERT_TRUE(engine) << log_.join(QLatin1Char('\n')).toStdString();
    // Before the first compilation a lookup answers null and doesn't throw. The throw seen in
    // VolumeSequencesAndFlushes belongs to an engine that is compiled, but for an older volume
    // sequence.
    EXPECT_TRUE(engine->needsRecompileForVolume(volume_.holder.get()));
    EXPECT_EQ(engine->classFromCatalogFile(*volume_.object("/top.txt")), nullptr);
    auto tree = JTFolderTree::folderTreeWithVolume(volume_.holder);
    ASSERT_TRUE(engine->compileForVolume(volume_.holder, &controller_, &controller_, tree));

    // Main classes in priority order, then the display classes.
    QStringList expected;
    // Two passes over the same list: the first keeps the main classes, the second the display
    // classes, and inside each group the order of classes() is kept. Comparing whole lists also
    // catches a text that is missing, repeated or out of place.
    for (bool display : {false, true})
        for (QVClassificationClass *cls : engine->classes())
            if (cls->isDisplayClass() == display)
                expected << QStringLiteral("Compiling (%1)").arg(cls->name());
    EXPECT_EQ(controller_.operationTexts(), expected);

    // A null name means that no main class takes the file. /rsrc-only is outside /Docs and doesn't
    // end in .txt, so it falls through the first two rules and reaches Big by its size; /setuid
    // falls through all three.
    const std::pair<const char *, const char *> classes[] = {
        {"/Docs/a.txt", "Docs"}, {"/Docs/Inner/deep.bin", "Docs"},
        {"/top.txt", "Text"},    {"/Other/b.txt", "Text"},
        {"/rsrc-only", "Big"},   {"/setuid", nullptr},
        {"/.journal", "Journal"}};
    for (const auto &[path, name] : classes) {
        QVClassificationClass *cls = engine->classFromCatalogFile(*volume_.object(path));
        // QString::fromUtf8 turns a null pointer into a null string, which equals QString(), so
        // the /setuid row needs no branch of its own.
        EXPECT_EQ(cls ? cls->name() : QString(), QString::fromUtf8(name)) << path;
    }
    QVClassificationClass *fragmented = engine->fragmentedClass();
    ASSERT_TRUE(fragmented);
    // The two classifiers answer independently: deep.bin is Docs in the table above and fragmented
    // here, while a.txt is Docs too and has no display class.
    EXPECT_EQ(engine->displayClassFromCatalogFile(*volume_.object("/Docs/Inner/deep.bin")),
              fragmented);
    EXPECT_EQ(engine->displayClassFromCatalogFile(*volume_.object("/Docs/a.txt")), nullptr);
}

TEST_F(EngineCompilation, AnAbortBetweenClassesLeavesNoClassifier) {
    auto engine = load(kRules);
    ASSERT_TRUE(engine);
    qsizetype mainClasses = 0;
    // Adds 1 for each class that isn't a display class. The count depends on the built-in set as
    // well as on kRules, so it is computed here and not written as a number.
    for (QVClassificationClass *cls : engine->classes()) mainClasses += !cls->isDisplayClass();
    // After the first class, the third, and after the main classifier.
    for (uint64_t at : {uint64_t(1), uint64_t(3), uint64_t(mainClasses + 1)}) {
        SCOPED_TRACE(at);
        // Clearing first makes the texts counted below belong to this round alone.
        controller_.clear();
        controller_.abortAtCall = at;
        EXPECT_FALSE(engine->compileForVolume(volume_.holder, &controller_, &controller_, nullptr));
        // The last round aborts when the main classes are already done, and still neither
        // classifier may remain: a compilation installs both or none.
        EXPECT_FALSE(engine->hasClassifier());
        EXPECT_FALSE(engine->hasDisplayClassifier());
        // One text is told before each main class is compiled, so aborting at call 1 leaves one
        // text and at call 3 three. At mainClasses + 1 the abort comes before the first display
        // class is told, so the count stays at mainClasses.
        EXPECT_EQ(controller_.operationTexts().size(), std::min(qsizetype(at), mainClasses));
        EXPECT_EQ(engine->classFromCatalogFile(*volume_.object("/top.txt")), nullptr);
    }
    // A class that cannot be compiled fails the whole set.
    auto bad = load("class \"Bad\"\n{\n    match files where creator = \"abc\"\n}\n");
    // Loading accepts the three-letter creator code; the expression made from it is merely marked
    // invalid, so the error first shows when the set is compiled.
    ASSERT_TRUE(bad);
    controller_.clear();
    EXPECT_FALSE(bad->compileForVolume(volume_.holder, &controller_, &controller_, nullptr));
    EXPECT_FALSE(bad->hasClassifier());
}

// A reader that counted itself before a recompilation may still hold the
// old program: the compilation waits for it. Before the first compilation
// there is nothing to hold, and nothing waits.
TEST_F(EngineCompilation, ARecompilationWaitsForCountedReadersAndAFirstOneDoesNot) {
    auto engine = load(kRules);
    ASSERT_TRUE(engine);
    // Raising the count by hand plays a reader that is in the middle of a lookup. It is done
    // before the first compilation, so if that one waited for readers, the test would hang on the
    // next line.
    engine->useCount.fetch_add(1);
    ASSERT_TRUE(engine->compileForVolume(volume_.holder, nullptr, nullptr, nullptr));

    std::atomic<bool> done{false};
    // The second compilation blocks until the count drops, so it needs a thread of its own. The
    // lambda captures locals by reference, which holds because the thread is joined before they go
    // out of scope.
    std::thread recompile([&] {
        EXPECT_TRUE(engine->compileForVolume(volume_.holder, nullptr, nullptr, nullptr));
        done.store(true);
    });
    // The pause has to be long enough for the thread to take the old classifier away, as the check
    // on hasClassifier() expects. An unset done flag alone would prove little, since it is also
    // unset when the thread hasn't started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    // The old classifier is withdrawn before the wait begins. Readers that arrive now find none
    // and get null, so the compilation waits just for those already counted.
    EXPECT_FALSE(engine->hasClassifier());
    // This must come before join(): the compiling thread is waiting for this very count, and
    // joining first would block forever.
    engine->useCount.fetch_sub(1);
    recompile.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(engine->classFromCatalogFile(*volume_.object("/top.txt"))->name(),
              QStringLiteral("Text"));
}

TEST_F(EngineCompilation, VolumeSequencesAndFlushes) {
    auto specific = load(kRules);
    ASSERT_TRUE(specific);
    ASSERT_TRUE(specific->compileForVolume(volume_.holder, nullptr, nullptr, nullptr));
    EXPECT_FALSE(specific->needsRecompileForVolume(volume_.holder.get()));
    // Fetched before the reload and kept, to be classified again once the volume has moved on.
    QVCatalogObjectRef before = volume_.object("/top.txt");

    volume_.holder->reloadVolume();
    ASSERT_TRUE(volume_.holder->volume());
    EXPECT_TRUE(specific->needsRecompileForVolume(volume_.holder.get()));
    // A classifier that names paths refuses to answer when its sequence is behind the volume's. It
    // throws instead of giving a class that may rest on outdated paths.
    EXPECT_THROW(specific->classFromCatalogFile(*volume_.object("/top.txt")), JTAssertionFailure);
    // Adopting the holder's current sequence makes the compiled classifier usable again without
    // compiling. The object fetched before the reload is then classified as well.
    specific->setSequence(QVVolumeSequenceOfHolder(volume_.holder.get()));
    EXPECT_FALSE(specific->needsRecompileForVolume(volume_.holder.get()));
    EXPECT_EQ(specific->classFromCatalogFile(*before)->name(), QStringLiteral("Text"));

    // Only the main classifier names a path: only it goes.
    specific->flushCompiledEngineIfVolumeSpecific();
    EXPECT_FALSE(specific->hasClassifier());
    EXPECT_TRUE(specific->hasDisplayClassifier());
    // One missing classifier is enough to call for a recompilation, even with the display
    // classifier still in place.
    EXPECT_TRUE(specific->needsRecompileForVolume(volume_.holder.get()));

    auto plain = load("class \"Text\"\n{\n    match files where name ~= \"txt$\"\n}\n");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->compileForVolume(volume_.holder, nullptr, nullptr, nullptr));
    volume_.holder->reloadVolume();
    // With no path in its rules, the compiled set doesn't depend on the volume's sequence. The
    // reload leaves it valid and the volume-specific flush passes it by; the plain flush further
    // down drops both classifiers regardless.
    EXPECT_FALSE(plain->needsRecompileForVolume(volume_.holder.get()));
    plain->flushCompiledEngineIfVolumeSpecific();
    EXPECT_TRUE(plain->hasClassifier());
    EXPECT_TRUE(plain->hasDisplayClassifier());
    plain->flushCompiledEngine();
    EXPECT_FALSE(plain->hasClassifier());
    EXPECT_FALSE(plain->hasDisplayClassifier());
}

// Four readers classify the same files while the classifiers are compiled
// again and again: each answer is null or a live class of the set.
TEST_F(EngineCompilation, ReadersWhileCompiling) {
    // Both classes name a path. In Text, a name beginning with a slash becomes a test on the full
    // path, so that class mixes a pattern search with a path comparison.
    auto engine = load(R"(
class "Text"
{
    match files where name ~= "\\.txt$" and name != "/Docs/a.txt"
}
class "Big"
{
    match files where size > 4000 or containing folder = "/Docs/Inner"
}
)");
    ASSERT_TRUE(engine);
    // Files and classes are fetched before the threads start, so the readers share them without a
    // lock and nothing changes them meanwhile.
    const auto files = volume_.files();
    const QList<QVClassificationClass *> classes = engine->classes();
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, bad{0};
    std::vector<std::thread> readers;
    // The readers start before the first compilation, so they also run through the time when there
    // is no classifier at all.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (const auto &[path, object] : files) {
                    QVClassificationClass *a = engine->classFromCatalogFile(*object);
                    QVClassificationClass *b = engine->displayClassFromCatalogFile(*object);
                    // contains() compares pointers and doesn't follow them, so a stale pointer
                    // would be counted as bad and not crash the reader.
                    for (QVClassificationClass *c : {a, b})
                        if (c && !classes.contains(c)) bad.fetch_add(1);
                    if (a) answers.fetch_add(1);
                }
            }
        });
    // EXPECT and not ASSERT: returning from the test here would destroy threads that are still
    // joinable, which ends the process.
    for (int round = 0; round < 4; ++round)
        EXPECT_TRUE(engine->compileForVolume(volume_.holder, nullptr, nullptr, nullptr));
    while (answers.load() == 0) std::this_thread::yield();
    // The loop above waits until some reader has got a class from a compiled classifier. After the
    // flush lookups answer null, so the count could stay at zero for good. The flush itself runs
    // while the readers are still working.
    engine->flushCompiledEngine();
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(answers.load(), 0);
}

// The disk controller's part in a map build: every reported extent gets the
// class of its file and, where there is one, its display class.
class ClassifyingController : public ScriptedDiskController {
  public:
    explicit ClassifyingController(QVClassificationEngine *engine) : engine_(engine) {}
    // Called by the map during its build, so the engine must already be compiled. An entry without
    // an object keeps the categories it came with.
    void extentMapGotExtentForObject(QVHFSExtentMap *map, QVHFSExtentMapObject *entry,
                                     const QVCatalogObjectRef &object) override {
        if (object) {
            QVClassificationClass *cls = engine_->classFromCatalogFile(*object);
            // Category 0 stands for no class. The display category is set just when there is a
            // display class; otherwise the entry is expected to report its main category for
            // display too.
            entry->setCategory(cls ? cls->classID() : 0);
            if (QVClassificationClass *display = engine_->displayClassFromCatalogFile(*object))
                entry->setDisplayCategory(display->classID());
        }
        // Runs for entries without an object as well. The base class records the extent in
        // gotExtents(), which the map test walks afterwards.
        ScriptedDiskController::extentMapGotExtentForObject(map, entry, object);
    }

  private:
    // Borrowed, not owned: the engine has to outlive the controller.
    QVClassificationEngine *engine_;
};

TEST_F(EngineCompilation, MapsOfEveryFixtureCarryTheClasses) {
    setBuiltin(resource("builtin.classes"));
    auto defaults = loadFile(QStringLiteral(KORVANE_RESOURCES "/Default.classes"));
    ASSERT_TRUE(defaults) << log_.join(QLatin1Char('\n')).toStdString();
    for (const std::string &name : hfs_test::fixture_names()) {
        SCOPED_TRACE(name);
        hfs_test::FixtureImage image(name);
        ASSERT_TRUE(image.ok()) << image.error();
        cache_ref fd = jt_fd_open(nullptr, image.path().c_str(), O_RDONLY);
        ASSERT_TRUE(fd);
        struct stat st;
        ASSERT_EQ(stat(image.path().c_str(), &st), 0);
        HFSVolume *hfs =
            hfs_open(fd, 0, 0, uint64_t(st.st_size), name == "small-frag-wrapped" ? "r{" : "r");
        // This reference is given back before the result is checked, so it isn't leaked when
        // opening fails.
        cache_release(fd);
        ASSERT_TRUE(hfs);
        auto holder = QVHFSVolumeHolder::volumeHolder();
        holder->setHFSVolume(hfs);

        auto tree = JTFolderTree::folderTreeWithVolume(holder);
        ClassifyingController controller(defaults.get());
        // Compilation comes before the map is built, because the controller classifies files while
        // the build runs. The delegate and the fragmented category are set before the build for
        // the same reason.
        ASSERT_TRUE(defaults->compileForVolume(holder, &controller, &controller, tree));
        auto map = holder->extentMap();
        map->setDelegate(&controller);
        map->setFragmentedCategory(defaults->fragmentedClass()->classID());
        ASSERT_TRUE(map->buildExtentMapWithBitmap(&controller, false, tree.get()))
            << map->failureReason().toStdString();

        auto catalog = holder->catalog();
        size_t checked = 0, fragmented = 0;
        for (const auto &got : controller.gotExtents()) {
            if (!got.object) continue;
            // The entry is read back from the finished map by its first block, and its file is
            // looked up again through the catalog. The comparison therefore doesn't lean on the
            // object that was handed to the controller.
            std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(got.startBlock);
            ASSERT_TRUE(entry);
            QVCatalogObjectRef file = catalog->catalogObjectForExtent(*entry);
            ASSERT_TRUE(file) << got.fileID;
            QVClassificationClass *cls = defaults->classFromCatalogFile(*file);
            QVClassificationClass *display = defaults->displayClassFromCatalogFile(*file);
            EXPECT_EQ(entry->category(), cls ? cls->classID() : 0) << got.fileID;
            // The display category falls back in two steps: the display class, then the main
            // class, then 0. A file of a main class with ID 5 and no display class must show 5.
            EXPECT_EQ(entry->displayCategory(),
                      display ? display->classID() : (cls ? cls->classID() : 0))
                << got.fileID;
            if (entry->displayCategory() == map->fragmentedCategory()) ++fragmented;
            ++checked;
        }
        // Without this, a map that reported no files would pass, since the loop would have checked
        // nothing.
        EXPECT_GT(checked, 0u);
        // rfind with position 0 tests for a prefix. These fixtures must yield at least one
        // fragmented extent.
        if (name.rfind("small-frag", 0) == 0) {
            EXPECT_GT(fragmented, 0u);
        }
        // The engine is shared by all fixtures, so the classifiers made for this volume are
        // dropped before the next image is opened.
        defaults->flushCompiledEngine();
    }
}

} // namespace
