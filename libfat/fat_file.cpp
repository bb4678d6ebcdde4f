/*
 * Opens, reads, writes, resizes and closes files by following their cluster chains in the FAT.
 * Handles are shared: opening a file that is already in the volume's hash table raises its
 * reference count, so its users work on one record and one cursor. Reads and writes go through
 * chain_io, or through root_io for the FAT12/FAT16 root, which has no chain. A write past the end
 * of a file first has fat_file_set_size extend the chain. Record changes stay in memory until
 * fat_file_close writes the directory entry.
 */
#include "fat_internal.h"

#include "libfsutils/fsu_alloc.h"
#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char fat_error_module[] = "libfat/fat_file";

namespace {

// A longer request is cut to this length, so a caller must go by the returned count and ask again
// for the rest.
constexpr uint64_t max_transfer = 0x7FFFFFFF;

bool valid_cluster(const fat_volume *v, uint32_t c) {
    // Cluster numbers start at 2, so a volume of 100 clusters has clusters 2 to 101.
    return c >= 2 && c <= v->info.cluster_count + 1;
}

uint64_t cluster_bytes(const fat_volume *v) {
    return uint64_t(v->info.bytes_per_sector) * v->info.sectors_per_cluster;
}

uint64_t cluster_offset(const fat_volume *v, uint32_t c) {
    // c must be at least 2 or the subtraction wraps. With 512-byte sectors, 4 sectors per cluster
    // and data from sector 100, cluster 5 starts at sector 3 * 4 + 100 = 112, byte 57344.
    return uint64_t(v->info.bytes_per_sector) *
           (uint64_t(c - 2) * v->info.sectors_per_cluster + v->info.first_data_sector);
}

bool is_directory(const fat_file *f) {
    return f->record.attributes & FAT_ATTR_DIRECTORY;
}

bool fixed_root(const fat_file *f) {
    return f->record.root && fat_fs_type(f->volume) != FAT32;
}

// Puts one slash before each component, so different spellings of a path compare equal: "a//b/"
// and "/a/b" both become "/a/b", and "/" becomes the empty string. Letter case is kept.
std::string normalized(const char *path) {
    std::string out;
    for (const char *p = path; *p;) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *end = std::strchr(p, '/');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        out += "/";
        out.append(p, n);
        p += n;
    }
    return out;
}

// The entry after cluster c: 0 with the next cluster, 1 at the end of the
// chain, -1 for a bad mark, a cluster out of range or an unreadable entry.
int next_cluster(fat_volume *v, uint32_t c, uint32_t *next) {
    uint32_t n;
    int r;
    {
        fatbuf *b = v->table;
        std::lock_guard<std::mutex> lock(b->mutex);
        r = fatbuf_entry(b, c, &n);
    }
    if (r < 0) {
        // An entry past the FAT's end reads as the bad mark.
        if (fat_last_error() != FAT_ERR_IO) fat_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
    }
    if (fat_is_end(n)) return 1;
    // End marks lie above the valid range too, so they have to be sorted out first. What fails
    // here is a number that names no cluster, such as the 0 of a free entry.
    if (!valid_cluster(v, n)) {
        fat_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
    }
    *next = n;
    return 0;
}

// Steps the chain one cluster on from the cursor. A chain never holds more
// clusters than the volume, so a longer walk is a cycle.
int step(fat_file *f) {
    uint32_t n;
    int r = next_cluster(f->volume, f->cursor_cluster, &n);
    if (r != 0) return r;
    // With 100 clusters the highest index is 99, so a link onwards from there is refused even if
    // the guard has not yet noticed the loop. The cursor then stays on the last good cluster.
    if (f->guard.cycled(n) || f->cursor_index + 1 >= f->volume->info.cluster_count) {
        fat_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
    }
    f->cursor_index++;
    f->cursor_cluster = n;
    return 0;
}

// Puts the cursor on cluster number `index` of the chain: 0, 1 when the
// chain ends before it, -1.
int seek(fat_file *f, uint32_t index) {
    // A chain links forwards only, so a target behind the cursor means starting again at the first
    // cluster. The guard restarts with it, as its state belongs to the same walk.
    if (!f->cursor_cluster || f->cursor_index > index) {
        if (!valid_cluster(f->volume, f->record.first_cluster)) {
            fat_error(FAT_ERR_INCONSISTENT, nullptr);
            return -1;
        }
        f->cursor_index = 0;
        f->cursor_cluster = f->record.first_cluster;
        f->guard.start(f->cursor_cluster);
    }
    while (f->cursor_index < index) {
        int r = step(f);
        if (r != 0) return r;
    }
    return 0;
}

