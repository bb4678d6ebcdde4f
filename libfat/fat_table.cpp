/*
 * Reads and changes a FAT volume's cluster table and builds on it the walking, freeing, allocating
 * and counting of cluster chains. FAT12 and FAT16 tables are held whole in one byte array, while
 * FAT32 entries come through a small cache of pages loaded on demand. Changes stay in memory until
 * a flush, or until a FAT32 page must give up its slot, and then go to the table copies on the
 * volume. One mutex guards the table and the free-cluster hints; the plain entry calls expect the
 * caller to hold it, the chain and counting calls mostly take it themselves.
 */
#include "fat_internal.h"

#include "libfsutils/fsu_alloc.h"

#include <algorithm>
#include <cstring>
#include <new>

static const char fat_error_module[] = "libfat/fat_table";

namespace {

// Widening before the multiplication keeps the byte offset from overflowing 32 bits. With 32
// reserved sectors of 512 bytes the first FAT starts at byte 16384.
uint64_t fat_start(const fat_volume *v) {
    return uint64_t(v->info.reserved_sectors) * v->info.bytes_per_sector;
}

uint64_t fat_bytes(const fat_volume *v) {
    return uint64_t(v->info.sectors_per_fat) * v->info.bytes_per_sector;
}

// Data clusters are numbered from 2, so 10 clusters run from 2 to 11 and the highest valid number
// is the count plus 1.
uint32_t max_cluster(const fatbuf *b) {
    return b->volume->info.cluster_count + 1;
}

// Writes bytes at `at` of the FAT into every copy: a volume whose copies
// differ is one that fsck.fat does not pass. A FAT32 volume with mirroring
// turned off (flag 0x80) keeps its copies apart, and only the first is ours.
int write_fats(fatbuf *b, uint64_t at, const void *bytes, uint64_t length) {
    fat_volume *v = b->volume;
    uint32_t copies = v->info.fat_count;
    if (b->type == FAT32 && (v->info.fat32_flags & 0x80)) copies = 1;
    int result = 0;
    // A failed copy does not stop the loop: the remaining copies are still written, and the caller
    // gets -1 so that it keeps its data marked as unsaved.
    for (uint32_t k = 0; k < copies; k++)
        if (fat_volume_write(v, fat_start(v) + k * fat_bytes(v) + at, bytes, length) < 0)
            result = -1;
    return result;
}

int write_page(fatbuf *b, fat_page *p) {
    uint64_t at = uint64_t(p->base) * 4;
    // The last page may reach beyond the FAT, so the write is cut at its end. The subtraction
    // cannot wrap, because fatbuf_set marks a page dirty only after finding the entry inside the
    // part that was read.
    uint64_t length = std::min<uint64_t>(fat_bytes(b->volume) - at, FAT_PAGE_ENTRIES * 4);
    if (write_fats(b, at, p->entries, length) < 0) return -1;
    p->flags &= ~FAT_PAGE_DIRTY;
    return 0;
}

// The loaded page holding entry n, or null with the error set.
fat_page *page_for(fatbuf *b, uint32_t n) {
    // Each page number maps to exactly one slot, so pages FAT_PAGE_SLOTS apart evict each other. A
    // returned pointer therefore holds its page only until the next call that lands in the same
    // slot. The mask for the base needs FAT_PAGE_ENTRIES to be a power of two.
    unsigned slot = (n / FAT_PAGE_ENTRIES) % FAT_PAGE_SLOTS;
    uint32_t base = n & ~(FAT_PAGE_ENTRIES - 1);
    fat_page *p = b->pages[slot];
    if (!p) {
        p = static_cast<fat_page *>(fsu_calloc(sizeof(fat_page)));
        if (!p) {
            fat_error(FAT_ERR_NO_MEMORY, nullptr);
            return nullptr;
        }
        b->pages[slot] = p;
    }
    if ((p->flags & FAT_PAGE_LOADED) && p->base == base) return p;
    // A dirty page is saved before its slot is reused. If that write fails, the old page stays
    // loaded and dirty, so its changes are not lost and the lookup fails instead.
    if ((p->flags & FAT_PAGE_LOADED) && (p->flags & FAT_PAGE_DIRTY) && write_page(b, p) < 0)
        return nullptr;
    // Clearing the flags before the read means that a failed read leaves the slot unloaded, so
    // half-read entries are not taken for a valid page later.
    p->flags = 0;
    p->base = base;
    uint64_t at = uint64_t(base) * 4;
    uint64_t total = fat_bytes(b->volume);
    uint64_t length = at < total ? std::min<uint64_t>(total - at, FAT_PAGE_ENTRIES * 4) : 0;
    if (length && fat_volume_read(b->volume, fat_start(b->volume) + at, p->entries, length) < 0)
        return nullptr;
    // A page wholly past the FAT's end still loads, with 0 entries present; callers must compare
    // their index with this count before they use an entry.
    p->present = static_cast<uint32_t>(length / 4);
    p->flags = FAT_PAGE_LOADED;
    return p;
}

// The byte offset of a FAT12 or FAT16 entry, or -1 when it lies past the
// FAT's end.
int64_t array_offset(const fatbuf *b, uint32_t n) {
    if (n >= b->array_entries) return -1;
    // FAT12 packs two entries into three bytes: entry 4 starts at byte 6 and entry 5 at byte 7,
    // sharing byte 7 between them.
    return b->type == FAT12 ? int64_t(n) + n / 2 : int64_t(n) * 2;
}

} // namespace

