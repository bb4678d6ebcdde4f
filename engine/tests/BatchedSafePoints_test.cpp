// Many moves share one durable point: the copies of a batch wait for one
// device sync, which comes before the first tree node that may name them,
// and the sources stay busy until the records are durable. The Quick engine
// (many short moves) runs as a defragment job without a journal over a
// recording device, with the batch ending at the end of the run, at an
// abort, and where free space runs short; each run syncs far less often
// than it moves, and every state a power cut can leave (at each flush, cut
// between flushes, a random subset of the writes since a flush) is brought
// back by our checker's repair with every file's bytes, as is the end,
// whose freed blocks are free. A device whose sync fails ends the job with
// the library's message before any record naming an unsynced copy is
// written.
#include "engine/testing/JobTestSupport.h"

#include "crash_recording.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "engine/engines/QVDefragEngine.h"
#include "engine/engines/QVQuickDefragEngine.h"
#include "libfsutils/testing/fault_device.h"
#include "libfsutils/testing/recording_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

using namespace engine_test;

namespace {

using bytes_t = std::vector<uint8_t>;

// Counts the run's moves; aborts the job at the chosen one, or calls `atMove`.
class MoveWatch : public DiskControllerMessageLog {
  public:
    std::atomic<int> moves{0};
    int abortAt = 0;
    std::function<void(int)> atMove;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *c, QVHFSExtentMapObject *e,
                                                  uint32_t from) override {
        DiskControllerMessageLog::diskControllerDefragMovedExtentFromBlock(c, e, from);
        const int n = ++moves;
        if (abortAt && n == abortAt) c->abort();
        if (atMove) atMove(n);
    }
};

std::shared_ptr<QVDefragEngine> quick(QVDiskController *controller) {
    return QVDefragEngine::engineWithDiskController<QVQuickDefragEngine>(controller);
}

// Fragments of every file interleaved with gaps; with `filler` a contiguous
// file takes nearly all the free space, so that moves wait for the blocks
// that earlier moves gave back.
bytes_t fragmentedVolume(bool filler, const std::string &dir, std::string *error) {
    hfs_test::BuilderOptions o;
    o.size = 4 << 20;
    o.layout_seed = 11;
    const std::string path = dir + "/fragmented.img";
    // The files, and a filler of `fillerBlocks` (none when 0).
    auto build = [&](uint32_t fillerBlocks, bytes_t *out) {
        hfs_test::ImageBuilder b(o);
        using hfs_test::ImageBuilder;
        const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "d");
        for (uint32_t i = 0; i < 20; i++) {
            const std::vector<uint32_t> fragments =
                i % 4 == 0 ? std::vector<uint32_t>(8, 1) : std::vector<uint32_t>{2, 1, 2, 1};
            uint32_t blocks = 0;
            for (uint32_t f : fragments) blocks += f;
            b.add_file(i % 2 ? folder : ImageBuilder::kRoot, "f" + std::to_string(i),
                       hfs_test::pattern(size_t(blocks) * 4096 - 29 * i, 900 + i), fragments);
        }
        if (fillerBlocks) {
            // In short runs, which the layout fits between the files' fragments.
            std::vector<uint32_t> runs(fillerBlocks / 16, 16);
            if (fillerBlocks % 16) runs.push_back(fillerBlocks % 16);
            b.add_file(ImageBuilder::kRoot, "filler",
                       hfs_test::pattern(size_t(fillerBlocks) * 4096, 7), runs);
        }
        std::string data;
        if (!b.write(path, error) || !hfs_test::read_file(path, &data)) return false;
        out->assign(data.begin(), data.end());
        return true;
    };
    bytes_t image;
    if (!build(0, &image)) return {};
    if (!filler) return image;
    uint32_t free = 0;
    {
        hfs_test::MemoryVolume m(image, "r");
        if (!m.v) {
            *error = "cannot open the image";
            return {};
        }
        free = hfs_free_blocks(m.v);
    }
    // The filler leaves as few blocks free as the layout lets it: room for
    // a few moves at a time.
    for (uint32_t slack : {12u, 48u, free / 8, free / 4, free / 2}) {
        if (free <= slack) continue;
        error->clear();
        if (build(free - slack, &image)) return image;
    }
    if (error->empty()) *error = "no room for the filler";
    return {};
}

