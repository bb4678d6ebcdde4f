// Power cuts during a defragmenter's work: a recording device under the
// chunk cache logs every write and flush of a workload (fragmented forks
// gathered through mark, move and release, collapsed, a durable flush every
// few forks, files and folders created and deleted, the catalog moved, the
// volume closed); the disk is then rebuilt as a cut would leave it at each
// flush, at random points, and with the writes since a flush landing in any
// order and any subset. Every state must keep every file's bytes, open
// consistent or be brought back by the repair, and read the same to
// sleuthkit. KORVANE_CRASH_STATES=N runs N states a volume (a long run);
// KORVANE_CRASH_EVERY_CUT=1 adds a cut after every write and each flush
// interval landed but for one of its writes. A file lookups miss while the
// leaf chain holds it is allowed only when the check reports the state.
#include "defrag_simulation.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/testing/recording_device.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

using bytes_t = std::vector<uint8_t>;

// What a file must read in every state.
struct Expected {
    std::string path;
    std::string sha;
    bool may_vanish = false; // deleted by the workload
};

struct Tally {
    int states = 0, as_opened = 0, repaired = 0, reported = 0, tool_runs = 0;
    std::vector<std::string> faults;
    std::vector<std::string> reported_states;
    int in_window = 0;   // states cut inside a node split or merge
    int window_lost = 0; // of them, states that lost a record, all reported
    int replayed = 0;    // states whose journal held a transaction, replayed first
};

// A volume open on an image held in memory; closed (and written back when
// writable) on destruction.
struct MemoryVolume {
    bytes_t image;
    cache_ref dev = nullptr;
    HFSVolume *v = nullptr;
    MemoryVolume(const bytes_t &b, const char *mode) : image(b) {
        dev = fsu_testing::memory_device(&image);
        v = hfs_open(dev, 0, 0, image.size(), mode);
    }
    // Read-only, over the caller's bytes.
    MemoryVolume(bytes_t *b) {
        dev = fsu_testing::memory_device(b);
        v = hfs_open(dev, 0, 0, b->size(), "r");
    }
    int close() {
        int rc = hfs_fs_close(v);
        v = nullptr;
        return rc;
    }
    ~MemoryVolume() {
        // The fault tests close with close() and judge its answer themselves.
        if (v) (void)hfs_fs_close(v);
        if (dev) cache_release(dev);
    }
};

// Baseline: every file of the volume and the SHA-256 of its data fork.
std::map<uint32_t, Expected> baseline(const bytes_t &image) {
    std::map<uint32_t, Expected> out;
    bytes_t copy = image;
    MemoryVolume m(&copy);
    if (!m.v) return out;
    // The journal's bytes are its transactions', which change as it logs
    // them, and its info block loses the mark that asked to initialise it.
    for (const auto &[path, item] : read_tree(m.v))
        if (item.kind == 'F' && path.rfind("/.journal", 0) != 0)
            out[item.cnid] = {path, fork_sha(m.v, item.cnid, HFSDataFork)};
    return out;
}

// The workload. Answers "" or what failed; `expected` learns which files
// the workload deletes.
std::string run_workload(HFSVolume *v, std::map<uint32_t, Expected> &expected,
                         std::set<uint32_t> *moved, int *extents_moved) {
    int gathered = 0;
    uint32_t deleted_moved = 0;
    // The journal's own files are the volume's, not the user's: left alone.
    auto journal_file = [&](const Expected &e) { return e.path.rfind("/.journal", 0) == 0; };
    for (auto &[cnid, e] : expected) {
        if (gathered >= 40) break;
        if (journal_file(e)) continue;
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        if (!f) return "open " + e.path + ": " + last_message();
        std::vector<HFSPlusExtentDescriptor> list = extents_of(f, HFSDataFork);
        uint32_t total = 0;
        for (const auto &x : list) total += x.blockCount;
        if (list.size() < 2) {
            hfs_close(f);
            continue;
        }
        HFSPlusExtentDescriptor run{0, total};
        if (hfs_allocate_contiguous(v, &run, false) < 0 || hfs_mark_allocated(v, &run) < 0) {
            hfs_close(f);
            hfs_error_clear();
            continue;
        }
        uint32_t at = run.startBlock;
        for (const auto &x : list) {
            HFSPlusExtentDescriptor to{at, x.blockCount};
            if (hfs_move_extent(f, HFSDataFork, nullptr, &x, &to, 0, nullptr, nullptr) < 0 ||
                hfs_release(v, &x) < 0) {
                hfs_close(f);
                return "move " + e.path + ": " + last_message();
            }
            at += x.blockCount;
            ++*extents_moved;
        }
        if (hfs_collapse_extents(f, HFSDataFork) < 0) {
            hfs_close(f);
            return "collapse " + e.path + ": " + last_message();
        }
        hfs_close(f);
        moved->insert(cnid);
        deleted_moved = cnid;
        if (++gathered % 8 == 0 && hfs_fs_sync(v) < 0) return "sync: " + last_message();
    }
    // Creates and deletes: a folder with a few files, one moved file and one
    // that was not moved deleted.
    uint32_t folder = 0;
    if (hfs_mkdir(v, kHFSRootFolderID, "crash-made", &folder) < 0)
        return "mkdir: " + last_message();
    // New files read their own bytes or do not exist, in every state.
    std::map<uint32_t, Expected> made;
    for (int i = 0; i < 3; i++) {
        const std::string name = "new-" + std::to_string(i);
        uint32_t cnid = 0;
        if (hfs_create_file(v, folder, name.c_str(), 0, 0, 0, &cnid) < 0)
            return "create: " + last_message();
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        const std::string data = pattern(20000 + 5000 * size_t(i), cnid);
        if (!f || hfs_write(f, HFSDataFork, 0, data.data(), data.size()) != int64_t(data.size()))
            return "write: " + last_message();
        hfs_close(f);
        made[cnid] = {"/crash-made/" + name, sha256_hex(data.data(), data.size()), true};
    }
    uint32_t deleted_other = 0;
    for (const auto &[cnid, e] : expected)
        if (!moved->count(cnid) && !journal_file(e)) deleted_other = cnid;
    for (uint32_t cnid : {deleted_moved, deleted_other}) {
        if (!cnid) continue;
        Expected &e = expected[cnid];
        const size_t slash = e.path.rfind('/');
        const std::string parent_path = e.path.substr(0, slash);
        uint32_t parent = kHFSRootFolderID;
        if (!parent_path.empty()) {
            const auto tree = read_tree(v);
            auto it = tree.find(parent_path);
            if (it == tree.end()) return "no parent of " + e.path;
            parent = it->second.cnid;
        }
        if (hfs_delete_file(v, parent, e.path.substr(slash + 1).c_str()) < 0)
            return "delete " + e.path + ": " + last_message();
        e.may_vanish = true;
    }
    if (hfs_fs_sync(v) < 0) return "sync: " + last_message();
    // The catalog's first extent moves; the header must follow it before
    // its old blocks can be reused.
    HFSFile *catalog = hfs_system_file(v, HFS_SYS_CATALOG);
    const HFSPlusExtentDescriptor old = hfs_file_fork(catalog, HFSDataFork)->extents[0];
    HFSPlusExtentDescriptor to{0, old.blockCount};
    if (hfs_allocate_contiguous(v, &to, false) < 0 || hfs_mark_allocated(v, &to) < 0 ||
        hfs_move_extent(catalog, HFSDataFork, nullptr, &old, &to, 0, nullptr, nullptr) < 0 ||
        hfs_release(v, &old) < 0)
        return "catalog move: " + last_message();
    // A few more creates after the move, so that the old extent is wanted.
    for (int i = 3; i < 5; i++) {
        const std::string name = "new-" + std::to_string(i);
        if (hfs_create_file(v, folder, name.c_str(), 0, 0, 0, nullptr) < 0)
            return "create: " + last_message();
    }
    expected.insert(made.begin(), made.end());
    return "";
}

