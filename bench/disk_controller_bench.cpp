// The disk controller's safe check, asked by the engines once per extent:
// shouldAbort without a pause request against an uncontended std::mutex
// lock and unlock, both timed on the worker thread in batches of a million.
#include "DiskServices/JTDiskArbitration.h"
#include "engine/controller/QVDiskController.h"
#include "platform/diskarb/memory_backend.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>

namespace {

constexpr int kBatch = 1000000;

// Runs the given body as a job on the worker.
class BenchController : public QVDiskController {
  public:
    ~BenchController() override { stopWorker(); }
    std::function<void()> body;

  protected:
    bool moveBlocksParameters(const QString &, const QVariantMap &) override {
        body();
        return true;
    }
};

BenchController &controller() {
    static BenchController *c = [] {
        JTDiskArbitration::setBackend(diskarb::MemoryBackend::create());
        return new BenchController;
    }();
    return *c;
}

// Seconds one batch takes on the worker.
double onWorker(const std::function<void()> &batch) {
    std::promise<double> seconds;
    controller().body = [&] {
        auto start = std::chrono::steady_clock::now();
        batch();
        seconds.set_value(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    controller().moveBlocksInBackgroundParameters(QStringLiteral("bench"), {});
    return seconds.get_future().get();
}

void BM_ShouldAbortWithoutPause(benchmark::State &state) {
    for (auto _ : state) {
        state.SetIterationTime(onWorker([] {
            for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(controller().shouldAbort());
        }));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ShouldAbortWithoutPause)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UncontendedMutexLockUnlock(benchmark::State &state) {
    static std::mutex m;
    for (auto _ : state) {
        state.SetIterationTime(onWorker([] {
            for (int i = 0; i < kBatch; ++i) {
                m.lock();
                benchmark::ClobberMemory();
                m.unlock();
            }
        }));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UncontendedMutexLockUnlock)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