struct RecordedRun {
    hfs_test::Recording recording;
    QStringList messages;
    int moves = 0;
};

// Quick's run as a defragment job over a recording device.
RecordedRun recordQuick(const bytes_t &initial, const std::string &image, int abortAt) {
    RecordedRun out;
    cache_ref provider = recording_provider_create(initial.size());
    recording_provider_state &rec = recording_provider(provider);
    rec.image = initial;
    rec.keep_write_data = true;
    {
        MoveWatch log;
        log.keepExtentLines = false;
        log.abortAt = abortAt;
        out.messages = runDefragmentOnDevice(provider, image, log, quick).messages;
        out.moves = log.moves;
    }
    hfs_test::Recording &r = out.recording;
    r.initial = initial;
    for (recorded_io &io : rec.snapshot_log())
        if (io.write) r.writes.push_back(std::move(io));
    r.flushes = rec.flush_points;
    r.syncs = rec.sync_points;
    r.final_image = rec.snapshot_image();
    cache_release(provider);
    return out;
}

// A state as the user's next start brings it back (our checker's repair,
// then the writable open, our strict check and every file's bytes; with
// the tools, sleuthkit reads every file): "" or the fault.
std::string judgeState(const bytes_t &state, const std::map<std::string, std::string> &expected,
                       bool tools, const std::string &dir) {
    const std::string path = hfs_test::write_image(dir, state);
    if (path.empty()) return "cannot write the state";
    const hfs_test::ToolResult fsck = hfs_test::run_tool({KORVANE_FSCK_HFS, "-fy", path});
    if (fsck.status != 0 && fsck.status != 1)
        return "fsck_hfs -fy answered " + std::to_string(fsck.status) + ": " + fsck.out + fsck.err;
    std::string data;
    if (!hfs_test::read_file(path, &data)) return "cannot read the repaired state";
    bytes_t after;
    {
        hfs_test::MemoryVolume m(bytes_t(data.begin(), data.end()), "r+");
        if (!m.v) return "refused: " + hfs_test::last_message();
        if (hfs_check_volume(m.v, 0, 0) != 0) return "check: " + hfs_test::last_message();
        const auto now = hfs_test::files_of(m.v);
        for (const auto &[file, sha] : expected)
            if (!now.count(file))
                return file + " is missing";
            else if (now.at(file) != sha)
                return file + " reads other bytes";
        if (m.close() != 0) return "close: " + hfs_test::last_message();
        after.swap(m.image);
    }
    if (!tools) return "";
    std::vector<std::string> every;
    for (const auto &[file, sha] : expected) every.push_back(file);
    return hfs_test::judge_with_sleuthkit(after, expected, {}, every, dir);
}

bool sleuthkitFound() {
    const bool tools =
        !hfs_test::find_tool("fls").empty() && !hfs_test::find_tool("tsk_recover").empty();
    if (!tools && hfs_test::tools_required()) ADD_FAILURE() << "missing tool: fls";
    return tools;
}

