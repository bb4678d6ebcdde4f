#include "libhfs/hfs_journal.h"

#include "hfs_file_internal.h"
#include "hfs_volume_internal.h"

#include "hfs_holders.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_journal";

namespace {

enum : uint32_t {
    JOURNALED_MOUNT_VERSION = 0x4846534a, // 'HFSJ'
    REPLAY_CHUNK = 0x1000000,
};

// Error codes of the journal resize.
enum : uint32_t {
    ERR_RESIZE_READ_ONLY = 154,
    ERR_WRITE_JOURNAL_INFO = 155,
    ERR_TRUNCATE_JOURNAL = 156,
};

int write_journal_info(HFSVolume *v);

// Syncs the device under `cache`; the volume's copies that waited for a
// sync of its device are durable then. Called with the volume locked, so
// that no copy is noted between the sync and the note's clearing. 0 / -1.
int sync_device(HFSVolume *v, cache_ref cache) {
    if (cache_sync(cache) < 0) return -1;
    if (cache == v->cache) v->copies_not_durable = false;
    return 0;
}

} // namespace

namespace {

// What a read-only open reads when the journal holds transactions: the
// volume's cache with the replayed blocks laid over it in memory, sector by
// sector. Nothing reaches the device.
constexpr uint64_t kOverlaySector = 512;

struct replay_overlay {
    cache_object object;
    cache_ref base;
    std::map<uint64_t, std::vector<uint8_t>> *sectors;
};

replay_overlay *overlay_of(cache_ref c) {
    return reinterpret_cast<replay_overlay *>(c);
}

int overlay_read(cache_ref c, uint64_t offset, void *buffer, uint64_t length) {
    replay_overlay *o = overlay_of(c);
    if (cache_read(o->base, offset, buffer, length) < 0) return -1;
    auto *out = static_cast<uint8_t *>(buffer);
    const uint64_t end = offset + length;
    for (auto it = o->sectors->lower_bound(offset / kOverlaySector * kOverlaySector);
         it != o->sectors->end() && it->first < end; ++it) {
        const uint64_t from = std::max(offset, it->first);
        const uint64_t to = std::min(end, it->first + kOverlaySector);
        std::memcpy(out + (from - offset), it->second.data() + (from - it->first), to - from);
    }
    return 0;
}

int overlay_write(cache_ref c, uint64_t offset, const void *buffer, uint64_t length) {
    replay_overlay *o = overlay_of(c);
    const auto *in = static_cast<const uint8_t *>(buffer);
    const uint64_t end = offset + length;
    for (uint64_t sector = offset / kOverlaySector * kOverlaySector; sector < end;
         sector += kOverlaySector) {
        auto it = o->sectors->find(sector);
        if (it == o->sectors->end()) {
            std::vector<uint8_t> bytes(kOverlaySector, 0);
            uint64_t size = 0;
            if (cache_get_geometry(o->base, &size, nullptr) != 0) return -1;
            const uint64_t have = sector < size ? std::min(kOverlaySector, size - sector) : 0;
            if (have && cache_read(o->base, sector, bytes.data(), have) < 0) return -1;
            it = o->sectors->emplace(sector, std::move(bytes)).first;
        }
        const uint64_t from = std::max(offset, sector);
        const uint64_t to = std::min(end, sector + kOverlaySector);
        std::memcpy(it->second.data() + (from - sector), in + (from - offset), to - from);
    }
    return 0;
}

int overlay_geometry(cache_ref c, uint64_t *size, uint32_t *block_size) {
    return cache_get_geometry(overlay_of(c)->base, size, block_size);
}

void overlay_finalize(cache_ref c) {
    replay_overlay *o = overlay_of(c);
    delete o->sectors;
    cache_release(o->base);
}

cache_fns overlay_fns = {
    .version = 0,
    .class_name = "hfs_replay_overlay",
    .class_finalize = nullptr,
    .type_id = {},
    .flush = nullptr,
    .invalidate = nullptr,
    .read = overlay_read,
    .write = overlay_write,
    .flush_region = nullptr,
    .invalidate_region = nullptr,
    .block_size = nullptr,
    .move = nullptr,
    .sync = nullptr,
    .get_geometry = overlay_geometry,
    .set_size = nullptr,
    .map = nullptr,
    .zero_range = nullptr,
    .open_related = nullptr,
    .read_skipping_bad_blocks = nullptr,
    .write_skipping_bad_blocks = nullptr,
    .finalize = overlay_finalize,
};

// Puts the overlay over the volume's cache; it takes the volume's
// reference. 0 / -1.
int lay_overlay(HFSVolume *v) {
    auto *o = reinterpret_cast<replay_overlay *>(
        cache_create_instance(&overlay_fns, sizeof(replay_overlay)));
    if (!o) return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    o->sectors = new (std::nothrow) std::map<uint64_t, std::vector<uint8_t>>;
    if (!o->sectors) {
        o->base = cache_retain(v->cache);
        cache_release(&o->object);
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    o->base = v->cache;
    v->cache = &o->object;
    if (v->journal_cache == o->base) v->journal_cache = v->cache;
    return 0;
}

} // namespace

uint32_t hfs_journal_checksum(const uint8_t *bytes, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++) sum = (sum << 8) ^ (sum + bytes[i]);
    return ~sum;
}

