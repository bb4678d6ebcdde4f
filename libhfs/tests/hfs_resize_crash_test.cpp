// Power cuts and failing I/O during a resize. A recording device under the
// chunk cache logs every write and flush of a shrink whose files, resource
// forks, attribute forks and B-tree files all lie in the cut-off part (and
// of a grow of the same volume, with and without a journal); the
// disk is rebuilt as a cut would leave it at every flush, at random points,
// and with the writes since a flush landing in any subset. Every state must
// keep every file's bytes and open consistent (or be brought back by the
// repair). The same device then fails the Nth read or write of a small
// shrink and grow, for every N.
#include "resize_images.h"
#include "volume_checks.h"

#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/testing/recording_device.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"
#include "memory_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

using bytes_t = std::vector<uint8_t>;

// A shrink's starting point: the small volume with every extent pushed
// into the half that goes.
bytes_t pushed_volume(const VolumeRecipe &recipe, Snapshot *before,
                      std::vector<std::pair<uint32_t, std::string>> *attributes = nullptr) {
    ResizeImage image(recipe);
    HFSVolume *v = image.open("r+");
    if (!v || !push_high(v, image.recipe().attributes).empty()) return {};
    EXPECT_EQ(hfs_fs_close(v), 0);
    *before = image.snapshot();
    if (attributes) *attributes = image.recipe().attributes;
    std::string bytes;
    read_file(image.path(), &bytes);
    return bytes_t(bytes.begin(), bytes.end());
}

// Marks the volume cleanly unmounted, as the repair's caller does.
void mark_clean(bytes_t &image) {
    uint8_t *attributes = image.data() + 1024 + 4;
    attributes[2] = uint8_t((attributes[2] & ~0x08) | 0x01);
}

// "" when the state keeps every file and opens consistent or is repaired;
// `repaired` counts the latter.
std::string judge_state(const bytes_t &state, const Snapshot &before,
                        const std::vector<std::pair<uint32_t, std::string>> &attributes,
                        int *repaired) {
    {
        MemoryVolume m(state, "r");
        if (!m.v) return "unreadable: " + last_message();
        const Snapshot now = snapshot_of(m.v, attributes);
        if (now != before) return "a file changed";
    }
    MemoryVolume m(state, "r+");
    if (m.v) return m.close() == 0 ? "" : "close failed";
    hfs_error_clear();
    bytes_t fixed = state;
    mark_clean(fixed);
    MemoryVolume fix(fixed, "r+");
    if (!fix.v || hfs_check_volume(fix.v, 1, 0) != 0 || fix.close() != 0)
        return "not repaired: " + last_message();
    MemoryVolume again(fix.image, "r+v");
    if (!again.v) return "inconsistent after repair: " + last_message();
    if (snapshot_of(again.v, attributes) != before) return "a file changed in the repair";
    (*repaired)++;
    return "";
}

struct Recorded {
    cache_ref provider = nullptr;
    cache_ref cache = nullptr;
    recording_provider_state *rec = nullptr;
    // A small chunk count sends most reads to the device.
    explicit Recorded(const bytes_t &initial, uint64_t chunks = 0) {
        provider = recording_provider_create(initial.size());
        rec = &recording_provider(provider);
        rec->image = initial;
        simple_cache_options options{true, chunks};
        cache = simple_cache_create_with_options(provider, &options);
    }
    ~Recorded() {
        if (cache) cache_release(cache);
        if (provider) cache_release(provider);
    }
};

struct CrashCase {
    const char *name;
    uint32_t block_size;
    uint64_t journal;
    bool attribute_forks;
    bool grow = false; // the same volume grown onto a device twice its size
};

class ResizeCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ResizeCrash, EveryStateOfAResizeKeepsEveryFile) {
    const CrashCase &c = GetParam();
    VolumeRecipe recipe = small_volume(c.block_size, c.attribute_forks);
    recipe.options.journal_size = c.journal;
    Snapshot before;
    std::vector<std::pair<uint32_t, std::string>> attributes;
    bytes_t initial = pushed_volume(recipe, &before, &attributes);
    ASSERT_FALSE(initial.empty()) << last_message();
    if (c.grow) initial.resize(initial.size() * 2, 0);
    const uint64_t length = c.grow ? initial.size() : initial.size() / 2;

    bytes_t final_image;
    std::vector<recorded_io> writes;
    std::vector<uint64_t> flushes;
    {
        Recorded r(initial);
        r.rec->keep_write_data = true;
        HFSVolume *v = hfs_open(r.cache, 0, 0, initial.size(), "r+");
        ASSERT_NE(v, nullptr) << last_message();
        v = hfs_fs_resize(v, length, nullptr, nullptr, 0, 512);
        ASSERT_NE(v, nullptr) << last_message();
        ASSERT_EQ(hfs_fs_close(v), 0);
        ASSERT_EQ(cache_flush(r.cache), 0);
        for (recorded_io &io : r.rec->snapshot_log())
            if (io.write) writes.push_back(std::move(io));
        flushes = r.rec->flush_points;
        final_image = r.rec->snapshot_image();
    }
    ASSERT_GE(flushes.size(), 4u);
    auto image_at = [&](uint64_t seq) {
        bytes_t out = initial;
        for (const recorded_io &w : writes)
            if (w.seq < seq) std::copy(w.data.begin(), w.data.end(), out.begin() + long(w.offset));
        return out;
    };
    std::vector<std::pair<std::string, bytes_t>> states;
    for (size_t k = 0; k < flushes.size(); k++)
        states.push_back({"flush " + std::to_string(k), image_at(flushes[k])});
    std::mt19937 rng(0x5EED0000u + c.block_size);
    const uint64_t first = writes.front().seq, last = writes.back().seq + 1;
    for (int i = 0; i < 12; i++) {
        const uint64_t seq = std::uniform_int_distribution<uint64_t>(first, last)(rng);
        states.push_back({"cut at " + std::to_string(seq), image_at(seq)});
    }
    for (int i = 0; i < 8; i++) {
        const size_t k = std::uniform_int_distribution<size_t>(0, flushes.size() - 1)(rng);
        const uint64_t from = flushes[k], to = k + 1 < flushes.size() ? flushes[k + 1] : last;
        std::vector<const recorded_io *> between;
        for (const recorded_io &w : writes)
            if (w.seq > from && w.seq < to) between.push_back(&w);
        std::shuffle(between.begin(), between.end(), rng);
        between.resize(std::uniform_int_distribution<size_t>(0, between.size())(rng));
        bytes_t state = image_at(from);
        for (const recorded_io *w : between)
            std::copy(w->data.begin(), w->data.end(), state.begin() + long(w->offset));
        states.push_back({"subset after flush " + std::to_string(k), std::move(state)});
    }
    states.push_back({"end", final_image});

