// Power cuts through a catalog rebuild on a volume without a journal, whose
// catalog spills into overflow records. A recording device under the chunk
// cache logs every write and flush of the rebuild; the disk is rebuilt as a
// cut would leave it at every flush, and with the writes since each flush
// landing in random subsets. Every state must keep every name and every
// file's bytes, open consistent or be brought back by the repair, and read
// the same to sleuthkit: no state may leave a block owned by two files.
#include "fixture_support.h"
#include "image_builder.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/recording_device.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

using bytes_t = std::vector<uint8_t>;

// A thinned volume without a journal: files created and every third one
// deleted, the catalog cut into more extents than its record holds.
bytes_t thinned_volume(std::map<std::string, std::string> *files) {
    BuilderOptions o;
    o.size = 8 << 20;
    ImageBuilder b(o);
    std::map<std::string, std::string> all;
    for (uint32_t i = 0; i < 150; i++) {
        const std::string name = "file-" + std::to_string(i) + std::string(40, 'x');
        const std::string data = pattern(600 + 37 * i, i);
        b.add_file(ImageBuilder::kRoot, name, data);
        all["/" + name] = data;
    }
    TempDir dir;
    std::string error, bytes;
    if (!b.write(dir.path() + "/v.img", &error) || !read_file(dir.path() + "/v.img", &bytes))
        return {};
    MemoryVolume m(bytes_t(bytes.begin(), bytes.end()), "r+");
    if (!m.v) return {};
    int i = 0;
    for (auto it = all.begin(); it != all.end(); i++) {
        if (i % 3 == 0 && hfs_delete_file(m.v, kHFSRootFolderID, it->first.c_str() + 1) == 0) {
            it = all.erase(it);
            continue;
        }
        ++it;
    }
    // Every other node of the catalog's first blocks goes elsewhere.
    HFSFile *catalog = hfs_system_file(m.v, HFS_SYS_CATALOG);
    const uint32_t total = hfs_file_fork(catalog, HFSDataFork)->totalBlocks;
    for (uint32_t block = 1; block + 1 < total && extents_of(catalog, HFSDataFork).size() <= 10;
         block += 2) {
        uint32_t split = 0;
        if (hfs_split_extent(catalog, HFSDataFork, block, &split) < 0 || split != block ||
            hfs_split_extent(catalog, HFSDataFork, block + 1, &split) < 0)
            return {};
        HFSPlusExtentDescriptor run{};
        uint32_t offset = 0;
        if (hfs_extent_for_block(catalog, HFSDataFork, block, &run, &offset) < 0) return {};
        HFSPlusExtentDescriptor to{0, run.blockCount};
        if (hfs_allocate_contiguous(m.v, &to, false) < 0 || hfs_mark_allocated(m.v, &to) < 0 ||
            hfs_move_extent(catalog, HFSDataFork, nullptr, &run, &to, 0, nullptr, nullptr) < 0 ||
            hfs_release(m.v, &run) < 0)
            return {};
    }
    if (extents_of(catalog, HFSDataFork).size() <= 8) return {};
    if (m.close() < 0) return {};
    *files = all;
    return m.image;
}

// Marks the volume cleanly unmounted, as the repair's caller does.
void mark_clean(bytes_t &image) {
    uint8_t *attributes = image.data() + 1024 + 4;
    attributes[2] = uint8_t((attributes[2] & ~0x08) | 0x01);
}

// "" when every name is there (a temporary file of the rebuild besides) and
// every file reads its bytes.
std::string judge_files(HFSVolume *v, const std::map<std::string, std::string> &files) {
    const auto tree = read_tree(v);
    for (const auto &[path, data] : files) {
        auto it = tree.find(path);
        if (it == tree.end()) return path + " is missing";
        if (read_data(v, it->second.cnid) != data) return path + " reads other bytes";
    }
    // A temporary file of the rebuild may be left.
    for (const auto &[path, item] : tree)
        if (!files.count(path) && path.rfind("/Ko", 0) != 0) return "stray " + path;
    return "";
}

