// Power cuts around the journal's own work on a journaled volume: moves
// waiting outside a transaction while lookups walk more catalog nodes than
// the node buffers keep, one transaction that touches more than that, a
// move of the journal itself, and a repair of a volume whose bits wait for
// the journal. A recording device logs every write and flush; the disk is
// rebuilt as a cut leaves it at every flush and at random writes, and every
// state must open (replaying what its journal holds) consistent without a
// repair, keep every file's bytes, and read the same to sleuthkit.
// KORVANE_CRASH_EVERY_CUT=1 cuts after every write.
#include "crash_recording.h"
#include "defrag_simulation.h"
#include "fault_volume.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "journal_writer.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/simple_cache.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/testing/recording_device.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"
#include "memory_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

using bytes_t = std::vector<uint8_t>;

// A journaled volume of `files` small fragmented files in 26 folders, and
// `empty` empty files that only fill the catalog.
bytes_t journaled_volume(uint32_t files, uint32_t empty = 0) {
    BuilderOptions o;
    o.size = empty ? 10 << 20 : 6 << 20;
    o.journal_size = empty ? 4 << 20 : 1 << 20;
    ImageBuilder b(o);
    std::vector<uint32_t> folders;
    for (char c = 'a'; c <= 'z'; c++)
        folders.push_back(b.add_folder(ImageBuilder::kRoot, std::string(1, c)));
    for (uint32_t i = 0; i < files + empty; i++)
        b.add_file(folders[i % folders.size()], "f" + std::to_string(i),
                   i % (1 + empty / files) ? "" : pattern(3 * 4096 - 50, 500 + i),
                   i % (1 + empty / files) ? std::vector<uint32_t>{} : std::vector<uint32_t>{1, 2});
    TempDir dir;
    std::string error, data;
    if (!b.write(dir.path() + "/v.img", &error) || !read_file(dir.path() + "/v.img", &data))
        return {};
    return bytes_t(data.begin(), data.end());
}

// Moves the data fork of `cnid` into one new run (mark, move, release),
// leaving its record to wait in memory; "" or what failed. What a failed
// move leaves of the run goes back, as a defragmenter's failed step gives
// it back.
std::string gather(HFSVolume *v, uint32_t cnid) {
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
    if (!f) return "open: " + last_message();
    const std::vector<HFSPlusExtentDescriptor> list = extents_of(f, HFSDataFork);
    uint32_t total = 0;
    for (const auto &x : list) total += x.blockCount;
    HFSPlusExtentDescriptor run{0, total};
    if (hfs_allocate_contiguous(v, &run, false) < 0 || hfs_mark_allocated(v, &run) < 0) {
        hfs_close(f);
        return "allocate: " + last_message();
    }
    std::string failed;
    uint32_t at = run.startBlock;
    for (size_t i = 0; failed.empty() && i < list.size(); i++) {
        const HFSPlusExtentDescriptor to{at, list[i].blockCount};
        if (hfs_move_extent(f, HFSDataFork, nullptr, &list[i], &to, 0, nullptr, nullptr) < 0) {
            failed = "move: " + last_message();
            break;
        }
        at += list[i].blockCount;
        if (hfs_release(v, &list[i]) < 0) failed = "release: " + last_message();
    }
    const HFSPlusExtentDescriptor unused{at, run.startBlock + run.blockCount - at};
    if (!failed.empty()) {
        EXPECT_EQ(hfs_release(v, &unused), 0);
    }
    hfs_close(f);
    return failed;
}

// The independent tools' verdict on an image whose volume is open in `v`:
// "" when they agree with it.
std::string tools_verdict(const bytes_t &image, HFSVolume *v) {
    TempDir dir;
    const std::string path = write_image(dir.path(), image);
    if (path.empty()) return "cannot write the image into " + dir.path();
    return check_with_tools(path, v);
}

// What a replay of the journal of `image` would change: "" when every
// block it names already holds its bytes in place (or it names none), else
// where the first differs.
std::string replay_changes(const bytes_t &image) {
    const std::string bytes(image.begin(), image.end());
    JournalLayout l;
    if (!journal_layout_of(bytes, &l)) return "no journal";
    const StoredJournalHeader h = read_journal_header(bytes, l);
    if (h.jhdr_size == 0 || h.blhdr_size < 32 || h.size != l.size) return "bad journal header";
    // The journal's bytes from `at` on, wrapping past its end.
    uint64_t at = h.start;
    auto take = [&](uint64_t n, std::string *out) {
        out->clear();
        while (out->size() < n) {
            if (at >= h.size) at = h.jhdr_size;
            const uint64_t k = std::min<uint64_t>(n - out->size(), h.size - at);
            out->append(bytes, l.offset + at, k);
            at += k;
        }
    };
    std::string list, data;
    while (at != h.end) {
        take(h.blhdr_size, &list);
        const auto *p = reinterpret_cast<const uint8_t *>(list.data());
        block_list_header lh;
        hfs_decode_block_list_header(p, l.swapped, &lh);
        if (uint64_t(lh.num_blocks) * 16 > h.blhdr_size) return "bad block list";
        for (uint32_t i = 1; i < lh.num_blocks; i++) {
            block_info b;
            hfs_decode_block_info(p + 16 * i, l.swapped, &b);
            take(b.bsize, &data);
            const uint64_t dest = b.bnum * h.jhdr_size;
            if (b.bnum != ~uint64_t(0) &&
                (dest + b.bsize > bytes.size() || bytes.compare(dest, b.bsize, data) != 0))
                return "replay rewrites " + std::to_string(b.bsize) + " bytes at " +
                       std::to_string(dest);
        }
    }
    return "";
}

