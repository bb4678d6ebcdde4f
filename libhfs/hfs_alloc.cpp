#include "libhfs/hfs_alloc.h"

#include "hfs_alloc_internal.h"
#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "hfs_journal_internal.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_alloc";

namespace {

constexpr uint32_t kUpdateChunk = 512; // bytes per bit-update read
constexpr uint32_t kScanChunk = 4096;  // bytes per scan read (32768 blocks)
constexpr uint32_t kScanBlocks = kScanChunk * 8;

enum class bits_mode { set, clear, test_clear, test_set };

HFSFile *allocation_file(HFSVolume *v) {
    return v->system_files[HFS_SYS_ALLOCATION];
}

// Mask of `n` bits starting at bit `bit` (most significant first).
uint8_t bit_mask(uint32_t bit, uint32_t n) {
    return uint8_t((0xFFu >> bit) & ~(0xFFu >> (bit + n)));
}

// Sets in `chunk` (the bitmap's bytes from `byte` on, `len` of them) the
// bits of the pending runs, which are allocated though not yet written.
void overlay_pending(const HFSVolume *v, uint8_t *chunk, uint64_t byte, uint32_t len) {
    const uint64_t first = byte * 8, end = (byte + len) * 8;
    for (const auto &[start, count] : v->pending_runs) {
        const uint64_t from = std::max<uint64_t>(start, first);
        const uint64_t to = std::min<uint64_t>(uint64_t(start) + count, end);
        for (uint64_t b = from; b < to; b++) chunk[b / 8 - byte] |= uint8_t(0x80u >> (b % 8));
    }
}

// Walks the run's bits in 512-byte chunks of the allocation file. The test
// modes change nothing: test_clear fails (with error 119 when `report`) on
// any set bit, test_set on any clear one. 0 / -1.
int update_bits(HFSVolume *v, uint32_t start, uint32_t count, bits_mode mode, bool report) {
    HFSFile *af = allocation_file(v);
    const uint64_t file_size = af->data_fork.logicalSize;
    uint64_t byte = start / 8;
    uint32_t bit = start % 8;
    uint8_t chunk[kUpdateChunk];
    while (count > 0 && byte < file_size) {
        uint32_t len = uint32_t(std::min<uint64_t>(kUpdateChunk, file_size - byte));
        if (hfs_read(af, HFSDataFork, int64_t(byte), chunk, len) != int64_t(len)) return -1;
        if (mode == bits_mode::test_clear || mode == bits_mode::test_set)
            overlay_pending(v, chunk, byte, len);
        uint32_t i = 0;
        for (; i < len && count > 0; i++) {
            uint32_t n = std::min<uint32_t>(count, 8 - bit);
            uint8_t mask = bit_mask(bit, n);
            uint8_t &b = chunk[i];
            bool bad = (mode == bits_mode::test_clear || mode == bits_mode::set)
                           ? (b & mask) != 0
                           : (mode == bits_mode::test_set) && (b & mask) != mask;
            if (bad) {
                if (report)
                    HFS_ERROR(HFS_ERR_OVERLAPPED_ALLOCATION, 0,
                              "Overlapped allocation detected near block %u",
                              uint32_t((byte + i) * 8 + bit));
                return -1;
            }
            if (mode == bits_mode::set) b |= mask;
            if (mode == bits_mode::clear) b &= uint8_t(~mask);
            count -= n;
            bit = 0;
        }
        if ((mode == bits_mode::set || mode == bits_mode::clear) &&
            hfs_write(af, HFSDataFork, int64_t(byte), chunk, i) != int64_t(i))
            return -1;
        byte += i;
    }
    return count > 0 ? -1 : 0;
}

bool in_volume(const HFSVolume *v, const HFSPlusExtentDescriptor *e) {
    return e->startBlock < v->info.num_blks && e->blockCount <= v->info.num_blks - e->startBlock;
}

int out_of_volume(const HFSVolume *v) {
    return HFS_ERROR(HFS_ERR_OVERLAPPED_ALLOCATION, 0,
                     "Overlapped allocation detected near block %u", v->info.num_blks);
}

hfs_alloc_state *state_of(HFSVolume *v) {
    if (v->alloc_state) return v->alloc_state;
    auto *s = new (std::nothrow) hfs_alloc_state{};
    if (!s) return nullptr;
    s->free_blocks = tb_create();
    if (!s->free_blocks) {
        delete s;
        return nullptr;
    }
    v->alloc_state = s;
    return s;
}

// Frees (or takes) the run in the free-space map that follows the bits. A
// change the map cannot take (no memory for a node) drops the map, as a
// failed bitmap update does: a map that lists a used block would hand it
// out again.
void map_free(HFSVolume *v, uint32_t start, uint32_t count, bool free) {
    if (!v->alloc_state) return;
    tree_bitmap *map = v->alloc_state->free_blocks;
    const tb_range run = tb_range_make(start, count);
    if ((free ? tb_set_range(map, run) : tb_clear_range(map, run)) < 0) hfs_alloc_drop(v);
}

tb_range make_range(uint32_t start, uint32_t end) {
    return end > start ? tb_range_make(start, end - start) : 0;
}

// Best fit for `wanted` blocks inside [start, end).
tb_range find(HFSVolume *v, uint32_t wanted, uint32_t start, uint32_t end, bool shorter) {
    if (end <= start) return 0;
    return tb_find_best_fit(v->alloc_state->free_blocks, wanted, make_range(start, end), shorter);
}

void take(HFSPlusExtentDescriptor *e, tb_range r, uint32_t wanted) {
    e->startBlock = tb_range_start(r);
    e->blockCount = std::min(tb_range_length(r), wanted);
}

using busy_map = std::map<uint32_t, uint32_t>;

// A span of a run, and whether it is busy.
struct run_span {
    uint32_t start, count;
    bool busy;
};

// The run cut into its busy and free-or-used spans, in block order.
std::vector<run_span> spans_of(const busy_map &m, uint32_t start, uint32_t count) {
    std::vector<run_span> out;
    const uint64_t end = uint64_t(start) + count;
    uint64_t at = start;
    auto it = m.upper_bound(start);
    if (it != m.begin()) --it;
    for (; it != m.end() && it->first < end && at < end; ++it) {
        const uint64_t rs = std::max<uint64_t>(it->first, at);
        const uint64_t re = std::min<uint64_t>(uint64_t(it->first) + it->second, end);
        if (re <= rs) continue;
        if (rs > at) out.push_back({uint32_t(at), uint32_t(rs - at), false});
        out.push_back({uint32_t(rs), uint32_t(re - rs), true});
        at = re;
    }
    if (at < end) out.push_back({uint32_t(at), uint32_t(end - at), false});
    return out;
}

bool any_busy(const std::vector<run_span> &spans) {
    return std::any_of(spans.begin(), spans.end(), [](const run_span &p) { return p.busy; });
}

void busy_remove(busy_map &m, uint32_t start, uint32_t count) {
    const uint64_t end = uint64_t(start) + count;
    auto it = m.upper_bound(start);
    if (it != m.begin()) --it;
    while (it != m.end() && it->first < end) {
        const uint64_t rs = it->first, re = rs + it->second;
        if (re <= start) {
            ++it;
            continue;
        }
        it = m.erase(it);
        if (rs < start) m[uint32_t(rs)] = uint32_t(start - rs);
        if (re > end) m[uint32_t(end)] = uint32_t(re - end);
    }
}

// Inside a transaction, notes the busy runs over a span about to change,
// for the rollback.
void note_busy(HFSVolume *v, uint32_t start, uint32_t count) {
    if (!hfs_in_transaction(v)) return;
    hfs_busy_undo undo{start, uint64_t(start) + count, {}};
    auto it = v->busy_runs.upper_bound(start);
    if (it != v->busy_runs.begin()) --it;
    for (; it != v->busy_runs.end() && it->first < undo.end; ++it)
        if (uint64_t(it->first) + it->second > start) undo.runs.emplace_back(*it);
    v->busy_undo.push_back(std::move(undo));
}

// Marks the run's spans that are not busy allocated and takes the busy
// ones back. The busy blocks keep their bits and were never reported free,
// so only the other spans reach the allocate callback. 0 / -1.
int mark_taking_back(HFSVolume *v, const std::vector<run_span> &spans) {
    for (const run_span &p : spans)
        if (!p.busy && update_bits(v, p.start, p.count, bits_mode::test_clear, true) < 0) return -1;
    for (const run_span &p : spans) {
        if (p.busy) {
            note_busy(v, p.start, p.count);
            busy_remove(v->busy_runs, p.start, p.count);
        } else if (update_bits(v, p.start, p.count, bits_mode::set, true) < 0) {
            hfs_alloc_drop(v);
            return -1;
        }
        v->info.freeBlocks -= std::min(v->info.freeBlocks, p.count);
        if (p.busy) continue;
        map_free(v, p.start, p.count, false);
        hfs_raise_allocation(v, false, p.start, p.count);
    }
    return 0;
}

} // namespace

