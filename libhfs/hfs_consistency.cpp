#include "libhfs/hfs_consistency.h"

#include "hfs_extent_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "hfs_walk_guard.h"
#include "libfsutils/bit_runs.h"
#include "libfsutils/btree/bt_check.h"
#include "libfsutils/fsu_alloc.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_consistency";

namespace {

constexpr uint32_t kCompareChunk = 1u << 20;
// Where an HFS+ file or folder record holds its ID, and a file its forks.
constexpr size_t kRecordIDOffset = 8, kFileDataForkOffset = 88, kFileResourceForkOffset = 168;
constexpr size_t kFolderValenceOffset = 4;
// A file record's BSD special field (a link's inode number, an inode's link
// count) and its Finder type and creator.
constexpr size_t kFileSpecialOffset = 44, kFileTypeOffset = 48;

int inconsistent() {
    return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
}

// An overflow record's key: CNID, fork, start block.
using record_key = std::tuple<uint32_t, int, uint32_t>;

// Who the extents being marked belong to, for the message that names both
// owners of a block claimed twice.
struct Owner {
    enum Kind { kHeaders, kData, kResource, kAttribute, kReleased } kind = kHeaders;
    uint32_t cnid = 0;
    std::string attribute; // the attribute's name, for kAttribute
};

// A file's fork whose record counts other blocks than its extents hold.
struct WrongTotal {
    uint32_t cnid;
    int fork;
    uint32_t recorded, held; // totalBlocks, and the blocks of its extents
    uint64_t size;           // logicalSize
};

// One extent of a fork as the walk met it: its owner, where it lies, the
// file block it starts at, and how many of the fork's blocks its logical
// size needs (all of them for anything but a user file's fork). `seq`
// counts the extents before it in the walk, which every walk meets in the
// same order.
struct Claim {
    Owner owner;
    uint32_t start, count, fork_block;
    uint64_t needed;
    bool past_end;
    uint64_t seq;
};

struct UsedMap {
    HFSVolume *volume;
    uint8_t *bits;
    uint32_t blocks;
    std::set<record_key> *reached = nullptr; // overflow records on a fork's chain
    Owner owner{};                           // of the extents marked next
    // Files' forks whose totalBlocks is not what their extents hold.
    std::vector<WrongTotal> wrong_totals{};
    // A fork with an extent after an empty slot, which readers stop at.
    bool hole = false;
    Owner hole_owner{};
    // Files' forks whose record has empty slots between its extents, the
    // extents holding exactly the fork's total: moving them together mends
    // them (CNID, fork).
    std::vector<std::pair<uint32_t, int>> gaps{};

    // The first extent that could not be marked.
    bool failed = false, past_end = false;
    Owner failed_owner{};
    uint32_t failed_start = 0, failed_count = 0;

    // Set to look for the first owner of a run instead of marking.
    bool finding = false, found = false;
    Owner found_owner{};

    // The file block the next extent starts at and the blocks its fork's
    // size needs, for a repair of clashing extents (set by check_fork).
    uint32_t fork_block = 0;
    uint64_t needed = UINT64_MAX;
    // Set for a repair's plan: a user file's extent that another owner
    // claimed before it, or that leaves the volume, is noted here and the
    // walk goes on (its free blocks marked).
    std::vector<Claim> *clashes = nullptr;
    // Set to collect every claim that meets one of `ranges` (start, count)
    // instead of marking.
    const std::vector<std::pair<uint32_t, uint32_t>> *ranges = nullptr;
    std::vector<Claim> *claims = nullptr;
    uint64_t seq = 0;

    bool clash(uint32_t start, uint32_t count) {
        const bool outside = uint64_t(start) + count > blocks;
        // A user file's fork, or an attribute's (which the walk meets after
        // every file, and which gets a copy of a whole extent).
        const bool user = ((owner.kind == Owner::kData || owner.kind == Owner::kResource) &&
                           owner.cnid >= kHFSFirstUserCatalogNodeID) ||
                          owner.kind == Owner::kAttribute;
        if (!clashes || !user) return false;
        const Claim c{owner, start, count, fork_block, needed, false, seq};
        if (outside) clashes->push_back({owner, start, count, fork_block, needed, true, seq});
        // The part inside the volume: blocks free so far are marked, the
        // rest noted as claimed twice.
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(start) + count, blocks));
        bool shared = false;
        for (uint32_t b = start; b < end; b++) {
            if (bits[b / 8] & (0x80 >> (b % 8)))
                shared = true;
            else
                bits[b / 8] |= uint8_t(0x80 >> (b % 8));
        }
        if (shared)
            clashes->push_back({c.owner, start, end - start, fork_block, needed, false, seq});
        return true;
    }

    // A block claimed twice, or past the volume's end, is an inconsistency.
    bool mark(uint32_t start, uint32_t count) {
        if (count == 0) return true;
        seq++;
        if (claims) {
            for (const auto &[s, n] : *ranges)
                if (uint64_t(start) + count > s && uint64_t(s) + n > start) {
                    claims->push_back({owner, start, count, fork_block, needed, false, seq});
                    break;
                }
            return true;
        }
        if (finding) {
            if (uint64_t(start) + count <= failed_start ||
                uint64_t(failed_start) + failed_count <= start)
                return true;
            found = true;
            found_owner = owner;
            return false;
        }
        const bool outside = uint64_t(start) + count > blocks;
        if (!outside && bitmap_allocate_range(bits, start, count)) return true;
        if (clash(start, count)) return true;
        if (!failed) {
            failed = true;
            past_end = outside;
            failed_owner = owner;
            failed_start = start;
            failed_count = count;
        }
        return false;
    }
};

// The extents of one fork: those of its record, then its overflow records
// while all slots of the last one are used. The chain is followed to its
// end even past `total_blocks`: a total that is too low must not leave the
// records after it unreached (a repair would delete them). A file's total
// that differs from what its extents hold is noted for the tally, which
// mends it only where the file's bytes lie inside the extents; a system
// file's is an inconsistency.
int check_fork(UsedMap *m, uint32_t cnid, int fork, const HFSPlusExtentDescriptor *extents,
               uint32_t total_blocks, uint64_t logical_size) {
    HFSVolume *v = m->volume;
    m->owner = {fork == HFSRsrcFork ? Owner::kResource : Owner::kData, cnid, {}};
    auto hole = [&] {
        if (!m->hole) {
            m->hole = true;
            m->hole_owner = m->owner;
        }
        return inconsistent();
    };
    const uint32_t per_record = v->extents_per_record;
    const uint64_t bs = v->info.blk_size;
    m->needed = cnid >= kHFSFirstUserCatalogNodeID ? (logical_size + bs - 1) / bs : UINT64_MAX;
    uint64_t sum = 0;
    bool slot_free = false, gap = false;
    for (uint32_t i = 0; i < per_record; i++) {
        if (extents[i].blockCount == 0) {
            slot_free = true;
            continue;
        }
        gap = gap || slot_free;
        m->fork_block = uint32_t(sum);
        if (!m->mark(extents[i].startBlock, extents[i].blockCount)) return inconsistent();
        sum += extents[i].blockCount;
    }
    // Readers stop at the first empty slot. Where the extents after it
    // make up exactly the blocks the total lacks, they are the fork's, in
    // their order: the tally moves them together. Otherwise which blocks
    // hold the file is not known.
    if (gap) {
        if (sum != total_blocks || cnid < kHFSFirstUserCatalogNodeID) return hole();
        m->gaps.push_back({cnid, fork});
        return 0;
    }
    if (!slot_free && sum > 0) {
        hfs_iterator holder = hfs_extents_iterator(v);
        bt_iterator *it = holder.get();
        if (!it) return -1;
        const uint8_t fork_type = fork == HFSRsrcFork ? kHFSResourceForkType : 0;
        int rc = hfs_extent_find_record(v, cnid, fork, uint32_t(sum), it);
        while (rc == 0 && sum <= UINT32_MAX) {
            // Each record must start exactly where the blocks so far end. A
            // record that starts inside them is one a crash left behind
            // during a collapse: no chain reaches it, and the search passes
            // over it.
            if (!hfs_extent_key_matches(v, it, cnid, fork_type, uint32_t(sum)) &&
                (hfs_extent_find_record(v, cnid, fork, uint32_t(sum), it) < 0 ||
                 !hfs_extent_key_matches(v, it, cnid, fork_type, uint32_t(sum))))
                break;
            if (m->reached) m->reached->insert({cnid, fork, uint32_t(sum)});
            uint32_t dl = 0;
            const void *d = bti_data(it, &dl);
            if (!d || dl < per_record * (hfs_is_hfs_plus(v) ? 8u : 4u)) break;
            bool free_slot = false;
            for (uint32_t i = 0; i < per_record; i++) {
                HFSPlusExtentDescriptor e = hfs_record_extent(v, d, i);
                if (e.blockCount == 0) {
                    free_slot = true;
                    continue;
                }
                if (free_slot) return hole();
                m->fork_block = uint32_t(sum);
                if (!m->mark(e.startBlock, e.blockCount)) return inconsistent();
                sum += e.blockCount;
            }
            if (free_slot) break;
            rc = hfs_extent_next_record(v, it);
        }
    }
    if (sum == total_blocks) return 0;
    if (cnid < kHFSFirstUserCatalogNodeID || sum > UINT32_MAX) return inconsistent();
    m->wrong_totals.push_back({cnid, fork, total_blocks, uint32_t(sum), logical_size});
    return 0;
}

int check_plus_fork(UsedMap *m, uint32_t cnid, int fork, const HFSPlusForkData &data) {
    return check_fork(m, cnid, fork, data.extents, data.totalBlocks, data.logicalSize);
}

int check_legacy_fork(UsedMap *m, uint32_t cnid, int fork, const HFSExtentDescriptor *ext,
                      int32_t physical) {
    HFSPlusExtentDescriptor e[kHFSPlusExtentDensity] = {};
    for (unsigned i = 0; i < kHFSExtentDensity; i++) e[i] = {ext[i].startBlock, ext[i].blockCount};
    const uint32_t blocks = physical > 0 ? uint32_t(physical) / m->volume->info.blk_size : 0;
    // No repair of legacy records: a wrong total stays an inconsistency.
    const size_t noted = m->wrong_totals.size();
    const int rc = check_fork(m, cnid, fork, e, blocks, 0);
    if (rc == 0 && m->wrong_totals.size() != noted) {
        m->wrong_totals.pop_back();
        return inconsistent();
    }
    return rc;
}