namespace {

// Writes an empty journal header (start = end, just past it) for the info
// block's journal, makes it durable, then clears the info block's mark that
// asks for it. 0 / -1.
int initialise_journal(HFSVolume *v) {
    JournalInfoBlock &jib = v->journal_info_block;
    const uint32_t unit = std::max<uint32_t>(v->sector_size, kJournalHeaderSize);
    if (jib.size < 8ull * unit || jib.offset % unit || jib.offset > v->length ||
        jib.size > v->length - jib.offset)
        return HFS_ERROR(HFS_ERR_JOURNAL_HEADER_INCORRECT, 0, "The journal header seems incorrect");
    journal_header h{kJournalHeaderMagic,
                     kJournalEndian,
                     unit,
                     unit,
                     jib.size,
                     std::max<uint32_t>(4096, unit),
                     0,
                     unit};
    uint8_t b[kJournalHeaderSize];
    hfs_encode_journal_header(&h, false, b);
    h.checksum = hfs_journal_checksum(b, sizeof b);
    hfs_encode_journal_header(&h, false, b);
    const uint64_t at = v->offset + jib.offset;
    if (cache_write(v->cache, at, b, sizeof b) < 0 || cache_flush(v->cache) < 0 ||
        cache_sync(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_WRITE_JOURNAL_HEADER, 0,
                         "Unable to write journal header (errno %d, offset %llu, buffer %p, bytes "
                         "%lu)",
                         errno, (unsigned long long)at, static_cast<void *>(b),
                         (unsigned long)sizeof b);
    jib.flags &= ~uint32_t(kJIJournalNeedInitMask);
    if (write_journal_info(v) < 0) return -1;
    if (cache_flush(v->cache) < 0 || cache_sync(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    hfs_log("hfs: initialised the journal (%llu bytes)\n", (unsigned long long)jib.size);
    return 0;
}

} // namespace

void hfs_journal_close(HFSVolume *v) {
    // Without the journal, records could reach the disk in place: copies
    // that waited for it are synced first.
    if (v->copies_not_durable && v->writable) sync_device(v, v->cache);
    std::free(v->journal_header_buffer);
    v->journal_header_buffer = nullptr;
    std::memset(&v->journal_header, 0, sizeof v->journal_header);
    v->journal_cache = nullptr;
    v->journal_offset = 0;
    v->journal_named_applied = false;
    v->journal_named_start = 0;
    v->journal_logged_runs.clear();
}

int hfs_journal_open(HFSVolume *v) {
    hfs_journal_close(v);
    if (!hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask)) return 0;
    uint8_t jib[kJournalInfoBlockSize];
    uint64_t at = v->offset + uint64_t(v->info.blk_size) * v->info.journalInfoBlock;
    if (cache_read(v->cache, at, jib, sizeof jib) < 0)
        return HFS_ERROR(HFS_ERR_READ_JOURNAL_INFO, 0,
                         "Unable to read journal info block (errno %d, offset %llu)", errno,
                         (unsigned long long)at);
    hfs_decode_journal_info_block(jib, &v->journal_info_block);
    const uint32_t flags = v->journal_info_block.flags;
    const uint64_t joffset = v->journal_info_block.offset, jsize = v->journal_info_block.size;
    // Made ready by the first change that goes through it.
    if (flags & kJIJournalNeedInitMask) return 0;
    if (!(flags & kJIJournalInFSMask))
        return HFS_ERROR(HFS_ERR_JOURNAL_ON_OTHER_DEVICE, 0,
                         "Journal is marked as present but on another device (flags %08x)", flags);
    v->journal_cache = v->cache;
    v->journal_offset = v->offset + joffset;
    v->journal_header_buffer = static_cast<uint8_t *>(std::calloc(1, kJournalHeaderSize));
    if (!v->journal_header_buffer) {
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    uint8_t *b = v->journal_header_buffer;
    if (cache_read(v->cache, v->journal_offset, b, kJournalHeaderSize) < 0) {
        int e = errno;
        uint64_t where = v->journal_offset;
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_READ_JOURNAL_HEADER, 0,
                         "Unable to read journal header (errno %d, offset %llu)", e,
                         (unsigned long long)where);
    }
    // Stored in the journal's own byte order, which `endian` tells; the
    // decoded header keeps `endian` as it reads in host order.
    uint32_t endian;
    std::memcpy(&endian, b + 4, 4);
    hfs_journal_header h;
    hfs_decode_journal_header(b, endian == kJournalEndianSwapped, &h);
    h.endian = endian;
    v->journal_header = h;
    // blhdr_size below 32 would leave the block list's checksum reading
    // past its buffer.
    if (h.magic != kJournalHeaderMagic ||
        (h.endian != kJournalEndian && h.endian != kJournalEndianSwapped) || h.size != jsize ||
        h.blhdr_size < 32 || h.start > h.size || h.end > h.size ||
        h.jhdr_size < kJournalHeaderSize || h.start < h.jhdr_size || h.end < h.jhdr_size ||
        h.blhdr_size > 0x100000) {
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_JOURNAL_HEADER_INCORRECT, 0, "The journal header seems incorrect");
    }
    uint8_t copy[kJournalHeaderSize];
    std::memcpy(copy, b, sizeof copy);
    std::memset(copy + 36, 0, 4);
    uint32_t computed = hfs_journal_checksum(copy, sizeof copy);
    if (computed != h.checksum) {
        hfs_journal_close(v);
        return HFS_ERROR(HFS_ERR_JOURNAL_HEADER_CHECKSUM, 0,
                         "The journal header is corrupt (checksum %08x, should be %08x)",
                         h.checksum, computed);
    }
    if (h.start == h.end) return 0;
    // Transactions are replayed when a journaling system last mounted the
    // volume, or this library: it logs its own transactions in the same
    // layout and stamps the volume with its version while it is open.
    if (v->info.lastMountedVersion != JOURNALED_MOUNT_VERSION &&
        v->info.lastMountedVersion != HFS_MOUNTED_VERSION)
        return HFS_ERROR(HFS_ERR_JOURNAL_UNKNOWN_MOUNTER, 0,
                         "The journal contains transactions, but we don't recognised the software "
                         "that last mounted the volume (lastMountedVersion %08x)",
                         v->info.lastMountedVersion);
    // A read-only open reads the volume as the replay will leave it: the
    // transactions are applied in memory only. Stale metadata is never
    // served: where they cannot be applied, the open fails.
    // The header read keeps saying what the disk holds: a pending journal.
    if (!v->writable) {
        const uint64_t start = h.start;
        if (lay_overlay(v) < 0 || hfs_journal_replay(v) < 0)
            return HFS_ERROR(HFS_ERR_JOURNAL_UNKNOWN_MOUNTER, 0,
                             "The journal contains transactions that cannot be applied; the "
                             "volume is not read without them");
        v->journal_header.start = start;
        return 0;
    }
    return hfs_journal_replay(v);
}

bool hfs_journal_is_external(const HFSVolume *v) {
    if (!hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask)) return false;
    return !(v->journal_info_block.flags & kJIJournalInFSMask);
}