// Reads or writes along the chain; contiguous clusters go to the device in
// one call. The byte count, or -1.
int64_t chain_io(fat_file *f, uint64_t offset, uint8_t *buffer, uint64_t length, bool writing) {
    fat_volume *v = f->volume;
    uint64_t cs = cluster_bytes(v);
    uint64_t index = offset / cs;
    // No chain has this many clusters, so the offset is past the end. The test also keeps the cast
    // to 32 bits from losing anything.
    if (index >= v->info.cluster_count) return 0;
    int r = seek(f, static_cast<uint32_t>(index));
    if (r < 0) return -1;
    if (r > 0) return 0;
    uint64_t within = offset % cs, done = 0;
    // One device call in the making. With 4096-byte clusters, 10000 bytes from offset 1000 split
    // into 3096, 4096 and 2808; if the chain runs 5, 6, 9, the first two go out as one call of
    // 7192 bytes and the third separately.
    uint64_t pending_at = 0, pending_length = 0;
    uint8_t *pending_buffer = nullptr;
    auto flush = [&]() {
        if (!pending_length) return 0;
        int rc = writing ? fat_volume_write(v, pending_at, pending_buffer, pending_length)
                         : fat_volume_read(v, pending_at, pending_buffer, pending_length);
        pending_length = 0;
        return rc;
    };
    for (;;) {
        uint64_t slice = std::min(cs - within, length - done);
        uint64_t at = cluster_offset(v, f->cursor_cluster) + within;
        if (pending_length && pending_at + pending_length == at) {
            pending_length += slice;
        } else {
            if (flush() < 0) return -1;
            pending_at = at;
            pending_buffer = buffer + done;
            pending_length = slice;
        }
        done += slice;
        within = 0;
        if (done == length) break;
        r = step(f);
        // Runs flushed earlier have already reached the device, which is why fat_file_write checks
        // the chain before it comes here to write.
        if (r < 0) return -1;
        if (r > 0) break; // the chain ends: the bytes done so far
    }
    if (flush() < 0) return -1;
    return int64_t(done);
}

// Walks the clusters a write will touch before any byte is written, as the
// free path does: a chain that loops or leaves the volume is refused with
// nothing changed. The cursor is left where the write begins.
int check_chain(fat_file *f, uint64_t offset, uint64_t length) {
    uint64_t cs = cluster_bytes(f->volume);
    uint64_t limit = f->volume->info.cluster_count;
    // The cluster of the last byte, hence the - 1: with 4096-byte clusters, 4096 bytes at offset 0
    // touch index 0 alone. The length must not be 0; fat_file_write returns before that.
    uint64_t first = offset / cs, last = std::min((offset + length - 1) / cs, limit - 1);
    if (first >= limit) return 0;
    int r = seek(f, static_cast<uint32_t>(first));
    // A chain that ends before the write begins is no error here; chain_io will then report 0
    // bytes.
    if (r != 0) return r < 0 ? -1 : 0;
    uint32_t index = f->cursor_index, cluster = f->cursor_cluster;
    // Saved together with the cursor, since both describe one walk. Without the restore below, the
    // cursor would stand beyond the start of the write and seek would have to walk from the first
    // cluster again.
    fat_cycle_guard guard = f->guard;
    r = seek(f, static_cast<uint32_t>(last));
    f->cursor_index = index;
    f->cursor_cluster = cluster;
    f->guard = guard;
    return r < 0 ? -1 : 0;
}

// The fixed root follows the last FAT and cannot grow, so the range is cut to its area. With 1
// reserved sector and 2 FATs of 9 sectors it starts at sector 19, which is byte 9728 for 512-byte
// sectors.
int64_t root_io(fat_file *f, uint64_t offset, uint8_t *buffer, uint64_t length, bool writing) {
    fat_volume *v = f->volume;
    uint64_t area = uint64_t(v->info.root_dir_sectors) * v->info.bytes_per_sector;
    if (offset >= area) return 0;
    length = std::min(length, area - offset);
    uint64_t at = (uint64_t(v->info.reserved_sectors) +
                   uint64_t(v->info.fat_count) * v->info.sectors_per_fat) *
                      v->info.bytes_per_sector +
                  offset;
    int rc =
        writing ? fat_volume_write(v, at, buffer, length) : fat_volume_read(v, at, buffer, length);
    return rc < 0 ? -1 : int64_t(length);
}