void hfs_alloc_drop(HFSVolume *v) {
    if (!v->alloc_state) return;
    tb_destroy(v->alloc_state->free_blocks);
    delete v->alloc_state;
    v->alloc_state = nullptr;
}

int hfs_mark_allocated(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
    if (!in_volume(v, e)) return out_of_volume(v);
    if (e->blockCount == 0) return 0;
    hfs_lock_guard lock(v);
    const std::vector<run_span> spans = spans_of(v->busy_runs, e->startBlock, e->blockCount);
    if (any_busy(spans)) {
        // Blocks freed by a change that may not be on the disk yet. Inside a
        // transaction the change and this one stand or fall together: take
        // them back. Otherwise make the change durable before they get a new
        // owner.
        if (hfs_in_transaction(v)) return mark_taking_back(v, spans);
        if (hfs_fs_sync(v) < 0) return -1;
    }
    if (any_busy(spans_of(v->pending_runs, e->startBlock, e->blockCount)))
        return HFS_ERROR(HFS_ERR_OVERLAPPED_ALLOCATION, 0,
                         "Overlapped allocation detected near block %u", e->startBlock);
    // Test the whole run before setting any bit, so that an overlap leaves
    // the bitmap and the free count as they were. On a journaled volume,
    // outside a transaction, the bits wait for the journal transaction that
    // carries the record naming the run.
    const bool defer = !hfs_in_transaction(v) && hfs_journal_ready(v, true);
    int rc = update_bits(v, e->startBlock, e->blockCount, bits_mode::test_clear, true);
    if (rc == 0 && defer) {
        v->pending_runs[e->startBlock] = e->blockCount;
        v->loose_changes = true;
        v->loose_count++;
    } else if (rc == 0) {
        rc = update_bits(v, e->startBlock, e->blockCount, bits_mode::set, true);
    }
    if (rc == 0) {
        v->info.freeBlocks -= std::min(v->info.freeBlocks, e->blockCount);
        map_free(v, e->startBlock, e->blockCount, false);
        hfs_raise_allocation(v, false, e->startBlock, e->blockCount);
    } else {
        hfs_alloc_drop(v);
    }
    return rc;
}