int64_t hfs_journal_read(HFSVolume *v, void *buffer, uint64_t count) {
    if (!v->journal_header_buffer)
        return HFS_ERROR(HFS_ERR_NO_JOURNAL, 0,
                         "The journalling code was invoked for a volume with no journal");
    hfs_journal_header &h = v->journal_header;
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    hfs_lock_guard lock(v);
    while (done < count && h.start != h.end) {
        if (h.start >= h.size) h.start = h.jhdr_size;
        const uint64_t limit = h.end > h.start ? h.end : h.size;
        const uint64_t n = std::min<uint64_t>(count - done, limit - h.start);
        if (n == 0) break;
        const uint64_t at = v->journal_offset + h.start;
        if (cache_read(v->journal_cache, at, out + done, n) < 0) {
            int e = errno;
            return HFS_ERROR(HFS_ERR_READ_DATA, 0,
                             "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", e,
                             (unsigned long long)at, static_cast<void *>(out + done), size_t(n));
        }
        done += n;
        h.start += n;
        if (h.start >= h.size && h.end != h.start) h.start = h.jhdr_size;
    }
    return int64_t(done);
}

int hfs_journal_write(HFSVolume *v, const void *buffer, uint64_t count) {
    if (!v->journal_header_buffer)
        return HFS_ERROR(HFS_ERR_NO_JOURNAL, 0,
                         "The journalling code was invoked for a volume with no journal");
    hfs_journal_header &h = v->journal_header;
    const auto *in = static_cast<const uint8_t *>(buffer);
    uint64_t done = 0;
    hfs_lock_guard lock(v);
    // Writing stops where the journal's unread part starts.
    while (done < count) {
        if (h.end >= h.size) h.end = h.jhdr_size;
        const uint64_t limit = h.start > h.end ? h.start : h.size;
        const uint64_t n = std::min<uint64_t>(count - done, limit - h.end);
        if (n == 0) break;
        const uint64_t at = v->journal_offset + h.end;
        if (cache_write(v->journal_cache, at, in + done, n) < 0) {
            int e = errno;
            return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                             "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)",
                             e, (unsigned long long)at,
                             static_cast<void *>(const_cast<uint8_t *>(in + done)), size_t(n));
        }
        done += n;
        h.end += n;
        if (h.end == h.start) break;
    }
    return 0;
}

namespace {

// A header's bytes in the byte order it was found in, the checksum taken
// over the bytes exactly as they lie on disk; answers the checksum.
uint32_t encode_header(hfs_journal_header h, uint8_t b[kJournalHeaderSize]) {
    const bool swapped = h.endian == kJournalEndianSwapped;
    h.endian = kJournalEndian;
    h.checksum = 0;
    hfs_encode_journal_header(&h, swapped, b);
    h.checksum = hfs_journal_checksum(b, kJournalHeaderSize);
    hfs_encode_journal_header(&h, swapped, b);
    return h.checksum;
}

} // namespace

int hfs_journal_write_header(HFSVolume *v) {
    if (!v->journal_header_buffer || !v->writable) return 0;
    uint8_t b[kJournalHeaderSize];
    v->journal_header.checksum = encode_header(v->journal_header, b);
    hfs_lock_guard lock(v);
    int rc = 0;
    if (cache_write(v->journal_cache, v->journal_offset, b, sizeof b) < 0) {
        rc = HFS_ERROR(HFS_ERR_WRITE_JOURNAL_HEADER, 0,
                       "Unable to write journal header (errno %d, offset %llu, buffer %p, bytes "
                       "%lu)",
                       errno, (unsigned long long)v->journal_offset, static_cast<void *>(b),
                       (unsigned long)sizeof b);
    } else if (cache_flush_region(v->journal_cache, v->journal_offset, sizeof b) < 0) {
        rc = HFS_ERROR(HFS_ERR_FLUSH_JOURNAL_HEADER, 0,
                       "Unable to flush journal header (errno %d, offset %llu, bytes %lu)", errno,
                       (unsigned long long)v->journal_offset, (unsigned long)sizeof b);
    } else if (sync_device(v, v->journal_cache) < 0) {
        rc = HFS_ERROR(HFS_ERR_JOURNAL_FSYNC, 0,
                       "fsync() failed during journal header flush (errno %d, cache %p)", errno,
                       static_cast<void *>(v->journal_cache));
    } else {
        std::memcpy(v->journal_header_buffer, b, sizeof b);
        v->journal_named_applied = false;
    }
    return rc;
}

int hfs_journal_sync(HFSVolume *v) {
    if (!v->journal_cache) return 0;
    int rc = 0;
    {
        hfs_lock_guard lock(v);
        if (cache_flush(v->journal_cache) < 0)
            rc = HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    }
    if (rc == 0 && cache_sync(v->journal_cache) < 0)
        rc = HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
    return rc;
}