// The chain must already cover [from, to): a short count means it ended early and fails the call.
// Casting away const is possible because chain_io does not store into the buffer when writing.
int zero_range(fat_file *f, uint64_t from, uint64_t to) {
    static const uint8_t zeros[65536] = {};
    while (from < to) {
        uint64_t n = std::min<uint64_t>(to - from, sizeof zeros);
        if (chain_io(f, from, const_cast<uint8_t *>(zeros), n, true) != int64_t(n)) {
            fat_error(FAT_ERR_INCONSISTENT, nullptr);
            return -1;
        }
        from += n;
    }
    return 0;
}

void free_file(fat_file *f) {
    fsu_free_string(f->path);
    fsu_free(f, sizeof(fat_file));
}

// Drops one reference; the last one takes the file out of the table.
void release(fat_file *f) {
    fat_volume *v = f->volume;
    std::lock_guard<std::recursive_mutex> lock(v->mutex);
    if (--f->refcount > 0) return;
    // A file without a predecessor heads its bucket. The bucket is worked out from first_cluster,
    // so that field must keep its value from the open; fat_file_set_size leaves it alone.
    if (f->prev)
        f->prev->next = f->next;
    else
        v->open_files[f->record.first_cluster % FAT_OPEN_BUCKETS] = f->next;
    if (f->next) f->next->prev = f->prev;
    free_file(f);
}

} // namespace