// Boot blocks and headers, system files and the bad-block file's records.
int mark_metadata(UsedMap *m) {
    HFSVolume *v = m->volume;
    const uint32_t bs = v->info.blk_size, ss = v->sector_size;
    m->owner = {};
    if (hfs_is_hfs_plus(v)) {
        const uint32_t head = (bs + 3 * ss - 1) / bs, tail = (bs + 2 * ss - 1) / bs;
        if (head > m->blocks || tail > m->blocks || !m->mark(0, head)) return inconsistent();
        // The tail may share blocks with the head on a tiny volume.
        for (uint32_t b = m->blocks - tail; b < m->blocks; b++)
            if (!(m->bits[b / 8] & (0x80 >> (b % 8))) && !m->mark(b, 1)) return inconsistent();
        for (unsigned i : {HFS_SYS_ALLOCATION, HFS_SYS_ATTRIBUTES, HFS_SYS_STARTUP}) {
            HFSFile *f = v->system_files[i];
            if (f && check_plus_fork(m, f->cnid, HFSDataFork, f->data_fork) < 0) return -1;
        }
    }
    for (unsigned i : {HFS_SYS_CATALOG, HFS_SYS_EXTENTS}) {
        HFSFile *f = v->system_files[i];
        if (f && check_plus_fork(m, f->cnid, HFSDataFork, f->data_fork) < 0) return -1;
    }
    hfs_iterator holder = hfs_extents_iterator(v);
    bt_iterator *it = holder.get();
    if (!it) return -1;
    int rc = hfs_extent_find_record(v, kHFSBadBlockFileID, HFSDataFork, 0, it);
    m->owner = {Owner::kData, kHFSBadBlockFileID, {}};
    hfs_walk_guard guard;
    while (rc == 0) {
        if (!guard.step(it)) {
            return inconsistent();
        }
        uint32_t dl = 0;
        const void *d = bti_data(it, &dl);
        if (!d || dl < v->extents_per_record * (hfs_is_hfs_plus(v) ? 8u : 4u)) {
            return inconsistent();
        }
        for (uint32_t i = 0; i < v->extents_per_record; i++) {
            HFSPlusExtentDescriptor e = hfs_record_extent(v, d, i);
            if (!m->mark(e.startBlock, e.blockCount)) {
                return inconsistent();
            }
        }
        rc = hfs_extent_next_record(v, it);
    }
    return 0;
}

// The walk's lists hold an entry or two per file: tens of megabytes on a
// catalog of a million files. Faulted in 4 KiB at a time, such a list cost
// more than filling it, so a large one lives in huge pages, mapped at once.
// Entries are plain numbers: a list made to a size is not zeroed first.
template <class T> struct BigListAllocator {
    using value_type = T;
    static constexpr size_t kMapped = size_t(1) << 20;
    BigListAllocator() = default;
    template <class U> BigListAllocator(const BigListAllocator<U> &) {}
    T *allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) < kMapped) return std::allocator<T>().allocate(n);
        void *p = fsu_map_buffer(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) {
        if (n * sizeof(T) < kMapped)
            std::allocator<T>().deallocate(p, n);
        else
            fsu_unmap_buffer(p, n * sizeof(T));
    }
    template <class U, class... Args> void construct(U *p, Args &&...args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void *>(p)) U;
        else
            ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const BigListAllocator<U> &) const { return true; }
};
template <class T> using BigList = std::vector<T, BigListAllocator<T>>;

struct ThreadCount {
    uint32_t cnid, records, threads;
};

// A folder ID and a name as a catalog key and a thread record both hold
// them (parent, name length, UTF-16 units), reduced to 64 bits: a thread
// must name exactly the folder and name of its record's key. Kept as two
// halves so that an entry takes 12 bytes on catalogs of millions of items.
struct NamedCnid {
    uint32_t cnid, low, high;
};

// A hash of parent, length and name, mixed eight bytes at a time (a byte at
// a time cost as much as the rest of the walk's work on a record); a name
// whose length reaches past its record hashes parent and length alone,
// which no whole name matches.
NamedCnid named(uint32_t cnid, const uint8_t *p, uint32_t available) {
    uint32_t bytes = 0;
    if (available >= 6) {
        const uint32_t units = hfs_get_be16(p + 4);
        bytes = units <= 255 && 6 + 2 * units <= available ? 6 + 2 * units : 6;
    }
    uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes;
    uint32_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, bytes - i);
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return {cnid, uint32_t(h), uint32_t(h >> 32)};
}

// Sorts by CNID. IDs are handed out in turn, so on a large catalog they
// are dense: a counting sort over their range then costs a fraction of a
// comparison sort. Items of one CNID may come in any order.
template <class T, class A, class Key> void sort_by_cnid(std::vector<T, A> &items, Key cnid) {
    const auto less = [&](const T &a, const T &b) { return cnid(a) < cnid(b); };
    uint32_t low = UINT32_MAX, high = 0;
    for (const T &item : items) {
        low = std::min(low, cnid(item));
        high = std::max(high, cnid(item));
    }
    const uint64_t range = items.empty() ? 0 : uint64_t(high) - low + 1;
    if (items.size() < 4096 || range > 4 * uint64_t(items.size())) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    BigList<uint32_t> next(range + 1, 0);
    for (const T &item : items) ++next[cnid(item) - low + 1];
    for (uint64_t i = 1; i <= range; i++) next[i] += next[i - 1];
    std::vector<T, A> sorted(items.size());
    for (const T &item : items) sorted[next[cnid(item) - low]++] = item;
    items.swap(sorted);
}

// Room for the items a catalog of `leaf_records` records holds (a record
// and a thread each), no more than `bytes` of catalog could hold: a hint,
// which a damaged header must not turn into a huge allocation.
template <class T, class A>
void reserve_items(std::vector<T, A> &items, uint64_t leaf_records, uint64_t bytes) {
    try {
        items.reserve(size_t(std::min(leaf_records / 2 + 16, bytes / 128)));
    } catch (...) {
        // Only a hint: the walk grows the list as it goes.
    }
}

struct ThreadPairs {
    BigList<NamedCnid> records; // file and folder records: CNID, key's folder and name
    BigList<NamedCnid> threads; // thread records: CNID named, folder and name held

    // Every CNID not found exactly once in each list, in CNID order, with
    // how often it was found in each; `renamed` learns the CNIDs paired
    // once whose thread names another folder or name than the key.
    std::vector<ThreadCount> unpaired(std::vector<uint32_t> *renamed) {
        const auto by_cnid = [](const NamedCnid &a, const NamedCnid &b) { return a.cnid < b.cnid; };
        sort_by_cnid(records, [](const NamedCnid &n) { return n.cnid; });
        if (!std::is_sorted(threads.begin(), threads.end(), by_cnid))
            sort_by_cnid(threads, [](const NamedCnid &n) { return n.cnid; });
        std::vector<ThreadCount> bad;
        size_t r = 0, t = 0;
        while (r < records.size() || t < threads.size()) {
            const uint32_t cnid = r == records.size() ? threads[t].cnid
                                  : t == threads.size()
                                      ? records[r].cnid
                                      : std::min(records[r].cnid, threads[t].cnid);
            ThreadCount n{cnid, 0, 0};
            const size_t first_record = r, first_thread = t;
            for (; r < records.size() && records[r].cnid == cnid; ++r) ++n.records;
            for (; t < threads.size() && threads[t].cnid == cnid; ++t) ++n.threads;
            if (n.records != 1 || n.threads != 1) {
                bad.push_back(n);
            } else if (records[first_record].low != threads[first_thread].low ||
                       records[first_record].high != threads[first_thread].high) {
                renamed->push_back(cnid);
            }
        }
        return bad;
    }
};

// What the catalog walk counts for the header and the folders: files and
// folders, the highest CNID in use, each folder's valence against the
// records filed under it, and forks whose size reaches past their blocks.
struct CatalogTally {
    uint32_t files = 0, folders = 0, max_cnid = 0;
    std::vector<std::pair<uint32_t, uint32_t>> valences; // folder CNID, valence
    std::vector<std::pair<uint32_t, uint32_t>> children; // parent CNID, records (runs)
    struct LongFork {
        uint32_t cnid;
        int fork;
        uint64_t size;
        uint32_t blocks;
    };
    std::vector<LongFork> long_forks;
    BigList<uint32_t> cnids; // of every file and folder record
    // Keys of attribute records whose file or folder does not exist.
    std::vector<std::vector<uint8_t>> orphan_attributes;
    std::vector<uint32_t> link_targets; // inode number each file hard link holds
    struct Inode {
        uint32_t number, cnid, links; // as its name, its record and its link count say
    };
    std::vector<Inode> inodes;

    void child_of(uint32_t parent) {
        if (children.empty() || children.back().first != parent) children.push_back({parent, 0});
        ++children.back().second;
    }
};

// A key's UTF-16 big-endian name as UTF-8, for messages.
std::string utf16_name(const uint8_t *name, uint32_t bytes);

// Logs, for the first few CNIDs of `cnids` (sorted), the folder and name
// of the record's key and those its thread record holds: one more walk of
// the leaves, made only for a catalog found wrong.
void report_renamed(HFSVolume *v, const std::vector<uint32_t> &cnids) {
    constexpr size_t kShown = 8;
    const std::vector<uint32_t> shown(cnids.begin(),
                                      cnids.begin() + long(std::min(kShown, cnids.size())));
    struct Seen {
        std::string key, thread;
    };
    std::vector<Seen> seen(shown.size());
    const auto describe = [](const uint8_t *p, uint32_t available) {
        if (available < 6) return std::string("<none>");
        const uint32_t units = hfs_get_be16(p + 4);
        const uint32_t bytes = std::min<uint32_t>(2 * units, available - 6);
        return "\"" + utf16_name(p + 6, bytes) + "\" in folder " + std::to_string(hfs_get_be32(p));
    };
    bt_tree *cat = v->btrees[HFS_BTREE_CATALOG];
    hfs_iterator holder(cat ? bti_create(cat) : nullptr);
    bt_iterator *it = holder.get();
    hfs_walk_guard guard;
    for (int rc = it ? bti_goto_first_record_unsafe(it) : -1; rc == 0 && guard.step(it);
         rc = bti_next_unsafe(it)) {
        uint32_t kl = 0, dl = 0;
        const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        if (!k || !d || dl < 4) continue;
        const int16_t type = hfs_read_record_type(d, dl);
        const bool thread = type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord;
        const bool item = type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord;
        if (!thread && !(item && dl >= kRecordIDOffset + 4)) continue;
        const uint32_t cnid =
            thread ? hfs_catalog_key_parent(v, k, kl) : hfs_read_be32(d, dl, kRecordIDOffset);
        const auto at = std::lower_bound(shown.begin(), shown.end(), cnid);
        if (at == shown.end() || *at != cnid) continue;
        Seen &s = seen[size_t(at - shown.begin())];
        (thread ? s.thread : s.key) = thread ? describe(d + 4, dl - 4) : describe(k, kl);
    }
    for (size_t i = 0; i < shown.size(); i++)
        hfs_log("Thread record of %u names %s; its catalog record is %s", shown[i],
                seen[i].thread.c_str(), seen[i].key.c_str());
}

// The number of a hard-link inode's name ("iNode" and decimal digits, the
// number its links hold), 0 for any other name. The key's name is UTF-16.
uint32_t inode_number(const uint8_t *k, uint32_t kl) {
    static const char prefix[] = "iNode";
    const uint32_t units = kl >= 6 ? hfs_get_be16(k + 4) : 0;
    if (units <= 5 || units > 15 || 6 + 2 * units > kl) return 0;
    uint64_t number = 0;
    for (uint32_t i = 0; i < units; i++) {
        const uint16_t c = hfs_get_be16(k + 6 + 2 * i);
        if (i < 5 ? c != uint8_t(prefix[i]) : c < '0' || c > '9') return 0;
        if (i >= 5) number = number * 10 + (c - '0');
    }
    return number <= UINT32_MAX ? uint32_t(number) : 0;
}