int hfs_journal_replay(HFSVolume *v) {
    if (!v->journal_header_buffer)
        return HFS_ERROR(HFS_ERR_NO_JOURNAL, 0,
                         "The journalling code was invoked for a volume with no journal");
    hfs_journal_header &h = v->journal_header;
    if (h.start == h.end) return 0;
    const uint64_t saved_start = h.start;
    std::vector<uint8_t> list;
    std::unique_ptr<uint8_t[]> data;
    try {
        list.resize(h.blhdr_size);
        data.reset(new uint8_t[REPLAY_CHUNK]);
    } catch (...) {
        return HFS_ERROR(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    }
    const bool swapped = h.endian == kJournalEndianSwapped;
    const uint64_t base = v->partition_offset ? v->partition_offset : v->offset;
    const uint64_t volume_end = v->offset + v->length;
    // A failure leaves the header as it was on disk, so the next open
    // replays the same transactions again.
    auto fail = [&](int rc) {
        h.start = saved_start;
        return rc;
    };
    // One walk from start to end; with `apply` the blocks are written in
    // place, else every block list and every byte is only read and checked.
    auto walk = [&](bool apply) -> int {
        while (h.start != h.end) {
            int64_t got = hfs_journal_read(v, list.data(), h.blhdr_size);
            if (got < 0) return -1;
            if (uint64_t(got) < h.blhdr_size)
                return HFS_ERROR(HFS_ERR_READ_BLOCK_LIST, 0,
                                 "Unable to read block list from journal (len %d)", int(got));
            block_list_header lh;
            hfs_decode_block_list_header(list.data(), swapped, &lh);
            const uint32_t stored = lh.checksum;
            std::memset(list.data() + 8, 0, 4);
            const uint32_t computed = hfs_journal_checksum(list.data(), 32);
            if (stored != computed)
                return HFS_ERROR(HFS_ERR_BLOCK_LIST_CHECKSUM, 0,
                                 "Bad block list checksum (checksum %08x, should be %08x)", stored,
                                 computed);
            const uint16_t num_blocks = lh.num_blocks;
            if (uint64_t(num_blocks) * 16 > uint64_t(got) - 32)
                return HFS_ERROR(HFS_ERR_BLOCK_LIST_TOO_LARGE, 0,
                                 "Block list too large (claims to be %lu bytes, max is %lu "
                                 "bytes)",
                                 (unsigned long)(uint64_t(num_blocks) * 16),
                                 (unsigned long)(uint64_t(got) - 32));
            for (uint32_t i = 1; i < num_blocks; i++) {
                block_info entry;
                hfs_decode_block_info(list.data() + kBlockInfoSize * i, swapped, &entry);
                const uint64_t bnum = entry.bnum;
                const uint32_t bsize = entry.bsize;
                // A cancelled block's bytes are read and dropped; it has no
                // destination to check.
                const bool cancelled = bnum == ~uint64_t(0);
                uint64_t dest = 0;
                if (!cancelled) {
                    if (bnum > volume_end / h.jhdr_size)
                        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                                         "Volume is inconsistent and needs repair");
                    dest = bnum * h.jhdr_size + base;
                    if (dest < v->offset || dest > volume_end || bsize > volume_end - dest)
                        return HFS_ERROR(HFS_ERR_INCONSISTENT, 0,
                                         "Volume is inconsistent and needs repair");
                }
                for (uint64_t left = bsize; left > 0;) {
                    const uint64_t chunk = std::min<uint64_t>(left, REPLAY_CHUNK);
                    int64_t n = hfs_journal_read(v, data.get(), chunk);
                    if (n < 0) return -1;
                    if (uint64_t(n) < chunk)
                        return HFS_ERROR(HFS_ERR_JOURNAL_SHORT_READ, 0,
                                         "Insufficient bytes read from journal block (got %zu, "
                                         "needed %zu)",
                                         size_t(n), size_t(chunk));
                    if (apply && !cancelled) {
                        if (cache_write(v->cache, dest, data.get(), chunk) < 0)
                            return HFS_ERROR(HFS_ERR_WRITE_DATA, 0,
                                             "Unable to write data (errno %d, offset %llu, "
                                             "buffer %p, bytes %zu)",
                                             errno, (unsigned long long)dest,
                                             static_cast<void *>(data.get()), size_t(chunk));
                    }
                    dest += chunk;
                    left -= chunk;
                }
            }
        }
        return 0;
    };
    // Nothing is written until every transaction has been read whole and
    // found sound: a journal cut inside a block list or its data (a torn
    // transaction) or damaged anywhere fails the replay with the volume as
    // it was, never with part of a transaction in place.
    if (walk(false) < 0) return fail(-1);
    h.start = saved_start;
    if (walk(true) < 0) return fail(-1);
    if (hfs_journal_sync(v) < 0) return fail(-1);
    if (hfs_journal_write_header(v) < 0) return fail(-1);
    v->journal_replayed = true;
    return 0;
}

int hfs_journal_prepare(HFSVolume *v) {
    if (v->journal_header_buffer || !v->writable || v->journal_refused || v->journal_init_left ||
        !hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask))
        return 0;
    const uint32_t need = kJIJournalInFSMask | kJIJournalNeedInitMask;
    if ((v->journal_info_block.flags & need) != need) return 0;
    // An empty header first, then the info block's mark cleared, each
    // durable, so that a cut between them only initialises it again.
    if (initialise_journal(v) < 0 || hfs_journal_open(v) < 0) {
        v->journal_refused = true;
        hfs_log("hfs: journal initialisation failed; changes are written in place, in order, "
                "without the journal\n");
        return -1;
    }
    return 0;
}

bool hfs_journal_ready(HFSVolume *v, bool may_commit) {
    if (hfs_in_transaction(v)) return hfs_journal_in_use(v);
    hfs_journal_prepare(v);
    if (!hfs_journal_in_use(v)) return false;
    // Each change may dirty two catalog nodes and a bitmap block; half the
    // journal is left for what the next commit adds. Every block of a
    // transaction stays in the chunk cache until it is logged: half of that
    // bounds it too.
    if (may_commit && v->loose_changes) {
        bt_tree *catalog = v->btrees[HFS_BTREE_CATALOG];
        const BTHeaderRec *bh = catalog ? bt_header(catalog) : nullptr;
        const uint64_t per = 2ull * (bh ? bh->nodeSize : 8192) + v->info.blk_size;
        uint64_t room = v->journal_header.size;
        if (const uint64_t cache = simple_cache_capacity(v->cache); cache && cache < room)
            room = cache;
        const uint64_t limit = std::max<uint64_t>(1, room / 2 / per);
        if (v->loose_count >= limit) hfs_commit_loose_changes(v);
    }
    return hfs_journal_in_use(v);
}

bool hfs_journal_in_use(const HFSVolume *v) {
    return v->writable && v->journal_header_buffer && v->journal_cache == v->cache &&
           !v->journal_refused;
}

void hfs_journal_note_change(HFSVolume *v) {
    if (!hfs_in_transaction(v) && hfs_journal_ready(v)) {
        v->loose_changes = true;
        v->loose_count++;
    }
}

namespace {

// One block of a journal transaction: `length` bytes at `offset` in the cache.
struct logged_block {
    uint64_t offset, length;
};

// The transaction cannot be logged: the caller undoes it, and nothing of
// it goes in place.
int refuse_journal(const char *why) {
    return HFS_ERROR(HFS_ERR_WRITE_DATA, 0, "Unable to write data (%s; the change is undone)", why);
}

// The header naming an undone transaction may have reached the disk (its
// write went out, the device's flush failed): the empty header it replaced
// goes back, durable, so that no replay applies what memory undid. Where
// even that fails, the open writes nothing more.
void unname_transaction(HFSVolume *v) {
    const uint64_t at = v->journal_offset;
    if (cache_write(v->journal_cache, at, v->journal_header_buffer, kJournalHeaderSize) == 0 &&
        cache_flush_region(v->journal_cache, at, kJournalHeaderSize) == 0 &&
        cache_sync(v->journal_cache) == 0)
        return;
    v->journal_failed = true;
}

// The journal cannot serve this volume's changes (its layout, not a
// failure): they go in place, in order, as on a volume without one, from
// this transaction on. The journal stays empty, so no replay undoes them.
int bypass_journal(HFSVolume *v, const char *why) {
    // The copies its records name are durable before any of it goes in
    // place.
    if (v->copies_not_durable && sync_device(v, v->cache) < 0)
        return refuse_journal("device sync failed");
    // Nor may a replay of the transaction the header still names write its
    // bytes over what now goes in place.
    if (v->journal_named_applied && hfs_journal_write_header(v) < 0)
        return refuse_journal("journal header write failed");
    v->journal_refused = true;
    hfs_log("hfs: %s; changes are written in place, in order, without the journal\n", why);
    return 1;
}

} // namespace