// Clears the unclean marks of a volume image, as a repair tool does before
// it opens the volume to repair it.
void mark_clean(bytes_t &image) {
    HFSPlusVolumeHeader h = hfs_test::image_volume_header(image.data());
    h.attributes =
        (h.attributes & ~uint32_t(kHFSBootVolumeInconsistentMask)) | kHFSVolumeUnmountedMask;
    hfs_test::put_image_volume_header(image.data(), h);
}

// Marks a volume image in use, as a crash leaves it.
void mark_in_use(bytes_t &image) {
    HFSPlusVolumeHeader h = hfs_test::image_volume_header(image.data());
    h.attributes =
        (h.attributes & ~uint32_t(kHFSVolumeUnmountedMask)) | kHFSBootVolumeInconsistentMask;
    hfs_test::put_image_volume_header(image.data(), h);
}

// The CNIDs of the file records the catalog's leaf chain holds, walked
// leaf by leaf without searching.
std::set<uint32_t> files_in_leaf_chain(HFSVolume *v) {
    std::set<uint32_t> out;
    bt_iterator *it = bti_create(hfs_volume_btree(v, HFS_BTREE_CATALOG));
    if (!it) return out;
    for (int rc = bti_goto_first_record_unsafe(it), steps = 0; rc == 0 && steps < 1000000;
         rc = bti_next_unsafe(it), steps++) {
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        HFSPlusCatalogFile file;
        if (hfs_read_record_type(d, dl) == kHFSPlusFileRecord &&
            hfs_decode_catalog_file(d, dl, &file))
            out.insert(file.fileID);
    }
    bti_release(it);
    return out;
}

// The files of `expected` as the volume reads them: "" or the first fault.
// A file that lookups miss (by CNID, or by name too) while the leaf chain
// still holds its record (a record moved by a split, merge or shift that the
// cut tore) is no loss: `soft` names it, and the check must report it.
std::string judge_files(HFSVolume *v, const std::map<uint32_t, Expected> &expected,
                        std::string *soft_out = nullptr) {
    std::string soft;
    const auto tree = read_tree(v);
    std::set<uint32_t> chain;
    bool chain_read = false;
    for (const auto &[cnid, e] : expected) {
        auto it = tree.find(e.path);
        if (it == tree.end() || it->second.cnid != cnid) {
            if (e.may_vanish) continue;
            if (!chain_read) chain = files_in_leaf_chain(v);
            chain_read = true;
            if (!chain.count(cnid))
                return "file " + std::to_string(cnid) + " " + e.path + " is missing";
            if (soft.empty()) soft = "file " + std::to_string(cnid) + " is unreachable";
            continue;
        }
        if (fork_sha(v, cnid, HFSDataFork) == e.sha) continue;
        // By its path: a state cut inside a node split may lack the thread
        // record that a lookup by CNID needs, and the check reports that.
        const size_t slash = e.path.rfind('/');
        auto parent = tree.find(e.path.substr(0, slash));
        HFSFile *f = hfs_open_with_name(v,
                                        slash == 0             ? kHFSRootFolderID
                                        : parent == tree.end() ? 0
                                                               : parent->second.cnid,
                                        e.path.substr(slash + 1).c_str(), "r");
        if (!f) return "file " + std::to_string(cnid) + " " + e.path + " does not open by its name";
        const std::string bytes = fork_bytes(f, HFSDataFork);
        hfs_close(f);
        // A file the workload made may stand as made, before its bytes were
        // written: empty. Never with bytes that are not its own.
        if (e.may_vanish && bytes.empty()) continue;
        if (sha256_hex(bytes.data(), bytes.size()) != e.sha)
            return "file " + std::to_string(cnid) + " reads other bytes (" +
                   std::to_string(bytes.size()) + " bytes, " +
                   std::to_string(std::count(bytes.begin(), bytes.end(), '\0')) + " zeros)";
        // Its bytes are there, but not its thread record.
        soft = soft.empty() ? "file " + std::to_string(cnid) + " has no thread record" : soft;
    }
    if (soft_out) *soft_out = soft;
    return "";
}