// Walks the catalog leaves: forks of every file, thread pairing.
int walk_catalog(UsedMap *m, bool collect_threads, CatalogTally *tally) {
    HFSVolume *v = m->volume;
    bt_tree *cat = v->btrees[HFS_BTREE_CATALOG];
    hfs_iterator holder(cat ? bti_create(cat) : nullptr);
    bt_iterator *it = holder.get();
    if (!it)
        return HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
                         "Unable to create B-Tree iterator (btree error %d)",
                         cat ? int(bt_error(cat)) : 0);
    // The CNIDs of file and folder records and the parents of thread
    // records, paired after the walk: each CNID must be in both exactly once.
    // Two flat lists sorted once cost far less than a map updated per record
    // on a catalog of a million files; threads arrive in key order already.
    ThreadPairs pairs;
    if (const BTHeaderRec *h = bt_loaded_header(cat)) {
        const uint64_t bytes = uint64_t(h->totalNodes) * h->nodeSize;
        if (collect_threads) {
            reserve_items(pairs.records, h->leafRecords, bytes);
            reserve_items(pairs.threads, h->leafRecords, bytes);
        }
        if (tally) reserve_items(tally->cnids, h->leafRecords, bytes);
    }
    // The leaves are read once each along their links, mostly in node order.
    bt_read_ahead(cat, true);
    struct AheadOff {
        bt_tree *tree;
        ~AheadOff() { bt_read_ahead(tree, false); }
    } ahead_off{cat};
    int rc = bti_goto_first_record_unsafe(it);
    if (rc < 0 && bti_error(it) == BTI_ERR_EMPTY) {
        return 0;
    }
    if (rc < 0) {
        uint32_t ie = bti_error(it);
        return HFS_ERROR(HFS_ERR_CATALOG_FIRST, 0,
                         "Unable to find first record in catalog (iterator error %d, btree "
                         "error %d)",
                         int(ie), int(bt_error(cat)));
    }
    const bool plus = hfs_is_hfs_plus(v);
    bool root_seen = false;
    int result = 0;
    hfs_walk_guard guard;
    while (rc == 0) {
        if (!guard.step(it)) {
            result = inconsistent();
            break;
        }
        uint32_t kl = 0, dl = 0;
        const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        if (!k || !d || dl < 2) {
            result = inconsistent();
            break;
        }
        const int16_t type = hfs_read_record_type(d, dl);
        if (plus && (type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord)) {
            // Only the ID and the forks matter here: they are read where
            // they lie rather than decoding every field of the record.
            const size_t size =
                type == kHFSPlusFolderRecord ? kHFSPlusFolderRecordSize : kHFSPlusFileRecordSize;
            if (dl < size) {
                result = inconsistent();
                break;
            }
            const uint32_t cnid = hfs_read_be32(d, dl, kRecordIDOffset);
            if (tally) {
                tally->cnids.push_back(cnid);
                tally->max_cnid = std::max(tally->max_cnid, cnid);
                tally->child_of(hfs_catalog_key_parent(v, k, kl));
                if (type == kHFSPlusFolderRecord) {
                    ++tally->folders;
                    tally->valences.push_back({cnid, hfs_read_be32(d, dl, kFolderValenceOffset)});
                } else {
                    ++tally->files;
                }
            }
            if (type == kHFSPlusFileRecord && tally) {
                const uint32_t special = hfs_read_be32(d, dl, kFileSpecialOffset);
                if (hfs_read_be32(d, dl, kFileTypeOffset) == kHardLinkFileType &&
                    hfs_read_be32(d, dl, kFileTypeOffset + 4) == kHFSPlusCreator)
                    tally->link_targets.push_back(special);
                else if (v->file_link_folder &&
                         hfs_catalog_key_parent(v, k, kl) == v->file_link_folder &&
                         inode_number(k, kl) != 0)
                    tally->inodes.push_back({inode_number(k, kl), cnid, special});
            }
            if (type == kHFSPlusFileRecord) {
                HFSPlusForkData data{}, resource{};
                hfs_decode_fork_data(d + kFileDataForkOffset, &data);
                hfs_decode_fork_data(d + kFileResourceForkOffset, &resource);
                // A size past the blocks is cut to them only where the
                // total agrees with the extents: a wrong total is the
                // tally's, whose repair keeps every byte or refuses.
                const auto fork_checked = [&](int fork, const HFSPlusForkData &f) {
                    const size_t noted = m->wrong_totals.size();
                    if (check_plus_fork(m, cnid, fork, f) < 0) return false;
                    if (tally && m->wrong_totals.size() == noted &&
                        f.logicalSize > uint64_t(f.totalBlocks) * v->info.blk_size)
                        tally->long_forks.push_back({cnid, fork, f.logicalSize, f.totalBlocks});
                    return true;
                };
                if (!fork_checked(HFSDataFork, data) || !fork_checked(HFSRsrcFork, resource)) {
                    result = -1;
                    break;
                }
            }
            if (collect_threads) pairs.records.push_back(named(cnid, k, kl));
            if (cnid == kHFSRootFolderID) root_seen = type == kHFSPlusFolderRecord;
        } else if (plus &&
                   (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord)) {
            // The thread's folder and name lie as a key's do, 4 bytes in.
            if (collect_threads)
                pairs.threads.push_back(
                    named(hfs_catalog_key_parent(v, k, kl), d + 4, dl >= 4 ? dl - 4 : 0));
        } else if (plus) {
            // No reader knows what such a record is: the catalog is damaged.
            hfs_log("Invalid catalog record type 0x%04x in folder %u", unsigned(uint16_t(type)),
                    hfs_catalog_key_parent(v, k, kl));
            result = inconsistent();
            break;
        } else if (!plus && type == kHFSFileRecord) {
            hfs_catalog_record r;
            if (!hfs_catalog_record_to_host(d, dl, &r)) {
                result = inconsistent();
                break;
            }
            if (check_legacy_fork(m, r.hfs_file.fileID, HFSDataFork, r.hfs_file.dataExtents,
                                  r.hfs_file.dataPhysicalSize) < 0 ||
                check_legacy_fork(m, r.hfs_file.fileID, HFSRsrcFork, r.hfs_file.rsrcExtents,
                                  r.hfs_file.rsrcPhysicalSize) < 0) {
                result = -1;
                break;
            }
        }
        rc = bti_next_unsafe(it);
    }
    if (result == 0 && bti_error(it) != BTI_ERR_END) {
        result = HFS_ERROR(HFS_ERR_CATALOG_NEXT, 0,
                           "Unable to move to next catalog entry (iterator error %d, btree error "
                           "%d)",
                           int(bti_error(it)), int(bt_error(cat)));
    }
    holder.reset();
    // Every path starts at the root folder: without its record nothing of
    // the volume can be reached by name.
    if (result == 0 && collect_threads && plus && !root_seen) {
        hfs_log("Missing root folder record (CNID %u)", unsigned(kHFSRootFolderID));
        result = inconsistent();
    }
    if (result == 0 && collect_threads) {
        // A file or folder whose thread record is gone (a cut while records
        // moved between leaves) is one a lookup by CNID misses: reported,
        // never called sound; the repair mends it first (mend_threads).
        std::vector<uint32_t> renamed;
        const std::vector<ThreadCount> bad = pairs.unpaired(&renamed);
        for (const ThreadCount &n : bad)
            hfs_log("Thread problem for %u: %u file or folder records, %u thread records", n.cnid,
                    n.records, n.threads);
        if (!bad.empty())
            result = HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                               "Catalog records of %zu files or folders do not pair with "
                               "exactly one thread record (first CNID %u); the repair makes "
                               "threads again from the records",
                               bad.size(), bad.front().cnid);
        // A thread that names another folder or name than its record's key
        // sends a lookup by CNID (paths, hard links, the open by ID) to the
        // wrong place or to nothing.
        if (result == 0 && !renamed.empty()) {
            report_renamed(v, renamed);
            result = HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                               "Thread records of %zu files or folders name another folder or "
                               "name than their catalog records (first CNID %u); the repair "
                               "makes them again from the records",
                               renamed.size(), renamed.front());
        }
    }
    return result;
}

// The repair of thread records. A cut while records moved between catalog
// leaves (a split, a merge, a shift into a sibling) may leave a file or
// folder record in one leaf and lose its thread in another, or keep a
// thread whose record went: the tree rebuilt from its leaves then holds
// them unpaired. The record is what keeps the file (its key, its forks);
// the thread is derived from the key, so:
//  - a record without a thread gets one made from its key;
//  - a thread naming another folder or name than its record is made again;
//  - a thread without a record names nothing and is deleted.
// Two records of one CNID are beyond it: which one is the file is not known.
// Nothing is written unless every mend can be made; the tree must hold the
// nodes its inserts may need, as the repair allocates no blocks here.
int mend_threads(HFSVolume *v) {
    bt_tree *cat = v->btrees[HFS_BTREE_CATALOG];
    if (!cat || !hfs_is_hfs_plus(v)) return 0;
    // First a cheap pass: which CNIDs do not pair.
    ThreadPairs pairs;
    auto walk = [&](auto &&visit) {
        hfs_iterator holder(bti_create(cat));
        bt_iterator *it = holder.get();
        if (!it)
            return HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
                             "Unable to create B-Tree iterator (btree error %d)",
                             int(bt_error(cat)));
        hfs_walk_guard guard;
        int rc = bti_goto_first_record_unsafe(it);
        if (rc < 0 && bti_error(it) == BTI_ERR_EMPTY) return 0;
        while (rc == 0) {
            if (!guard.step(it)) return inconsistent();
            uint32_t kl = 0, dl = 0;
            const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            if (!k || !d || dl < 2) return inconsistent();
            const int16_t type = hfs_read_record_type(d, dl);
            if ((type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord) &&
                dl >= kRecordIDOffset + 4)
                visit(hfs_read_be32(d, dl, kRecordIDOffset), type, k, kl, d, dl);
            else if (type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord)
                visit(hfs_catalog_key_parent(v, k, kl), type, k, kl, d, dl);
            rc = bti_next_unsafe(it);
        }
        return bti_error(it) == BTI_ERR_END ? 0 : inconsistent();
    };
    const auto is_thread = [](int16_t type) {
        return type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord;
    };
    if (walk([&](uint32_t cnid, int16_t type, const uint8_t *k, uint32_t kl, const uint8_t *d,
                 uint32_t dl) {
            if (is_thread(type))
                pairs.threads.push_back(named(cnid, d + 4, dl >= 4 ? dl - 4 : 0));
            else
                pairs.records.push_back(named(cnid, k, kl));
        }) < 0)
        return -1;
    std::vector<uint32_t> renamed;
    std::vector<uint32_t> bad;
    for (const ThreadCount &n : pairs.unpaired(&renamed)) {
        if (n.records > 1)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "%u catalog records hold CNID %u; this needs a repair this check "
                             "cannot make",
                             n.records, n.cnid);
        bad.push_back(n.cnid);
    }
    bad.insert(bad.end(), renamed.begin(), renamed.end());
    if (bad.empty()) return 0;
    std::sort(bad.begin(), bad.end());
    // Then the keys and types of those CNIDs alone.
    struct Found {
        int16_t record_type = 0, thread_type = 0;
        std::vector<uint8_t> key; // the record's key
    };
    std::vector<Found> found(bad.size());
    if (walk([&](uint32_t cnid, int16_t type, const uint8_t *k, uint32_t kl, const uint8_t *,
                 uint32_t) {
            const auto at = std::lower_bound(bad.begin(), bad.end(), cnid);
            if (at == bad.end() || *at != cnid) return;
            Found &f = found[size_t(at - bad.begin())];
            if (is_thread(type)) {
                f.thread_type = type;
            } else {
                f.record_type = type;
                f.key.assign(k, k + kl);
            }
        }) < 0)
        return -1;
    // Each insert may split a node at every level and add a root.
    size_t inserts = 0;
    for (const Found &f : found) inserts += f.record_type != 0;
    const BTHeaderRec *h = bt_header(cat);
    if (!h) return inconsistent();
    if (uint64_t(h->freeNodes) < uint64_t(inserts) * (h->treeDepth + 1))
        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                         "The catalog has %u free nodes, too few for the %zu thread records it "
                         "lacks; this needs a repair this check cannot make",
                         h->freeNodes, inserts);
    for (size_t i = 0; i < bad.size(); i++) {
        const Found &f = found[i];
        uint8_t tkey[6 + 2 * kHFSPlusMaxNameLength];
        const uint32_t tkl = hfs_make_thread_key(v, tkey, bad[i]);
        if (f.thread_type && bt_delete_record_unsafe(cat, tkey, tkl) < 0) return inconsistent();
        // A record of no known kind may stand at the thread's key: the key
        // is the thread's, the record names nothing.
        if (!f.thread_type && f.record_type && bt_delete_record_unsafe(cat, tkey, tkl) == 0)
            hfs_log("The thread key of %u held a record of no known kind: deleted", bad[i]);
        bt_set_error(cat, 0);
        if (!f.record_type) {
            hfs_log("Thread record of %u names no file or folder: deleted", bad[i]);
            continue;
        }
        HFSPlusCatalogKey key;
        if (!hfs_decode_catalog_key(f.key.data(), f.key.size(), &key)) return inconsistent();
        HFSPlusCatalogThread t{};
        t.recordType = f.record_type == kHFSPlusFolderRecord ? kHFSPlusFolderThreadRecord
                                                             : kHFSPlusFileThreadRecord;
        t.parentID = key.parentID;
        t.nodeName = key.nodeName;
        uint8_t data[sizeof(HFSPlusCatalogThread) + 16];
        const size_t dl = hfs_encode_catalog_thread(&t, data);
        hfs_log("%s %u %s its thread record: made again from its key",
                f.record_type == kHFSPlusFolderRecord ? "Folder" : "File", bad[i],
                f.thread_type ? "disagreed with" : "had lost");
        if (bt_insert_record_unsafe(cat, tkey, tkl, data, uint32_t(dl)) < 0) return inconsistent();
    }
    return 0;
}