// Judges every flush, random cuts (every write with KORVANE_CRASH_EVERY_CUT)
// and the end; sleuthkit sees every eighth state's result. Answers how
// many states were judged.
int judge_states(const Recording &r, const std::map<std::string, std::string> &expected,
                 const std::set<std::string> &may_vanish, const std::vector<std::string> &sample,
                 uint32_t seed) {
    std::vector<std::pair<std::string, uint64_t>> cuts;
    for (size_t k = 0; k < r.flushes.size(); k++)
        cuts.push_back({"flush " + std::to_string(k), r.flushes[k]});
    if (!r.writes.empty()) {
        std::mt19937 rng(seed);
        const uint64_t first = r.writes.front().seq, last = r.writes.back().seq + 1;
        const bool every = std::getenv("KORVANE_CRASH_EVERY_CUT") != nullptr;
        if (every)
            for (const recorded_io &w : r.writes)
                cuts.push_back({"cut at " + std::to_string(w.seq + 1), w.seq + 1});
        for (int i = 0; i < 4 && !every; i++) {
            const uint64_t seq = std::uniform_int_distribution<uint64_t>(first, last)(rng);
            cuts.push_back({"cut at " + std::to_string(seq), seq});
        }
    }
    const bool tools = !find_tool("fls").empty() && !find_tool("icat").empty();
    if (!tools && tools_required()) ADD_FAILURE() << "missing tool: fls";
    TempDir dir;
    int faults = 0, judged = 0;
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    auto one = [&](const std::string &what, const bytes_t &state) {
        bytes_t after;
        const bool with_tools = tools && judged++ % 8 == 0;
        std::string fault = judge(state, expected, may_vanish, with_tools ? &after : nullptr);
        if (fault.empty() && with_tools)
            fault = judge_with_sleuthkit(after, expected, may_vanish, sample, dir.path());
        if (!fault.empty() && faults++ < 8) ADD_FAILURE() << what << ": " << fault;
        hfs_error_clear();
    };
    for (const auto &[what, seq] : cuts) one(what, r.image_at(seq));
    one("end", r.final_image);
    hfs_set_log_handler(previous);
    return judged;
}