// sleuthkit's view: every file that must be there is listed, and the sample
// of moved files reads its bytes.
std::string judge_with_sleuthkit(const bytes_t &image, const std::map<uint32_t, Expected> &expected,
                                 const std::vector<uint32_t> &sample, bool listing,
                                 const std::string &dir) {
    const std::string path = write_image(dir, image);
    if (path.empty()) return "cannot write an image into " + dir;
    ToolResult r = listing ? run_tool({"fls", "-r", "-p", path}) : ToolResult{};
    if (listing && r.status != 0) return "fls failed: " + r.err;
    for (const auto &[cnid, e] : expected) {
        if (!listing) break;
        if (e.may_vanish) continue;
        const std::string needle = "\t" + e.path.substr(1) + "\n";
        const std::string entry = std::to_string(cnid) + ":" + needle;
        if (r.out.find(entry) == std::string::npos)
            return "fls does not list " + e.path + " as " + std::to_string(cnid);
    }
    for (uint32_t cnid : sample) {
        const Expected &e = expected.at(cnid);
        if (e.may_vanish) continue;
        ToolResult c = run_tool({"icat", path, std::to_string(cnid)});
        if (c.status != 0 || sha256_hex(c.out.data(), c.out.size()) != e.sha)
            return "icat reads other bytes of " + e.path;
    }
    return "";
}

// Every file's data SHA-256 by path, the journal's own files left out.
std::map<std::string, std::string> files_read(HFSVolume *v) {
    std::map<std::string, std::string> out;
    for (const auto &[path, item] : read_tree(v))
        if (item.kind == 'F' && path.rfind("/.journal", 0) != 0)
            out[path] = fork_sha(v, item.cnid, HFSDataFork);
    return out;
}

// Whether the journal of an image holds transactions, read from its bytes.
bool journal_pending(const bytes_t &image) {
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(image.data());
    if (!(vh.attributes & kHFSVolumeJournaledMask)) return false;
    const JournalInfoBlock jib = hfs_test::image_journal_info(image.data());
    if ((jib.flags & kJIJournalNeedInitMask) || jib.offset + kJournalHeaderSize > image.size())
        return false;
    uint32_t endian = 0;
    std::memcpy(&endian, image.data() + jib.offset + 4, 4);
    journal_header h{};
    hfs_decode_journal_header(image.data() + jib.offset, endian == kJournalEndianSwapped, &h);
    return h.magic == kJournalHeaderMagic && h.start != h.end;
}

// A state whose journal holds transactions is first opened as the user's
// next start would: a writable open replays them. Before that, a read-only
// open must read every file as the replay leaves it, and write nothing.
// False when the replay failed; `fault` learns what the read-only open did
// wrong.
bool replay_pending_journal(bytes_t &state, Tally *t, std::string *fault) {
    if (!journal_pending(state)) return true;
    t->replayed++;
    const std::string before = sha256_hex(state.data(), state.size());
    std::map<std::string, std::string> read_only;
    {
        MemoryVolume ro(&state);
        if (!ro.v)
            *fault = "read-only open refused a pending journal: " + last_message();
        else
            read_only = files_read(ro.v);
    }
    if (sha256_hex(state.data(), state.size()) != before) *fault = "read-only open wrote";
    MemoryVolume m(state, "r+");
    if (!m.v || m.close() < 0) return false;
    state.swap(m.image);
    {
        MemoryVolume replayed(&state);
        if (fault->empty() && replayed.v && files_read(replayed.v) != read_only)
            *fault = "read-only open reads other files than the replay leaves";
    }
    // Judged below like every other state: marked in use again, so that the
    // writable open checks what the replay left.
    mark_in_use(state);
    return true;
}

// One state: its files as opened read-only, the writable open's check,
// repair and a clean re-check when the check refused, and sleuthkit.
void judge(bytes_t &state, const std::map<uint32_t, Expected> &expected,
           const std::vector<uint32_t> &sample, bool tools, bool listing, bool window,
           const std::string &dir, const std::string &what, Tally *t) {
    t->states++;
    t->in_window += window;
    std::string read_only_fault;
    if (!replay_pending_journal(state, t, &read_only_fault)) {
        t->faults.push_back(what + ": replay failed: " + last_message());
        return;
    }
    if (!read_only_fault.empty()) t->faults.push_back(what + ": " + read_only_fault);
    std::string lost, soft;
    {
        MemoryVolume m(&state);
        lost = m.v ? judge_files(m.v, expected, &soft) : "unreadable: " + last_message();
        if (lost.empty() && !soft.empty()) {
            lost = soft;
            window = true;
            t->in_window++;
        }
        if (!lost.empty() && !window) {
            t->faults.push_back(what + ": " + lost);
            // KORVANE_CRASH_KEEP=folder keeps the states that lost data.
            if (const char *keep = std::getenv("KORVANE_CRASH_KEEP")) {
                write_image(keep, state, what + ".img");
            }
            return;
        }
    }
    // What the user's next start leaves: the state as our open and close
    // leave it, or as the repair leaves it. sleuthkit judges that.
    bytes_t after;
    bool consistent = false;
    {
        MemoryVolume m(state, "r+");
        consistent = m.v != nullptr;
        if (consistent && m.close() < 0) t->faults.push_back(what + ": close failed");
        if (consistent && tools) after.swap(m.image);
    }
    // A state cut inside a node split or merge may lose a record; the check
    // must then refuse it rather than call it sound.
    if (!lost.empty() && consistent) t->faults.push_back(what + ": " + lost);
    if (consistent) {
        t->as_opened++;
    } else {
        hfs_error_clear();
        bytes_t repaired = state;
        mark_clean(repaired);
        MemoryVolume fix(repaired, "r+");
        bool ok = fix.v && hfs_check_volume(fix.v, 1, 0) == 0 && fix.close() == 0;
        if (ok) {
            repaired.swap(fix.image);
            MemoryVolume again(repaired, "r+v");
            ok = again.v != nullptr;
            if (ok) {
                std::string soft_after;
                std::string fault = judge_files(again.v, expected, &soft_after);
                if (fault.empty()) fault = soft_after;
                if (!fault.empty()) t->faults.push_back(what + ": after repair: " + fault);
                if (again.close() < 0) t->faults.push_back(what + ": close after repair failed");
                if (tools) after.swap(again.image);
            }
        }
        (ok ? t->repaired : t->reported)++;
        if (!ok) t->reported_states.push_back(what + ": " + last_message());
        if (!lost.empty() && ok) t->faults.push_back(what + ": repaired, yet " + lost);
        if (!lost.empty() && !ok) t->window_lost++;
        hfs_error_clear();
    }
    if (tools && !after.empty()) {
        t->tool_runs++;
        std::string fault = judge_with_sleuthkit(after, expected, sample, listing, dir);
        if (!fault.empty()) t->faults.push_back(what + ": " + fault);
    }
}