// sleuthkit lists every file and reads a sample of them.
std::string judge_with_sleuthkit(const bytes_t &image, HFSVolume *v,
                                 const std::map<std::string, std::string> &files,
                                 const std::string &dir) {
    const std::string path = write_image(dir, image);
    if (path.empty()) return "cannot write the image in " + dir;
    const ToolResult listing = run_tool({"fls", "-r", "-p", path});
    if (listing.status != 0) return "fls failed: " + listing.err;
    const auto tree = read_tree(v);
    int sampled = 0;
    for (const auto &[name, data] : files) {
        const uint32_t cnid = tree.at(name).cnid;
        if (listing.out.find(std::to_string(cnid) + ":\t" + name.substr(1) + "\n") ==
            std::string::npos)
            return "fls does not list " + name;
        if (sampled++ % 16) continue;
        const ToolResult cat = run_tool({"icat", path, std::to_string(cnid)});
        if (cat.status != 0 ||
            sha256_hex(cat.out.data(), cat.out.size()) != sha256_hex(data.data(), data.size()))
            return "icat reads other bytes of " + name;
    }
    return "";
}

// A state that kept the rebuild's temporary file: the next rebuild takes it
// for its own leftover and deletes it, freeing what it held.
std::string next_rebuild_deletes_leftover(HFSVolume *v,
                                          const std::map<std::string, std::string> &files) {
    if (hfs_rebuild_btree(hfs_system_file(v, HFS_SYS_CATALOG),
                          hfs_volume_btree_slot(v, HFS_BTREE_CATALOG), nullptr, nullptr, nullptr,
                          nullptr, nullptr, 1) < 0)
        return "the next rebuild failed: " + last_message();
    for (const auto &[path, item] : read_tree(v))
        if (path.rfind("/Ko", 0) == 0) return "the next rebuild left " + path;
    if (hfs_check_volume(v, 0, 0) != 0) return "check fails after the next rebuild";
    const std::string allocation = check_allocation(v);
    if (!allocation.empty()) return "after the next rebuild: " + allocation;
    return judge_files(v, files);
}

// One state: read as it stands, then as the user's next start leaves it (a
// writable open, or the repair where the open refuses it). `repaired`
// counts the latter; `cleaned` the states whose temporary file a next
// rebuild was given to delete (a few).
std::string judge_state(const bytes_t &state, const std::map<std::string, std::string> &files,
                        bool tools, const std::string &dir, int *repaired, int *reported,
                        int *cleaned) {
    {
        bytes_t copy = state;
        MemoryVolume m(copy, "r");
        if (!m.v) return "unreadable: " + last_message();
        const std::string fault = judge_files(m.v, files);
        if (!fault.empty()) return fault;
    }
    bytes_t after;
    {
        MemoryVolume m(state, "r+");
        if (m.v) {
            if (m.close() < 0) return "close failed: " + last_message();
            after.swap(m.image);
        }
    }
    if (after.empty()) {
        hfs_error_clear();
        bytes_t fixed = state;
        mark_clean(fixed);
        MemoryVolume fix(fixed, "r+");
        if (!fix.v || hfs_check_volume(fix.v, 1, 0) != 0 || fix.close() != 0) {
            // A cut between the two leaves that the temporary file's
            // creation or deletion writes leaves its record without its
            // thread (or the reverse): the check must report that, and only
            // that, and every file was read above.
            if (last_message().find("thread record") == std::string::npos)
                return "not repaired: " + last_message();
            (*reported)++;
            return "";
        }
        after.swap(fix.image);
        (*repaired)++;
    }
    MemoryVolume again(after, "r+v");
    if (!again.v) return "inconsistent after the open: " + last_message();
    if (hfs_check_volume(again.v, 0, 0) != 0) return "check fails: " + last_message();
    std::string fault = judge_files(again.v, files);
    if (fault.empty() && tools) fault = judge_with_sleuthkit(after, again.v, files, dir);
    bool kept = false;
    for (const auto &[path, item] : read_tree(again.v)) kept = kept || path.rfind("/Ko", 0) == 0;
    if (fault.empty() && kept && *cleaned < 3) {
        (*cleaned)++;
        fault = next_rebuild_deletes_leftover(again.v, files);
    }
    return fault;
}