// Writes reaching the place of a B-tree node before the journal names them
// would leave records naming blocks the bitmap marks free (moves) or half
// a transaction (deletes and creates). Moves wait outside a transaction
// while the whole catalog is walked between them, then one transaction
// deletes and creates files across the tree and walks it again: both hold
// far more nodes than the buffers' bound, on a small chunk cache that
// writes back whatever it can.
TEST(JournalCrash, ChangesOverMoreNodesThanTheBuffersKeepStayInTheJournal) {
    const bytes_t initial = journaled_volume(40, 3600);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    auto &expected = base.expected;
    auto &cnids = base.cnids;
    ASSERT_FALSE(expected.empty()) << last_message();
    {
        MemoryVolume m(initial, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        const BTHeaderRec *h = bt_header(hfs_volume_btree(m.v, HFS_BTREE_CATALOG));
        ASSERT_GT(h->totalNodes - h->freeNodes, BT_MAX_FREE_BUFFERS + 20);
    }
    std::set<std::string> may_vanish;
    std::vector<std::string> moved;
    std::string failed;
    const Recording r = record(
        initial, 0,
        [&](HFSVolume *v) -> std::string {
            // The files with data are f0, f91, f182 ... (folders a, n, a ...).
            for (uint32_t k = 0; k < 40; k += 3) {
                const std::string path =
                    std::string("/") + char('a' + k * 91 % 26) + "/f" + std::to_string(k * 91);
                if (std::string e = gather(v, cnids[path]); !e.empty()) return path + ": " + e;
                moved.push_back(path);
                if (read_tree(v).size() < expected.size()) return "walk: " + last_message();
                if (moved.size() % 6 == 0 && hfs_fs_sync(v) < 0) return "sync: " + last_message();
            }
            if (hfs_fs_sync(v) < 0) return "sync: " + last_message();
            hfs_begin_transaction(v);
            int n = 0;
            for (const auto &[path, sha] : expected) {
                if (n++ % 37 != 2 || std::find(moved.begin(), moved.end(), path) != moved.end())
                    continue;
                const size_t slash = path.rfind('/');
                const uint32_t parent = cnids[path.substr(0, slash)];
                if (hfs_delete_file(v, parent, path.substr(slash + 1).c_str()) < 0 ||
                    hfs_create_file(v, parent, ("n" + path.substr(slash + 2)).c_str(), 0, 0, 0,
                                    nullptr) < 0) {
                    hfs_rollback_transaction(v);
                    return "delete or create " + path + ": " + last_message();
                }
                may_vanish.insert(path);
            }
            const size_t walked = read_tree(v).size();
            if (hfs_commit_transaction(v) < 0) return "commit: " + last_message();
            if (walked < expected.size()) return "walk in the transaction";
            return hfs_fs_sync(v) < 0 ? "sync: " + last_message() : "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    ASSERT_GE(moved.size(), 12u);
    ASSERT_GE(may_vanish.size(), 50u);
    ASSERT_GE(r.flushes.size(), 6u);
    const int judged =
        judge_states(r, expected, may_vanish, {moved.front(), moved.back()}, 0xB0FFu);
    std::printf("[ crash    ] %zu moved, %zu deleted: %zu writes, %zu flushes, %d states\n",
                moved.size(), may_vanish.size(), r.writes.size(), r.flushes.size(), judged);
}

// A move's copy is not synced on its own on a journaled volume: the record
// naming it waits for the next journal transaction, which syncs the device
// before its header names the transaction; so does the collapse of the
// gathered extents that follows. A cut at each flush and at
// random writes, losing every copy written since the last sync while
// keeping every later write, must leave each file reading its bytes from
// its old place or its new one.
TEST(JournalCrash, CopiesWaitingForTheJournalAreDurableBeforeItNamesThem) {
    const bytes_t initial = journaled_volume(40);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    ASSERT_FALSE(base.expected.empty()) << last_message();
    std::vector<std::string> moved;
    size_t moves = 0;
    std::string failed;
    Recording r = record(
        initial, 0,
        [&](HFSVolume *v) -> std::string {
            for (uint32_t k = 0; k < 40; k += 5) {
                const std::string path =
                    std::string("/") + char('a' + k % 26) + "/f" + std::to_string(k);
                HFSFile *f = hfs_open_with_cnid(v, base.cnids[path], "r");
                if (!f) return path + ": " + last_message();
                moves += extents_of(f, HFSDataFork).size();
                hfs_close(f);
                if (std::string e = gather(v, base.cnids[path]); !e.empty()) return path + ": " + e;
                // The gathered extents merged into one: a change of the
                // fork data that waits with the moves, in no transaction
                // of its own.
                const uint64_t logged = hfs_testing::journal_transactions(v);
                f = hfs_open_with_cnid(v, base.cnids[path], "r+");
                if (!f || hfs_collapse_extents(f, HFSDataFork) < 0 ||
                    extents_of(f, HFSDataFork).size() != 1) {
                    if (f) hfs_close(f);
                    return path + ": collapse: " + last_message();
                }
                hfs_close(f);
                if (hfs_testing::journal_transactions(v) != logged)
                    return path + ": the collapse logged a transaction of its own";
                moved.push_back(path);
                if (moved.size() % 3 == 0 && hfs_fs_sync(v) < 0) return "sync: " + last_message();
            }
            return "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    ASSERT_EQ(moved.size(), 8u);
    // Fewer syncs than moves: the copies did wait.
    EXPECT_LT(r.syncs.size(), moves);
    {
        MemoryVolume m(r.final_image, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        for (const std::string &path : moved) {
            HFSFile *f = hfs_open_with_cnid(m.v, base.cnids[path], "r");
            ASSERT_NE(f, nullptr) << path;
            for (const HFSPlusExtentDescriptor &e : extents_of(f, HFSDataFork))
                r.lost_unless_synced.push_back({uint64_t(e.startBlock) * hfs_block_size(m.v),
                                                uint64_t(e.blockCount) * hfs_block_size(m.v)});
            hfs_close(f);
        }
    }
    const int judged = judge_states(r, base.expected, {}, {moved.front(), moved.back()}, 0xC0B1u);
    std::printf("[ crash    ] %zu moves of %zu files: %zu writes, %zu syncs, %d states\n", moves,
                moved.size(), r.writes.size(), r.syncs.size(), judged);
}

// Moves the data fork's extents of `cnid` one by one into `to` (runs of
// their sizes, in order: blocks another file's move freed), releasing each
// source; "" or what failed.
std::string move_into(HFSVolume *v, uint32_t cnid, const std::vector<HFSPlusExtentDescriptor> &to) {
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
    if (!f) return "open: " + last_message();
    const std::vector<HFSPlusExtentDescriptor> list = extents_of(f, HFSDataFork);
    std::string failed = list.size() == to.size() ? "" : "extents differ";
    for (size_t i = 0; failed.empty() && i < list.size(); i++)
        if (list[i].blockCount != to[i].blockCount || hfs_mark_allocated(v, &to[i]) < 0 ||
            hfs_move_extent(f, HFSDataFork, nullptr, &list[i], &to[i], 0, nullptr, nullptr) < 0 ||
            hfs_release(v, &list[i]) < 0)
            failed = "move: " + last_message();
    hfs_close(f);
    return failed;
}

// The journal header is not emptied on its own once a transaction is in
// place: it goes on naming it until the next transaction's header, so a
// cut meanwhile replays a transaction already in place. The copies made
// meanwhile land in the blocks the transaction freed, which it never
// logged, and the next transaction is logged after it in the journal,
// leaving it whole. Every cut from the first such header on (each write,
// each flush) must replay to a volume our check finds sound, every file
// reading its bytes; sleuthkit (every file recovered) and fshfsinfo see
// the replayed volumes alike.
TEST(JournalCrash, ACutWhileTheJournalStillNamesATransactionInPlaceReplaysIt) {
    const bytes_t initial = journaled_volume(40);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    ASSERT_FALSE(base.expected.empty()) << last_message();
    // Files with data, two extents each (1 and 2 blocks): each round moves
    // one into the blocks the previous round freed.
    const std::vector<std::string> chain{"/a/f0", "/n/f13"};
    std::vector<uint64_t> synced_at; // the first write after each durable flush
    std::string failed;
    const Recording r = record(
        initial, 0,
        [&](HFSVolume *v) -> std::string {
            std::vector<HFSPlusExtentDescriptor> freed;
            for (const std::string &path : chain) {
                HFSFile *f = hfs_open_with_cnid(v, base.cnids[path], "r");
                if (!f) return path + ": " + last_message();
                const std::vector<HFSPlusExtentDescriptor> old = extents_of(f, HFSDataFork);
                hfs_close(f);
                if (old.size() != 2) return path + ": not two extents";
                const std::string e = freed.empty() ? gather(v, base.cnids[path])
                                                    : move_into(v, base.cnids[path], freed);
                if (!e.empty()) return path + ": " + e;
                freed = old;
                if (hfs_fs_sync(v) < 0) return "sync: " + last_message();
                // In place and durable in the journal; the header on the
                // disk still names it.
                hfs_journal_header h{};
                if (!hfs_journal_get_header(v, &h) || h.start != h.end)
                    return "the journal is not empty in memory after a durable flush";
                synced_at.push_back(recording_provider_tick());
            }
            return "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    // The clean close empties the journal.
    {
        MemoryVolume m(r.final_image, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        hfs_journal_header h{};
        ASSERT_TRUE(hfs_journal_get_header(m.v, &h));
        EXPECT_EQ(h.start, h.end);
    }
    // Right after each durable flush the header names the transaction, all
    // of it in place: a replay rewrites the bytes it finds.
    for (const uint64_t seq : synced_at) {
        const bytes_t state = r.image_at(seq);
        MemoryVolume m(state, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        const hfs_journal_header h = hfs_testing::journal_header_of(m.v);
        EXPECT_NE(h.start, h.end) << "after the flush before write " << seq;
        EXPECT_EQ(replay_changes(state), "") << "after the flush before write " << seq;
    }
    // The cuts: before every write and flush after the first durable flush.
    std::vector<uint64_t> cuts;
    for (const recorded_io &w : r.writes)
        if (w.seq >= synced_at.front()) cuts.push_back(w.seq);
    for (const uint64_t f : r.flushes)
        if (f >= synced_at.front()) cuts.push_back(f);
    std::sort(cuts.begin(), cuts.end());
    const bool tools = !find_tool("fls").empty();
    if (!tools && tools_required()) ADD_FAILURE() << "missing tool: fls";
    TempDir dir;
    int named = 0, in_place = 0, faults = 0;
    // The last state before the second transaction's header whose journal
    // names the first, in place: the copies made since are on the disk.
    bytes_t before_next;
    bool next_named = false;
    std::vector<std::string> every;
    for (const auto &[path, sha] : base.expected) every.push_back(path);
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    for (const uint64_t seq : cuts) {
        const bytes_t state = r.image_at(seq);
        bool names = false;
        {
            MemoryVolume m(state, "r");
            hfs_journal_header h{};
            names = m.v && hfs_journal_get_header(m.v, &h) && h.start != h.end;
        }
        const bool applied = names && replay_changes(state).empty();
        named += names;
        in_place += applied;
        bytes_t after;
        const std::string fault = judge(state, base.expected, {}, &after);
        if (!fault.empty() && faults++ < 8) ADD_FAILURE() << "cut at " << seq << ": " << fault;
        next_named = next_named || (names && !applied);
        if (fault.empty() && applied && !next_named) before_next = after;
        hfs_error_clear();
    }
    hfs_set_log_handler(previous);
    // That state, replayed, to the independent readers: sleuthkit recovers
    // every file, fshfsinfo and 7-Zip list them.
    ASSERT_FALSE(before_next.empty());
    if (tools) {
        EXPECT_EQ(judge_with_sleuthkit(before_next, base.expected, {}, every, dir.path()), "");
        MemoryVolume m(before_next, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        EXPECT_EQ(tools_verdict(before_next, m.v), "");
    }
    // The window was there: states whose header names a transaction in
    // place, with the copies made after it on the disk.
    EXPECT_GT(in_place, 0);
    std::printf("[ crash    ] %zu rounds: %zu writes, %zu syncs, %zu states, %d naming a "
                "transaction, %d of them in place\n",
                chain.size(), r.writes.size(), r.syncs.size(), cuts.size(), named, in_place);
}

// A transaction whose blocks do not all fit the chunk cache at once cannot
// be logged whole: it is undone whole, with an error, and nothing of it
// reaches the disk, in place or in the journal's named part. The volume
// goes on: a small transaction after it is logged and lands.
TEST(JournalCrash, ATransactionBiggerThanTheCacheIsUndoneWhole) {
    const bytes_t initial = journaled_volume(40, 3600);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    auto &expected = base.expected;
    auto &cnids = base.cnids;
    ASSERT_FALSE(expected.empty()) << last_message();
    int changed = 0, committed = 0;
    std::string commit_error;
    std::string failed;
    const Recording r = record(
        initial, 96,
        [&](HFSVolume *v) -> std::string {
            hfs_begin_transaction(v);
            int n = 0;
            for (const auto &[path, sha] : expected) {
                if (n++ % 37 != 2) continue;
                const size_t slash = path.rfind('/');
                const uint32_t parent = cnids[path.substr(0, slash)];
                if (hfs_delete_file(v, parent, path.substr(slash + 1).c_str()) < 0 ||
                    hfs_create_file(v, parent, ("n" + path.substr(slash + 2)).c_str(), 0, 0, 0,
                                    nullptr) < 0) {
                    hfs_rollback_transaction(v);
                    return "delete or create " + path + ": " + last_message();
                }
                changed++;
            }
            hfs_error_clear();
            committed = hfs_commit_transaction(v);
            commit_error = last_message();
            if (read_tree(v).size() < expected.size()) return "walk after the undo";
            hfs_begin_transaction(v);
            if (hfs_create_file(v, kHFSRootFolderID, "after", 0, 0, 0, nullptr) < 0) {
                hfs_rollback_transaction(v);
                return "create after: " + last_message();
            }
            if (hfs_commit_transaction(v) < 0) return "commit after: " + last_message();
            return hfs_fs_sync(v) < 0 ? "sync: " + last_message() : "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    ASSERT_GE(changed, 50);
    EXPECT_EQ(committed, -1);
    EXPECT_NE(commit_error.find("journal"), std::string::npos) << commit_error;
    {
        MemoryVolume m(r.final_image, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        const auto tree = read_tree(m.v);
        EXPECT_TRUE(tree.count("/after"));
        for (const auto &[path, sha] : expected) EXPECT_TRUE(tree.count(path)) << path;
    }
    const int judged = judge_states(r, expected, {}, {}, 0xB16u);
    std::printf("[ crash    ] %d changes undone: %zu writes, %zu flushes, %d states\n", changed,
                r.writes.size(), r.flushes.size(), judged);
}

// The journal's offset as the volume's info block names it on disk.
uint64_t journal_offset_on_disk(const bytes_t &image) {
    return hfs_test::image_journal_info(image.data()).offset;
}

// Moves the first extent of the root file `name` (the journal's by default)
// to a free run of its size, at block `at` when that is not 0: "" or what
// failed; `to` learns where it went.
std::string move_journal(HFSVolume *v, HFSPlusExtentDescriptor *to, const char *name = ".journal",
                         uint32_t at = 0) {
    HFSFile *j = hfs_open_with_name(v, kHFSRootFolderID, name, "r+");
    if (!j) return std::string("open ") + name + ": " + last_message();
    const HFSPlusExtentDescriptor old = hfs_file_fork(j, HFSDataFork)->extents[0];
    *to = {at, old.blockCount};
    std::string failed;
    if ((at ? hfs_extent_is_free(v, to) != 0 : hfs_allocate_contiguous(v, to, false) < 0) ||
        hfs_mark_allocated(v, to) < 0 ||
        hfs_move_extent(j, HFSDataFork, nullptr, &old, to, 0, nullptr, nullptr) < 0 ||
        hfs_release(v, &old) < 0)
        failed = "journal move: " + last_message();
    hfs_close(j);
    return failed;
}

// The journal's new place is made ready and durable first; its info block
// switches with the journal transaction that carries the journal file's
// record and both runs' bits, so that every cut opens on one whole journal
// (replay included); the transactions after it go to the new place.
TEST(JournalCrash, MovingTheJournalKeepsEveryStateOpenable) {
    const bytes_t initial = journaled_volume(40);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    auto &expected = base.expected;
    auto &cnids = base.cnids;
    ASSERT_FALSE(expected.empty()) << last_message();
    HFSPlusExtentDescriptor to{};
    uint64_t old_offset = journal_offset_on_disk(initial);
    std::vector<std::string> moved;
    std::string failed;
    const Recording r = record(
        initial, 0,
        [&](HFSVolume *v) -> std::string {
            int n = 0;
            for (const auto &[path, sha] : expected) {
                if (n++ % 7 || moved.size() >= 1) continue;
                if (std::string e = gather(v, cnids[path]); !e.empty()) return path + ": " + e;
                moved.push_back(path);
            }
            if (std::string e = move_journal(v, &to); !e.empty()) return e;
            // Work after the move goes through the journal at its new place.
            if (hfs_create_file(v, kHFSRootFolderID, "after-move", 0, 0, 0, nullptr) < 0)
                return "create: " + last_message();
            n = 0;
            for (const auto &[path, sha] : expected) {
                if (n++ % 7 != 3 || moved.size() >= 2) continue;
                if (std::string e = gather(v, cnids[path]); !e.empty()) return path + ": " + e;
                moved.push_back(path);
            }
            if (hfs_fs_sync(v) < 0) return "sync: " + last_message();
            // Moved back where it was (beside its info block), free again.
            HFSPlusExtentDescriptor back{};
            if (std::string e = move_journal(v, &back); !e.empty()) return e;
            return hfs_fs_sync(v) < 0 ? "sync: " + last_message() : "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    const uint32_t bs = hfs_test::image_volume_header(initial.data()).blockSize;
    // The journal at its new place logged the transactions after the move.
    uint64_t logged_there = 0;
    for (const recorded_io &w : r.writes)
        if (w.offset >= uint64_t(to.startBlock) * bs + 512 &&
            w.offset < uint64_t(to.startBlock + to.blockCount) * bs)
            logged_there += w.length;
    EXPECT_GT(logged_there, 0u);
    EXPECT_EQ(journal_offset_on_disk(r.final_image), old_offset);
    {
        MemoryVolume m(r.final_image, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        HFSFile *j = hfs_open_with_name(m.v, kHFSRootFolderID, ".journal", "r");
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(uint64_t(hfs_file_fork(j, HFSDataFork)->extents[0].startBlock) * bs,
                  journal_offset_on_disk(r.final_image));
        hfs_close(j);
        EXPECT_EQ(tools_verdict(r.final_image, m.v), "");
    }
    const int judged = judge_states(r, expected, {}, moved, 0x10AAu);
    std::printf("[ crash    ] journal moved to block %u and back: %zu writes, %zu flushes, %d "
                "states\n",
                to.startBlock, r.writes.size(), r.flushes.size(), judged);
}

// The allocation file moved as a defragmenter moves it (claim, move,
// release, then its record written), between moves of user files whose bits
// wait for the journal: the header naming its new place goes with the
// journal transaction that sets those bits there, never in place ahead of
// it. Written into the cache at once, a flush before that transaction put it
// on the disk with a bitmap that marked the file's own new block free.
TEST(JournalCrash, MovingTheAllocationFileKeepsEveryStateOpenable) {
    const bytes_t initial = journaled_volume(40);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    auto &expected = base.expected;
    ASSERT_FALSE(expected.empty()) << last_message();
    std::vector<std::string> moved;
    HFSPlusExtentDescriptor to{};
    std::string failed;
    auto gather_one = [&](HFSVolume *v, int which) -> std::string {
        int n = 0;
        for (const auto &[path, sha] : expected)
            if (n++ == which) {
                moved.push_back(path);
                return gather(v, base.cnids[path]);
            }
        return "no file " + std::to_string(which);
    };
    const Recording r = record(
        initial, 0,
        [&](HFSVolume *v) -> std::string {
            if (std::string e = gather_one(v, 3); !e.empty()) return e;
            HFSFile *af = hfs_open_with_cnid(v, kHFSAllocationFileID, "r+/");
            if (!af) return "open allocation file: " + last_message();
            const HFSPlusExtentDescriptor old = hfs_file_fork(af, HFSDataFork)->extents[0];
            to = {0, old.blockCount};
            if (hfs_allocate_contiguous(v, &to, false) < 0 ||
                hfs_claim_and_move_extent(v, af, kHFSAllocationFileID, HFSDataFork, nullptr, &old,
                                          &to, 0, nullptr, nullptr) != HFS_MOVED ||
                hfs_flush_file_metadata(af) < 0)
                failed = "allocation file move: " + last_message();
            hfs_close(af);
            if (!failed.empty()) return failed;
            if (std::string e = gather_one(v, 11); !e.empty()) return e;
            return hfs_fs_sync(v) < 0 ? "sync: " + last_message() : "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    EXPECT_EQ(
        hfs_test::image_volume_header(r.final_image.data()).allocationFile.extents[0].startBlock,
        to.startBlock);
    const int judged = judge_states(r, expected, {}, moved, 0xA110Cu);
    std::printf("[ crash    ] allocation file moved to block %u: %zu writes, %zu flushes, %d "
                "states\n",
                to.startBlock, r.writes.size(), r.flushes.size(), judged);
}

// A free block that shares an 8 KiB chunk with the alternate volume header,
// which every journal transaction writes; 0 when there is none.
uint32_t block_beside_header(HFSVolume *v) {
    const uint32_t bs = hfs_block_size(v);
    const uint32_t per_chunk = bs < 8192 ? 8192 / bs : 1;
    const uint32_t last = hfs_total_blocks(v) - 1;
    for (uint32_t b = last / per_chunk * per_chunk; b < last; b++) {
        const HFSPlusExtentDescriptor e{b, 1};
        if (hfs_extent_is_free(v, &e) == 0) return b;
    }
    return 0;
}

// The info block's move goes with a journal transaction, as the other
// system files' moves do: the header that names the new block is logged
// with the file's record and both blocks' bits, and the old block stays
// busy until that is in place. The journal moves in the same transaction
// while its new info block shares a chunk with the alternate header, which
// every journal transaction holds: the info block (at both places) is
// written beside the held change, durable before any of it goes in place.
// Then each moves alone. Every cut opens consistent on one whole journal.
TEST(JournalCrash, InfoBlockMovesGoThroughTheJournal) {
    const bytes_t initial = journaled_volume(40);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    auto &expected = base.expected;
    auto &cnids = base.cnids;
    ASSERT_FALSE(expected.empty()) << last_message();
    const uint32_t bs = hfs_get_be32(initial.data() + 1024 + 40);
    const uint32_t old_info = hfs_get_be32(initial.data() + 1024 + 12);
    HFSPlusExtentDescriptor info_to{}, info_back{}, journal_to{};
    std::vector<std::string> moved;
    std::string failed;
    const Recording r = record(
        initial, 0,
        [&](HFSVolume *v) -> std::string {
            const uint32_t beside = block_beside_header(v);
            if (!beside) return "no free block beside the alternate header";
            if (std::string e = move_journal(v, &info_to, ".journal_info_block", beside);
                !e.empty())
                return e;
            // The journal's move flushes the cache: the header naming the new
            // info block must not be among what reaches the disk there. Both
            // switches then go with one journal transaction.
            if (std::string e = move_journal(v, &journal_to); !e.empty()) return e;
            int n = 0;
            for (const auto &[path, sha] : expected) {
                if (n++ % 9 || moved.size() >= 2) continue;
                if (std::string e = gather(v, cnids[path]); !e.empty()) return path + ": " + e;
                moved.push_back(path);
            }
            if (hfs_fs_sync(v) < 0) return "sync: " + last_message();
            // And each alone: the info block back, then the journal.
            if (std::string e = move_journal(v, &info_back, ".journal_info_block"); !e.empty())
                return e;
            if (hfs_fs_sync(v) < 0) return "sync: " + last_message();
            if (std::string e = move_journal(v, &journal_to); !e.empty()) return e;
            if (hfs_create_file(v, kHFSRootFolderID, "after-move", 0, 0, 0, nullptr) < 0)
                return "create: " + last_message();
            return hfs_fs_sync(v) < 0 ? "sync: " + last_message() : "";
        },
        &failed);
    ASSERT_EQ(failed, "");
    ASSERT_NE(info_to.startBlock, old_info);
    EXPECT_EQ(hfs_get_be32(r.final_image.data() + 1024 + 12), info_back.startBlock);
    EXPECT_EQ(journal_offset_on_disk(r.final_image), uint64_t(journal_to.startBlock) * bs);
    {
        MemoryVolume m(r.final_image, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        EXPECT_EQ(tools_verdict(r.final_image, m.v), "");
    }
    const int judged = judge_states(r, expected, {}, moved, 0x1B0u);
    std::printf("[ crash    ] info block moved to %u, journal to %u: %zu writes, %zu flushes, %d "
                "states\n",
                info_to.startBlock, journal_to.startBlock, r.writes.size(), r.flushes.size(),
                judged);
}

// A journal move whose info block cannot be written once the transaction
// is durable at the new place: the disk still names the old, empty journal,
// the transaction is undone, nothing of it goes in place, and the open
// takes no more changes. The next open finds every file and a sound volume.
TEST(JournalCrash, AFailedInfoBlockSwitchKeepsTheOldJournal) {
    const bytes_t initial = journaled_volume(12);
    ASSERT_FALSE(initial.empty());
    Baseline base = baseline_of(initial);
    ASSERT_FALSE(base.expected.empty()) << last_message();
    const uint64_t info_at = uint64_t(hfs_get_be32(initial.data() + 1024 + 12)) *
                             hfs_get_be32(initial.data() + 1024 + 40);
    const uint64_t old_offset = journal_offset_on_disk(initial);
    FaultVolume fv(std::string(initial.begin(), initial.end()));
    ASSERT_NE(fv.volume, nullptr) << last_message();
    HFSVolume *v = fv.volume;
    ASSERT_EQ(gather(v, base.cnids.at("/a/f0")), "");
    ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
    HFSPlusExtentDescriptor to{};
    ASSERT_EQ(move_journal(v, &to), "");
    fv.medium.fail_writes(info_at / fault_device::unit);
    const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
    EXPECT_EQ(hfs_fs_sync(v), -1);
    // Later changes are refused, not written in place.
    EXPECT_LT(hfs_create_file(v, kHFSRootFolderID, "later", 0, 0, 0, nullptr), 0);
    EXPECT_EQ(fv.close(), -1);
    hfs_set_log_handler(previous);
    fv.clear_faults();
    const std::string after = fv.bytes();
    const bytes_t image(after.begin(), after.end());
    EXPECT_EQ(journal_offset_on_disk(image), old_offset);
    EXPECT_EQ(judge(image, base.expected, {}, nullptr), "");
    MemoryVolume m(image, "r");
    ASSERT_NE(m.v, nullptr) << last_message();
    EXPECT_FALSE(read_tree(m.v).count("/later"));
}

// The device's flush fails while the journal logs a change. A transaction
// (a delete, a create, a run added to a fork) is undone whole, in memory
// too: the live volume checks sound, the fork names what it did, and once
// the device works again the volume goes on. Changes waiting outside a
// transaction (moves, a collapse of the fork data) are kept from the disk,
// and the open takes no more. Either way the next open finds a sound volume whose files read
// their bytes, to our check and to sleuthkit alike.
TEST(JournalCrash, AChangeTheJournalFailsToTakeLeavesASoundVolume) {
    const bytes_t initial = journaled_volume(40);
    ASSERT_FALSE(initial.empty());
    const Baseline base = baseline_of(initial);
    ASSERT_FALSE(base.expected.empty()) << last_message();
    std::vector<std::string> paths;
    for (const auto &[path, sha] : base.expected) paths.push_back(path);
    const std::string victim = paths[5];
    const size_t slash = victim.rfind('/');
    const uint32_t parent = base.cnids.at(victim.substr(0, slash));
    const std::string leaf = victim.substr(slash + 1);
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "changes waiting outside a transaction" : "transactions");
        FaultVolume fv(std::string(initial.begin(), initial.end()));
        HFSVolume *v = fv.volume;
        ASSERT_NE(v, nullptr) << last_message();
        const std::vector<std::string> moved{paths[1], paths[9], paths[17]};
        for (const std::string &p : moved) ASSERT_EQ(gather(v, base.cnids.at(p)), "") << p;
        // A spare run, its bits logged, for a fork to take in a transaction.
        HFSPlusExtentDescriptor spare{0, 3};
        if (!waiting) {
            ASSERT_EQ(hfs_allocate_contiguous(v, &spare, false), 0);
            ASSERT_EQ(hfs_mark_allocated(v, &spare), 0);
        }
        ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
        const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
        auto device_flush_fails = [&](bool fails) {
            std::lock_guard lock(fv.medium.mutex);
            fv.medium.sync_errno = fails ? EIO : 0;
        };
        HFSFile *f = hfs_open_with_cnid(v, base.cnids.at(moved[0]), "r+");
        ASSERT_NE(f, nullptr) << last_message();
        auto runs = [f] {
            std::vector<std::pair<uint32_t, uint32_t>> out;
            for (const HFSPlusExtentDescriptor &e : extents_of(f, HFSDataFork))
                out.push_back({e.startBlock, e.blockCount});
            return out;
        };
        const auto before = runs();
        ASSERT_GE(before.size(), 2u); // gathered, not yet collapsed
        const uint32_t blocks = hfs_file_fork(f, HFSDataFork)->totalBlocks;
        if (!waiting) {
            device_flush_fails(true);
            EXPECT_EQ(hfs_delete_file(v, parent, leaf.c_str()), -1);
            EXPECT_LT(hfs_create_file(v, kHFSRootFolderID, "made", 0, 0, 0, nullptr), 0);
            EXPECT_EQ(hfs_add_extent(f, HFSDataFork, &spare, false), -1);
            EXPECT_EQ(hfs_release(v, &spare), 0); // as the fork growth does
            EXPECT_EQ(runs(), before);
            EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->totalBlocks, blocks);
            EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
            EXPECT_TRUE(read_tree(v).count(victim));
            device_flush_fails(false);
            // The volume goes on: the same changes land now.
            EXPECT_EQ(hfs_collapse_extents(f, HFSDataFork), 0) << last_message();
            hfs_close(f);
            EXPECT_EQ(hfs_delete_file(v, parent, leaf.c_str()), 0) << last_message();
            EXPECT_EQ(hfs_create_file(v, kHFSRootFolderID, "made", 0, 0, 0, nullptr), 0);
            EXPECT_EQ(gather(v, base.cnids.at(paths[25])), "");
            EXPECT_EQ(fv.close(), 0) << last_message();
        } else {
            EXPECT_EQ(hfs_collapse_extents(f, HFSDataFork), 0) << last_message();
            EXPECT_EQ(runs().size(), 1u);
            hfs_close(f);
            EXPECT_EQ(gather(v, base.cnids.at(paths[25])), "");
            device_flush_fails(true);
            EXPECT_EQ(hfs_fs_sync(v), -1);
            EXPECT_LT(hfs_create_file(v, kHFSRootFolderID, "made", 0, 0, 0, nullptr), 0);
            EXPECT_EQ(fv.close(), -1);
            device_flush_fails(false);
        }
        hfs_set_log_handler(previous);
        const std::string bytes = fv.bytes();
        const bytes_t image(bytes.begin(), bytes.end());
        std::map<std::string, std::string> expected = base.expected;
        if (!waiting) expected.erase(victim);
        bytes_t after;
        EXPECT_EQ(judge(image, expected, {}, &after), "");
        {
            MemoryVolume m(image, "r");
            ASSERT_NE(m.v, nullptr) << last_message();
            EXPECT_EQ(read_tree(m.v).count("/made"), waiting ? 0u : 1u);
        }
        if (after.empty()) continue;
        MemoryVolume m(after, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        EXPECT_EQ(tools_verdict(after, m.v), "");
    }
}

// A repair of an open volume whose moved records and bits wait for the
// journal logs them first and goes through the journal itself: no bit
// reaches the disk alone, and every cut around the repair opens sound.
// Without a journal the waiting records are seen and nothing is lost.
TEST(JournalCrash, ARepairOfAVolumeWithWaitingBitsWritesNothingAlone) {
    for (const uint64_t journal : {uint64_t(1) << 20, uint64_t(0)}) {
        SCOPED_TRACE(journal ? "journaled" : "without a journal");
        BuilderOptions o;
        o.size = 4 << 20;
        o.journal_size = journal;
        ImageBuilder b(o);
        for (uint32_t i = 0; i < 12; i++)
            b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), pattern(20000, 90 + i),
                       {1, 2, 2});
        TempDir dir;
        std::string error, data;
        ASSERT_TRUE(b.write(dir.path() + "/v.img", &error)) << error;
        ASSERT_TRUE(read_file(dir.path() + "/v.img", &data));
        const bytes_t initial(data.begin(), data.end());
        Baseline base = baseline_of(initial);
        auto &expected = base.expected;
        auto &cnids = base.cnids;
        ASSERT_FALSE(expected.empty()) << last_message();
        uint64_t checked_at = 0;
        std::string failed;
        const Recording r = record(
            initial, 0,
            [&](HFSVolume *v) -> std::string {
                for (const char *path : {"/f1", "/f9"})
                    if (std::string e = gather(v, cnids[path]); !e.empty()) return e;
                if (hfs_check_volume(v, 1, 0) != 0) return "repair: " + last_message();
                checked_at = recording_provider_tick();
                // The repair found nothing to mend: the waiting bits were logged
                // (or written) first and the moved records seen.
                if (hfs_check_volume(v, 0, 0) != 0) return "check after: " + last_message();
                return "";
            },
            &failed);
        ASSERT_EQ(failed, "");
        EXPECT_EQ(judge(r.final_image, expected, {}, nullptr), "");
        // Without a journal the states between two flushes are sound after
        // the repair only; a journaled one opens sound in every state, cut
        // right after the repair with everything it wrote landed too.
        if (!journal) continue;
        EXPECT_EQ(judge(r.image_at(checked_at), expected, {}, nullptr), "");
        judge_states(r, expected, {}, {"/f1", "/f9"}, 0x3EAu);
    }
}

// A journaled volume of 512-byte blocks, as a defragmenter meets it: files
// of a few fragments and files of more than a record holds, the journal
// after them.
bytes_t small_block_volume() {
    BuilderOptions o;
    o.block_size = 512;
    o.size = 4 << 20;
    o.journal_size = 512 << 10;
    ImageBuilder b(o);
    const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "d");
    for (uint32_t i = 0; i < 10; i++) {
        const std::vector<uint32_t> fragments =
            i % 3 ? std::vector<uint32_t>{2, 1, 3, 1} : std::vector<uint32_t>(11, 1);
        uint32_t blocks = 0;
        for (uint32_t f : fragments) blocks += f;
        b.add_file(i % 2 ? folder : ImageBuilder::kRoot, "f" + std::to_string(i),
                   pattern(size_t(blocks) * 512 - 100, 700 + i), fragments);
    }
    TempDir dir;
    std::string error, data;
    if (!b.write(dir.path() + "/v.img", &error) || !read_file(dir.path() + "/v.img", &data))
        return {};
    return bytes_t(data.begin(), data.end());
}

// Full Defrag's kind of work: forks gathered and collapsed, a durable flush
// every few forks, a file deleted and one made. A step that fails is noted
// and the work goes on with the next; `stepped` hears of each step's
// outcome. Answers how many steps failed.
int defrag_work(HFSVolume *v, const Baseline &base, const std::vector<std::string> &order,
                const std::string &victim,
                const std::function<void(bool failed)> &stepped = nullptr) {
    int failed = 0;
    auto step = [&](bool ok) {
        failed += !ok;
        if (stepped) stepped(!ok);
    };
    int gathered = 0;
    for (const std::string &path : order) {
        if (path == victim) continue;
        const uint32_t cnid = base.cnids.at(path);
        step(gather(v, cnid).empty());
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r+");
        step(f && hfs_collapse_extents(f, HFSDataFork) == 0);
        if (f) hfs_close(f);
        if (++gathered % 4 == 0) step(hfs_fs_sync(v) == 0);
    }
    const size_t slash = victim.rfind('/');
    const uint32_t parent = slash ? base.cnids.at(victim.substr(0, slash)) : kHFSRootFolderID;
    step(hfs_delete_file(v, parent, victim.substr(slash + 1).c_str()) == 0);
    uint32_t made = 0;
    step(hfs_create_file(v, kHFSRootFolderID, "made", 0, 0, 0, &made) == 0);
    if (HFSFile *f = made ? hfs_open_with_cnid(v, made, "r+") : nullptr) {
        const std::string data = pattern(9000, 77);
        step(hfs_write(f, HFSDataFork, 0, data.data(), data.size()) == int64_t(data.size()));
        hfs_close(f);
    }
    step(hfs_fs_sync(v) == 0);
    return failed;
}

// A fault on a journaled volume of 512-byte blocks during a defragmenter's
// work, at each point it can strike: the device's flush fails once (the
// transaction being logged is undone, in memory too, and the volume goes
// on; changes waiting outside one are kept from the disk), or the writes
// into the journal's blocks fail from then on (the cache then takes no
// more, as after a power cut). Either way the next open finds the records,
// the bitmap, the header and every file agreeing, to our check and to
// sleuthkit alike. KORVANE_CRASH_EVERY_CUT=1 strikes at every point; by
// default at those of the first transactions, a few more and the last.
TEST(JournalCrash, AFaultOnSmallBlocksLeavesASoundVolume) {
    const bytes_t initial = small_block_volume();
    ASSERT_FALSE(initial.empty());
    ASSERT_EQ(hfs_test::image_volume_header(initial.data()).blockSize, 512u);
    const Baseline base = baseline_of(initial);
    ASSERT_FALSE(base.expected.empty()) << last_message();
    std::vector<std::string> order;
    for (const auto &[path, sha] : base.expected) order.push_back(path);
    const std::string victim = order[3];
    const JournalInfoBlock jib = hfs_test::image_journal_info(initial.data());
    const uint64_t jfrom = jib.offset + 512, jto = jib.offset + jib.size;
    const bool tools = !find_tool("fls").empty() && !find_tool("icat").empty();
    if (!tools && tools_required()) FAIL() << "missing tool: fls";
    TempDir dir;
    // Which device calls a fault may strike: 's' flushes, 'j' writes into
    // the journal's blocks.
    auto counts = [&](char what, uint64_t offset, uint64_t length, char kind) {
        if (what == 's') return kind == 's' || kind == 'f';
        return (kind == 'w' || kind == 'v') && offset < jto && offset + length > jfrom;
    };
    std::map<char, int> points;
    {
        FaultVolume fv(std::string(initial.begin(), initial.end()));
        ASSERT_NE(fv.volume, nullptr) << last_message();
        fv.medium.fail_call = [&](char kind, uint64_t offset, uint64_t length) {
            for (const char what : {'s', 'j'}) points[what] += counts(what, offset, length, kind);
            return false;
        };
        static std::string said;
        said.clear();
        const hfs_log_handler previous = hfs_set_log_handler([](const char *l) { said += l; });
        EXPECT_EQ(defrag_work(fv.volume, base, order, victim), 0) << last_message();
        EXPECT_EQ(fv.close(), 0) << last_message();
        hfs_set_log_handler(previous);
        // Everything went through the journal.
        EXPECT_EQ(said.find("without the journal"), std::string::npos) << said;
    }
    ASSERT_GT(points['s'], 8);
    ASSERT_GT(points['j'], 8);
    const bool every = std::getenv("KORVANE_CRASH_EVERY_CUT") != nullptr;
    int undone = 0, judged = 0;
    for (const char what : {'s', 'j'}) {
        // Every point of the first transactions (a flush at each step of
        // logging one), eight more spread over the rest, and the last
        // three, where the made file grows.
        const int n = points[what];
        std::set<int> strikes;
        for (int k = 1; k <= n; k += every ? 1 : std::max(1, n / 8)) strikes.insert(k);
        for (int k = 1; k <= std::min(n, what == 's' ? 16 : 8); k++) strikes.insert(k);
        for (int k = std::max(1, n - 2); k <= n; k++) strikes.insert(k);
        for (const int k : strikes) {
            SCOPED_TRACE(std::string(what == 's' ? "device flush " : "journal write ") +
                         std::to_string(k));
            FaultVolume fv(std::string(initial.begin(), initial.end()));
            ASSERT_NE(fv.volume, nullptr) << last_message();
            int seen = 0;
            fv.medium.fail_call = [&, k, what](char kind, uint64_t offset, uint64_t length) {
                if (!counts(what, offset, length, kind)) return false;
                ++seen;
                return what == 's' ? seen == k : seen >= k;
            };
            // What the disk holds right after the first step that failed
            // (the device works again when the flush failed once).
            std::string first_failure;
            auto stepped = [&](bool step_failed) {
                if (!step_failed || !first_failure.empty() || what != 's') return;
                std::lock_guard lock(fv.medium.mutex);
                first_failure.assign(fv.medium.medium.begin(), fv.medium.medium.end());
            };
            const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
            undone += defrag_work(fv.volume, base, order, victim, stepped) > 0;
            // After an undone transaction the volume went on: what memory
            // holds agrees with what the disk holds.
            if (what == 's' && !hfs_testing::journal_failed(fv.volume)) {
                EXPECT_EQ(hfs_check_volume(fv.volume, 0, 0), 0) << last_message();
            }
            fv.close();
            hfs_set_log_handler(previous);
            {
                std::lock_guard lock(fv.medium.mutex);
                fv.medium.fail_call = nullptr;
            }
            hfs_error_clear();
            // A change undone in memory is never replayed: once the step
            // that failed returned, the journal names nothing, or only the
            // transaction before it, whose replay changes no byte.
            if (!first_failure.empty()) {
                const bytes_t state(first_failure.begin(), first_failure.end());
                MemoryVolume m(state, "r");
                ASSERT_NE(m.v, nullptr) << last_message();
                EXPECT_EQ(replay_changes(state), "");
                EXPECT_EQ(judge(state, base.expected, {victim}, nullptr), "");
            }
            const std::string bytes = fv.bytes();
            bytes_t after;
            const std::string fault =
                judge(bytes_t(bytes.begin(), bytes.end()), base.expected, {victim}, &after);
            EXPECT_EQ(fault, "");
            if (!fault.empty() || !tools || judged++ % 6) continue;
            EXPECT_EQ(judge_with_sleuthkit(after, base.expected, {victim},
                                           {order[0], order[1], order.back()}, dir.path()),
                      "");
        }
    }
    EXPECT_GT(undone, 0);
    std::printf("[ crash    ] %d device flushes, %d journal writes, %d runs with a failure\n",
                points['s'], points['j'], undone);
}

} // namespace
} // namespace hfs_test
