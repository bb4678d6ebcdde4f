// One rebuild of the volume list for 500 disks (100 whole disks with four
// HFS+ volumes each) on the in-process disk back end, next to sorting the
// same 500 disk objects by name in the same run. The disks are in shuffled
// order for both; the rebuild's figure over the sort's is the ratio.
#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/JTBundle.h"
#include "app/controller/QVMainController.h"
#include "app/controller/QVVolumeListModel.h"
#include "platform/diskarb/memory_backend.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

namespace {

struct World {
    std::vector<JTDiskPtr> disks;
    std::unique_ptr<QVMainController> controller;
};

World &world() {
    static World *w = [] {
        using namespace diskarb;
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        // The build's app folder, with the media icons.
        JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_APP_DIR));
        auto backend = MemoryBackend::create();
        JTDiskArbitration::setBackend(backend);
        JTDiskArbitration::instance()->setMountTableSource(
            [] { return std::optional<std::vector<JTMountEntry>>(std::vector<JTMountEntry>{}); });
        std::vector<std::string> names;
        for (int d = 0; d < 100; ++d) {
            const std::string whole = "image" + std::to_string(d);
            backend->add_disk(whole,
                              {{kDADiskDescriptionMediaNameKey, std::string("Disk Image")},
                               {kDADiskDescriptionMediaIconKey, media_icon("DiskImage.png")}});
            names.push_back(whole);
            for (int p = 1; p <= 4; ++p) {
                const std::string volume = whole + "p" + std::to_string(p);
                backend->add_disk(volume,
                                  {{kDADiskDescriptionVolumeKindKey, std::string("hfs")},
                                   {kDADiskDescriptionVolumeNameKey, "Volume " + volume},
                                   {kDADiskDescriptionMediaIconKey, media_icon("DiskImage.png")}});
                names.push_back(volume);
            }
        }
        backend->settle();
        auto *made = new World;
        for (const std::string &n : names)
            made->disks.push_back(
                JTDiskArbitration::instance()->diskFromBSDName(QString::fromStdString(n)));
        std::shuffle(made->disks.begin(), made->disks.end(), std::mt19937(42));
        made->controller = std::make_unique<QVMainController>();
        return made;
    }();
    return *w;
}

void BM_VolumeListRebuild(benchmark::State &state) {
    World &w = world();
    size_t rows = 0;
    for (auto _ : state) {
        const QVariantList list = w.controller->volumeListForDisks(w.disks);
        rows = size_t(list.size());
        benchmark::DoNotOptimize(list);
    }
    state.counters["wholeDisks"] = double(rows);
}
BENCHMARK(BM_VolumeListRebuild)->Unit(benchmark::kMicrosecond);

void BM_SortDisksByName(benchmark::State &state) {
    World &w = world();
    for (auto _ : state) {
        std::vector<JTDiskPtr> sorted = w.disks;
        std::sort(sorted.begin(), sorted.end(), [](const JTDiskPtr &a, const JTDiskPtr &b) {
            return QVCompareNumerically(a->mediaBSDName(), b->mediaBSDName()) < 0;
        });
        benchmark::DoNotOptimize(sorted);
    }
}
BENCHMARK(BM_SortDisksByName)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The layer's thread and the disks outlive main.
    std::quick_exit(0);
}