int hfs_release(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
    // A corrupt extent must never free blocks it does not own: the run must
    // lie in the volume and be allocated throughout.
    if (!in_volume(v, e)) return out_of_volume(v);
    if (e->blockCount == 0) return 0;
    hfs_lock_guard lock(v);
    // Spans still pending never reached the disk, nor did a record naming
    // them: they are free at once. The others are checked before anything
    // changes.
    const std::vector<run_span> parts = spans_of(v->pending_runs, e->startBlock, e->blockCount);
    for (const run_span &part : parts) {
        if (part.busy) continue;
        for (const run_span &p : spans_of(v->busy_runs, part.start, part.count))
            if (p.busy)
                return HFS_ERROR(HFS_ERR_OVERLAPPED_ALLOCATION, 0,
                                 "Overlapped allocation detected near block %u", p.start);
        if (update_bits(v, part.start, part.count, bits_mode::test_set, true) < 0) {
            hfs_alloc_drop(v);
            return -1;
        }
    }
    // The bits stay set and the run stays out of the free-space map until
    // the durable flush: the record that stopped naming it may still be
    // only in memory.
    for (const run_span &p : parts) {
        v->info.freeBlocks += p.count;
        if (!p.busy) {
            note_busy(v, p.start, p.count);
            v->busy_runs[p.start] = p.count;
            continue;
        }
        busy_remove(v->pending_runs, p.start, p.count);
        map_free(v, p.start, p.count, true);
        hfs_raise_allocation(v, true, p.start, p.count);
    }
    hfs_journal_note_change(v);
    return 0;
}