// Which leaf node holds each record of a B-tree of the image (the tree
// whose fork data lies at `fork` in the volume header), with the tree's
// free-node count under the empty key. Records that change nodes between
// two flushes were moved by a split, a merge or a shift into a sibling.
std::map<std::string, uint32_t> leaf_layout(const bytes_t &disk,
                                            HFSPlusForkData HFSPlusVolumeHeader::*fork) {
    std::map<std::string, uint32_t> out;
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(disk.data());
    const uint32_t bs = vh.blockSize;
    std::vector<std::pair<uint64_t, uint64_t>> extents; // disk offset, bytes
    for (const HFSPlusExtentDescriptor &e : (vh.*fork).extents)
        if (e.blockCount)
            extents.push_back({uint64_t(e.startBlock) * bs, uint64_t(e.blockCount) * bs});
    auto at = [&](uint64_t offset, uint64_t length) -> const uint8_t * {
        for (const auto &[where, bytes] : extents) {
            if (offset < bytes) {
                if (offset + length > bytes || where + offset + length > disk.size())
                    return nullptr;
                return disk.data() + where + offset;
            }
            offset -= bytes;
        }
        return nullptr;
    };
    const uint8_t *header = at(0, 512);
    if (!header) return out;
    BTHeaderRec h;
    bt_decode_header(header + BT_NODE_DESCRIPTOR_SIZE, &h);
    const uint32_t node_size = h.nodeSize;
    out[""] = h.freeNodes;
    uint32_t node = h.firstLeafNode;
    std::set<uint32_t> seen;
    while (node && node_size >= 512 && seen.insert(node).second) {
        const uint8_t *n = at(uint64_t(node) * node_size, node_size);
        if (!n) break;
        const bt_node_descriptor d = bt_read_descriptor(n);
        for (uint32_t i = 0; i < d.numRecords && 2 * (i + 1) < node_size; i++) {
            const uint16_t offset = bt_read_record_offset(n, node_size, i);
            if (offset + 2u > node_size) break;
            const uint16_t key_length = hfs_read_be16(n + offset, 2, 0);
            if (offset + 2u + key_length > node_size) break;
            out[std::string(reinterpret_cast<const char *>(n + offset), 2 + key_length)] = node;
        }
        node = d.fLink;
    }
    return out;
}

// True when a record of either layout list stands in another node in the
// other, or the free-node count differs.
bool records_moved(const std::map<std::string, uint32_t> &a,
                   const std::map<std::string, uint32_t> &b) {
    for (const auto &[key, node] : a) {
        auto it = b.find(key);
        if (it != b.end() && it->second != node) return true;
    }
    return false;
}

// "" when the header's free count is the number of clear bits in the
// bitmap of blocks (the allocation file read through its header extents),
// else both.
std::string free_count_against_bitmap(const bytes_t &disk) {
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(disk.data());
    uint64_t clear = 0, seen = 0;
    for (const HFSPlusExtentDescriptor &e : vh.allocationFile.extents) {
        const uint64_t at = uint64_t(e.startBlock) * vh.blockSize;
        const uint64_t bytes = uint64_t(e.blockCount) * vh.blockSize;
        if (at + bytes > disk.size()) return "allocation file outside the image";
        for (uint64_t i = 0; i < bytes && seen < vh.totalBlocks; i++)
            for (int bit = 0; bit < 8 && seen < vh.totalBlocks; bit++, seen++)
                clear += !(disk[at + i] & (0x80u >> bit));
    }
    if (clear == vh.freeBlocks) return "";
    return "free count " + std::to_string(vh.freeBlocks) + ", clear bits " + std::to_string(clear);
}

int states_wanted() {
    const char *env = std::getenv("KORVANE_CRASH_STATES");
    int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 24;
}