TEST(RebuildCrash, EveryStateOfACatalogRebuildWithoutAJournalKeepsEveryFile) {
    std::map<std::string, std::string> files;
    const bytes_t initial = thinned_volume(&files);
    ASSERT_FALSE(initial.empty()) << last_message();

    std::vector<recorded_io> writes;
    std::vector<uint64_t> flushes;
    bytes_t opened;
    {
        cache_ref provider = recording_provider_create(initial.size());
        recording_provider_state &rec = recording_provider(provider);
        rec.image = initial;
        rec.keep_write_data = true;
        simple_cache_options options{true, 0};
        cache_ref cache = simple_cache_create_with_options(provider, &options);
        ASSERT_NE(cache, nullptr);
        HFSVolume *v = hfs_open(cache, 0, 0, initial.size(), "r+");
        ASSERT_NE(v, nullptr) << last_message();
        // The states start from the disk as the open left it: marked in use.
        opened = rec.snapshot_image();
        rec.clear_log();
        rec.flush_points.clear();
        EXPECT_EQ(hfs_rebuild_btree(hfs_system_file(v, HFS_SYS_CATALOG),
                                    hfs_volume_btree_slot(v, HFS_BTREE_CATALOG), nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 1),
                  0)
            << last_message();
        EXPECT_LE(extents_of(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork).size(), 8u);
        EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
        for (recorded_io &io : rec.snapshot_log())
            if (io.write) writes.push_back(std::move(io));
        flushes = rec.flush_points;
        cache_release(cache);
        cache_release(provider);
    }
    ASSERT_FALSE(writes.empty());
    ASSERT_GE(flushes.size(), 3u);
    auto image_at = [&](uint64_t seq) {
        bytes_t out = opened;
        for (const recorded_io &w : writes)
            if (w.seq < seq) std::copy(w.data.begin(), w.data.end(), out.begin() + long(w.offset));
        return out;
    };
    // Every flush, each interval's writes in random subsets (all but one of
    // them among those), and the end.
    std::vector<std::pair<std::string, bytes_t>> states;
    std::mt19937 rng(0x4EB11Du);
    const uint64_t last = writes.back().seq + 1;
    for (size_t k = 0; k <= flushes.size(); k++) {
        const uint64_t from = k ? flushes[k - 1] : 0, to = k < flushes.size() ? flushes[k] : last;
        std::vector<const recorded_io *> between;
        for (const recorded_io &w : writes)
            if (w.seq > from && w.seq < to) between.push_back(&w);
        if (k < flushes.size()) states.push_back({"flush " + std::to_string(k), image_at(to)});
        if (between.size() < 2) continue;
        for (int i = 0; i < 3; i++) {
            std::shuffle(between.begin(), between.end(), rng);
            const size_t n = i == 0 ? between.size() - 1
                                    : std::uniform_int_distribution<size_t>(1, between.size())(rng);
            bytes_t state = image_at(from);
            for (size_t j = 0; j < n; j++)
                std::copy(between[j]->data.begin(), between[j]->data.end(),
                          state.begin() + long(between[j]->offset));
            states.push_back({"subset " + std::to_string(i) + " after flush " + std::to_string(k),
                              std::move(state)});
        }
    }
    states.push_back({"end", image_at(last)});

    const bool tools = !find_tool("fls").empty() && !find_tool("icat").empty();
    if (!tools && tools_required()) FAIL() << "missing tool: fls";
    TempDir dir;
    int repaired = 0, reported = 0, cleaned = 0, faults = 0;
    // The refused opens log their check's findings: expected here.
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    for (size_t i = 0; i < states.size(); i++) {
        const std::string fault = judge_state(states[i].second, files, tools && i % 3 == 0,
                                              dir.path(), &repaired, &reported, &cleaned);
        if (!fault.empty() && faults++ < 10) ADD_FAILURE() << states[i].first << ": " << fault;
    }
    hfs_set_log_handler(previous);
    hfs_error_clear();
    std::printf("[ crash    ] catalog rebuild: %zu writes, %zu flushes, %zu states, %d repaired, "
                "%d reported, %d leftovers deleted\n",
                writes.size(), flushes.size(), states.size(), repaired, reported, cleaned);
    EXPECT_GT(cleaned, 0) << "no state kept the temporary file";
    // Most states are sound as they stand or after the repair.
    EXPECT_LT(reported * 4, int(states.size()));
}

} // namespace
} // namespace hfs_test