int hfs_alloc_write_pending(HFSVolume *v) {
    hfs_lock_guard lock(v);
    int rc = 0;
    for (const auto &[start, count] : v->pending_runs)
        if (update_bits(v, start, count, bits_mode::set, true) < 0) rc = -1;
    v->pending_runs.clear();
    if (rc < 0) hfs_alloc_drop(v);
    return rc;
}

int hfs_alloc_free_busy(HFSVolume *v, bool tell) {
    hfs_lock_guard lock(v);
    int rc = 0;
    while (!v->busy_runs.empty()) {
        const auto [start, count] = *v->busy_runs.begin();
        note_busy(v, start, count);
        v->busy_runs.erase(v->busy_runs.begin());
        // A run whose bits cannot be cleared stays allocated on disk: a leak
        // that the check repairs.
        if (update_bits(v, start, count, bits_mode::clear, true) < 0) {
            hfs_alloc_drop(v);
            rc = -1;
            continue;
        }
        map_free(v, start, count, true);
        if (tell && v->release_callback)
            v->release_callback(v->alloc_callback_context, start, count);
    }
    return rc;
}

int hfs_alloc_mark_released(HFSVolume *v, const std::map<uint32_t, uint32_t> &before, bool clear) {
    hfs_lock_guard lock(v);
    int rc = 0;
    for (const auto &[start, count] : v->busy_runs)
        for (const run_span &p : spans_of(before, start, count))
            if (!p.busy && update_bits(v, p.start, p.count,
                                       clear ? bits_mode::clear : bits_mode::set, true) < 0)
                rc = -1;
    if (rc < 0) hfs_alloc_drop(v);
    return rc;
}

int hfs_alloc_free_released(HFSVolume *v, const std::map<uint32_t, uint32_t> &before) {
    hfs_lock_guard lock(v);
    std::vector<run_span> released;
    for (const auto &[start, count] : v->busy_runs)
        for (const run_span &p : spans_of(before, start, count))
            if (!p.busy) released.push_back(p);
    for (const run_span &p : released) {
        note_busy(v, p.start, p.count);
        busy_remove(v->busy_runs, p.start, p.count);
        map_free(v, p.start, p.count, true);
        hfs_raise_allocation(v, true, p.start, p.count);
    }
    return 0;
}

void hfs_alloc_undo_busy(HFSVolume *v) {
    hfs_lock_guard lock(v);
    // Each change left its own runs inside the span it noted, together with
    // the runs it found there: those make way for the ones noted.
    for (auto u = v->busy_undo.rbegin(); u != v->busy_undo.rend(); ++u) {
        uint64_t from = u->start, to = u->end;
        for (const auto &[start, count] : u->runs) {
            from = std::min<uint64_t>(from, start);
            to = std::max<uint64_t>(to, uint64_t(start) + count);
        }
        auto last = to > UINT32_MAX ? v->busy_runs.end() : v->busy_runs.lower_bound(uint32_t(to));
        v->busy_runs.erase(v->busy_runs.lower_bound(uint32_t(from)), last);
        v->busy_runs.insert(u->runs.begin(), u->runs.end());
    }
    v->busy_undo.clear();
}

int hfs_alloc_take_back(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
    hfs_lock_guard lock(v);
    const std::vector<run_span> spans = spans_of(v->busy_runs, e->startBlock, e->blockCount);
    if (spans.size() != 1 || !spans[0].busy) return -1;
    note_busy(v, e->startBlock, e->blockCount);
    busy_remove(v->busy_runs, e->startBlock, e->blockCount);
    v->info.freeBlocks -= std::min(v->info.freeBlocks, e->blockCount);
    return 0;
}

uint64_t hfs_busy_block_count(HFSVolume *v) {
    hfs_lock_guard lock(v);
    uint64_t n = 0;
    for (const auto &[start, count] : v->busy_runs) n += count;
    return n;
}

int hfs_extent_is_free(HFSVolume *v, const HFSPlusExtentDescriptor *e) {
    if (!in_volume(v, e)) return -1;
    hfs_lock_guard lock(v);
    int rc = update_bits(v, e->startBlock, e->blockCount, bits_mode::test_clear, false);
    return rc;
}

void hfs_set_alloc_limit(HFSVolume *v, uint32_t block) {
    hfs_lock_guard lock(v);
    v->alloc_limit = block;
}

