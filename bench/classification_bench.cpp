// The classification's figures on the sparse builder volume of many files
// (three one-block fragments each, folders of 1000) that the extent map's
// benchmark uses, with the 30-class set of bench/classification_bench.classes:
//
//   BM_ExtentMapBuild             the map's build alone (files per second)
//   BM_ExtentMapBuildClassifying  the build with a delegate that classifies
//                                 every extent, as the disk controller does;
//                                 the delegate's cost per extent is the
//                                 difference to the plain build
//   BM_ClassifyFiles              every file classified once, catalog objects
//                                 read beforehand; "vs_build" is its files per
//                                 second over the plain build's. The best of
//                                 KORVANE_BENCH_PASSES passes (default 1) gives
//                                 the nanoseconds per file of the class and of
//                                 both classes, as a read asks them
//
// KORVANE_BENCH_FILES sets the file count (default 1 000 000), KORVANE_BENCH_DIR
// the folder for the image (default /tmp); an image made earlier is reused.
#include "JTApp/JTBundle.h"
#include "classification/QVClassificationEngine.h"
#include "fixture_support.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_volume.h"
#include "many_files_image.h"
#include "volume/JTFolderTree.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVHFSExtentMapObject.h"
#include "volume/QVVolumeHolder.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace many_files_image;

// The class set, read after the shipped built-in rules.
std::shared_ptr<QVClassificationEngine> loadSet() {
    static hfs_test::TempDir dir;
    const QString root = QString::fromStdString(dir.path());
    QDir().mkpath(root + "/share/korvane");
    QFile::remove(root + "/share/korvane/builtin.classes");
    QFile::copy(QStringLiteral(KORVANE_SOURCE_DIR "/share/korvane/builtin.classes"),
                root + "/share/korvane/builtin.classes");
    JTBundle::mainBundle().setBundlePath(root);
    return QVClassificationEngine::classificationEngineFromFile(
        QStringLiteral(KORVANE_SOURCE_DIR "/bench/classification_bench.classes"));
}

// The disk controller's part in a build: nothing, or the classes of each
// reported extent.
class Delegate : public QVExtentMapDelegate {
  public:
    explicit Delegate(QVClassificationEngine *engine) : engine_(engine) {}
    bool respondsToExtentMapGotExtentForObject() const override { return true; }
    void extentMapGotExtentForObject(QVHFSExtentMap *, QVHFSExtentMapObject *entry,
                                     const std::shared_ptr<QVCatalogObject> &object) override {
        ++extents;
        if (!engine_ || !object) return;
        QVClassificationClass *cls = engine_->classFromCatalogFile(*object);
        entry->setCategory(cls ? cls->classID() : 0);
        if (QVClassificationClass *display = engine_->displayClassFromCatalogFile(*object))
            entry->setDisplayCategory(display->classID());
    }
    uint64_t extents = 0;

  private:
    QVClassificationEngine *engine_;
};

double g_buildSeconds = 0;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void build(benchmark::State &state, bool classify) {
    if (!ensureImage()) return state.SkipWithError("the builder could not make the image");
    auto engine = loadSet();
    if (!engine) return state.SkipWithError("the class set did not load");
    double took = 0;
    uint64_t extents = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto holder = openImage();
        if (!holder) return state.SkipWithError("no volume");
        auto tree = JTFolderTree::folderTreeWithVolume(holder);
        if (classify && !engine->compileForVolume(holder, nullptr, nullptr, tree))
            return state.SkipWithError("the class set did not compile");
        auto map = holder->extentMap();
        Delegate delegate(classify ? engine.get() : nullptr);
        map->setDelegate(&delegate);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!map->buildExtentMapWithBitmap(nullptr, false, tree.get()))
            return state.SkipWithError("the build failed");
        took = seconds(start);
        extents = delegate.extents;
        state.PauseTiming();
        engine->flushCompiledEngine();
        map.reset();
        state.ResumeTiming();
    }
    state.counters["files_per_second"] = fileCount() / took;
    state.counters["extents"] = double(extents);
    if (!classify) {
        g_buildSeconds = took;
    } else if (g_buildSeconds > 0 && extents) {
        state.counters["delegate_ns_per_extent"] = (took - g_buildSeconds) * 1e9 / double(extents);
    }
}