// Runs the workload on `initial` and judges the states a cut can leave.
void crash_states(const bytes_t &initial, const std::string &name) {
    std::map<uint32_t, Expected> expected = baseline(initial);
    ASSERT_FALSE(expected.empty()) << name << ": " << last_message();

    cache_ref provider = recording_provider_create(initial.size());
    recording_provider_state &rec = recording_provider(provider);
    rec.image = initial;
    rec.keep_write_data = true;
    simple_cache_options options{true, 0};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    ASSERT_NE(cache, nullptr);
    HFSVolume *v = hfs_open(cache, 0, 0, initial.size(), "r+");
    ASSERT_NE(v, nullptr) << name << ": " << last_message();
    std::set<uint32_t> moved;
    int extents_moved = 0;
    const std::string failed = run_workload(v, expected, &moved, &extents_moved);
    EXPECT_EQ(failed, "") << name;
    // The close's write-back: every tree's dirty nodes in their groups.
    const uint64_t close_from = recording_provider_tick();
    EXPECT_EQ(hfs_fs_close(v), 0) << name << ": " << last_message();
    cache_release(cache);
    EXPECT_GE(moved.size(), 10u) << name;

    const std::vector<recorded_io> log = rec.snapshot_log();
    std::vector<uint64_t> flushes = rec.flush_points;
    const std::vector<uint64_t> syncs = rec.sync_points;
    std::vector<const recorded_io *> writes;
    for (const auto &r : log)
        if (r.write) writes.push_back(&r);
    cache_release(provider);
    // A journaled volume's transactions (creates, deletes) went through its
    // journal.
    // (A journal marked to be initialised is made ready by the first one.)
    uint64_t journal_bytes = 0;
    bool journaled = false;
    {
        bytes_t copy = initial;
        MemoryVolume m(&copy);
        const hfs_volume_info *info = m.v ? hfs_get_volume_info(m.v) : nullptr;
        journaled = info && (info->attributes & kHFSVolumeJournaledMask);
        if (journaled) {
            const JournalInfoBlock jib = hfs_test::image_journal_info(initial.data());
            const uint64_t at = jib.offset, size = jib.size;
            for (const recorded_io *w : writes)
                if (w->offset >= at + 512 && w->offset < at + size) journal_bytes += w->length;
            EXPECT_GT(journal_bytes, 0u) << name << ": nothing went through the journal";
        }
    }
    ASSERT_FALSE(writes.empty());
    ASSERT_GE(flushes.size(), 4u);
    if (const char *keep = std::getenv("KORVANE_CRASH_KEEP")) {
        if (FILE *out = std::fopen((std::string(keep) + "/" + name + ".log").c_str(), "w")) {
            size_t f = 0;
            for (const recorded_io *w : writes) {
                for (; f < flushes.size() && flushes[f] < w->seq; f++)
                    std::fprintf(out, "%llu flush\n", (unsigned long long)flushes[f]);
                std::fprintf(out, "%llu write %llu +%llu\n", (unsigned long long)w->seq,
                             (unsigned long long)w->offset, (unsigned long long)w->length);
            }
            for (; f < flushes.size(); f++)
                std::fprintf(out, "%llu flush\n", (unsigned long long)flushes[f]);
            std::fclose(out);
        }
    }
    auto image_at = [&](uint64_t seq) {
        bytes_t out = initial;
        for (const recorded_io *w : writes)
            if (w->seq < seq)
                std::copy(w->data.begin(), w->data.end(), out.begin() + long(w->offset));
        return out;
    };

    // Without a journal each safe point (the sync that ends a write-back,
    // and the syncs of moved copies between them) leaves the header's free
    // count and the bitmap agreeing: the runs a write-back frees stay
    // counted busy in both until the next one writes both. The flushes
    // inside a write-back order its groups and may leave them apart.
    if (!journaled) {
        bytes_t disk = initial;
        size_t w = 0;
        for (size_t k = 0; k < syncs.size(); k++) {
            for (; w < writes.size() && writes[w]->seq < syncs[k]; w++)
                std::copy(writes[w]->data.begin(), writes[w]->data.end(),
                          disk.begin() + long(writes[w]->offset));
            EXPECT_EQ(free_count_against_bitmap(disk), "") << name << ": sync " << k;
        }
    }

    // The flush intervals in which a B-tree split or merged nodes or moved
    // records into a sibling: records stand in other nodes at the flushes
    // around it.
    std::vector<bool> reshaped(flushes.size() + 1, false);
    {
        bytes_t disk = initial;
        auto layouts = [&disk]() {
            return std::vector<std::map<std::string, uint32_t>>{
                leaf_layout(disk, &HFSPlusVolumeHeader::extentsFile),
                leaf_layout(disk, &HFSPlusVolumeHeader::catalogFile)};
        };
        auto before = layouts();
        size_t w = 0;
        for (size_t k = 0; k <= flushes.size(); k++) {
            const uint64_t end = k < flushes.size() ? flushes[k] : UINT64_MAX;
            bool wrote = false;
            for (; w < writes.size() && writes[w]->seq < end; w++, wrote = true)
                std::copy(writes[w]->data.begin(), writes[w]->data.end(),
                          disk.begin() + long(writes[w]->offset));
            if (!wrote) continue;
            auto now = layouts();
            reshaped[k] = records_moved(before[0], now[0]) || records_moved(before[1], now[1]);
            before = std::move(now);
        }
    }
    // The interval a sequence number falls in: k when it lies before flush k.
    auto interval_of = [&](uint64_t seq) {
        return size_t(std::lower_bound(flushes.begin(), flushes.end(), seq) - flushes.begin());
    };

    const int wanted = states_wanted();
    std::mt19937 rng(0xC0FFEEu + uint32_t(name.size()));
    // Each state is built only when it is judged and dropped after: the
    // long runs hold thousands of them, each a whole image.
    struct State {
        std::string what;
        std::function<bytes_t()> build;
        bool window;
    };
    std::vector<State> todo;
    // Every flush (or an even sample of them), random cut points, and the
    // writes since a flush landing in random order and subsets.
    const int per_kind = std::max(1, wanted / 3);
    const size_t nf = flushes.size();
    for (int i = 0; i < per_kind && size_t(i) < nf; i++) {
        const size_t k = nf <= size_t(per_kind)
                             ? size_t(i)
                             : size_t(i) * (nf - 1) / size_t(per_kind - 1 ? per_kind - 1 : 1);
        todo.push_back(
            {"flush " + std::to_string(k), [&, k] { return image_at(flushes[k]); }, false});
    }
    const uint64_t first = writes.front()->seq, last = writes.back()->seq + 1;
    for (int i = 0; i < per_kind; i++) {
        const uint64_t seq = std::uniform_int_distribution<uint64_t>(first, last)(rng);
        todo.push_back({"cut at " + std::to_string(seq), [&, seq] { return image_at(seq); },
                        reshaped[interval_of(seq)]});
    }
    // Every barrier that ends a flush interval in which records moved
    // between leaves: the trees read whole at each.
    for (size_t k = 0; k < nf; k++)
        if (reshaped[k] && !std::getenv("KORVANE_CRASH_EVERY_CUT"))
            todo.push_back({"records moved, flush " + std::to_string(k),
                            [&, k] { return image_at(flushes[k]); }, false});
    // A cut after each write of the close: a tree torn there loses files
    // that were never touched.
    for (const recorded_io *w : writes)
        if (w->seq > close_from && !std::getenv("KORVANE_CRASH_EVERY_CUT"))
            todo.push_back({"close, cut at " + std::to_string(w->seq + 1),
                            [&, w] { return image_at(w->seq + 1); },
                            reshaped[interval_of(w->seq + 1)]});
    // KORVANE_CRASH_EVERY_CUT=1 also cuts after every single write, and
    // lands each flush interval's writes all but one.
    if (std::getenv("KORVANE_CRASH_EVERY_CUT"))
        for (const recorded_io *w : writes) {
            todo.push_back({"cut at " + std::to_string(w->seq + 1),
                            [&, w] { return image_at(w->seq + 1); },
                            reshaped[interval_of(w->seq + 1)]});
            const size_t k = interval_of(w->seq);
            const uint64_t to = k < nf ? flushes[k] : last;
            todo.push_back(
                {"all but write " + std::to_string(w->seq) + " before flush " + std::to_string(k),
                 [&, w, to] {
                     bytes_t state = image_at(to);
                     const bytes_t before = image_at(w->seq);
                     std::copy(before.begin() + long(w->offset),
                               before.begin() + long(w->offset + w->data.size()),
                               state.begin() + long(w->offset));
                     for (const recorded_io *x : writes)
                         if (x->seq > w->seq && x->seq < to)
                             std::copy(x->data.begin(), x->data.end(),
                                       state.begin() + long(x->offset));
                     return state;
                 },
                 reshaped[k]});
        }
    for (int i = 0; i < per_kind; i++) {
        const size_t k = std::uniform_int_distribution<size_t>(0, nf - 1)(rng);
        const uint64_t from = flushes[k], to = k + 1 < nf ? flushes[k + 1] : last;
        std::vector<const recorded_io *> between;
        for (const recorded_io *w : writes)
            if (w->seq > from && w->seq < to) between.push_back(w);
        std::shuffle(between.begin(), between.end(), rng);
        between.resize(std::uniform_int_distribution<size_t>(0, between.size())(rng));
        todo.push_back({"subset after flush " + std::to_string(k),
                        [&, from, between] {
                            bytes_t state = image_at(from);
                            for (const recorded_io *w : between)
                                std::copy(w->data.begin(), w->data.end(),
                                          state.begin() + long(w->offset));
                            return state;
                        },
                        reshaped[k + 1]});
    }

    const bool tools = !find_tool("fls").empty() && !find_tool("icat").empty();
    if (!tools && tools_required()) FAIL() << "missing tool: fls";
    std::vector<uint32_t> sample;
    for (uint32_t cnid : moved)
        if (sample.size() < 3) sample.push_back(cnid);
    TempDir dir;
    // sleuthkit cannot list some of the project's images (it stops at a
    // hard-link thread it does not find): there only its reads are compared.
    bool listing = false;
    if (tools) {
        bytes_t first_state = initial;
        listing = judge_with_sleuthkit(first_state, expected, {}, true, dir.path()).empty();
    }
    Tally t;
    // The refused opens log their check's findings: expected here.
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    for (size_t i = 0; i < todo.size(); i++) {
        bytes_t state = todo[i].build();
        judge(state, expected, sample, tools && i % 8 == 0, listing, todo[i].window, dir.path(),
              todo[i].what, &t);
    }
    hfs_set_log_handler(previous);
    size_t windows = 0, window_writes = 0;
    for (bool r : reshaped) windows += r;
    for (const recorded_io *w : writes) window_writes += reshaped[interval_of(w->seq)];
    if (std::getenv("KORVANE_CRASH_KEEP"))
        for (size_t k = 0; k < reshaped.size(); k++)
            if (reshaped[k]) std::printf("[ crash    ]   window: interval %zu\n", k);
    std::printf("[ crash    ] %s: %d extents moved; %zu writes, %zu flushes, %llu journal bytes; "
                "%d states (%d "
                "replayed first): %d consistent as opened, %d after repair, %d reported; %d "
                "judged by sleuthkit%s; %zu faults; %d states inside %zu split or merge "
                "windows (%zu writes in all), %d of them lost a record and were reported\n",
                name.c_str(), extents_moved, writes.size(), nf, (unsigned long long)journal_bytes,
                t.states, t.replayed, t.as_opened, t.repaired, t.reported, t.tool_runs,
                listing ? "" : " (reads only)", t.faults.size(), t.in_window, windows,
                window_writes, t.window_lost);
    for (size_t i = 0; i < t.reported_states.size() && i < 5; i++)
        std::printf("[ crash    ]   reported: %s\n", t.reported_states[i].c_str());
    for (size_t i = 0; i < t.faults.size() && i < 10; i++)
        ADD_FAILURE() << name << ": " << t.faults[i];
    // A journaled volume needs no repair: every state opens consistent once
    // its journal is replayed.
    if (journaled) {
        EXPECT_EQ(t.repaired + t.reported, 0) << name;
    }
}