// A key's UTF-16 big-endian name as UTF-8 (a unit of a surrogate pair as
// "?"): for messages.
std::string utf16_name(const uint8_t *name, uint32_t bytes) {
    std::string out;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        const uint32_t u = hfs_get_be16(name + i);
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xC0 | u >> 6);
            out += char(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u < 0xE000) {
            out += '?';
        } else {
            out += char(0xE0 | u >> 12);
            out += char(0x80 | (u >> 6 & 0x3F));
            out += char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

struct PendingAttribute {
    bool active = false;
    uint32_t cnid = 0;
    std::vector<uint8_t> name; // the key's name bytes
    uint64_t total = 0;
    uint64_t count = 0;
};

int attribute_problem(const char *what) {
    hfs_log("%s", what);
    hfs_log("Problem checking attributes file");
    return -1;
}

// Marks the extents of a fork-data or extents record; false on a block
// claimed twice. *free_slot tells whether a slot was empty.
bool mark_attribute_extents(UsedMap *m, const HFSPlusExtentRecord &extents, uint64_t *count,
                            bool *free_slot) {
    *free_slot = false;
    for (const HFSPlusExtentDescriptor &e : extents) {
        const uint32_t start = e.startBlock;
        const uint32_t blocks = e.blockCount;
        if (blocks == 0) {
            *free_slot = true;
            continue;
        }
        // An attribute's fork is never cut: all its blocks are needed.
        m->fork_block = uint32_t(*count);
        m->needed = UINT64_MAX;
        if (!m->mark(start, blocks)) return false;
        *count += blocks;
    }
    return true;
}

int walk_attributes(UsedMap *m, CatalogTally *tally) {
    HFSVolume *v = m->volume;
    // A volume without an attributes file (a fresh one) has nothing to walk.
    if (v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.totalBlocks == 0) return 0;
    if (hfs_attr_open(v) < 0) return -1;
    bt_tree *tree = v->btrees[HFS_BTREE_ATTRIBUTES];
    if (!tree) return 0;
    hfs_iterator holder(bti_create(tree));
    bt_iterator *it = holder.get();
    if (!it)
        return HFS_ERROR(HFS_ERR_ITERATOR_CREATE, HFS_ERROR_FLAG_BTREE,
                         "Unable to create B-Tree iterator (btree error %d)", int(bt_error(tree)));
    int rc = bti_goto_first_record_unsafe(it);
    if (rc < 0) {
        uint32_t ie = bti_error(it);
        return ie == BTI_ERR_EMPTY ? 0 : attribute_problem("Bad attribute key");
    }
    PendingAttribute p;
    int result = 0;
    hfs_walk_guard guard;
    while (rc == 0) {
        if (!guard.step(it)) {
            result = attribute_problem("Bad attribute key");
            break;
        }
        uint32_t kl = 0, dl = 0;
        const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        if (!k || kl < 12 || kl > 266) {
            result = attribute_problem("Bad attribute key");
            break;
        }
        // The name as far as the key holds it.
        const uint8_t *name = k + kHFSPlusAttrKeyMinLength;
        const uint32_t name_bytes = std::min<uint32_t>(2u * hfs_read_attr_key_name_length(k, kl),
                                                       kl - kHFSPlusAttrKeyMinLength);
        const uint32_t cnid = hfs_read_attr_key_file_id(k, kl);
        const uint32_t type = hfs_read_attr_record_type(d, dl);
        // An attribute of a file or folder that does not exist: no reader
        // reaches it. Kept aside (its extents unmarked) for the caller.
        if (tally && !p.active &&
            !std::binary_search(tally->cnids.begin(), tally->cnids.end(), cnid)) {
            if (tally->orphan_attributes.empty() ||
                hfs_read_attr_key_file_id(tally->orphan_attributes.back().data(),
                                          uint32_t(tally->orphan_attributes.back().size())) != cnid)
                hfs_log("Attribute \"%s\" belongs to file %u, which does not exist",
                        utf16_name(name, name_bytes).c_str(), cnid);
            tally->orphan_attributes.emplace_back(k, k + kl);
            rc = bti_next_unsafe(it);
            continue;
        }
        if (p.active) {
            const bool same = cnid == p.cnid && name_bytes == p.name.size() &&
                              std::memcmp(name, p.name.data(), name_bytes) == 0;
            if (!same) {
                result = attribute_problem("Missing attribute extent record");
                break;
            }
            if (hfs_read_attr_key_start_block(k, kl) != p.count) {
                result = attribute_problem("Unexpected attribute start block");
                break;
            }
            if (type != kHFSPlusAttrExtents) {
                result = attribute_problem("Unexpected attribute record type");
                break;
            }
        }
        if (type == kHFSPlusAttrInlineData) {
        } else if (type == kHFSPlusAttrForkData || type == kHFSPlusAttrExtents) {
            const uint32_t need =
                type == kHFSPlusAttrForkData ? kHFSPlusAttrForkDataSize : kHFSPlusAttrExtentsSize;
            if (dl < need) {
                result = attribute_problem("Bad record size for attribute");
                break;
            }
            HFSPlusAttrForkData fork{};
            HFSPlusAttrExtents more{};
            if (type == kHFSPlusAttrForkData) {
                (void)hfs_decode_attr_fork_data(d, dl, &fork); // its size was checked above
                p.active = true;
                p.cnid = cnid;
                p.name.assign(name, name + name_bytes);
                p.total = fork.theFork.totalBlocks;
                p.count = 0;
            } else if (!p.active) {
                // An extents record with no fork record before it.
                result = attribute_problem("Missing attribute extent record");
                break;
            } else {
                (void)hfs_decode_attr_extents(d, dl, &more); // its size was checked above
            }
            bool free_slot = false;
            const HFSPlusExtentRecord &ext =
                type == kHFSPlusAttrForkData ? fork.theFork.extents : more.extents;
            m->owner = {Owner::kAttribute, cnid, utf16_name(name, name_bytes)};
            if (!mark_attribute_extents(m, ext, &p.count, &free_slot)) {
                return inconsistent();
            }
            if (p.count >= p.total) {
                if (p.count > p.total) {
                    result = attribute_problem("Bad extents in attributes file");
                    break;
                }
                p.active = false;
            } else if (free_slot) {
                result = attribute_problem("Bad extents in attributes file");
                break;
            }
        } else {
            hfs_log("Unknown attribute record type %d", int(type));
        }
        rc = bti_next_unsafe(it);
    }
    if (result == 0 && bti_error(it) != BTI_ERR_END)
        result = attribute_problem("Bad attribute key");
    if (result == 0 && p.active) result = attribute_problem("Missing attribute extent record");
    return result;
}

int build(UsedMap *m, bool threads, CatalogTally *tally = nullptr) {
    if (mark_metadata(m) < 0) return -1;
    hfs_lock_guard lock(m->volume);
    int rc = walk_catalog(m, threads, tally);
    if (tally) sort_by_cnid(tally->cnids, [](uint32_t cnid) { return cnid; });
    if (rc == 0 && hfs_is_hfs_plus(m->volume)) rc = walk_attributes(m, tally);
    return rc;
}

} // namespace

namespace {

// Overflow records that no fork's chain reaches: left behind by a crash
// inside a collapse (the chain passes over them) or by a delete that did
// not finish. They name blocks their fork owns under another key, so
// deleting them loses nothing. Found: logged and a fault, deleted with `fix`.
int unreached_records(HFSVolume *v, const std::set<record_key> &reached, bool fix) {
    bt_tree *tree = v->btrees[HFS_BTREE_EXTENTS];
    if (!tree || !hfs_is_hfs_plus(v)) return 0;
    std::vector<HFSPlusExtentKey> stray;
    {
        hfs_iterator holder = hfs_extents_iterator(v);
        bt_iterator *it = holder.get();
        if (!it) return -1;
        hfs_walk_guard guard;
        int rc = bti_goto_first_record_unsafe(it);
        while (rc == 0) {
            if (!guard.step(it)) return inconsistent();
            uint32_t kl = 0;
            const auto *k = static_cast<const uint8_t *>(bti_key(it, &kl));
            HFSPlusExtentKey key;
            if (!k || !hfs_decode_extent_key(k, kl, &key)) return inconsistent();
            const int fork = key.forkType == kHFSResourceForkType ? HFSRsrcFork : HFSDataFork;
            if (key.fileID != kHFSBadBlockFileID &&
                !reached.count({key.fileID, fork, key.startBlock}))
                stray.push_back(key);
            rc = bti_next_unsafe(it);
        }
        if (bti_error(it) != BTI_ERR_END && bti_error(it) != BTI_ERR_EMPTY) return inconsistent();
    }
    // Its blocks are counted by the fork that owns them, but other readers
    // take such a record for part of the fork (and read other bytes for
    // it): a fault the check reports and the repair deletes.
    for (const HFSPlusExtentKey &key : stray) {
        hfs_log("Extent record of file %u (start block %u) is reached by no fork", key.fileID,
                key.startBlock);
        if (!fix) continue;
        uint8_t kb[16];
        const uint32_t kl = hfs_make_extent_key(
            v, kb, key.fileID, key.forkType == kHFSResourceForkType ? HFSRsrcFork : HFSDataFork,
            key.startBlock);
        if (bt_delete_record_unsafe(tree, kb, kl) < 0) return inconsistent();
    }
    return stray.empty() || fix ? 0 : inconsistent();
}

} // namespace

