// The used-range iterator of the partition library against a plain scan of
// the same bitmap, bit by bit, in one run: an aged pattern (runs of 256 bits
// on average) and alternating bits, over 2^27 bits.
//
// GPT maps against sgdisk on one image of 1024 entries and 1000 partitions:
// reading through the detector against `sgdisk -p`, and renaming one
// partition and writing against `sgdisk -c` on a copy.
#include "JTApp/JTBundle.h"
#include "libfsutils/fsu_alloc.h"
#include "libpart/GPTPartitionMap.h"
#include "libpart/JTUsedBitmap.h"
#include "libpart/PartitionMapDetector.h"
#include "libpart/testing/part_testing.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr uint64_t kBits = uint64_t(1) << 27;

std::shared_ptr<JTUsedBitmap> makeBitmap(bool alternating) {
    auto b = JTUsedBitmap::create();
    used_bitmap *r = b->usedBitmap();
    r->sectorSize = 512;
    r->blockSize = 4096;
    r->length = kBits;
    r->bitmap_bytes = kBits / 8;
    r->bitmap = static_cast<uint8_t *>(fsu_calloc(r->bitmap_bytes));
    if (alternating) {
        std::fill(r->bitmap, r->bitmap + r->bitmap_bytes, 0xAA);
        return b;
    }
    std::mt19937_64 random(7);
    bool used = true;
    for (uint64_t i = 0; i < kBits;) {
        const uint64_t run = 1 + random() % 511;
        for (uint64_t j = 0; j < run && i < kBits; j++, i++)
            if (used) r->bitmap[i / 8] |= uint8_t(0x80 >> (i % 8));
        used = !used;
    }
    return b;
}

// The plain scan: the same ranges, one call per range as the iterator's
// callers take them, found one bit at a time.
class PlainScan {
  public:
    explicit PlainScan(const used_bitmap &r) : r_(r) {}
    __attribute__((noinline)) std::optional<JTLargeRange> next() {
        const uint64_t n = r_.length;
        while (i_ < n && !bit(i_)) i_++;
        if (i_ >= n) return std::nullopt;
        const uint64_t start = i_;
        while (i_ < n && bit(i_)) i_++;
        return JTLargeRange(start * r_.blockSize, (i_ - start) * r_.blockSize);
    }

  private:
    bool bit(uint64_t i) const { return r_.bitmap[i / 8] & (0x80 >> (i % 8)); }
    const used_bitmap &r_;
    uint64_t i_ = 0;
};

uint64_t plainScan(const used_bitmap &r) {
    PlainScan scan(r);
    uint64_t bytes = 0;
    while (auto range = scan.next()) bytes += range->length();
    return bytes;
}

void BM_Iterator(benchmark::State &state) {
    auto b = makeBitmap(state.range(0) != 0);
    for (auto _ : state) {
        auto it = b->iterator();
        uint64_t n = 0;
        while (auto range = it.nextObject()) n += range->length();
        benchmark::DoNotOptimize(n);
    }
}

void BM_PlainScan(benchmark::State &state) {
    auto b = makeBitmap(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(plainScan(b->record()));
}

// Argument 0: aged pattern; 1: alternating bits.
BENCHMARK(BM_Iterator)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- GPT maps against sgdisk ----

constexpr uint64_t kImageBlocks = 2200000; // about 1 GiB, sparse
const std::string kImage = "/tmp/korvane_part_bench.img";
const std::string kCopy = "/tmp/korvane_part_bench_copy.img";

PartDiskPtr benchDisk() {
    static PartDiskPtr disk = part_testing::makeDisk(QStringLiteral("bench"), kImageBlocks);
    return disk;
}

// The image, made once: 1000 partitions of 2048 blocks in a 1024-entry table.
bool makeGPTImage() {
    static const bool made = [] {
        if (!part_testing::makeImageFile(kImage, kImageBlocks * 512)) return false;
        auto map = std::make_shared<GPTPartitionMap>(GPTPartitionMap::classObject());
        if (!map->initWithRequiredSize(benchDisk(), 1024)) return false;
        for (uint64_t i = 0; i < 1000; i++)
            if (!map->createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
                    QStringLiteral("Apple_HFS"), 2048 + i * 2048, 2048,
                    QStringLiteral("volume %1").arg(i), -1, {}))
                return false;
        DiskCachePtr cache = part_testing::imageDiskCache(kImage);
        const bool ok = cache && map->writePartitionMapWithDiskCache(cache.get()) && cache->flush();
        if (cache) cache->close();
        return ok;
    }();
    return made;
}

PartitionMapPtr detect(const std::string &path) {
    DiskCachePtr cache = part_testing::imageDiskCache(path);
    PartitionMapPtr map =
        PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMapForDevice(cache.get(),
                                                                                       benchDisk());
    cache->close();
    return map;
}

void BM_GPTReadThroughDetector(benchmark::State &state) {
    if (!makeGPTImage()) return state.SkipWithError("no image");
    for (auto _ : state) {
        PartitionMapPtr map = detect(kImage);
        if (!map || map->realPartitionCount() != 1000) return state.SkipWithError("bad read");
    }
}

void BM_SgdiskPrint(benchmark::State &state) {
    if (!makeGPTImage()) return state.SkipWithError("no image");
    const std::string command = "sgdisk -p " + kImage + " > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) return state.SkipWithError("sgdisk failed");
}

void BM_GPTRenameAndWrite(benchmark::State &state) {
    if (!makeGPTImage()) return state.SkipWithError("no image");
    // A sparse copy: the image is mostly holes.
    if (std::system(("cp --sparse=always " + kImage + " " + kCopy).c_str()) != 0)
        return state.SkipWithError("no copy");
    int round = 0;
    for (auto _ : state) {
        DiskCachePtr cache = part_testing::imageDiskCache(kCopy);
        PartitionMapPtr map =
            PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMapForDevice(
                cache.get(), benchDisk());
        PartitionMapPtr edited = map ? map->copy() : nullptr;
        if (!edited ||
            !edited->renamePartitionNewName(edited->partitionAt(2048 * 5)->partitionID(),
                                            QStringLiteral("renamed %1").arg(round++)) ||
            !edited->writePartitionMapWithDiskCache(cache.get()) || !cache->flush())
            return state.SkipWithError("rename failed");
        cache->close();
    }
}

void BM_SgdiskRename(benchmark::State &state) {
    if (!makeGPTImage()) return state.SkipWithError("no image");
    // A sparse copy: the image is mostly holes.
    if (std::system(("cp --sparse=always " + kImage + " " + kCopy).c_str()) != 0)
        return state.SkipWithError("no copy");
    int round = 0;
    for (auto _ : state) {
        const std::string command =
            "sgdisk -c 5:renamed" + std::to_string(round++) + " " + kCopy + " > /dev/null";
        if (std::system(command.c_str()) != 0) return state.SkipWithError("sgdisk failed");
    }
}

BENCHMARK(BM_GPTReadThroughDetector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgdiskPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GPTRenameAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgdiskRename)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // The type table and the boot program, from the build's resources.
    JTBundle::mainBundle().setBundlePath(QStringLiteral(KORVANE_APP_DIR));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(kImage);
    std::filesystem::remove(kCopy);
    return 0;
}