bytes_t fixture_bytes(const std::string &name) {
    FixtureImage image(name);
    std::string data;
    if (!image.ok() || !read_file(image.path(), &data)) return {};
    return bytes_t(data.begin(), data.end());
}

bytes_t built_volume(uint64_t journal_size = 0) {
    BuilderOptions o;
    o.size = 8 << 20;
    o.journal_size = journal_size;
    ImageBuilder b(o);
    const uint32_t d = b.add_folder(ImageBuilder::kRoot, "d");
    for (uint32_t i = 0; i < 48; i++) {
        // Every fourth file has more extents than its record holds.
        std::vector<uint32_t> fragments =
            i % 4 ? std::vector<uint32_t>{1, 2, 1, 3} : std::vector<uint32_t>(11, 1);
        uint32_t blocks = 0;
        for (uint32_t f : fragments) blocks += f;
        b.add_file(i % 2 ? d : ImageBuilder::kRoot, "f" + std::to_string(i),
                   pattern(size_t(blocks) * 4096 - 100, 1000 + i), fragments);
    }
    TempDir dir;
    std::string error;
    std::string data;
    if (!b.write(dir.path() + "/v.img", &error) || !read_file(dir.path() + "/v.img", &data))
        return {};
    return bytes_t(data.begin(), data.end());
}