namespace {

// Attribute records of files and folders that do not exist: a fault,
// deleted with `fix` (their extents were left unmarked, so the bitmap
// written after frees them).
int orphan_attributes(HFSVolume *v, const CatalogTally &t, bool fix) {
    if (t.orphan_attributes.empty()) return 0;
    bt_tree *tree = v->btrees[HFS_BTREE_ATTRIBUTES];
    if (!fix || !tree) return inconsistent();
    for (const std::vector<uint8_t> &key : t.orphan_attributes)
        if (bt_delete_record_unsafe(tree, key.data(), uint32_t(key.size())) < 0)
            return inconsistent();
    return 0;
}

// A file or folder as a message names it: its path when the catalog gives
// one, and its CNID.
std::string item_name(HFSVolume *v, uint32_t cnid) {
    char path[1024];
    std::string text = hfs_get_filesystem_path(v, cnid, path, sizeof path) == 0
                           ? std::string(path)
                           : std::string("<no path>");
    return text + " (CNID " + std::to_string(cnid) + ")";
}

std::string owner_name(HFSVolume *v, const Owner &o) {
    static const char *const system_names[] = {
        nullptr,
        nullptr,
        nullptr,
        "the extents overflow file",
        "the catalog file",
        "the bad-block file",
        "the allocation file",
        "the startup file",
        "the attributes file",
    };
    if (o.kind == Owner::kHeaders) return "the boot blocks and volume headers";
    if (o.kind == Owner::kReleased) return "blocks released since the last flush";
    if (o.kind == Owner::kAttribute)
        return "attribute \"" + o.attribute + "\" of " + item_name(v, o.cnid);
    if (o.cnid < sizeof system_names / sizeof *system_names && system_names[o.cnid])
        return std::string(system_names[o.cnid]) + " (CNID " + std::to_string(o.cnid) + ")";
    return std::string(o.kind == Owner::kResource ? "resource fork of " : "data fork of ") +
           item_name(v, o.cnid);
}

// Names the owners of the extent the build could not mark: for a block
// claimed twice, the walk runs again to find who claimed it first.
void report_overlap(HFSVolume *v, const UsedMap &m) {
    if (!m.failed) return;
    const std::string extent =
        "<" + std::to_string(m.failed_start) + ", " + std::to_string(m.failed_count) + ">";
    if (m.past_end) {
        hfs_log("Extent %s of %s reaches past the end of the volume (%u blocks)", extent.c_str(),
                owner_name(v, m.failed_owner).c_str(), m.blocks);
        return;
    }
    std::vector<uint8_t> scratch((uint64_t(m.blocks) + 7) / 8);
    UsedMap finder{v, scratch.data(), m.blocks};
    finder.finding = true;
    finder.failed_start = m.failed_start;
    finder.failed_count = m.failed_count;
    (void)build(&finder, false);
    finder.owner = {Owner::kReleased, 0, {}};
    for (const auto &[start, count] : v->busy_runs)
        if (!finder.found) finder.mark(start, count);
    if (finder.found)
        hfs_log("Extent %s of %s overlaps blocks of %s", extent.c_str(),
                owner_name(v, m.failed_owner).c_str(), owner_name(v, finder.found_owner).c_str());
    else
        hfs_log("Extent %s of %s overlaps blocks claimed before it", extent.c_str(),
                owner_name(v, m.failed_owner).c_str());
}

// What stopped the marking of a fork: an extent claimed twice or past the
// end, or an extent after an empty slot (readers stop at the empty slot,
// so the blocks after it are no part of the file for them).
void report_fork_problem(HFSVolume *v, const UsedMap &m) {
    if (m.hole)
        hfs_log("The %s has an extent after an empty extent slot",
                owner_name(v, m.hole_owner).c_str());
    else
        report_overlap(v, m);
}

// A tree's header against its file: the node size, and no more nodes than
// the file holds. With `fix` a count above the file's comes down to it,
// taking the missing nodes from the free ones (the map is rebuilt after).
int check_tree_header(HFSVolume *v, bt_tree *tree, unsigned file, const char *name, int fix) {
    BTHeaderRec *h = bt_header(tree);
    if (!h) return inconsistent();
    const uint32_t size = h->nodeSize;
    if (size < 512 || size > 32768 || (size & (size - 1))) {
        hfs_log("The %s b-tree's node size %u is not a power of two from 512 to 32768", name, size);
        return inconsistent();
    }
    const uint64_t holds = v->system_files[file]->data_fork.logicalSize / size;
    // A file may hold more nodes than its tree counts (the tree grows by
    // its file's clump), but never a node the tree uses past its count: a
    // cut inside a rebuild, or a header set by hand, leaves such a header,
    // which other checkers refuse. With `fix` the count grows to the
    // file's, the added nodes free (the map is rebuilt after), when the
    // header's map covers them.
    const uint32_t used_top = std::max({h->rootNode, h->firstLeafNode, h->lastLeafNode});
    if (h->totalNodes < holds && used_top >= h->totalNodes) {
        hfs_log("The %s b-tree header counts %u nodes; its file holds %llu", name, h->totalNodes,
                (unsigned long long)holds);
        const uint64_t covered = uint64_t(size) * 8 - 2048;
        if (!fix || holds > covered || holds > UINT32_MAX) return inconsistent();
        h->freeNodes += uint32_t(holds - h->totalNodes);
        h->totalNodes = uint32_t(holds);
        bt_store_header(tree);
        return 0;
    }
    if (h->totalNodes <= holds) return 0;
    hfs_log("The %s b-tree header counts %u nodes; its file holds %llu", name, h->totalNodes,
            (unsigned long long)holds);
    const uint32_t excess = uint32_t(h->totalNodes - holds);
    if (!fix || h->freeNodes < excess) return inconsistent();
    h->totalNodes -= excess;
    h->freeNodes -= excess;
    bt_store_header(tree);
    return 0;
}

// Rewrites one field of a file or folder record found by its CNID.
int edit_record(HFSVolume *v, uint32_t cnid, int16_t type, size_t offset, uint64_t value,
                unsigned width) {
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, nullptr, true));
    uint32_t dl = 0;
    auto *d = it ? static_cast<uint8_t *>(const_cast<void *>(bti_data(it.get(), &dl))) : nullptr;
    if (!d || hfs_read_record_type(d, dl) != type || offset + width > dl) return inconsistent();
    if (width == 8)
        hfs_put_be64(d + offset, value);
    else
        hfs_put_be32(d + offset, uint32_t(value));
    bti_mark_dirty(it.get());
    return 0;
}

// The header's counts and next CNID, folder valences and fork sizes
// against what the catalog holds. Every problem is logged; with `fix` each
// is mended (a fork's size is cut to its blocks).
// Moves a file record's extents of one fork together, empty slots last.
int close_gaps(HFSVolume *v, uint32_t cnid, int fork) {
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, nullptr, true));
    uint32_t dl = 0;
    auto *d = it ? static_cast<uint8_t *>(const_cast<void *>(bti_data(it.get(), &dl))) : nullptr;
    if (!d || hfs_read_record_type(d, dl) != kHFSPlusFileRecord || dl < kHFSPlusFileRecordSize)
        return inconsistent();
    uint8_t *extents =
        d + (fork == HFSRsrcFork ? kFileResourceForkOffset : kFileDataForkOffset) + 16;
    uint8_t packed[8 * kHFSPlusExtentDensity] = {};
    unsigned n = 0;
    for (unsigned i = 0; i < kHFSPlusExtentDensity; i++)
        if (hfs_get_be32(extents + 8 * i + 4) != 0)
            std::memcpy(packed + 8 * n++, extents + 8 * i, 8);
    std::memcpy(extents, packed, sizeof packed);
    bti_mark_dirty(it.get());
    return 0;
}