fatbuf *fatbuf_create(fat_volume *v) {
    void *memory = fsu_calloc(sizeof(fatbuf));
    if (!memory) {
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    // The mutex inside needs a real constructor call on the raw memory, which is why
    // fatbuf_destroy runs the destructor by hand before freeing.
    fatbuf *b = new (memory) fatbuf;
    b->volume = v;
    b->type = fat_fs_type(v);
    if (b->type == FAT32) return b;
    // Entries 0 to cluster count + 1, cut at the FAT's end.
    uint64_t entries = uint64_t(v->info.cluster_count) + 2;
    // Rounding up keeps the last half byte of an odd FAT12 count: 13 entries need 19.5 bytes, so
    // 20 are read. Going back, 20 * 2 / 3 gives 13 entries, and a table cut short yields only
    // entries whose two bytes both lie in the array.
    uint64_t bytes = b->type == FAT12 ? (entries * 3 + 1) / 2 : entries * 2;
    bytes = std::min(bytes, fat_bytes(v));
    b->array_bytes = static_cast<uint32_t>(bytes);
    b->array_entries = static_cast<uint32_t>(b->type == FAT12 ? bytes * 2 / 3 : bytes / 2);
    b->array = static_cast<uint8_t *>(fsu_calloc(bytes ? bytes : 1));
    if (!b->array) {
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        fatbuf_destroy(b);
        return nullptr;
    }
    if (fat_volume_read(v, fat_start(v), b->array, bytes) < 0) {
        fatbuf_destroy(b);
        return nullptr;
    }
    return b;
}

// Frees memory without writing anything, so unsaved changes are lost unless fatbuf_flush ran
// first. The sizes given to fsu_free repeat those used at allocation, including the single byte
// for an empty array.
void fatbuf_destroy(fatbuf *b) {
    if (!b) return;
    if (b->array) fsu_free(b->array, b->array_bytes ? b->array_bytes : 1);
    for (fat_page *p : b->pages)
        if (p) fsu_free(p, sizeof(fat_page));
    b->~fatbuf();
    fsu_free(b, sizeof(fatbuf));
}

// Takes the mutex, which is not recursive, so a thread that holds it through fatbuf_lock must not
// call this. The changed flag is cleared only once everything is written; after a failure the next
// flush tries again.
int fatbuf_flush(fatbuf *b) {
    if (!b) return 0;
    std::lock_guard<std::mutex> lock(b->mutex);
    if (!(b->flags & FATBUF_CHANGED)) return 0;
    if (b->type != FAT32) {
        if (write_fats(b, 0, b->array, b->array_bytes) < 0) return -1;
    } else {
        int result = 0;
        for (fat_page *p : b->pages)
            if (p && (p->flags & FAT_PAGE_LOADED) && (p->flags & FAT_PAGE_DIRTY) &&
                write_page(b, p) < 0)
                result = -1;
        if (result < 0) return -1;
    }
    b->flags &= ~FATBUF_CHANGED;
    return 0;
}

// Pages are dropped only after a successful flush, since clearing the flags of a dirty page would
// discard its changes. The page memory stays allocated, and the next lookup rereads it from the
// volume. FAT12 and FAT16 arrays are kept.
int fatbuf_flush_and_drop(fatbuf *b) {
    int result = fatbuf_flush(b);
    if (result == 0 && b->type == FAT32) {
        std::lock_guard<std::mutex> lock(b->mutex);
        for (fat_page *p : b->pages)
            if (p) p->flags = 0;
    }
    return result;
}

// The value is set to FAT_BAD before any check, so a caller that ignores the result sees a failed
// lookup as a cluster in use, not as a free one. The caller must hold the mutex.
int fatbuf_entry(fatbuf *b, uint32_t n, uint32_t *value) {
    *value = FAT_BAD;
    if (n > max_cluster(b)) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    if (b->type == FAT32) {
        fat_page *p = page_for(b, n);
        if (!p) return -1;
        uint32_t index = n - p->base;
        if (index >= p->present) {
            fat_error(FAT_ERR_INTERNAL, nullptr);
            return -1;
        }
        *value = p->entries[index] & 0x0FFFFFFF;
        return 0;
    }
    int64_t at = array_offset(b, n);
    if (at < 0) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    uint32_t v;
    if (b->type == FAT12) {
        uint32_t pair = b->array[at] | (uint32_t(b->array[at + 1]) << 8);
        // An odd entry takes the upper 12 bits of its byte pair, an even one the lower 12. Markers
        // from 0xFF7 up are widened to the FAT32 form, 0xFF8 becoming 0x0FFFFFF8, so callers can
        // compare against one set of constants for all three types.
        v = (n & 1) ? pair >> 4 : pair & 0xFFF;
        if (v >= 0xFF7) v |= 0x0FFFF000;
    } else {
        v = b->array[at] | (uint32_t(b->array[at + 1]) << 8);
        if (v >= 0xFFF7) v |= 0x0FFF0000;
    }
    *value = v;
    return 0;
}

uint32_t fatbuf_get(fatbuf *b, uint32_t n) {
    uint32_t v;
    fatbuf_entry(b, n, &v);
    return v;
}

int fatbuf_set(fatbuf *b, uint32_t n, uint32_t value) {
    if (n > max_cluster(b) || (value != FAT_END && value > max_cluster(b))) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    if (b->type == FAT32) {
        fat_page *p = page_for(b, n);
        if (!p) return -1;
        uint32_t index = n - p->base;
        if (index >= p->present) {
            fat_error(FAT_ERR_INTERNAL, nullptr);
            return -1;
        }
        // The top four bits of a FAT32 entry are reserved and must survive a change, so only the
        // lower 28 are replaced.
        p->entries[index] = (p->entries[index] & 0xF0000000) | (value & 0x0FFFFFFF);
        p->flags |= FAT_PAGE_DIRTY;
    } else {
        int64_t at = array_offset(b, n);
        if (at < 0) {
            fat_error(FAT_ERR_INTERNAL, nullptr);
            return -1;
        }
        if (b->type == FAT12) {
            uint32_t v = value & 0xFFF;
            // The neighbouring entry's half byte is kept. Storing 0xABC in an odd entry puts 0xC
            // in the high half of the first byte and 0xAB in the second; in an even entry it puts
            // 0xBC in the first and 0xA in the low half of the second.
            if (n & 1) {
                b->array[at] = uint8_t((b->array[at] & 0x0F) | ((v & 0x0F) << 4));
                b->array[at + 1] = uint8_t(v >> 4);
            } else {
                b->array[at] = uint8_t(v);
                b->array[at + 1] = uint8_t((b->array[at + 1] & 0xF0) | (v >> 8));
            }
        } else {
            b->array[at] = uint8_t(value);
            b->array[at + 1] = uint8_t(value >> 8);
        }
    }
    b->flags |= FATBUF_CHANGED;
    return 0;
}

// Lets a caller group several fatbuf_get, fatbuf_set or fat_free_chain calls into one step. Until
// the unlock, that thread must avoid the functions that take the mutex themselves, including those
// ending in _locked, or it deadlocks.
void fatbuf_lock(fatbuf *b) {
    b->mutex.lock();
}
void fatbuf_unlock(fatbuf *b) {
    b->mutex.unlock();
}

uint32_t fatbuf_get_locked(fatbuf *b, uint32_t n) {
    std::lock_guard<std::mutex> lock(b->mutex);
    return fatbuf_get(b, n);
}

int fatbuf_set_locked(fatbuf *b, uint32_t n, uint32_t value) {
    std::lock_guard<std::mutex> lock(b->mutex);
    return fatbuf_set(b, n, value);
}

// Measures the run of consecutive clusters from the given one, returning its length in the upper
// 32 bits and the start in the lower. For the chain 5, 6, 7, 20 the result is length 3 at 5, with
// next set to 20. An end marker or an invalid start gives length 0, and a failed lookup leaves
// FAT_BAD in next.
uint64_t fat_chain_run(fatbuf *b, uint32_t cluster, uint32_t *next) {
    std::lock_guard<std::mutex> lock(b->mutex);
    if (cluster >= FAT_BAD) {
        *next = FAT_END;
        return cluster;
    }
    if (cluster < 2 || cluster > max_cluster(b)) {
        fat_error(FAT_ERR_INCONSISTENT, nullptr);
        *next = FAT_BAD;
        return cluster;
    }
    uint64_t length = 1;
    uint32_t c = cluster, v;
    // Each step goes one cluster up, so the walk ends at the table's end.
    while (fatbuf_entry(b, c, &v) == 0 && v == c + 1) {
        c = v;
        length++;
    }
    *next = v;
    return (length << 32) | cluster;
}

// Needs the mutex held. Each link is read before its entry is zeroed, since the zero erases the
// way onward. On a bad link the entries already cleared stay cleared, while a failed set is
// remembered and the walk goes on.
int fat_free_chain(fatbuf *b, uint32_t cluster) {
    fat_volume *vol = b->volume;
    vol->info.next_free = cluster;
    if (cluster == 0 || cluster >= FAT_BAD) return 0;
    int result = 0;
    uint32_t c = cluster;
    for (;;) {
        uint32_t v;
        if (fatbuf_entry(b, c, &v) < 0) return -1;
        if (fatbuf_set(b, c, 0) == 0) {
            if (vol->info.free_clusters != FAT_UNKNOWN) {
                vol->info.free_clusters++;
                vol->fsinfo_dirty = true; // else FSInfo's free count goes stale
            }
        } else {
            result = -1;
        }
        if (v == 0 || v >= FAT_BAD) break;
        if (v < 2 || v > max_cluster(b)) {
            fat_error(FAT_ERR_INCONSISTENT, nullptr);
            return -1;
        }
        // A cycle comes back to an entry already set to 0 and ends there.
        c = v;
    }
    return result;
}

int fat_free_chain_locked(fatbuf *b, uint32_t cluster) {
    std::lock_guard<std::mutex> lock(b->mutex);
    return fat_free_chain(b, cluster);
}

// Allocates count clusters below limit, which is exclusive, and links them into a chain, trying
// start first and then the next_free hint. FAT_END is returned both for a count of 0 and on
// failure, so callers must tell these apart by the count they passed.
uint32_t fat_alloc_chain(fatbuf *b, uint32_t start, uint32_t count, uint32_t limit) {
    std::lock_guard<std::mutex> lock(b->mutex);
    fat_volume *vol = b->volume;
    uint32_t end = max_cluster(b) + 1;
    if (limit == 0 || limit > end) limit = end;
    uint32_t pos = start < 3 ? 2 : start;
    if (count == 0) {
        vol->info.next_free = pos;
        return FAT_END;
    }
    if (limit <= 2) {
        fat_error(FAT_ERR_FULL, nullptr);
        return FAT_END;
    }
    uint32_t hint = vol->info.next_free;
    uint32_t wrap = 0; // 0: no wrap mark yet
    uint32_t first = 0, previous = 0;
    // Gives back the clusters linked so far through the variant that does not lock, as the mutex
    // is already held. Code 0 leaves the error set by the failed call in place.
    auto fail = [&](int code) {
        if (first) (void)fat_free_chain(b, first); // best effort: the allocation fails already
        if (code) fat_error(code, nullptr);
        return FAT_END;
    };
    for (uint32_t taken = 0; taken < count; taken++) {
        if (pos >= limit) pos = 2;
        uint32_t v;
        fatbuf_entry(b, pos, &v);
        if (v != 0) {
            if (!wrap) {
                // When the wanted place is taken, the search jumps to the hint and remembers it.
                // With limit 10 and hint 7 it tries 7, 8, 9, then 2 to 6, and reports a full
                // volume on reaching 7 again.
                pos = hint >= 2 && hint < limit ? hint : 2;
                wrap = pos;
                fatbuf_entry(b, pos, &v);
            }
            while (v != 0) {
                if (++pos >= limit) pos = 2;
                if (pos == wrap) return fail(FAT_ERR_FULL);
                fatbuf_entry(b, pos, &v);
            }
        } else if (!wrap && pos == hint) {
            wrap = pos;
        }
        if (previous && fatbuf_set(b, previous, pos) < 0) return fail(0);
        // Marking the cluster as the end at once makes its entry nonzero, so a scan that comes
        // round again cannot take it twice.
        if (fatbuf_set(b, pos, FAT_END) < 0) return fail(0);
        if (!first) first = pos;
        previous = pos;
        // A recorded count may be too low; stopping at 0 keeps it from wrapping to a huge number.
        if (vol->info.free_clusters != FAT_UNKNOWN && vol->info.free_clusters > 0) {
            vol->info.free_clusters--;
            vol->fsinfo_dirty = true;
        }
        pos++;
    }
    vol->info.next_free = previous + 1;
    return first;
}

// Builds a bitmap of used clusters and returns how many used ones, bad ones excluded, lie at or
// above the given cluster. An out-of-range cluster gives 0, and an error gives -1 with bm
// untouched. On FAT32 the walk goes through the page cache, so it can write dirty pages out to
// make room.
int64_t fat_fs_used_bitmap(fat_volume *v, used_bitmap *bm, uint32_t cluster) {
    fatbuf *b = v->table;
    std::lock_guard<std::mutex> lock(b->mutex);
    uint32_t count = v->info.cluster_count;
    uint64_t bytes = (uint64_t(count) + 7) / 8;
    uint8_t *bits = static_cast<uint8_t *>(fsu_calloc(bytes ? bytes : 1));
    if (!bits) {
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        return -1;
    }
    uint64_t used = 0, tail = 0;
    bool tail_wanted = cluster >= 2 && cluster <= count + 1;
    auto mark = [&](uint32_t c, uint32_t value) {
        if (value == 0) return;
        uint32_t i = c - 2;
        // Bits run from the highest down: cluster 2 is 0x80 of byte 0, and cluster 11, index 9, is
        // 0x40 of byte 1.
        bits[i >> 3] |= uint8_t(0x80 >> (i & 7));
        used++;
        if (tail_wanted && c >= cluster && value != FAT_BAD) tail++;
    };
    if (b->type == FAT32) {
        for (uint64_t base = 0; base <= uint64_t(count) + 1; base += FAT_PAGE_ENTRIES) {
            fat_page *p = page_for(b, static_cast<uint32_t>(base));
            if (!p) {
                fsu_free(bits, bytes ? bytes : 1);
                return -1;
            }
            // Entries 0 and 1 describe no data cluster, so the first page starts at 2.
            uint32_t from = base == 0 ? 2 : 0;
            uint64_t to = std::min<uint64_t>(FAT_PAGE_ENTRIES, uint64_t(count) + 2 - base);
            for (uint32_t k = from; k < to; k++) {
                uint32_t value = k < p->present ? p->entries[k] & 0x0FFFFFFF : FAT_BAD;
                mark(static_cast<uint32_t>(base + k), value);
            }
        }
    } else {
        for (uint32_t c = 2; c <= count + 1; c++) {
            uint32_t value = FAT_BAD; // past the FAT's end: bad, so used
            if (c < b->array_entries) fatbuf_entry(b, c, &value);
            mark(c, value);
        }
    }
    bm->offset = v->info.first_data_sector;
    bm->sectorSize = v->info.bytes_per_sector;
    bm->blockSize = v->info.bytes_per_sector * v->info.sectors_per_cluster;
    bm->length = count;
    // The buffer now belongs to the caller through bm; bitmap_bytes holds the size actually
    // allocated, 1 for an empty volume.
    bm->bitmap = bits;
    bm->bitmap_bytes = bytes ? bytes : 1;
    bm->free = count - used;
    return tail_wanted ? int64_t(tail) : 0;
}

// Counts the zero entries and stores the total only when the whole table was read. The progress
// callback runs with the mutex held, so it must not call anything that takes it; returning false
// stops the count with -1 and leaves the stored number as it was.
int64_t fat32_compute_free(fat_volume *v, fat_progress_fn progress, void *context) {
    FAT_ASSERT(fat_fs_type(v) == FAT32);
    fatbuf *b = v->table;
    std::lock_guard<std::mutex> lock(b->mutex);
    uint32_t count = v->info.cluster_count;
    uint64_t free = 0, done = 0;
    for (uint64_t base = 0; base <= uint64_t(count) + 1; base += FAT_PAGE_ENTRIES) {
        fat_page *p = page_for(b, static_cast<uint32_t>(base));
        if (!p) return -1;
        uint32_t from = base == 0 ? 2 : 0;
        uint64_t to = std::min<uint64_t>(FAT_PAGE_ENTRIES, uint64_t(count) + 2 - base);
        uint32_t present = std::min<uint32_t>(p->present, static_cast<uint32_t>(to));
        for (uint32_t k = from; k < present; k++) free += (p->entries[k] & 0x0FFFFFFF) == 0;
        // Leaving out entries 0 and 1 makes done end exactly at count.
        done += to - from;
        if (progress && !progress(done, count, context)) return -1;
    }
    v->info.free_clusters = static_cast<uint32_t>(free);
    return int64_t(free);
}