TEST(CrashSafety, EveryStateOfABuiltVolumeKeepsEveryFile) {
    const bytes_t image = built_volume();
    ASSERT_FALSE(image.empty());
    crash_states(image, "built");
}

// A writable open of a volume that was not cleanly unmounted checks it,
// journaled or not (nothing here writes the journal, so an empty one
// vouches for nothing), and refuses to write where the check fails; a
// read-only open still reads it.
TEST(CrashSafety, UncleanVolumesAreCheckedBeforeWriting) {
    for (const char *name : {"small-frag", "small-frag-journaled"}) {
        SCOPED_TRACE(name);
        bytes_t image = fixture_bytes(name);
        ASSERT_FALSE(image.empty());
        mark_in_use(image);
        {
            MemoryVolume m(image, "r+");
            EXPECT_NE(m.v, nullptr) << last_message(); // unclean but sound
        }
        // A block in use marked free: the check finds it.
        const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(image.data());
        const uint64_t bitmap = uint64_t(vh.allocationFile.extents[0].startBlock) * vh.blockSize;
        const uint64_t catalog = vh.catalogFile.extents[0].startBlock;
        image[bitmap + catalog / 8] &= uint8_t(~(0x80u >> (catalog % 8)));
        hfs_error_clear();
        {
            MemoryVolume m(image, "r+");
            EXPECT_EQ(m.v, nullptr);
            EXPECT_EQ(hfs_error_first_code(), 29u) << last_message();
        }
        MemoryVolume r(image, "r");
        EXPECT_NE(r.v, nullptr) << last_message();
    }
}

// The catalog node `node` of a volume image (its file in its first extent).
uint8_t *catalog_node(bytes_t &image, uint32_t node, BTHeaderRec *header) {
    const HFSPlusVolumeHeader vh = hfs_test::image_volume_header(image.data());
    uint8_t *file = image.data() + uint64_t(vh.catalogFile.extents[0].startBlock) * vh.blockSize;
    bt_decode_header(file + BT_NODE_DESCRIPTOR_SIZE, header);
    return file + uint64_t(node) * header->nodeSize;
}

// What a cut in the middle of a flush without a journal can leave in the
// catalog: a free node that was not erased, a header whose leaf count is
// behind its leaves. The writable open's check refuses each; the repair
// mends it keeping every file, and sleuthkit then lists and reads them.
TEST(CrashSafety, TheRepairMendsWhatACutInsideAFlushLeaves) {
    const bytes_t built = built_volume();
    ASSERT_FALSE(built.empty());
    const std::map<uint32_t, Expected> expected = baseline(built);
    // A free node's bytes are nobody's (other systems leave freed nodes as
    // they were): the open goes on, and a repair erases them.
    struct Damage {
        const char *what;
        std::function<void(bytes_t &)> apply;
        bool refused;
    };
    const Damage damages[] = {
        {"free node not erased",
         [](bytes_t &image) {
             BTHeaderRec h;
             catalog_node(image, 0, &h);
             uint8_t *last = catalog_node(image, h.totalNodes - 1, &h);
             std::fill(last, last + 64, uint8_t(0x5A));
         },
         false},
        {"leaf count behind the leaves",
         [](bytes_t &image) {
             BTHeaderRec h;
             uint8_t *header = catalog_node(image, 0, &h);
             hfs_put_be32(header + BT_NODE_DESCRIPTOR_SIZE + 6, h.leafRecords - 1);
         },
         true},
    };
    const bool tools = !find_tool("fls").empty() && !find_tool("icat").empty();
    if (!tools && tools_required()) FAIL() << "missing tool: fls";
    TempDir dir;
    const hfs_log_handler previous = hfs_set_log_handler(
        std::getenv("KORVANE_CRASH_LOG") ? [](const char *l) { std::fputs(l, stderr); }
                                         : [](const char *) {});
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        bytes_t image = built;
        d.apply(image);
        mark_in_use(image);
        {
            MemoryVolume opened(image, "r+");
            EXPECT_EQ(opened.v == nullptr, d.refused);
        }
        hfs_error_clear();
        mark_clean(image);
        {
            MemoryVolume fix(image, "r+");
            ASSERT_NE(fix.v, nullptr) << last_message();
            EXPECT_EQ(hfs_check_volume(fix.v, 1, 0), 0) << last_message();
            ASSERT_EQ(fix.close(), 0) << last_message();
            image.swap(fix.image);
        }
        MemoryVolume again(image, "r+v");
        ASSERT_NE(again.v, nullptr) << last_message();
        EXPECT_EQ(judge_files(again.v, expected), "");
        ASSERT_EQ(again.close(), 0);
        if (tools) {
            std::vector<uint32_t> sample;
            for (const auto &[cnid, e] : expected)
                if (sample.size() < 3) sample.push_back(cnid);
            EXPECT_EQ(judge_with_sleuthkit(again.image, expected, sample, true, dir.path()), "");
        }
    }
    hfs_set_log_handler(previous);
}