int check_tally(HFSVolume *v, CatalogTally &t, const std::vector<WrongTotal> &totals,
                const std::vector<std::pair<uint32_t, int>> &gaps, int fix) {
    bool bad = false, header = false;
    const uint64_t bs = v->info.blk_size;
    for (const auto &[cnid, fork] : gaps) {
        hfs_log("%s fork of %s has an empty extent slot before its last extents",
                fork == HFSRsrcFork ? "Resource" : "Data", item_name(v, cnid).c_str());
        bad = true;
        if (fix && close_gaps(v, cnid, fork) < 0) return -1;
    }
    // A fork's total against what its extents hold: set to the extents'
    // blocks when the file's bytes lie inside them. Refused before any
    // write where they do not (a lost extent; its bytes are nowhere).
    for (const WrongTotal &w : totals) {
        hfs_log("%s fork of %s: its record counts %u blocks, its extents hold %u",
                w.fork == HFSRsrcFork ? "Resource" : "Data", item_name(v, w.cnid).c_str(),
                w.recorded, w.held);
        bad = true;
        if (w.size > uint64_t(w.held) * bs)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "The size of %s (%llu bytes) reaches past the blocks its extents "
                             "hold: a repair this check cannot make",
                             item_name(v, w.cnid).c_str(), (unsigned long long)w.size);
    }
    if (fix)
        for (const WrongTotal &w : totals)
            if (edit_record(
                    v, w.cnid, kHFSPlusFileRecord,
                    (w.fork == HFSRsrcFork ? kFileResourceForkOffset : kFileDataForkOffset) + 12,
                    w.held, 4) < 0)
                return -1;
    for (const CatalogTally::LongFork &f : t.long_forks) {
        hfs_log("%s fork of %s: logical size %llu is beyond its %u blocks (%llu bytes)",
                f.fork == HFSRsrcFork ? "Resource" : "Data", item_name(v, f.cnid).c_str(),
                (unsigned long long)f.size, f.blocks, (unsigned long long)(f.blocks * bs));
        bad = true;
        if (fix &&
            edit_record(v, f.cnid, kHFSPlusFileRecord,
                        f.fork == HFSRsrcFork ? kFileResourceForkOffset : kFileDataForkOffset,
                        f.blocks * bs, 8) < 0)
            return -1;
    }
    std::sort(t.valences.begin(), t.valences.end());
    std::sort(t.children.begin(), t.children.end());
    size_t c = 0;
    for (const auto &[folder, valence] : t.valences) {
        uint64_t held = 0;
        while (c < t.children.size() && t.children[c].first < folder) ++c;
        for (; c < t.children.size() && t.children[c].first == folder; ++c)
            held += t.children[c].second;
        if (held == valence) continue;
        hfs_log("Invalid valence of folder %s: should be %llu instead of %u",
                item_name(v, folder).c_str(), (unsigned long long)held, valence);
        bad = true;
        if (fix && edit_record(v, folder, kHFSPlusFolderRecord, kFolderValenceOffset, held, 4) < 0)
            return -1;
    }
    // An inode's link count against the links that name it: a wrong count
    // keeps the inode after its last link goes, or drops it while links
    // remain. An inode no link names is left alone.
    std::sort(t.link_targets.begin(), t.link_targets.end());
    for (const CatalogTally::Inode &inode : t.inodes) {
        const auto [from, to] =
            std::equal_range(t.link_targets.begin(), t.link_targets.end(), inode.number);
        const uint32_t links = uint32_t(to - from);
        if (links == 0 || links == inode.links) continue;
        hfs_log("Incorrect number of file hard links of %s: should be %u instead of %u",
                item_name(v, inode.cnid).c_str(), links, inode.links);
        bad = true;
        if (fix && edit_record(v, inode.cnid, kHFSPlusFileRecord, kFileSpecialOffset, links, 4) < 0)
            return -1;
    }
    hfs_volume_info &in = v->info;
    const uint32_t folders = t.folders ? t.folders - 1 : 0; // the root is not counted
    if (in.fileCount != t.files) {
        hfs_log("Invalid volume file count: should be %u instead of %u", t.files, in.fileCount);
        if (fix) in.fileCount = t.files;
        bad = header = true;
    }
    if (in.folderCount != folders) {
        hfs_log("Invalid volume folder count: should be %u instead of %u", folders, in.folderCount);
        if (fix) in.folderCount = folders;
        bad = header = true;
    }
    // Once the IDs have wrapped, a lower next ID is how the volume goes on.
    if (!(in.attributes & kHFSCatalogNodeIDsReusedMask) && in.nextCatalogID <= t.max_cnid) {
        hfs_log("Invalid next catalog ID: should be above %u, the highest in use, instead of %u",
                t.max_cnid, in.nextCatalogID);
        if (fix) in.nextCatalogID = t.max_cnid + 1;
        bad = header = true;
    }
    if (!bad) return 0;
    if (!fix) return inconsistent();
    return header ? hfs_write_volume_header(v) : 0;
}

// The alternate volume header, 1024 bytes before the end of the volume's
// last whole sector, must be a copy of the primary one in what never
// changes after the format. With `fix` both are written again.
int check_alternate_header(HFSVolume *v, int fix) {
    if (!hfs_is_hfs_plus(v)) return 0;
    const uint64_t at = hfs_alternate_header_offset(v);
    uint8_t copy[512];
    bool same = cache_read(v->cache, at, copy, sizeof copy) >= 0;
    // Signature, version, creation date and block size; the attributes
    // differ by right (the copy keeps the bits it had at the format).
    const std::pair<size_t, size_t> fields[] = {{0, 2}, {2, 2}, {16, 4}, {40, 4}};
    for (const auto &[field, width] : fields)
        same = same && std::memcmp(copy + field, v->header + field, width) == 0;
    if (same) return 0;
    hfs_log("Invalid alternate volume header at byte %llu", (unsigned long long)at);
    if (!fix) return inconsistent();
    return hfs_write_volume_header(v);
}

// A system file's size in the volume header against its blocks: bytes
// past them are nowhere, and readers that trust the size read past the
// file. With `fix` the size comes down to the blocks, which loses nothing.
int check_system_sizes(HFSVolume *v, int fix) {
    if (!hfs_is_hfs_plus(v)) return 0;
    static const char *const names[] = {"allocation", "extents overflow", "catalog", "attributes",
                                        "startup"};
    bool bad = false;
    for (unsigned i = 0; i < HFS_SYS_BAD_BLOCKS; i++) {
        HFSFile *f = v->system_files[i];
        if (!f) continue;
        const uint64_t room = uint64_t(f->data_fork.totalBlocks) * v->info.blk_size;
        if (f->data_fork.logicalSize <= room) continue;
        hfs_log("The %s file's logical size %llu in the volume header is beyond its %u blocks "
                "(%llu bytes)",
                names[i], (unsigned long long)f->data_fork.logicalSize, f->data_fork.totalBlocks,
                (unsigned long long)room);
        f->data_fork.logicalSize = fix ? room : f->data_fork.logicalSize;
        bad = true;
    }
    if (!bad) return 0;
    if (!fix) return inconsistent();
    return hfs_write_volume_header(v);
}

// Extents of user files that another owner claimed first, or that leave the
// volume. Where the blocks lie past what the fork's logical size needs
// (spare blocks), the fork is cut before them: every byte of the file
// stays. Where both owners need them, the fork met later in the walk gets
// a copy of them in free blocks, and the owner met first keeps the
// originals: both then read the very bytes they read before the repair, so
// the choice only decides which of the two the copy moves, and the first
// owner is the one whose claim no check has called into question (the
// headers and system files, always met first, never move). An attribute's
// fork, met after every file, gets a copy of each whole extent that shares
// blocks, in one run of free blocks (its record keeps its extents as they
// are). An extent past the end whose blocks the file's bytes need is not
// repaired.
struct ForkCopy {
    uint32_t cnid;
    int fork;
    uint32_t file_block, source, target, count;
    std::string attribute; // the attribute whose fork it is, or ""
};

struct ClashPlan {
    std::vector<std::pair<std::pair<uint32_t, int>, uint32_t>> cuts; // fork, blocks it keeps
    std::vector<ForkCopy> copies;
};

bool user_fork(const Owner &o) {
    return (o.kind == Owner::kData || o.kind == Owner::kResource) &&
           o.cnid >= kHFSFirstUserCatalogNodeID;
}

std::pair<uint32_t, int> fork_of(const Owner &o) {
    return {o.cnid, o.kind == Owner::kResource ? HFSRsrcFork : HFSDataFork};
}

std::string extent_text(uint32_t start, uint32_t count) {
    return "<" + std::to_string(start) + ", " + std::to_string(count) + ">";
}

int cannot_mend(const std::string &what) {
    return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "%s: a repair this check cannot make", what.c_str());
}