// Where the batch ends: at the end of the run, at an abort, where free space
// runs short. Each run shares syncs between moves and keeps every file in
// every state; its end is a clean volume whose freed blocks are free.
TEST(BatchedSafePoints, EveryBatchBoundaryKeepsEveryFileInEveryState) {
    diskBackend();
    QVRegisterDefragEngineDefaults();
    const bool tools = sleuthkitFound();
    struct Case {
        const char *name;
        bool filler;
        int abortAt;
        bool fewSyncs; // several moves a batch: well under one sync a move
    };
    for (const Case c : {Case{"end of the run", false, 0, true}, Case{"an abort", false, 72, true},
                         Case{"low free space", true, 0, false}}) {
        SCOPED_TRACE(c.name);
        hfs_test::TempDir dir;
        std::string error;
        const bytes_t initial = fragmentedVolume(c.filler, dir.path(), &error);
        ASSERT_FALSE(initial.empty()) << error;
        const hfs_test::Baseline base = hfs_test::baseline_of(initial);
        ASSERT_EQ(base.expected.size(), c.filler ? 21u : 20u) << hfs_test::last_message();
        const std::string image = dir.path() + "/attached.img";
        ASSERT_FALSE(hfs_test::write_image(dir.path(), initial, "attached.img").empty());

        const RecordedRun run = recordQuick(initial, image, c.abortAt);
        const hfs_test::Recording &r = run.recording;
        ASSERT_FALSE(run.messages.contains("diskControllerDefragmentationDidFail:"))
            << run.messages.join("\n").toStdString();
        // An abort stops the run within the file it was moving.
        if (c.abortAt) {
            EXPECT_GE(run.moves, c.abortAt);
            EXPECT_LT(run.moves, c.abortAt + 8);
        } else {
            EXPECT_GE(run.moves, 10);
        }
        // Batches of several moves: the copies do not sync one by one. A
        // batch's sync, its write-back's and the open's and close's are all
        // there is.
        if (c.fewSyncs) {
            EXPECT_LT(r.syncs.size() * 3, size_t(run.moves))
                << r.syncs.size() << " syncs for " << run.moves << " moves";
        }
        std::printf("[ batches  ] %s: %d moves, %zu syncs, %zu flushes\n", c.name, run.moves,
                    r.syncs.size(), r.flushes.size());

        const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
        int faults = 0, judged = 0;
        for (const auto &[what, build] :
             hfs_test::crash_states(r, 15, 0xBA7C + uint32_t(c.abortAt))) {
            ++judged;
            const std::string fault = judgeState(build(), base.expected, false, dir.path());
            if (!fault.empty() && faults++ < 4) ADD_FAILURE() << what << ": " << fault;
            hfs_error_clear();
        }
        hfs_set_log_handler(previous);
        EXPECT_EQ(faults, 0) << judged << " states judged";

        // The end as the job left it opens without a repair: our strict check
        // passes (no block the run gave back is still marked), every file
        // reads its bytes, and sleuthkit reads them too.
        hfs_test::MemoryVolume m(r.final_image, "r+");
        ASSERT_TRUE(m.v) << hfs_test::last_message();
        EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::files_of(m.v), base.expected);
        ASSERT_EQ(m.close(), 0);
        EXPECT_EQ(judgeState(m.image, base.expected, tools, dir.path()), "");
    }
}

// A device whose sync fails once copies wait for it: the job fails with the
// library's message, no record naming a copy that waited reaches the device
// (every file reads its bytes where it was), and the volume is consistent
// after our checker's repair, to our check and sleuthkit.
TEST(BatchedSafePoints, AFailedSyncWritesNoRecordOfTheBatch) {
    diskBackend();
    QVRegisterDefragEngineDefaults();
    const bool tools = sleuthkitFound();
    hfs_test::TempDir dir;
    std::string error;
    const bytes_t initial = fragmentedVolume(false, dir.path(), &error);
    ASSERT_FALSE(initial.empty()) << error;
    const hfs_test::Baseline base = hfs_test::baseline_of(initial);
    const std::string image = dir.path() + "/attached.img";
    ASSERT_FALSE(hfs_test::write_image(dir.path(), initial, "attached.img").empty());

    fault_device device(initial.size());
    device.medium = initial;
    // The first moves' copies, then every sync fails.
    std::atomic<bool> failing{false};
    device.fail_call = [&failing](char kind, uint64_t, uint64_t) {
        return kind == 's' && failing.load();
    };
    cache_ref provider = fault_cache_create(&device);
    QStringList messages;
    QString failure;
    int moves = 0;
    {
        MoveWatch log;
        log.atMove = [&failing](int n) {
            if (n == 3) failing = true;
        };
        const DeviceJob job = runDefragmentOnDevice(provider, image, log, quick);
        messages = job.messages;
        failure = job.failure;
        moves = log.moves;
    }
    cache_release(provider);
    EXPECT_TRUE(messages.contains("diskControllerDefragmentationDidFail:"))
        << messages.join("\n").toStdString();
    EXPECT_GE(moves, 3);
    // The device refused the sync: the user reads the hardware text.
    EXPECT_TRUE(failure.startsWith(QStringLiteral("There was a hardware problem")))
        << failure.toStdString();
    bytes_t medium;
    {
        std::lock_guard<std::mutex> hold(device.mutex);
        medium = device.medium;
    }
    // The records on the medium name the old places, whose data is there.
    {
        hfs_test::MemoryVolume m(medium, "r");
        ASSERT_TRUE(m.v) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::files_of(m.v), base.expected);
    }
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    EXPECT_EQ(judgeState(medium, base.expected, tools, dir.path()), "");
    hfs_set_log_handler(previous);
}

} // namespace
