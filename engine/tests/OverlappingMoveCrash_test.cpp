// Power cuts during a move whose target overlaps its own source (a slide),
// made through the engines' one road for moving data. The copy overwrites
// part of its source, so until the record naming the target is durable a
// cut must not find the source overwritten. A recording device logs every
// write, flush and sync of the move and of the safe point after it; the disk
// is rebuilt as a cut leaves it after every write and at every flush, and
// each state must open writable (its journal replayed), pass our check and
// read every file's bytes as before; sleuthkit lists every sixth state and the
// end alike and reads the moved file. After the move the extent is one, at its
// target.
#include "engine/testing/ServicesTestSupport.h"

#include "bench_volumes.h"
#include "crash_recording.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "engine/engines/QVDefragEngine.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

namespace {

using bytes_t = std::vector<uint8_t>;

using Engine = services_test::TestEngine;

using Controller = services_test::WorkerController;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kSlid = 300; // the first block of the 64-block extent that slides
constexpr uint32_t kLength = 64;
constexpr uint32_t kBefore = 274; // an 8-block file ending just below the lowest target
constexpr uint32_t kAfter = 384;  // an 8-block file starting just above the highest target

// A volume of a few files with bytes that differ block by block: the one
// that slides at kSlid, neighbours on either side of where it may go, and
// some small and fragmented files elsewhere. Empty when it cannot be made.
bytes_t slideVolume(bool journaled, std::string *error) {
    hfs_test::BuilderOptions o;
    o.size = 2 << 20;
    o.journal_size = journaled ? 512 << 10 : 0;
    hfs_test::ImageBuilder b(o);
    using hfs_test::ImageBuilder;
    b.add_file(ImageBuilder::kRoot, "slid", hfs_test::pattern(kLength * kBlock - 100, 11));
    b.add_file(ImageBuilder::kRoot, "before", hfs_test::pattern(8 * kBlock, 12));
    b.add_file(ImageBuilder::kRoot, "after", hfs_test::pattern(8 * kBlock - 1, 13));
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "d");
    for (uint32_t i = 0; i < 6; i++)
        b.add_file(i % 2 ? folder : ImageBuilder::kRoot, "f" + std::to_string(i),
                   hfs_test::pattern(5 * kBlock - 30 * i, 20 + i),
                   i % 3 ? std::vector<uint32_t>{2, 3} : std::vector<uint32_t>{});
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/slide.img";
    if (!b.write(path, error)) return {};
    for (const auto &[file, block] :
         {std::pair{"/slid", kSlid}, std::pair{"/before", kBefore}, std::pair{"/after", kAfter}})
        if (!engine_bench::place_extent(path, file, 0, block, error)) return {};
    std::string data;
    if (!hfs_test::read_file(path, &data)) {
        *error = "cannot read " + path;
        return {};
    }
    return bytes_t(data.begin(), data.end());
}

struct Case {
    const char *name;
    bool journaled;
    int32_t shift; // blocks, less than the extent's length either way
};

// The move through the engine and the safe point after it, on a volume over
// a recording device, closed afterwards; what the device received.
hfs_test::Recording slideThroughTheEngine(const bytes_t &initial, uint32_t target) {
    services_test::useMemoryBackend();
    hfs_test::RecordingDisk disk(initial, 0);
    Controller controller;
    HFSVolume *v = hfs_open(disk.cache(), 0, 0, initial.size(), "r+");
    EXPECT_NE(v, nullptr) << hfs_test::last_message();
    if (!v) return disk.finish();
    controller.setDiskByName(services_test::hfsDiskName());
    controller.diskVolumeHolder()->close();
    controller.diskVolumeHolder()->setHFSVolume(v);
    auto engine = std::make_shared<Engine>(&controller);
    controller.runOnWorker([&] {
        ASSERT_TRUE(controller.QVDCreadBitmap());
        auto map = controller.diskVolumeHolder()->extentMap();
        ASSERT_TRUE(map->buildExtentMapWithBitmap(&controller, false, nullptr));
        controller.setExtentMap(map);
        const std::optional<QVHFSExtentMapObject> entry = map->extentMapEntryForBlock(kSlid);
        ASSERT_TRUE(entry);
        ASSERT_EQ(entry->startBlock(), kSlid);
        ASSERT_EQ(entry->blockCount(), kLength);
        HFSFile *file = engine->fileForCNID(entry->fileID());
        ASSERT_NE(file, nullptr);
        std::optional<JTError> error;
        const bool moved = engine->moveFileExtentToBlockError(file, *entry, target, &error);
        hfs_close(file);
        EXPECT_TRUE(moved) << (error ? error->localizedDescription().toStdString() : "");
        EXPECT_TRUE(engine->synchroniseWithDisk());
    });
    engine.reset();
    controller.setExtentMap(nullptr);
    services_test::closeInController(&controller);
    return disk.finish();
}