void BM_ExtentMapBuild(benchmark::State &state) {
    build(state, false);
}

void BM_ExtentMapBuildClassifying(benchmark::State &state) {
    build(state, true);
}

int collectFiles(const char *, const hfs_catalog_record *r, void *context) {
    auto *cnids = static_cast<std::vector<uint32_t> *>(context);
    if (r->recordType == kHFSPlusFileRecord) cnids->push_back(r->file.fileID);
    return 0;
}

int collectFolders(const char *, const hfs_catalog_record *r, void *context) {
    auto *cnids = static_cast<std::vector<uint32_t> *>(context);
    if (r->recordType == kHFSPlusFolderRecord) cnids->push_back(r->folder.folderID);
    return 0;
}

void BM_ClassifyFiles(benchmark::State &state) {
    if (!ensureImage()) return state.SkipWithError("the builder could not make the image");
    auto engine = loadSet();
    auto holder = openImage();
    if (!engine || !holder) return state.SkipWithError("no class set or no volume");
    // The catalog objects first.
    std::vector<uint32_t> folders, files;
    if (hfs_catalog_enumerate_folder_content(holder->hfsVolume(), 2, collectFolders, &folders) < 0)
        std::abort(); // the bench cannot go on
    for (uint32_t folder : folders)
        if (hfs_catalog_enumerate_folder_content(holder->hfsVolume(), folder, collectFiles,
                                                 &files) < 0)
            std::abort(); // the bench cannot go on
    auto catalog = holder->catalog();
    std::vector<QVCatalogObjectRef> objects;
    objects.reserve(files.size());
    for (uint32_t cnid : files)
        if (QVCatalogObjectRef object = catalog->catalogObjectForCNID(cnid))
            objects.push_back(object);
    auto tree = JTFolderTree::folderTreeWithVolume(holder);
    if (!engine->compileForVolume(holder, nullptr, nullptr, tree))
        return state.SkipWithError("the class set did not compile");
    double took = 0;
    const char *passesText = std::getenv("KORVANE_BENCH_PASSES");
    const int passes = passesText ? std::max(1, std::atoi(passesText)) : 1;
    double bothBest = 1e9;
    for (auto _ : state) {
        took = 1e9;
        for (int pass = 0; pass < passes; ++pass) {
            auto start = std::chrono::steady_clock::now();
            uint64_t sum = 0;
            for (const QVCatalogObjectRef &object : objects)
                if (QVClassificationClass *cls = engine->classFromCatalogFile(*object))
                    sum += cls->classID();
            benchmark::DoNotOptimize(sum);
            took = std::min(took, seconds(start));
            // Both classes at once, as a read asks them.
            start = std::chrono::steady_clock::now();
            for (const QVCatalogObjectRef &object : objects) {
                QVClassificationClass *display = nullptr;
                if (QVClassificationClass *cls = engine->classesFromCatalogFile(*object, &display))
                    sum += cls->classID();
                if (display) sum += display->classID();
            }
            benchmark::DoNotOptimize(sum);
            bothBest = std::min(bothBest, seconds(start));
        }
    }
    state.counters["main_ns_per_file"] = took * 1e9 / double(objects.size());
    state.counters["both_ns_per_file"] = bothBest * 1e9 / double(objects.size());
    const double perSecond = double(objects.size()) / took;
    state.counters["files"] = double(objects.size());
    state.counters["files_per_second"] = perSecond;
    if (g_buildSeconds > 0) state.counters["vs_build"] = perSecond / (fileCount() / g_buildSeconds);
}

} // namespace

BENCHMARK(BM_ExtentMapBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExtentMapBuildClassifying)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_ClassifyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