int hfs_journal_log_held(HFSVolume *v) {
    hfs_lock_guard lock(v);
    if (!hfs_journal_in_use(v)) return -1;
    hfs_journal_header &h = v->journal_header;
    const std::vector<cache_run> runs = cache_held_runs(v->cache);
    if (runs.empty()) return 0;
    // The journal holds nothing between transactions: each is emptied once
    // it is in place. One that is not was left by a failure.
    if (h.start != h.end) return refuse_journal("journal not empty between transactions");
    const uint64_t unit = h.jhdr_size;
    const uint64_t base = v->partition_offset ? v->partition_offset : v->offset;
    const uint64_t journal_end = v->journal_offset + h.size;
    // The journal names blocks in its header's unit: each run is widened to
    // whole units (the bytes around the change are logged as the cache
    // holds them), and runs that then meet are joined.
    std::vector<cache_run> whole;
    for (const cache_run &r : runs) {
        if (r.offset < base) return bypass_journal(v, "change not in whole journal blocks");
        const uint64_t from = base + (r.offset - base) / unit * unit;
        const uint64_t to = base + (r.offset + r.length - base + unit - 1) / unit * unit;
        if (to > v->offset + v->length)
            return bypass_journal(v, "change not in whole journal blocks");
        if (!whole.empty() && from <= whole.back().offset + whole.back().length)
            whole.back().length = std::max(whole.back().length, to - whole.back().offset);
        else
            whole.push_back({from, to - from});
    }
    std::vector<logged_block> blocks;
    for (const cache_run &r : whole) {
        if (r.offset < journal_end && r.offset + r.length > v->journal_offset)
            return bypass_journal(v, "change inside the journal");
        // Blocks of at most 1 MiB keep the replay's reads short.
        for (uint64_t at = 0; at < r.length; at += 0x100000)
            blocks.push_back({r.offset + at, std::min<uint64_t>(0x100000, r.length - at)});
    }
    // Block lists of the journal's list size, each followed by its blocks.
    const uint64_t per_list = (h.blhdr_size - 32) / kBlockInfoSize; // entries after the first
    uint64_t total = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        if (i % per_list == 0) total += h.blhdr_size;
        total += blocks[i].length;
    }
    // A full journal would make its end meet its start, which reads as empty.
    if (total >= h.size - h.jhdr_size) return bypass_journal(v, "journal too small for the change");
    // The journal is empty: the transaction starts right after the header,
    // without wrapping. The header on disk still reads empty until it names
    // it, or names the last transaction, in place already, whose bytes stay
    // whole until this header drops it: this one then goes after it, or
    // before it where it fits, else that header is emptied first.
    uint64_t at = h.jhdr_size;
    if (v->journal_named_applied) {
        if (h.end + total < h.size)
            at = h.end;
        else if (h.jhdr_size + total > v->journal_named_start && hfs_journal_write_header(v) < 0)
            return refuse_journal("journal header write failed");
    }
    // Nothing it writes may share a cache chunk with the held change, whose
    // chunks are written only once the journal is durable.
    if (cache_range_held(v->cache, v->journal_offset, h.jhdr_size) ||
        cache_range_held(v->cache, v->journal_offset + at, total))
        return bypass_journal(v, "journal shares a cache chunk with the change");
    // The info block of a moved journal is written beside the held change
    // (the chunk it shares with it takes the new bytes too); it must not be
    // part of the change, whose logged copy would put the old one back.
    // Where the info block moved too and the header naming it is in this
    // transaction, the block the disk's header names until then is written
    // alike: whichever header a cut leaves finds the new journal.
    std::vector<uint64_t> infos{v->offset + uint64_t(v->info.blk_size) * v->info.journalInfoBlock};
    if (v->journal_info_on_disk && v->journal_info_on_disk != v->info.journalInfoBlock)
        infos.push_back(v->offset + uint64_t(v->info.blk_size) * v->journal_info_on_disk);
    for (const cache_run &r : runs)
        for (const uint64_t info_at : infos)
            if (v->journal_moving && r.offset < info_at + kJournalInfoBlockSize &&
                info_at < r.offset + r.length)
                return bypass_journal(v, "journal info block inside the change");
    const uint64_t saved_start = h.start, saved_end = h.end;
    h.start = h.end = at;
    auto undo = [&] {
        h.start = saved_start;
        h.end = saved_end;
    };
    const bool swapped = h.endian == kJournalEndianSwapped;
    std::vector<uint8_t> list(h.blhdr_size), data;
    for (size_t first = 0; first < blocks.size(); first += per_list) {
        const size_t count = std::min<size_t>(per_list, blocks.size() - first);
        std::fill(list.begin(), list.end(), 0);
        uint64_t used = h.blhdr_size;
        for (size_t i = 0; i < count; i++) {
            const logged_block &b = blocks[first + i];
            const block_info entry{(b.offset - base) / unit, uint32_t(b.length), 0};
            hfs_encode_block_info(&entry, swapped, list.data() + kBlockInfoSize * (i + 1));
            used += b.length;
        }
        block_list_header lh{uint16_t((h.blhdr_size - 16) / kBlockInfoSize), uint16_t(count + 1),
                             uint32_t(used), 0, 0};
        hfs_encode_block_list_header(&lh, swapped, list.data());
        lh.checksum = hfs_journal_checksum(list.data(), 32);
        hfs_encode_block_list_header(&lh, swapped, list.data());
        if (hfs_journal_write(v, list.data(), list.size()) < 0) {
            undo();
            return refuse_journal("journal write failed");
        }
        for (size_t i = 0; i < count; i++) {
            const logged_block &b = blocks[first + i];
            data.resize(b.length);
            if (cache_read(v->cache, b.offset, data.data(), b.length) < 0 ||
                hfs_journal_write(v, data.data(), b.length) < 0) {
                undo();
                return refuse_journal("journal write failed");
            }
        }
    }
    // The blocks are durable before the header names them, and so are the
    // moved copies whose records they carry (copies_not_durable): this
    // sync is the one a copy that waited for the journal relies on.
    if (cache_flush_region(v->cache, v->journal_offset + at, total) < 0 ||
        sync_device(v, v->cache) < 0) {
        undo();
        return refuse_journal("journal flush failed");
    }
    if (hfs_journal_write_header(v) < 0) {
        undo();
        unname_transaction(v);
        return refuse_journal("journal header write failed");
    }
    // A moved journal: its info block names the new place once the
    // transaction is durable there, and before any of it goes in place. A
    // cut before finds the old journal empty and nothing in place. Where the
    // switch fails, the disk still names the old, empty journal: the
    // transaction is undone, and since the new place now holds it, this
    // open logs nothing more (the info block may have reached the disk).
    if (v->journal_moving) {
        uint8_t b[kJournalInfoBlockSize];
        hfs_encode_journal_info_block(&v->journal_info_block, b);
        bool written = true;
        for (const uint64_t info_at : infos)
            written = written && cache_write_beside_held(v->cache, info_at, b, sizeof b) == 0;
        if (!written || cache_sync(v->cache) < 0) {
            v->journal_failed = true;
            return refuse_journal("journal info block write failed");
        }
        v->journal_moving = false;
    }
    v->journal_logged_runs.clear();
    for (const cache_run &r : whole) v->journal_logged_runs.emplace_back(r.offset, r.length);
    v->journal_bytes_logged += total;
    v->journal_transactions++;
    return 0;
}