// Plans the repair of clashing extents; writes nothing. 0 with the plan
// (empty when nothing clashes), or a refusal that says why. Other fork
// problems (a hole, a system file's extent claimed twice) are reported and
// refused as the check refuses them.
int plan_clashes(HFSVolume *v, ClashPlan *plan) {
    const uint32_t blocks = v->info.num_blks;
    std::vector<uint8_t> bits;
    std::vector<Claim> clashes;
    try {
        bits.assign((uint64_t(blocks) + 7) / 8, 0);
    } catch (...) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    UsedMap m{v, bits.data(), blocks};
    m.clashes = &clashes;
    int rc = build(&m, false);
    if (rc < 0 && (m.failed || m.hole)) {
        report_fork_problem(v, m);
        return inconsistent();
    }
    if (rc < 0) return rc;
    // A total set to what the extents hold keeps the file whole only when
    // its bytes lie inside them.
    for (const WrongTotal &w : m.wrong_totals)
        if (w.size > uint64_t(w.held) * v->info.blk_size)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "The size of %s (%llu bytes) reaches past the blocks its extents "
                             "hold: a repair this check cannot make",
                             item_name(v, w.cnid).c_str(), (unsigned long long)w.size);
    if (clashes.empty()) return 0;

    // Every claim that meets a block claimed twice, by a second walk.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const Claim &c : clashes)
        if (!c.past_end) ranges.push_back({c.start, c.count});
    std::vector<Claim> claims;
    if (!ranges.empty()) {
        std::vector<uint8_t> scratch(bits.size());
        UsedMap finder{v, scratch.data(), blocks};
        finder.ranges = &ranges;
        finder.claims = &claims;
        if (build(&finder, false) < 0) return -1;
    }

    std::vector<std::pair<std::pair<uint32_t, int>, uint32_t>> &cuts = plan->cuts;
    auto cut_of = [&](const Owner &o) {
        if (o.kind == Owner::kAttribute) return UINT32_MAX;
        for (const auto &[fork, kept] : cuts)
            if (fork == fork_of(o)) return kept;
        return UINT32_MAX;
    };
    auto cut_at = [&](const Claim &c, uint32_t kept) {
        for (auto &[fork, at] : cuts)
            if (fork == fork_of(c.owner)) {
                at = std::min(at, kept);
                return;
            }
        cuts.push_back({fork_of(c.owner), kept});
    };
    for (const Claim &c : clashes) {
        if (!c.past_end) continue;
        const uint32_t inside = c.start < blocks ? blocks - c.start : 0;
        const uint32_t kept = c.fork_block + std::min(inside, c.count);
        const std::string what = "Extent " + extent_text(c.start, c.count) + " of " +
                                 owner_name(v, c.owner) + " reaches past the end of the volume (" +
                                 std::to_string(blocks) + " blocks)";
        if (kept < c.needed) return cannot_mend(what + ", and the file's bytes lie there");
        hfs_log("%s: the fork is cut to its first %u blocks, which hold all its bytes",
                what.c_str(), kept);
        cut_at(c, kept);
    }
    // Each block claimed twice, by each owner the walk met before: the later
    // fork's spare blocks go, else the earlier owner's spare blocks go, else
    // the later fork gets a copy. A block three owners claim is copied for
    // each of the two later ones; the first keeps it.
    struct Shared {
        Claim later, first;
        uint32_t start, count;
    };
    std::vector<Shared> shared;
    for (const Claim &c : clashes) {
        if (c.past_end) continue;
        for (const Claim &a : claims) {
            if (a.seq > c.seq) continue;
            const uint64_t from = std::max(c.start, a.start);
            const uint64_t to = std::min(uint64_t(c.start) + c.count, uint64_t(a.start) + a.count);
            if (from >= to) continue;
            const bool same = a.owner.kind == c.owner.kind && a.owner.cnid == c.owner.cnid &&
                              a.owner.attribute == c.owner.attribute;
            if (same && a.start == c.start && a.fork_block == c.fork_block) continue;
            if (same)
                return cannot_mend("Extents of " + owner_name(v, c.owner) +
                                   " claim the same blocks twice");
            shared.push_back({c, a, uint32_t(from), uint32_t(to - from)});
            const uint32_t later_at = c.fork_block + uint32_t(from - c.start);
            const uint32_t first_at = a.fork_block + uint32_t(from - a.start);
            const std::string what = "Extent " + extent_text(uint32_t(from), uint32_t(to - from)) +
                                     " is claimed by " + owner_name(v, c.owner) + " and by " +
                                     owner_name(v, a.owner);
            if (later_at >= c.needed) {
                hfs_log("%s: the first is cut to %u blocks, which hold all its bytes", what.c_str(),
                        later_at);
                cut_at(c, later_at);
            } else if (user_fork(a.owner) && first_at >= a.needed) {
                hfs_log("%s: the second is cut to %u blocks, which hold all its bytes",
                        what.c_str(), first_at);
                cut_at(a, first_at);
            }
        }
    }
    // Free blocks for the copies: free in the walk's map and on the disk.
    HFSFile *alloc = v->system_files[HFS_SYS_ALLOCATION];
    std::vector<uint8_t> disk(bits.size());
    if (!alloc || hfs_read(alloc, HFSDataFork, 0, disk.data(), disk.size()) != int64_t(disk.size()))
        return inconsistent();
    for (size_t i = 0; i < bits.size(); i++) bits[i] |= disk[i];
    for (const auto &[start, count] : v->pending_runs)
        for (uint64_t b = start; b < uint64_t(start) + count && b < blocks; b++)
            bits[b / 8] |= uint8_t(0x80 >> (b % 8));
    auto is_free = [&](uint32_t b) { return !(bits[b / 8] & (0x80 >> (b % 8))); };
    // The first free run of `want` blocks, else the first free run.
    auto take = [&](uint32_t want, uint32_t *got) -> uint32_t {
        uint32_t best = UINT32_MAX, best_length = 0;
        for (uint32_t b = 0; b < blocks;) {
            if (!is_free(b)) {
                b++;
                continue;
            }
            uint32_t e = b;
            while (e < blocks && e - b < want && is_free(e)) e++;
            if (e - b == want) {
                best = b, best_length = want;
                break;
            }
            if (best == UINT32_MAX) best = b, best_length = e - b;
            b = e;
        }
        *got = best_length;
        for (uint32_t i = 0; i < best_length; i++)
            bits[(best + i) / 8] |= uint8_t(0x80 >> ((best + i) % 8));
        return best;
    };
    // The blocks each later fork must copy: what it shares with an earlier
    // owner and both still hold after the cuts. One fork's ranges shared
    // with several owners may overlap (three owners of a block, or two
    // shared ranges that meet): they are joined, so that each block of the
    // fork is copied once and every block it shares is copied.
    struct Want {
        std::pair<uint32_t, int> fork;
        std::string attribute;
        uint32_t file_block, source, count;
        const Shared *shared;
    };
    std::vector<Want> wants;
    for (const Shared &s : shared) {
        const uint32_t later_at = s.later.fork_block + (s.start - s.later.start);
        const uint32_t first_at = s.first.fork_block + (s.start - s.first.start);
        const uint32_t later_cut = cut_of(s.later.owner);
        uint32_t count = later_cut > later_at ? std::min(s.count, later_cut - later_at) : 0;
        if (user_fork(s.first.owner)) {
            const uint32_t first_cut = cut_of(s.first.owner);
            count = std::min(count, first_cut > first_at ? first_cut - first_at : 0);
        }
        if (count == 0) continue;
        const Claim &c = s.later;
        if (c.owner.kind == Owner::kAttribute) {
            // Its record is not split: the whole extent is copied, to a
            // record the lookup finds by the name the walk read.
            bt_iterator *found = nullptr;
            const int looked = hfs_attr_lookup(v, c.owner.cnid, c.owner.attribute.c_str(), &found);
            if (found) bti_release(found);
            if (looked != 1)
                return cannot_mend("Extent " + extent_text(c.start, c.count) + " of " +
                                   owner_name(v, c.owner) + " overlaps blocks of " +
                                   owner_name(v, s.first.owner) +
                                   ", and the attribute is not found by its name");
            // The attribute's move copies through the cache, which a
            // journaled repair's transaction holds: not made there.
            if (v->info.attributes & kHFSVolumeJournaledMask)
                return cannot_mend("Extent " + extent_text(c.start, c.count) + " of " +
                                   owner_name(v, c.owner) + " overlaps blocks of " +
                                   owner_name(v, s.first.owner) + " on a journaled volume");
            wants.push_back(
                {fork_of(c.owner), c.owner.attribute, c.fork_block, c.start, c.count, &s});
        } else {
            wants.push_back({fork_of(c.owner), "", later_at, s.start, count, &s});
        }
    }
    std::sort(wants.begin(), wants.end(), [](const Want &a, const Want &b) {
        return std::tie(a.fork, a.attribute, a.file_block) <
               std::tie(b.fork, b.attribute, b.file_block);
    });
    std::vector<Want> joined;
    for (const Want &w : wants) {
        Want *last = joined.empty() ? nullptr : &joined.back();
        // Joined only where the fork's blocks run on: one extent's blocks.
        const bool same = last && last->fork == w.fork && last->attribute == w.attribute;
        if (same && w.file_block <= last->file_block + last->count &&
            int64_t(w.source) - w.file_block == int64_t(last->source) - last->file_block) {
            last->count = std::max(last->count, w.file_block + w.count - last->file_block);
            continue;
        }
        if (same && w.file_block < last->file_block + last->count)
            return cannot_mend("Extents of " + owner_name(v, w.shared->later.owner) +
                               " claim the same blocks twice");
        joined.push_back(w);
    }
    for (const Want &w : joined) {
        const Shared &s = *w.shared;
        for (uint32_t done = 0; done < w.count;) {
            uint32_t got = 0;
            const uint32_t target = take(w.count - done, &got);
            if (got == 0 || (!w.attribute.empty() && got < w.count))
                return cannot_mend("The volume has too few free blocks for a copy of blocks " +
                                   extent_text(w.source, w.count) + " shared by " +
                                   owner_name(v, s.later.owner) + " and " +
                                   owner_name(v, s.first.owner));
            plan->copies.push_back({w.fork.first, w.fork.second, w.file_block + done,
                                    w.source + done, target, got, w.attribute});
            hfs_log("Extent %s is claimed by %s and by %s: the first gets a copy at %s",
                    extent_text(w.source + done, got).c_str(), owner_name(v, s.later.owner).c_str(),
                    owner_name(v, s.first.owner).c_str(), extent_text(target, got).c_str());
            done += got;
        }
    }
    return 0;
}

// Cuts a file's fork to its first `kept` blocks: the extents past them go
// from its record and its overflow records. Its blocks are not released
// here: another owner may share them; the map the check writes after
// follows the records.
int cut_fork(HFSVolume *v, uint32_t cnid, int fork, uint32_t kept) {
    hfs_iterator it(hfs_catalog_lookup_cnid(v, cnid, nullptr, true));
    uint32_t dl = 0;
    auto *d = it ? static_cast<uint8_t *>(const_cast<void *>(bti_data(it.get(), &dl))) : nullptr;
    if (!d || hfs_read_record_type(d, dl) != kHFSPlusFileRecord || dl < kHFSPlusFileRecordSize)
        return inconsistent();
    uint8_t *fd = d + (fork == HFSRsrcFork ? kFileResourceForkOffset : kFileDataForkOffset);
    // Cuts the extents of one record that starts at file block `first`.
    auto cut_record = [kept](uint8_t *extents, uint32_t per_record, uint64_t first) {
        uint64_t at = first;
        for (uint32_t i = 0; i < per_record; i++) {
            uint8_t *e = extents + 8 * i;
            const uint32_t count = hfs_get_be32(e + 4);
            if (at >= kept)
                std::memset(e, 0, 8);
            else if (at + count > kept)
                hfs_put_be32(e + 4, uint32_t(kept - at));
            at += count;
        }
        return at;
    };
    const uint64_t in_record = cut_record(fd + 16, kHFSPlusExtentDensity, 0);
    hfs_put_be32(fd + 12, kept);
    bti_mark_dirty(it.get());
    if (in_record <= kept) return 0;
    std::vector<uint32_t> gone;
    {
        hfs_iterator holder = hfs_extents_iterator(v);
        bt_iterator *e = holder.get();
        if (!e) return -1;
        int rc = hfs_extent_find_record(v, cnid, fork, 0, e);
        hfs_walk_guard guard;
        while (rc == 0) {
            if (!guard.step(e)) return inconsistent();
            uint32_t kl = 0, el = 0;
            const auto *k = static_cast<const uint8_t *>(bti_key(e, &kl));
            auto *data = static_cast<uint8_t *>(const_cast<void *>(bti_data(e, &el)));
            HFSPlusExtentKey key;
            if (!k || !data || el < 8 * kHFSPlusExtentDensity ||
                !hfs_decode_extent_key(k, kl, &key))
                return inconsistent();
            if (key.startBlock >= kept) {
                gone.push_back(key.startBlock);
            } else {
                (void)cut_record(data, kHFSPlusExtentDensity, key.startBlock);
                bti_mark_dirty(e);
            }
            rc = hfs_extent_next_record(v, e);
        }
    }
    for (uint32_t start : gone) {
        uint8_t kb[16];
        const uint32_t kl = hfs_make_extent_key(v, kb, cnid, fork, start);
        if (bt_delete_record_unsafe(v->btrees[HFS_BTREE_EXTENTS], kb, kl) < 0)
            return inconsistent();
    }
    return 0;
}

// Gives a fork its own copy of shared blocks: the target is claimed, the
// fork's extents are split where the copy starts and ends, and the move
// copies the bytes (durable before the record names them) and points the
// record at the copy. The source stays its other owner's.
int give_copy(HFSVolume *v, const ForkCopy &c) {
    const HFSPlusExtentDescriptor from{c.source, c.count}, to{c.target, c.count};
    if (hfs_mark_allocated(v, &to) < 0) return -1;
    if (!c.attribute.empty())
        return hfs_move_attr_extent(v, c.cnid, c.attribute.c_str(), &from, &to, 0, nullptr,
                                    nullptr);
    HFSFile *f = hfs_open_with_cnid(v, c.cnid, "r+t");
    if (!f) return -1;
    const uint32_t total =
        c.fork == HFSRsrcFork ? f->rsrc_fork.totalBlocks : f->data_fork.totalBlocks;
    int rc = hfs_split_extent(f, c.fork, c.file_block, nullptr);
    if (rc == 0 && c.file_block + c.count < total)
        rc = hfs_split_extent(f, c.fork, c.file_block + c.count, nullptr);
    if (rc == 0) rc = hfs_move_extent(f, c.fork, nullptr, &from, &to, 0, nullptr, nullptr);
    hfs_close(f);
    return rc;
}

int mend_clashes(HFSVolume *v) {
    ClashPlan plan;
    if (plan_clashes(v, &plan) < 0) return -1;
    for (const auto &[fork, kept] : plan.cuts)
        if (cut_fork(v, fork.first, fork.second, kept) < 0) return -1;
    for (const ForkCopy &c : plan.copies)
        if (give_copy(v, c) < 0) return -1;
    // On a journaled volume the copies' bits wait for the transaction that
    // carries the records naming them: it goes now, before the check
    // compares the map with the bitmap.
    return plan.copies.empty() ? 0 : hfs_commit_loose_changes(v);
}