TEST(OverlappingMoveCrash, EveryCutOfASlideKeepsEveryFileTable) {
    const Case cases[] = {{"down, journaled", true, -18},
                          {"up, journaled", true, 20},
                          {"down, without a journal", false, -18},
                          {"up, without a journal", false, 20}};
    const bool tools = !hfs_test::find_tool("fls").empty() && !hfs_test::find_tool("icat").empty();
    if (!tools && hfs_test::tools_required()) FAIL() << "missing tool: fls";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const bytes_t initial = slideVolume(c.journaled, &error);
        ASSERT_FALSE(initial.empty()) << error;
        const hfs_test::Baseline base = hfs_test::baseline_of(initial);
        ASSERT_EQ(base.expected.size(), 9u) << hfs_test::last_message();
        const uint32_t target = uint32_t(int32_t(kSlid) + c.shift);
        hfs_test::Recording r = slideThroughTheEngine(initial, target);
        if (::testing::Test::HasFatalFailure()) return;

        // The extent ended at its target, whole.
        {
            hfs_test::MemoryVolume m(r.final_image, "r");
            ASSERT_NE(m.v, nullptr) << hfs_test::last_message();
            HFSFile *f = hfs_open_with_cnid(m.v, base.cnids.at("/slid"), "r");
            ASSERT_NE(f, nullptr) << hfs_test::last_message();
            const auto extents = hfs_test::extents_of(f, HFSDataFork);
            hfs_close(f);
            ASSERT_EQ(extents.size(), 1u);
            EXPECT_EQ(extents[0].startBlock, target);
            EXPECT_EQ(extents[0].blockCount, kLength);
        }

        // The blocks under the source and the target are file data only: a
        // disk may write back what reached them after the last sync in any
        // order, or not at all.
        const uint64_t low = std::min(kSlid, target), high = std::max(kSlid, target) + kLength;
        r.lost_unless_synced.push_back({low * kBlock, (high - low) * kBlock});

        // A cut after every write and at every flush, then the end.
        std::map<uint64_t, std::string> cuts;
        const std::set<uint64_t> syncs(r.syncs.begin(), r.syncs.end());
        for (size_t k = 0; k < r.flushes.size(); k++)
            cuts[r.flushes[k]] = (syncs.count(r.flushes[k]) ? "at sync " : "at flush ") +
                                 std::to_string(k + 1) + " of " + std::to_string(r.flushes.size());
        for (size_t i = 0; i < r.writes.size(); i++)
            cuts[r.writes[i].seq + 1] = "after write " + std::to_string(i + 1) + " of " +
                                        std::to_string(r.writes.size()) + " (block " +
                                        std::to_string(r.writes[i].offset / kBlock) + ", " +
                                        std::to_string(r.writes[i].length) + " bytes)";
        ASSERT_FALSE(r.writes.empty());
        hfs_test::TempDir dir;
        const std::vector<std::string> sample{"/slid"};
        const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
        int faults = 0, judged = 0, repaired = 0;
        auto one = [&](const std::string &what, const bytes_t &state) {
            bytes_t after;
            const bool withTools = tools && (judged++ % 6 == 0 || what == "end");
            std::string fault = hfs_test::judge_or_repair(state, base.expected, c.journaled,
                                                          withTools ? &after : nullptr, &repaired);
            if (fault.empty() && withTools)
                fault =
                    hfs_test::judge_with_sleuthkit(after, base.expected, {}, sample, dir.path());
            if (!fault.empty() && faults++ < 4) ADD_FAILURE() << what << ": " << fault;
            hfs_error_clear();
        };
        // A flush with no write since the one before leaves the state that
        // was judged already.
        bytes_t previousState;
        for (const auto &[seq, what] : cuts) {
            bytes_t state = r.image_at(seq);
            if (state == previousState) continue;
            one("cut " + what, state);
            previousState.swap(state);
        }
        one("end", r.final_image);
        hfs_set_log_handler(previous);
        EXPECT_EQ(faults, 0);
        std::printf("[ crash    ] %s: %zu writes, %zu flushes, %zu syncs, %d states (%d "
                    "repaired)\n",
                    c.name, r.writes.size(), r.flushes.size(), r.syncs.size(), judged, repaired);
    }
}

} // namespace