// Nothing here writes the journal, so a create that shifts catalog records
// into a sibling leaf (two leaves and their index node written) can be cut
// between its writes: lookups then miss a file the leaf chain still holds,
// and the check must report that state rather than call it sound.
TEST(CrashSafety, EveryStateOfABuiltJournaledVolumeKeepsEveryFile) {
    const bytes_t image = built_volume(512 << 10);
    ASSERT_FALSE(image.empty());
    crash_states(image, "built-journaled");
}

// The disk controller opens a volume with "w": on a journaled volume whose
// journal is marked as needing initialisation, its changes initialise the
// journal and go through it, and its close leaves the journal empty. Other
// readers then read the volume.
TEST(CrashSafety, TheEnginesOpenCommitsThroughTheJournal) {
    bytes_t image = built_volume(512 << 10);
    ASSERT_FALSE(image.empty());
    JournalInfoBlock jib = hfs_test::image_journal_info(image.data());
    jib.flags |= kJIJournalNeedInitMask;
    hfs_test::put_image_journal_info(image.data(), jib);
    std::map<uint32_t, Expected> expected = baseline(image);

    cache_ref provider = recording_provider_create(image.size());
    recording_provider_state &rec = recording_provider(provider);
    rec.image = image;
    rec.keep_write_data = true;
    simple_cache_options options{true, 0};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    HFSVolume *v = hfs_open(cache, 0, 0, image.size(), "w");
    ASSERT_NE(v, nullptr) << last_message();
    std::set<uint32_t> moved;
    int extents_moved = 0;
    EXPECT_EQ(run_workload(v, expected, &moved, &extents_moved), "");
    EXPECT_GT(hfs_testing::journal_transactions(v), 0u);
    EXPECT_EQ(hfs_fs_close(v), 0) << last_message();
    cache_release(cache);
    uint64_t logged = 0;
    for (const recorded_io &w : rec.snapshot_log())
        if (w.write && w.offset >= jib.offset + kJournalHeaderSize &&
            w.offset < jib.offset + jib.size)
            logged += w.length;
    bytes_t after = rec.snapshot_image();
    cache_release(provider);
    EXPECT_GT(logged, 0u);
    const JournalInfoBlock now = hfs_test::image_journal_info(after.data());
    EXPECT_EQ(now.flags & kJIJournalNeedInitMask, 0u);
    EXPECT_FALSE(journal_pending(after));
    {
        MemoryVolume m(after, "r+v");
        ASSERT_NE(m.v, nullptr) << last_message();
        EXPECT_EQ(judge_files(m.v, expected), "");
        const hfs_journal_header h = hfs_testing::journal_header_of(m.v);
        EXPECT_EQ(h.start, h.end);
    }
    if (!find_tool("fls").empty() && !find_tool("icat").empty()) {
        TempDir dir;
        std::vector<uint32_t> sample(moved.begin(), moved.end());
        sample.resize(std::min<size_t>(sample.size(), 3));
        EXPECT_EQ(judge_with_sleuthkit(after, expected, sample, true, dir.path()), "");
    } else if (tools_required()) {
        FAIL() << "missing tool: fls";
    }
}

// The builder's journaled volume: the journal files, the info block, the
// attribute and an empty journal, as our open and check and the
// independent tools read them.
TEST(CrashSafety, TheBuilderMakesJournaledVolumes) {
    BuilderOptions o;
    o.size = 8 << 20;
    o.journal_size = 512 << 10;
    ImageBuilder b(o);
    const uint32_t f = b.add_file(ImageBuilder::kRoot, "f", pattern(10000, 7), {1, 1, 1});
    TempDir dir;
    const std::string path = dir.path() + "/j.img";
    std::string error, data;
    ASSERT_TRUE(b.write(path, &error)) << error;
    ASSERT_TRUE(read_file(path, &data));
    bytes_t image(data.begin(), data.end());
    MemoryVolume m(image, "r");
    ASSERT_NE(m.v, nullptr) << last_message();
    EXPECT_TRUE(hfs_volume_attributes(m.v) & kHFSVolumeJournaledMask);
    EXPECT_EQ(hfs_get_volume_info(m.v)->lastMountedVersion, 0x4846534Au);
    const hfs_journal_header h = hfs_testing::journal_header_of(m.v);
    EXPECT_EQ(h.magic, uint32_t(kJournalHeaderMagic));
    EXPECT_EQ(h.start, h.end);
    EXPECT_EQ(h.size, uint64_t(512 << 10));
    EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0) << last_message();
    const auto tree = read_tree(m.v);
    EXPECT_TRUE(tree.count("/.journal") && tree.count("/.journal_info_block"));
    std::set<uint32_t> sample{f};
    EXPECT_EQ(check_with_tools(path, m.v, &sample), "");
    ToolResult fs = run_tool({"fsstat", path});
    if (fs.status == 0) {
        EXPECT_NE(fs.out.find("Journal Info Block: " +
                              std::to_string(hfs_get_volume_info(m.v)->journalInfoBlock)),
                  std::string::npos);
    }
    // Writable: the empty journal is left as it is, the volume reopens.
    {
        MemoryVolume w(image, "r+");
        ASSERT_NE(w.v, nullptr) << last_message();
        EXPECT_EQ(w.close(), 0);
        image.swap(w.image);
    }
    MemoryVolume again(image, "r+v");
    EXPECT_NE(again.v, nullptr) << last_message();
}

class CrashSafetyOnImages : public ::testing::TestWithParam<const char *> {};

TEST_P(CrashSafetyOnImages, EveryStateKeepsEveryFile) {
    const bytes_t image = fixture_bytes(GetParam());
    ASSERT_FALSE(image.empty()) << GetParam();
    crash_states(image, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Images, CrashSafetyOnImages,
                         ::testing::Values("small-frag", "small-frag-journaled"),
                         [](const auto &info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

} // namespace
} // namespace hfs_test