    int repaired = 0, faults = 0;
    // The refused opens log their check's findings: expected here.
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    for (const auto &[what, state] : states) {
        const std::string fault = judge_state(state, before, attributes, &repaired);
        if (!fault.empty() && faults++ < 10) ADD_FAILURE() << what << ": " << fault;
    }
    hfs_set_log_handler(previous);
    std::printf("[ crash    ] %s: %zu writes, %zu flushes, %zu states, %d repaired\n", c.name,
                writes.size(), flushes.size(), states.size(), repaired);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeCrash,
                         ::testing::Values(CrashCase{"bare4k", 4096, 0, false},
                                           CrashCase{"journaled4k", 4096, 256 << 10, false},
                                           CrashCase{"attributeForks512", 512, 0, true},
                                           CrashCase{"grown4k", 4096, 0, false, true},
                                           CrashCase{"journaledGrown4k", 4096, 256 << 10, false,
                                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The Nth read or write fails.

struct FaultRun {
    bytes_t image;
    int failed_at = 0; // 0: no fault happened
};

// Runs the resize with the Nth read (or write) of the device failing;
// answers the disk afterwards and whether the fault was reached.
FaultRun run_with_fault(const bytes_t &initial, uint64_t length, bool writes, int n, int *count) {
    Recorded r(initial, 8);
    // Counted from the open on: reads past it are few, the chunks being
    // large.
    int seen = 0;
    bool armed = true;
    FaultRun out;
    r.rec->hook = [&](bool write, uint64_t, uint64_t) {
        if (!armed || write != writes) return 0;
        if (++seen == n) {
            out.failed_at = n;
            return EIO;
        }
        return 0;
    };
    HFSVolume *v = hfs_open(r.cache, 0, 0, initial.size(), "r+");
    if (v) v = hfs_fs_resize(v, length, nullptr, nullptr, 0, 512);
    // The fault may fail the close too: what the disk holds is judged.
    if (v) (void)hfs_fs_close(v);
    armed = false;
    // Whatever it answers after the fault, the snapshot is what the disk
    // holds, and that is what the caller judges.
    (void)cache_flush(r.cache);
    *count = seen;
    out.image = r.rec->snapshot_image();
    return out;
}

void fault_loop(const bytes_t &initial, const Snapshot &before,
                const std::vector<std::pair<uint32_t, std::string>> &attributes, uint64_t length,
                bool writes) {
    int total = 0;
    run_with_fault(initial, length, writes, 0, &total);
    ASSERT_GT(total, 0);
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    int faults = 0, repaired = 0;
    for (int n = 1; n <= total; n++) {
        int count = 0;
        FaultRun run = run_with_fault(initial, length, writes, n, &count);
        hfs_error_clear();
        std::string fault;
        if (run.image.empty()) {
            fault = "no image";
        } else if (!writes) {
            fault = judge_state(run.image, before, attributes, &repaired);
        } else {
            // A failed write may leave a torn volume; every file must still
            // read back unchanged.
            MemoryVolume m(run.image, "r");
            if (!m.v)
                fault = "unreadable: " + last_message();
            else if (snapshot_of(m.v, attributes) != before)
                fault = "a file changed";
        }
        if (!fault.empty() && faults++ < 10)
            ADD_FAILURE() << (writes ? "write " : "read ") << n << " of " << total << ": " << fault;
    }
    hfs_set_log_handler(previous);
    hfs_error_clear();
    std::printf("[ faults   ] %s: %d failed in turn, %d states repaired\n",
                writes ? "writes" : "reads", total, repaired);
}

TEST(ResizeFaults, FailingTheNthReadOrWriteOfAShrinkAndAGrow) {
    VolumeRecipe recipe = small_volume(4096, false);
    recipe.options.size = 2 << 20;
    Snapshot before;
    std::vector<std::pair<uint32_t, std::string>> attributes;
    const bytes_t pushed = pushed_volume(recipe, &before, &attributes);
    ASSERT_FALSE(pushed.empty());
    for (bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "shrink, writes" : "shrink, reads");
        fault_loop(pushed, before, attributes, pushed.size() / 2, writes);
    }
    // Grow: the same volume on a device twice its size.
    bytes_t bigger = pushed;
    bigger.resize(pushed.size() * 2, 0);
    for (bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "grow, writes" : "grow, reads");
        fault_loop(bigger, before, attributes, bigger.size(), writes);
    }
}

} // namespace
} // namespace hfs_test