int hfs_journal_settle(HFSVolume *v) {
    hfs_lock_guard lock(v);
    if (!hfs_journal_in_use(v) || v->journal_header.start == v->journal_header.end) return 0;
    if (cache_flush(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_CACHE_FLUSH, 0, "Cache flush failed (errno %d)", errno);
    return hfs_journal_empty(v);
}

int hfs_journal_empty(HFSVolume *v) {
    hfs_lock_guard lock(v);
    if (!v->journal_header_buffer || !v->writable) return 0;
    hfs_journal_header &h = v->journal_header;
    if (h.start == h.end) return 0;
    const uint64_t saved_start = h.start;
    h.start = h.end;
    if (hfs_journal_write_header(v) == 0) return 0;
    h.start = saved_start;
    return -1;
}

namespace {

// Whether allocation blocks [first, last] hold only metadata, which no
// write outside a journal transaction changes while the journal is in use:
// the headers' blocks, the journal info block, the system files' extents
// (the first eight of each) and the hot-files tree's.
bool metadata_blocks(const HFSVolume *v, uint64_t first, uint64_t last) {
    std::vector<HFSPlusExtentDescriptor> runs{
        {0, 1}, {v->info.journalInfoBlock, 1}, {v->info.num_blks ? v->info.num_blks - 1 : 0, 1}};
    for (const HFSFile *f : v->system_files)
        if (f) runs.insert(runs.end(), f->data_fork.extents, f->data_fork.extents + 8);
    if (v->hot_files_file)
        runs.insert(runs.end(), v->hot_files_file->data_fork.extents,
                    v->hot_files_file->data_fork.extents + 8);
    for (uint64_t b = first; b <= last; b++) {
        bool found = false;
        for (const HFSPlusExtentDescriptor &r : runs)
            found = found || (b >= r.startBlock && b < uint64_t(r.startBlock) + r.blockCount);
        if (!found && b < v->info.num_blks) return false;
    }
    return true;
}

// Whether the header on the disk may go on naming the transaction just put
// in place until the next one's header drops it: only while nothing but a
// later transaction writes where it logged. Its blocks must then be
// metadata blocks (its journal blocks lie inside allocation blocks): file
// data it logged (a grown file's zeros) may be written in place next. And
// none of them may be one it freed: the blocks a transaction frees may take
// a copy before the next header, which a replay must not overwrite.
bool may_stay_named(const HFSVolume *v) {
    const hfs_journal_header &h = v->journal_header;
    const uint64_t unit = h.jhdr_size, bs = v->info.blk_size;
    const uint64_t base = v->partition_offset ? v->partition_offset : v->offset;
    if (v->journal_moving || v->journal_failed || !unit || !bs || bs % unit ||
        (v->offset - base) % unit || v->journal_logged_runs.empty())
        return false;
    for (const auto &[offset, length] : v->journal_logged_runs) {
        if (offset < v->offset) return false;
        const uint64_t first = (offset - v->offset) / bs;
        const uint64_t last = (offset + length - 1 - v->offset) / bs;
        if (!metadata_blocks(v, first, last)) return false;
        // The last busy run starting at or before `last` is the only one
        // that can reach into [first, last].
        auto it = v->busy_runs.upper_bound(uint32_t(std::min<uint64_t>(last, 0xffffffffu)));
        if (it != v->busy_runs.begin() &&
            uint64_t(std::prev(it)->first) + std::prev(it)->second > first)
            return false;
    }
    return true;
}

} // namespace

int hfs_journal_applied(HFSVolume *v) {
    hfs_lock_guard lock(v);
    if (!v->journal_header_buffer || !v->writable) return 0;
    hfs_journal_header &h = v->journal_header;
    if (h.start == h.end) return 0;
    if (!may_stay_named(v)) return hfs_journal_empty(v);
    v->journal_named_start = h.start;
    v->journal_named_applied = true;
    h.start = h.end;
    return 0;
}

int hfs_journal_drop_applied(HFSVolume *v, bool durable) {
    hfs_lock_guard lock(v);
    if (!v->journal_named_applied || !v->journal_header_buffer || !v->writable) return 0;
    if (durable) return hfs_journal_write_header(v);
    uint8_t b[kJournalHeaderSize];
    v->journal_header.checksum = encode_header(v->journal_header, b);
    if (cache_write(v->journal_cache, v->journal_offset, b, sizeof b) < 0 ||
        cache_flush_region(v->journal_cache, v->journal_offset, sizeof b) < 0)
        return HFS_ERROR(HFS_ERR_WRITE_JOURNAL_HEADER, 0,
                         "Unable to write journal header (errno %d, offset %llu, buffer %p, bytes "
                         "%lu)",
                         errno, (unsigned long long)v->journal_offset, static_cast<void *>(b),
                         (unsigned long)sizeof b);
    std::memcpy(v->journal_header_buffer, b, sizeof b);
    v->journal_named_applied = false;
    return 0;
}

namespace {

uint64_t minimum_journal(uint32_t sector_size) {
    const uint32_t m = (sector_size / 16) * sector_size; // 32-bit, as the formatter computes it
    return std::max<uint64_t>(m, 0x80000);
}

} // namespace

uint64_t hfs_journal_default_size(uint64_t volume_size, uint32_t block_size, uint32_t sector_size) {
    uint64_t j = 0x80000;
    if (volume_size >= 0x8000000) {
        j = (volume_size / 0x1900000000ull) * 0x800000 + 0x800000;
        if (j > 0x20000000) return 0x20000000;
    }
    const uint64_t m = minimum_journal(sector_size);
    if (m > j) return m;
    return block_size ? j / block_size * block_size : j;
}

uint64_t hfs_journal_size_for_request(uint64_t requested, uint32_t block_size,
                                      uint32_t sector_size) {
    if (requested > 0x20000000) return 0x20000000;
    const uint64_t m = minimum_journal(sector_size);
    if (m > requested) return m;
    return block_size ? requested / block_size * block_size : requested;
}

int hfs_journal_begin_move(HFSVolume *v, uint64_t offset, uint64_t size) {
    // The old journal is empty on the disk before the info block can name
    // another.
    if (hfs_journal_drop_applied(v, true) < 0) return -1;
    hfs_journal_header h = v->journal_header;
    if (h.start != h.end)
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                         "Invalid arguments (the journal to move is not empty)");
    if (size) h.size = size;
    h.start = h.end = h.jhdr_size;
    uint8_t b[kJournalHeaderSize];
    h.checksum = encode_header(h, b);
    const uint64_t at = v->offset + offset;
    if (cache_write(v->cache, at, b, sizeof b) < 0 ||
        cache_flush_region(v->cache, at, sizeof b) < 0 || cache_sync(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_WRITE_JOURNAL_HEADER, 0,
                         "Unable to write journal header (errno %d, offset %llu, buffer %p, bytes "
                         "%lu)",
                         errno, (unsigned long long)at, static_cast<void *>(b),
                         (unsigned long)sizeof b);
    // The next transaction is logged at the new place; the info block on
    // the disk names the old, empty journal until that one is durable.
    v->journal_header = h;
    std::memcpy(v->journal_header_buffer, b, sizeof b);
    v->journal_offset = at;
    v->journal_info_block.offset = offset;
    v->journal_info_block.size = h.size;
    v->journal_moving = true;
    hfs_journal_note_change(v);
    return 0;
}

int hfs_journal_finish_move(HFSVolume *v) {
    if (!v->journal_moving) return 0;
    v->journal_moving = false;
    uint8_t b[kJournalInfoBlockSize];
    hfs_encode_journal_info_block(&v->journal_info_block, b);
    for (const uint32_t block : {v->info.journalInfoBlock, v->journal_info_on_disk}) {
        if (!block) continue;
        const uint64_t at = v->offset + uint64_t(v->info.blk_size) * block;
        if (cache_write(v->cache, at, b, sizeof b) < 0)
            return HFS_ERROR(ERR_WRITE_JOURNAL_INFO, 0,
                             "Cannot write journal info block (errno %d, block %llu)", errno,
                             (unsigned long long)at);
    }
    return 0;
}

int hfs_journal_flush(HFSVolume *v) {
    if (!v->journal_header_buffer) return 0;
    if (hfs_journal_write_header(v) < 0) return -1;
    return hfs_journal_sync(v);
}

int hfs_journal_reopen(HFSVolume *v) {
    return hfs_journal_open(v);
}

namespace {

int truncate_journal(HFSFile *f, uint32_t blocks) {
    const uint32_t current = f->data_fork.totalBlocks;
    if (hfs_set_fork_size(f, HFSDataFork, uint64_t(blocks) * f->volume->info.blk_size, false,
                          false) < 0)
        return HFS_ERROR(ERR_TRUNCATE_JOURNAL, 0,
                         "Unable to truncate journal file (current block count %u, we want %u)",
                         current, blocks);
    return 0;
}

// Makes the first extent of the journal file `blocks` long: in place when
// the blocks behind it are free, else as a new run anywhere. The old
// extent stays until the new run is marked, so a failure changes nothing.
int grow_journal(HFSFile *f, uint32_t blocks) {
    HFSVolume *v = f->volume;
    HFSPlusExtentDescriptor &first = f->data_fork.extents[0];
    const HFSPlusExtentDescriptor behind{first.startBlock + first.blockCount,
                                         blocks - first.blockCount};
    if (uint64_t(behind.startBlock) + behind.blockCount <= v->info.num_blks &&
        hfs_extent_is_free(v, &behind) == 0) {
        if (hfs_mark_allocated(v, &behind) < 0) return -1;
        first.blockCount = blocks;
        return 0;
    }
    HFSPlusExtentDescriptor run{0, blocks};
    if (hfs_allocate_extent(v, &run) < 0) return -1;
    const HFSPlusExtentDescriptor old = first;
    if (hfs_release(v, &old) < 0) {
        // Already failing: blocks left marked are a leak, which is safe.
        (void)hfs_release(v, &run);
        return -1;
    }
    first = run;
    return 0;
}

int write_journal_info(HFSVolume *v) {
    uint8_t b[kJournalInfoBlockSize];
    hfs_encode_journal_info_block(&v->journal_info_block, b);
    const uint64_t at = v->offset + uint64_t(v->info.blk_size) * v->info.journalInfoBlock;
    if (cache_write(v->cache, at, b, sizeof b) < 0)
        return HFS_ERROR(ERR_WRITE_JOURNAL_INFO, 0,
                         "Cannot write journal info block (errno %d, block %llu)", errno,
                         (unsigned long long)at);
    return 0;
}

} // namespace

namespace {

// The journal's length in blocks for a resize to `size` bytes (0: the
// default for the volume's length). 0 / -1 (the volume cannot hold it).
int journal_blocks(HFSVolume *v, uint64_t size, uint32_t *blocks) {
    const uint32_t bs = v->info.blk_size;
    if (size == 0) size = hfs_journal_default_size(v->length, bs, v->sector_size);
    const uint64_t wanted = (size + bs - 1) / bs;
    if (wanted == 0 || wanted > v->info.num_blks)
        return HFS_ERROR(HFS_ERR_NO_CONTIGUOUS_SPACE, 0,
                         "Insufficient contiguous free space on volume (need %llu blocks)",
                         (unsigned long long)wanted);
    *blocks = uint32_t(wanted);
    return 0;
}

// Whether the journal file is `blocks` long in one extent that the info
// block names with that size.
bool journal_sized(const HFSVolume *v, const HFSPlusForkData &fd, uint32_t blocks) {
    const uint32_t bs = v->info.blk_size;
    return fd.totalBlocks == blocks && fd.extents[0].blockCount == blocks &&
           v->journal_info_block.offset == uint64_t(fd.extents[0].startBlock) * bs &&
           v->journal_info_block.size == uint64_t(blocks) * bs;
}

} // namespace

int hfs_journal_resize(HFSVolume *v, uint64_t size) {
    if (!hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask))
        return HFS_ERROR(HFS_ERR_NO_JOURNAL, 0,
                         "The journalling code was invoked for a volume with no journal");
    if (hfs_journal_is_external(v)) return 0;
    if (!v->writable)
        return HFS_ERROR(ERR_RESIZE_READ_ONLY, 0,
                         "Cannot change journal size on read-only file system");
    const uint32_t bs = v->info.blk_size;
    uint32_t blocks = 0;
    if (journal_blocks(v, size, &blocks) < 0) return -1;
    if (hfs_journal_flush(v) < 0) return -1;
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r+");
    if (!f) return -1;
    HFSPlusForkData &fd = f->data_fork;
    // A journal already of that size, in one extent that its info block
    // names, stays as it is, in use: marking it to be initialised would
    // send the rest of the run in place, without it.
    if (journal_sized(v, fd, blocks)) {
        hfs_close(f);
        return 0;
    }
    // The journal is its first extent only.
    int rc = 0;
    if (fd.totalBlocks != fd.extents[0].blockCount)
        rc = truncate_journal(f, fd.extents[0].blockCount);
    if (rc == 0 && blocks < fd.totalBlocks) rc = truncate_journal(f, blocks);
    // A failed growth must not go on to record the new size: the journal
    // would then overlap other files, which its initialisation destroys.
    if (rc == 0 && blocks > fd.totalBlocks) rc = grow_journal(f, blocks);
    if (rc < 0) {
        hfs_close(f);
        return -1;
    }
    fd.totalBlocks = blocks;
    fd.logicalSize = uint64_t(blocks) * bs;
    f->flags |= HFSFF_DIRTY;
    if (hfs_flush_file_metadata(f) < 0) {
        hfs_close(f);
        return -1;
    }
    const uint64_t joffset = uint64_t(fd.extents[0].startBlock) * bs;
    const uint64_t jsize = uint64_t(blocks) * bs;
    v->journal_info_block.flags = kJIJournalInFSMask | kJIJournalNeedInitMask;
    v->journal_info_block.offset = joffset;
    v->journal_info_block.size = jsize;
    v->journal_offset = v->offset + joffset;
    hfs_close(f);
    if (write_journal_info(v) < 0) return -1;
    // The resized journal is made ready by the next open that changes the
    // volume; this one goes on in place.
    v->journal_refused = true;
    return hfs_journal_open(v);
}