// Writes the trees' changed nodes in their safe order and syncs the
// device, with what the cache holds before them (copies, set bits). 0 / -1.
int make_records_durable(HFSVolume *v) {
    if (hfs_sync_waiting_copies(v) < 0) return -1;
    if (cache_flush(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    if (hfs_write_trees_in_order(v) < 0) return -1;
    return hfs_flush_with_headers(v);
}

int check_volume(HFSVolume *v, int fix, int keep_going) {
    bt_tree *cat = v->btrees[HFS_BTREE_CATALOG];
    bt_tree *ext = v->btrees[HFS_BTREE_EXTENTS];
    if (check_system_sizes(v, fix) < 0) return -1;
    if (cat && check_tree_header(v, cat, HFS_SYS_CATALOG, "catalog", fix) < 0) return -1;
    if (ext && check_tree_header(v, ext, HFS_SYS_EXTENTS, "extents overflow", fix) < 0) return -1;
    // A check that stops at its first problem holds the trees to every rule,
    // the map's free count included; a repair rebuilds the map itself.
    auto tree_check = [&](bt_tree *tree) {
        return fix || keep_going ? bt_check(tree, fix != 0, nullptr, keep_going != 0)
                                 : bt_check_strict(tree);
    };
    // After a repair of the map the tree must pass the strict check too (its
    // index keys against their children, its key order, its free nodes
    // erased), as the next writable open holds it to it: a repair that
    // cannot mend the tree says so.
    auto sound = [&](bt_tree *tree) {
        return tree && tree_check(tree) == 0 && (!fix || bt_check_strict(tree) == 0);
    };
    // A torn tree is mended only by a rebuild from its leaf records, which a
    // repair runs before this check (see hfs_check_volume): told here.
    auto tell_torn = [&](bt_tree *tree, const char *name) {
        if (tree && bt_check_structure(tree) != BT_CHECK_OK)
            hfs_log("The %s b-tree is torn: it needs to be rebuilt from its leaf records", name);
    };
    // A sound tree is walked once; one found wrong is told about, then
    // checked again for the error the check leaves.
    if (!sound(cat)) {
        tell_torn(cat, "catalog");
        if (!sound(cat))
            return HFS_ERROR(HFS_ERR_CATALOG_INCONSISTENT, 0,
                             "The catalog btree is inconsistent and needs repair (btree error %d)",
                             cat ? int(bt_error(cat)) : 0);
    }
    if (!sound(ext)) {
        tell_torn(ext, "extents overflow");
        if (!sound(ext))
            return HFS_ERROR(HFS_ERR_EXTENTS_INCONSISTENT, 0,
                             "The extents overflow btree is inconsistent and needs repair (btree "
                             "error %d)",
                             ext ? int(bt_error(ext)) : 0);
    }
    // The attributes tree is walked through its leaves below, which a torn
    // index does not stop: its structure is held to what a lookup relies
    // on, so that a torn one is told and rebuilt rather than called sound.
    if (hfs_is_hfs_plus(v) && v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.totalBlocks) {
        if (hfs_attr_open(v) < 0) return -1;
        bt_tree *attributes = v->btrees[HFS_BTREE_ATTRIBUTES];
        if (attributes && bt_check_structure(attributes) != BT_CHECK_OK) {
            tell_torn(attributes, "attributes");
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "The attributes btree is inconsistent and needs repair (btree "
                             "error %d)",
                             int(bt_error(attributes)));
        }
        // Its map is not rebuilt: free nodes that still hold bytes are
        // erased only where the map marks exactly the nodes in use.
        if (fix && attributes && bt_unerased_free_nodes(attributes) != 0 &&
            bt_erase_free_nodes(attributes) != BT_CHECK_OK)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "The attributes b-tree's free nodes hold bytes, and its map does not "
                             "tell which nodes are free");
    }
    const uint32_t blocks = v->info.num_blks;
    const uint64_t bytes = (uint64_t(blocks) + 7) / 8;
    std::vector<uint8_t> built;
    std::vector<uint8_t> disk;
    try {
        built.assign(bytes, 0);
        disk.resize(std::min<uint64_t>(bytes, kCompareChunk));
    } catch (...) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    std::set<record_key> reached;
    UsedMap m{v, built.data(), blocks, &reached};
    CatalogTally tally;
    hfs_lock_guard lock(v);
    if (fix && mend_threads(v) < 0) return -1;
    if (fix && hfs_is_hfs_plus(v) && mend_clashes(v) < 0) return -1;
    int result = build(&m, true, hfs_is_hfs_plus(v) ? &tally : nullptr);
    if (result < 0 && (m.failed || m.hole)) {
        report_fork_problem(v, m);
        result = inconsistent();
    }
    if (result == 0) result = orphan_attributes(v, tally, fix != 0);
    if (result == 0) result = unreached_records(v, reached, fix != 0);
    if (result == 0 && hfs_is_hfs_plus(v))
        result = check_tally(v, tally, m.wrong_totals, m.gaps, fix);
    if (result == 0 && !hfs_is_hfs_plus(v) && !(m.wrong_totals.empty() && m.gaps.empty()))
        result = inconsistent();
    if (result == 0) result = check_alternate_header(v, fix);
    // Runs released since the last durable flush keep their bits until it,
    // though the free count already has them; no fork may own them.
    uint64_t busy = 0;
    for (const auto &[start, count] : v->busy_runs) {
        m.owner = {Owner::kReleased, 0, {}};
        if (result == 0 && !m.mark(start, count)) {
            report_overlap(v, m);
            result = inconsistent();
        }
        busy += count;
    }
    // Runs marked allocated whose bits wait for the journal transaction that
    // carries their records count as set, on both sides.
    auto pending_bits = [&](uint8_t *bits, uint64_t first_byte, uint64_t length) {
        for (const auto &[start, count] : v->pending_runs)
            for (uint64_t b = start; b < uint64_t(start) + count && b < blocks; b++)
                if (b / 8 >= first_byte && b / 8 < first_byte + length)
                    bits[b / 8 - first_byte] |= uint8_t(0x80u >> (b % 8));
    };
    pending_bits(built.data(), 0, bytes);
    HFSFile *alloc = v->system_files[HFS_SYS_ALLOCATION];
    bool differ = false, clears = false;
    for (uint64_t at = 0; result == 0 && at < bytes; at += kCompareChunk) {
        const uint64_t n = std::min<uint64_t>(kCompareChunk, bytes - at);
        if (hfs_read(alloc, HFSDataFork, int64_t(at), disk.data(), n) != int64_t(n)) {
            result = inconsistent();
            break;
        }
        pending_bits(disk.data(), at, n);
        // Only bits of real blocks count; the last byte's tail is padding.
        uint64_t full = n;
        if (at + n == bytes && blocks % 8) {
            full = n - 1;
            const uint8_t mask = uint8_t(0xff00 >> (blocks % 8));
            if ((disk[full] ^ built[at + full]) & mask) differ = true;
            if (disk[full] & ~built[at + full] & mask) clears = true;
        }
        if (std::memcmp(disk.data(), built.data() + at, full) != 0) {
            differ = true;
            for (uint64_t i = 0; i < full && !clears; i++) clears = (disk[i] & ~built[at + i]) != 0;
        }
    }
    // Without a journal, a block the repair stopped naming (a fork cut, an
    // attribute deleted) is marked free on the disk only after the records
    // that stopped naming it are durable: a cut between the two would leave
    // a free block that a fork names, which the next allocation would give
    // to a second owner. A leaked block gains nothing from the wait.
    if (result == 0 && fix && clears && !hfs_journal_in_use(v) && !hfs_in_transaction(v))
        result = make_records_durable(v);
    if (result == 0) {
        const uint32_t used = uint32_t(bitmap_count_set(built.data(), 0, blocks));
        const uint32_t free_blocks = uint32_t(blocks - used + busy);
        if (free_blocks != v->info.freeBlocks) {
            if (!fix) {
                result = inconsistent();
            } else {
                v->info.freeBlocks = free_blocks;
                if (hfs_write_volume_header(v) < 0) result = -1;
            }
        }
    }
    if (result == 0 && differ) {
        if (!fix) {
            result = inconsistent();
        } else if (hfs_write(alloc, HFSDataFork, 0, built.data(), bytes) != int64_t(bytes)) {
            result = inconsistent();
        }
    }
    return result;
}

} // namespace

namespace {

// The repair's first step: each system tree whose index or header a cut
// tore (bt_check_structure) is rebuilt from its leaf records, before
// anything else of the check reads it through its index. A rebuild that
// cannot be made writes nothing and fails the repair.
int rebuild_torn_trees(HFSVolume *v) {
    if (!hfs_is_hfs_plus(v)) return 0;
    for (unsigned index : {HFS_BTREE_CATALOG, HFS_BTREE_EXTENTS, HFS_BTREE_ATTRIBUTES}) {
        if (index == HFS_BTREE_ATTRIBUTES &&
            (v->system_files[HFS_SYS_ATTRIBUTES]->data_fork.totalBlocks == 0 ||
             hfs_attr_open(v) < 0))
            continue;
        bt_tree *tree = v->btrees[index];
        if (!tree || bt_check_structure(tree) == BT_CHECK_OK) continue;
        // A journaled volume's trees are whole after its replay; one torn
        // anyway is not rebuilt behind the journal's back.
        if (hfs_journal_in_use(v))
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "A b-tree of this journaled volume is torn; it is not rebuilt here");
        if (hfs_rebuild_tree_from_leaves(v, index) < 0) return -1;
    }
    return 0;
}

} // namespace

int hfs_check_volume(HFSVolume *v, int fix, int keep_going) {
    if (!fix || !v->writable || hfs_in_transaction(v)) return check_volume(v, fix, keep_going);
    hfs_lock_guard lock(v);
    // A repair must see, and must not write alone, what waits in memory:
    // records of open files and bits that wait for the journal transaction
    // naming them. They go first (through the journal where one is in use).
    if (hfs_commit_loose_changes(v) < 0) return -1;
    for (HFSFile *f = v->open_files; f; f = f->next_open)
        if ((f->flags & HFSFF_DIRTY) && hfs_flush_file_metadata(f) < 0) return -1;
    if (rebuild_torn_trees(v) < 0) return -1;
    if (!hfs_journal_in_use(v)) return check_volume(v, fix, keep_going);
    // On a journaled volume the repair is one journal transaction: a cut
    // leaves it whole or absent.
    hfs_begin_transaction(v);
    const int rc = check_volume(v, fix, keep_going);
    if (rc == 0) return hfs_commit_transaction(v);
    hfs_rollback_transaction(v);
    return rc;
}

int hfs_build_used_bitmap(HFSVolume *v, uint8_t *bitmap) {
    UsedMap m{v, bitmap, v->info.num_blks};
    const int rc = build(&m, false);
    if (rc < 0 && (m.failed || m.hole)) {
        report_fork_problem(v, m);
        return inconsistent();
    }
    // Every extent of a chain is marked, a wrong total's too; one whose
    // file's bytes lie past its extents cannot be mended.
    for (const WrongTotal &w : m.wrong_totals)
        if (rc == 0 && w.size > uint64_t(w.held) * v->info.blk_size)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                             "The size of %s (%llu bytes) reaches past the blocks its extents "
                             "hold: a repair this check cannot make",
                             item_name(v, w.cnid).c_str(), (unsigned long long)w.size);
    return rc;
}

int hfs_plan_fork_repair(HFSVolume *v) {
    if (!hfs_is_hfs_plus(v)) {
        std::vector<uint8_t> bits((uint64_t(v->info.num_blks) + 7) / 8);
        return hfs_build_used_bitmap(v, bits.data());
    }
    hfs_lock_guard lock(v);
    ClashPlan plan;
    return plan_clashes(v, &plan);
}