fat_file *fat_file_open_entry(fat_volume *v, const char *path, const char *mode,
                              const fat_dir_record *record) {
    if (!v || !path || !mode || !record) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    uint32_t bits = 0;
    // The first two characters decide: 'w' makes the file writable, another letter leaves it
    // read-only, and a '-' in second place, as in "w-", keeps the times.
    if (mode[0] == 'w') bits |= FAT_FILE_WRITABLE;
    if (mode[0] && mode[1] == '-') bits |= FAT_FILE_KEEP_TIMES;
    std::lock_guard<std::recursive_mutex> lock(v->mutex);
    // A reference into the table, so that assigning head below links the new file into its bucket.
    fat_file *&head = v->open_files[record->first_cluster % FAT_OPEN_BUCKETS];
    // Files without clusters and the FAT12/FAT16 root all have first cluster
    // 0: those are told apart by the root flag and the path.
    std::string key = record->first_cluster ? std::string() : normalized(path);
    for (fat_file *f = head; f; f = f->next) {
        if (f->record.first_cluster != record->first_cluster || f->record.root != record->root)
            continue;
        if (!record->first_cluster && normalized(f->path) != key) continue;
        // The passed record is ignored on a hit, because the open file's own record may hold
        // changes the directory does not have yet.
        f->refcount++;
        // A writer joining a reader: the entry must be rewritten at close.
        if ((bits & FAT_FILE_WRITABLE) && !(f->mode & FAT_FILE_WRITABLE))
            f->mode = (f->mode & FAT_FILE_CHANGED) | bits;
        return f;
    }
    auto *f = static_cast<fat_file *>(fsu_calloc(sizeof(fat_file)));
    char *copy = fsu_strdup(path);
    if (!f || !copy) {
        if (f) fsu_free(f, sizeof(fat_file));
        fsu_free_string(copy);
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    // The zeroed allocation matters: cursor_cluster 0 makes the first seek start at the first
    // cluster, and a null prev marks the head of a bucket.
    f->volume = v;
    f->mode = bits;
    f->refcount = 1;
    f->record = *record;
    f->path = copy;
    f->next = head;
    if (head) head->prev = f;
    head = f;
    return f;
}

fat_file *fat_file_open(fat_volume *v, const char *path, const char *mode) {
    if (!v || !path || !mode) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    const char *slash = std::strrchr(path, '/');
    // "/a/b" splits into "/a" and "b". Without a slash, or with one only in front, the parent is
    // empty; a path ending in a slash has no name and is refused.
    std::string parent = slash ? std::string(path, size_t(slash - path)) : std::string();
    const char *name = slash ? slash + 1 : path;
    if (!*name) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    fat_dir *d = fat_opendir(v, parent.c_str(), nullptr);
    if (!d) return nullptr;
    fat_dir_record record;
    int found = fat_dir_find(d, name, &record);
    fat_closedir(d);
    if (found < 0) return nullptr;
    if (record.attributes & (FAT_ATTR_VOLUME_LABEL | FAT_ATTR_DIRECTORY | 0x40 | 0x80)) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    return fat_file_open_entry(v, path, mode, &record);
}

int fat_file_close(fat_file *f) {
    if (!f) return 0;
    fat_volume *v = f->volume;
    // The root is left out because no directory holds an entry for it.
    if ((f->mode & FAT_FILE_WRITABLE) && (f->mode & FAT_FILE_CHANGED) && !f->record.root) {
        const char *slash = std::strrchr(f->path, '/');
        std::string parent = slash ? std::string(f->path, size_t(slash - f->path)) : std::string();
        fat_dir *d = fat_opendir(v, parent.c_str(), nullptr);
        if (!d) return -1;
        // A failure returns before release, so the caller still holds its reference and can close
        // again. The changed mark goes only after a successful rewrite, so a second close does not
        // repeat it.
        int rc = fat_dir_write_entry(d, f->record.name, &f->record);
        if (rc == 0) f->mode &= ~FAT_FILE_CHANGED;
        // The folder's own entry changed with it; a failure there is ours too.
        fat_file *folder = fat_dir_file(d);
        // The folder's handle is closed here directly so that its result can be seen. The call
        // recurses: a changed folder has its entry rewritten in its own parent, and the climb ends
        // at the root at the latest.
        int folder_rc = fat_file_close(folder);
        if (folder_rc < 0) release(folder); // gives up the folder's rewrite
        fsu_free(d, sizeof(fat_dir));
        if (rc < 0 || folder_rc < 0) return -1;
    }
    release(f);
    return 0;
}

// Handles go whatever their reference count, and without their entries being rewritten. Pointers
// still held by callers are invalid afterwards.
void fat_free_open_files(fat_volume *v) {
    std::lock_guard<std::recursive_mutex> lock(v->mutex);
    for (fat_file *&head : v->open_files) {
        while (head) {
            fat_file *next = head->next;
            free_file(head);
            head = next;
        }
    }
}

int64_t fat_file_read(fat_file *f, uint64_t offset, void *buffer, uint64_t length) {
    if (!f || (!buffer && length)) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    if (length == 0) return 0;
    length = std::min(length, max_transfer);
    if (!is_directory(f)) {
        // A file is cut at its recorded size. A directory is not, so there the end of the chain
        // ends the read.
        if (offset >= f->record.size) return 0;
        length = std::min<uint64_t>(length, f->record.size - offset);
    }
    auto *bytes = static_cast<uint8_t *>(buffer);
    if (fixed_root(f)) return root_io(f, offset, bytes, length, false);
    return chain_io(f, offset, bytes, length, false);
}

int64_t fat_file_write(fat_file *f, uint64_t offset, const void *buffer, uint64_t length) {
    if (!f || (!buffer && length) || !(f->mode & FAT_FILE_WRITABLE)) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    if (length == 0) return 0;
    length = std::min(length, max_transfer);
    auto *bytes = static_cast<uint8_t *>(const_cast<void *>(buffer));
    bool chained = !fixed_root(f);
    // Directories and the fixed root are not extended here; a write beyond their end gives a short
    // count instead.
    bool grows = chained && !is_directory(f) && offset + length > f->record.size;
    // Growing walks and checks the whole chain before it changes anything.
    if (chained && !grows && check_chain(f, offset, length) < 0) return -1;
    // Kept because fat_file_set_size overwrites it and the gap is measured from it: writing at
    // offset 5000 to a 1000-byte file zeroes bytes 1000 to 4999.
    uint64_t old_size = f->record.size;
    if (grows && fat_file_set_size(f, offset + length) < 0) return -1;
    if (!(f->mode & FAT_FILE_KEEP_TIMES)) {
        f->record.attributes |= FAT_ATTR_ARCHIVE;
        fat_dos_time_now(&f->record.mod_time, &f->record.mod_date);
        f->mode |= FAT_FILE_CHANGED;
    }
    if (!chained) return root_io(f, offset, bytes, length, true);
    // Fresh clusters still hold what deleted files left there.
    if (grows && offset > old_size && zero_range(f, old_size, offset) < 0) return -1;
    return chain_io(f, offset, bytes, length, true);
}

int fat_file_set_size(fat_file *f, uint64_t size) {
    // The size field of a directory entry has 32 bits, so 4 GiB less one byte is the most a file
    // can hold.
    if (!f || size >= (uint64_t(1) << 32)) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    fat_volume *v = f->volume;
    fatbuf *b = v->table;
    uint64_t cs = cluster_bytes(v);
    // Rounds up: with 4096-byte clusters, 8192 bytes need 2 clusters and 8193 need 3.
    uint64_t needed = (size + cs - 1) / cs;
    // A file without clusters keeps none: its handle is keyed by cluster 0.
    if (f->record.first_cluster == 0 || needed == 0) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    if (!valid_cluster(v, f->record.first_cluster)) {
        fat_error(FAT_ERR_INCONSISTENT, nullptr);
        return -1;
    }
    // Count the chain and find the last cluster to keep.
    uint64_t have = 1;
    // After the loop c is the chain's last cluster and have its length. keep is caught in passing
    // when the count reaches needed; in a shorter chain it stays 0 and is not used.
    uint32_t c = f->record.first_cluster, keep = needed == 1 ? c : 0;
    fat_cycle_guard guard;
    guard.start(c);
    for (;;) {
        uint32_t n;
        int r = next_cluster(v, c, &n);
        if (r < 0) return -1;
        if (r > 0) break;
        if (guard.cycled(n) || ++have > v->info.cluster_count) {
            fat_error(FAT_ERR_INCONSISTENT, nullptr);
            return -1;
        }
        c = n;
        if (have == needed) keep = c;
    }
    // The cursor may stand on a cluster that is about to be freed, so the next seek has to start
    // over.
    f->cursor_cluster = 0;
    if (needed > have) {
        // The extra clusters are allocated as a chain of their own and linked on afterwards, so a
        // failed allocation leaves the file as it was. Going from 5000 to 13000 bytes with
        // 4096-byte clusters adds 4 - 2 = 2.
        uint32_t added = fat_alloc_chain(b, c + 1, static_cast<uint32_t>(needed - have), 0);
        if (added == FAT_END) return -1;
        std::lock_guard<std::mutex> lock(b->mutex);
        if (fatbuf_set(b, c, added) < 0) {
            int code = fat_last_error();
            // Best effort: the write fails already, with the first error kept.
            (void)fat_free_chain(b, added);
            fat_error(code, nullptr);
            return -1;
        }
    } else if (needed < have) {
        std::lock_guard<std::mutex> lock(b->mutex);
        uint32_t rest;
        // rest must be read before the end mark overwrites it. Cutting the chain before freeing
        // the tail means the file does not lead into freed clusters.
        if (fatbuf_entry(b, keep, &rest) < 0 || fatbuf_set(b, keep, FAT_END) < 0) return -1;
        if (fat_free_chain(b, rest) < 0) return -1;
    }
    f->record.size = static_cast<uint32_t>(size);
    f->mode |= FAT_FILE_CHANGED;
    return 0;
}

uint32_t fat_file_size(const fat_file *f) {
    return f->record.size;
}
int fat_file_refcount(const fat_file *f) {
    return f->refcount;
}
const fat_dir_record *fat_file_record(const fat_file *f) {
    return &f->record;
}

int fat_file_dump(fat_file *f) {
    uint64_t cs = cluster_bytes(f->volume);
    std::vector<uint8_t> buffer(cs);
    for (uint64_t at = 0; at < f->record.size; at += cs) {
        uint64_t want = std::min<uint64_t>(cs, f->record.size - at);
        int64_t n = fat_file_read(f, at, buffer.data(), want);
        if (n < 0) {
            fsu_log("error reading file (%d)\n", fat_last_error());
            return -1;
        }
        // The request never goes past the recorded size, so a short count means the chain ends too
        // early.
        if (uint64_t(n) < want) {
            fsu_log("error reading file (bad cluster chain)\n");
            return -1;
        }
        if (std::fwrite(buffer.data(), 1, size_t(n), stdout) != size_t(n)) {
            fsu_log("error writing to stdout (%d)\n", errno);
            return -1;
        }
    }
    return 0;
}