int hfs_journal_resize_in_use(HFSVolume *v, uint64_t size) {
    if (!hfs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask) ||
        hfs_journal_is_external(v) || !v->writable || !hfs_journal_ready(v))
        return hfs_journal_resize(v, size);
    // What waits goes first, so that the journal is empty and a journal
    // moved by an extent move has switched.
    if (hfs_commit_loose_changes(v) < 0) return -1;
    if (!hfs_journal_in_use(v) || v->journal_moving) return hfs_journal_resize(v, size);
    if (hfs_journal_settle(v) < 0) return -1;
    const uint32_t bs = v->info.blk_size;
    uint32_t blocks = 0;
    if (journal_blocks(v, size, &blocks) < 0) return -1;
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r+");
    if (!f) return -1;
    HFSPlusForkData &fd = f->data_fork;
    if (journal_sized(v, fd, blocks)) {
        hfs_close(f);
        return 0;
    }
    // The journal is its first extent only.
    if (fd.totalBlocks != fd.extents[0].blockCount &&
        truncate_journal(f, fd.extents[0].blockCount) < 0) {
        hfs_close(f);
        return -1;
    }
    // A new run, never the old one's blocks: the info block on the disk
    // names the old journal, whose header must stay as it is, until the
    // transaction that switches it is durable in the new one.
    HFSPlusExtentDescriptor run{0, blocks};
    if (hfs_allocate_extent(v, &run) < 0) {
        hfs_close(f);
        return -1;
    }
    const HFSPlusForkData old = fd;
    std::memset(fd.extents, 0, sizeof fd.extents);
    fd.extents[0] = run;
    fd.totalBlocks = blocks;
    fd.logicalSize = uint64_t(blocks) * bs;
    f->flags |= HFSFF_DIRTY;
    if (hfs_flush_file_metadata(f) < 0 ||
        hfs_journal_begin_move(v, uint64_t(run.startBlock) * bs, uint64_t(blocks) * bs) < 0) {
        // Nothing of it reached the disk: the record and the run go back.
        fd = old;
        f->flags |= HFSFF_DIRTY;
        (void)hfs_flush_file_metadata(f);
        (void)hfs_release(v, &run);
        hfs_close(f);
        return -1;
    }
    // Busy until the transaction that stops naming it is in place; where
    // it cannot be released it stays allocated, a leak the check repairs.
    if (hfs_release(v, &old.extents[0]) < 0)
        hfs_log("hfs: unable to release the old journal's blocks\n");
    hfs_close(f);
    if (hfs_commit_loose_changes(v) < 0) return -1;
    return 0;
}

const char *hfs_external_journal_uuid(const HFSVolume *v) {
    if (!hfs_journal_is_external(v)) return nullptr;
    // A string only when its last byte ends it.
    const char *uuid = v->journal_info_block.ext_jnl_uuid;
    return uuid[sizeof v->journal_info_block.ext_jnl_uuid - 1] == '\0' ? uuid : nullptr;
}