void hfs_set_next_allocation(HFSVolume *v, uint32_t block) {
    hfs_lock_guard lock(v);
    v->info.nextAllocation = block < v->info.num_blks ? block : 0;
}

int hfs_scan_bitmap(HFSVolume *v, hfs_scan_range *r, uint32_t s, uint32_t e, uint32_t n,
                    HFSPlusExtentDescriptor *extent) {
    if (e <= s || n > e - s || uint64_t(r->start) + r->count >= e) return 2;
    uint64_t pos = uint64_t(r->start) + r->count;
    HFS_ASSERT(!(pos & 7));
    HFSFile *af = allocation_file(v);
    const uint64_t file_size = af->data_fork.logicalSize;
    uint8_t chunk[kScanChunk];
    while (pos < e) {
        uint64_t byte = pos / 8;
        uint32_t len =
            byte < file_size ? uint32_t(std::min<uint64_t>(kScanChunk, file_size - byte)) : 0;
        int64_t got = len ? hfs_read(af, HFSDataFork, int64_t(byte), chunk, len) : 0;
        if (got < 0) return -1;
        if (got == 0)
            return HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
        overlay_pending(v, chunk, byte, uint32_t(got));
        // Bits past the volume's last block may be clear; they are not free
        // space.
        uint64_t bits = uint64_t(got) * 8;
        if (pos < v->info.num_blks) {
            uint32_t usable = uint32_t(std::min<uint64_t>(bits, v->info.num_blks - pos));
            if (tb_set_bits_from_bitmap(v->alloc_state->free_blocks, chunk, uint32_t(pos), usable,
                                        true) < 0)
                return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        }
        r->count += uint32_t(bits);
        uint64_t next = pos + bits;
        // Runs may cross from the stretch loaded before into this one.
        uint64_t lo = pos + 1 >= n ? pos + 1 - n : 0;
        if (lo < s) lo = s;
        uint64_t hi = std::min<uint64_t>(e, next + n - 1);
        tb_range found = find(v, n, uint32_t(lo), uint32_t(hi), false);
        if (found && tb_range_length(found) >= n) {
            take(extent, found, n);
            return 0;
        }
        pos = next;
    }
    return 1;
}

namespace {

// One search: 0 found, -1 error, -2 no run (no error pushed).
int allocate_once(HFSVolume *v, HFSPlusExtentDescriptor *extent, bool accept_shorter) {
    const uint32_t n = extent->blockCount;
    const uint32_t num = v->info.num_blks;
    // First block above the metadata zone (zone start and end 0: no zone).
    uint32_t low = v->metadata_zone[1] ? std::min(num, v->metadata_zone[1] + 1) : 0;
    uint32_t high = v->alloc_limit && v->alloc_limit < num ? v->alloc_limit : num;
    int result = -2;
    bool fresh = v->alloc_state == nullptr;
    hfs_alloc_state *st = state_of(v);
    if (!st) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    if (fresh) {
        uint32_t roving = std::max(low, v->info.nextAllocation);
        st->ranges[0] = {roving / kScanBlocks * kScanBlocks, 0};
        st->ranges[1] = {low / kScanBlocks * kScanBlocks, 0};
        st->ranges[2] = {0, 0};
    }
    tb_range r;
    if (high > low) {
        r = find(v, n, low, high, false);
        if (r && tb_range_length(r) >= n) {
            take(extent, r, n);
            return 0;
        }
        int rc0 = hfs_scan_bitmap(v, &st->ranges[0], low, high, n, extent);
        if (rc0 == 0) return 0;
        if (rc0 < 0) return -1;
        uint32_t r0 = st->ranges[0].start;
        uint32_t end2 = high >= r0 && high - r0 >= n ? std::min(high, r0 + n - 1) : high;
        int rc1 = hfs_scan_bitmap(v, &st->ranges[1], low, end2, n, extent);
        if (rc1 == 0) return 0;
        if (rc1 < 0) return -1;
        if (accept_shorter) {
            r = (rc0 == 1 || rc1 == 1)
                    ? tb_find_largest_run(st->free_blocks, make_range(low, high), 0, nullptr)
                    : find(v, n, low, high, true);
            if (r && tb_range_length(r)) {
                take(extent, r, n);
                return 0;
            }
        }
    }
    // The low region: the metadata zone, plus enough overlap for a run to
    // cross its end.
    uint32_t end =
        high - std::min(high, low) < n ? high : std::min<uint64_t>(high, uint64_t(low) + n - 1);
    r = find(v, n, 0, end, false);
    if (r && tb_range_length(r) >= n) {
        take(extent, r, n);
        return 0;
    }
    int rc2 = hfs_scan_bitmap(v, &st->ranges[2], 0, end, n, extent);
    if (rc2 == 0) return 0;
    if (rc2 < 0) return -1;
    if (accept_shorter && end > 0) {
        r = tb_find_largest_run(st->free_blocks, make_range(0, end), 0, nullptr);
        if (r && tb_range_length(r)) {
            take(extent, r, n);
            return 0;
        }
    }
    return result;
}

} // namespace

int hfs_allocate_contiguous(HFSVolume *v, HFSPlusExtentDescriptor *extent, bool accept_shorter) {
    const uint32_t n = extent->blockCount;
    const int rc = hfs_allocate_contiguous_quiet(v, extent, accept_shorter);
    if (rc == -2)
        return HFS_ERROR(HFS_ERR_NO_CONTIGUOUS_SPACE, 0,
                         "Insufficient contiguous free space on volume (need %u blocks)", n);
    return rc;
}

int hfs_allocate_contiguous_quiet(HFSVolume *v, HFSPlusExtentDescriptor *extent,
                                  bool accept_shorter) {
    const uint32_t n = extent->blockCount;
    if (n == 0) return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    hfs_lock_guard lock(v);
    int rc = allocate_once(v, extent, accept_shorter);
    // Busy runs come free at the durable flush: try once more after one.
    if (rc == -2 && !v->busy_runs.empty() && !hfs_in_transaction(v) && v->writable) {
        if (hfs_fs_sync(v) < 0) return -1;
        extent->blockCount = n;
        rc = allocate_once(v, extent, accept_shorter);
    }
    return rc;
}

int hfs_allocate_extent(HFSVolume *v, HFSPlusExtentDescriptor *extent) {
    hfs_lock_guard lock(v);
    int rc = hfs_allocate_contiguous(v, extent, false);
    if (rc == 0) rc = hfs_mark_allocated(v, extent);
    return rc;
}

int hfs_find_last_used_block(HFSVolume *v, uint32_t *block, uint32_t limit,
                             hfs_progress_fn progress, void *context) {
    hfs_lock_guard lock(v);
    const uint32_t num = v->info.num_blks;
    uint32_t used = num - std::min(num, v->info.freeBlocks);
    uint32_t lowest = used ? used - 1 : 0;
    uint32_t end = num;
    if (limit > 0 && limit < num) {
        uint32_t cut = num - limit;
        lowest = lowest > cut ? lowest - cut : 0;
        end = limit;
    }
    const uint64_t end_byte = (uint64_t(end) + 7) / 8;
    const uint64_t chunk = 65536;
    const uint64_t low_byte = uint64_t(lowest) / 8 / chunk * chunk;
    if (end_byte <= low_byte) {
        *block = lowest;
        return 0;
    }
    HFSFile *af = allocation_file(v);
    auto *buffer = new (std::nothrow) uint8_t[chunk];
    if (!buffer) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    int rc = -1;
    uint64_t top = end_byte;
    while (true) {
        uint64_t from = (top - 1) / chunk * chunk;
        uint64_t len = top - from;
        std::memset(buffer, 0, chunk);
        if (hfs_read(af, HFSDataFork, int64_t(from), buffer, len) != int64_t(len)) break;
        bool found = false;
        for (uint64_t i = len; i-- > 0 && !found;) {
            if (!buffer[i]) continue;
            for (int b = 0; b < 8; b++) {
                uint64_t blk = (from + i) * 8 + uint64_t(7 - b);
                if ((buffer[i] >> b) & 1 && blk < end) {
                    found = true;
                    if (blk >= lowest) {
                        *block = uint32_t(blk);
                        rc = 0;
                    }
                    break;
                }
            }
            if (!found) continue;
        }
        if (found) {
            if (rc < 0)
                HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Volume is inconsistent and needs repair");
            break;
        }
        if (progress && !progress(end_byte - from, end_byte - low_byte, context, end_byte)) break;
        if (from <= low_byte) {
            *block = lowest;
            rc = 0;
            break;
        }
        top = from;
    }
    delete[] buffer;
    return rc;
}
