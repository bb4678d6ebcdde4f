/*
 * Finds, reads and rewrites 32-byte directory entries, treating a directory as a file of such
 * slots. Opening a path starts at the root or a given directory and, for each component, looks up
 * its entry, then opens that entry as the next directory. Lookups compare the packed 11-byte name
 * and yield a byte offset, which the rewrite uses to put a changed record back in the same slot.
 * Two converters translate between raw entries and fat_dir_record, and a separate scan of the root
 * finds the volume label.
 */
#include "fat_format.h"
#include "fat_internal.h"

#include "libfsutils/fsu_alloc.h"

#include <cstring>
#include <string>

static const char fat_error_module[] = "libfat/fat_dir";

namespace {

void trimmed(const uint8_t *bytes, size_t n, std::string *out) {
    while (n > 0 && bytes[n - 1] == ' ') n--;
    out->append(reinterpret_cast<const char *>(bytes), n);
}

// Takes over file: fat_closedir closes it later, and a failed allocation closes it here, so a
// caller that gets nullptr has nothing left to release.
fat_dir *make_dir(fat_volume *v, fat_file *file) {
    auto *d = static_cast<fat_dir *>(fsu_calloc(sizeof(fat_dir)));
    if (!d) {
        fat_error(FAT_ERR_NO_MEMORY, nullptr);
        (void)fat_file_close(file); // failing already; a handle it keeps goes at the volume's close
        return nullptr;
    }
    d->volume = v;
    d->file = file;
    return d;
}

// The root has no entry of its own, so a record is made up for it. Without FAT32 its first cluster
// is 0, since it lies in a fixed area and not in a chain.
fat_dir *open_root(fat_volume *v) {
    fat_dir_record root = {};
    root.root = 1;
    root.attributes = FAT_ATTR_DIRECTORY;
    root.first_cluster = fat_fs_type(v) == FAT32 ? v->info.root_cluster : 0;
    fat_file *f = fat_file_open_entry(v, "", "w", &root);
    return f ? make_dir(v, f) : nullptr;
}

} // namespace

// Splits at the first dot and pads with spaces: README.TXT becomes README, two spaces, TXT. Case
// is kept, so a lookup matches only identical bytes. A base over 8 or an extension over 3
// characters fails.
int fat_short_name(const char *s, size_t n, uint8_t name[11]) {
    std::memset(name, ' ', 11);
    const char *dot = static_cast<const char *>(std::memchr(s, '.', n));
    size_t base = dot ? size_t(dot - s) : n;
    size_t ext = dot ? n - base - 1 : 0;
    if (base > 8 || ext > 3) {
        fat_error(FAT_ERR_INTERNAL, "long names unsupported!");
        return -1;
    }
    std::memcpy(name, s, base);
    if (ext) std::memcpy(name + 8, dot + 1, ext);
    return 0;
}

void fat_record_from_raw(const fat_volume *v, const uint8_t raw[32], fat_dir_record *r) {
    fat_dir_entry_fields e;
    fat_decode_dir_entry(raw, &e);
    *r = {};
    r->attributes = e.attributes;
    r->create_hundredths = e.create_hundredths;
    r->create_time = e.create_time;
    r->create_date = e.create_date;
    r->access_date = e.access_date;
    // Kept even where first_cluster ignores it, so that fat_record_to_raw can put the same value
    // back.
    r->high_cluster = e.high_cluster;
    r->mod_time = e.mod_time;
    r->mod_date = e.mod_date;
    // FAT12 and FAT16 have no high half; some systems keep other data there.
    r->first_cluster =
        (fat_fs_type(v) == FAT32 ? uint32_t(e.high_cluster) << 16 : 0) | e.low_cluster;
    r->size = e.size;
    std::string display;
    trimmed(e.name, 8, &display);
    std::string ext;
    trimmed(e.name + 8, 3, &ext);
    if (!ext.empty()) display += "." + ext;
    // Needs up to 13 bytes: 8 for the base, a dot, 3 for the extension and the final zero.
    std::memcpy(r->name, display.c_str(), display.size() + 1);
    std::memcpy(r->raw_name, e.name, 11);
    r->raw_name[11] = 0;
}

void fat_record_to_raw(const fat_volume *v, const fat_dir_record *r, uint8_t raw[32]) {
    fat_dir_entry_fields e = {};
    std::memset(e.name, ' ', 11);
    // The mask tests the label and directory bits together. A label is 11 characters with no
    // implied dot, so it comes from raw_name; splitting the display name would move its
    // characters.
    if ((r->attributes & 0x18) == FAT_ATTR_VOLUME_LABEL) {
        for (int i = 0; i < 11 && r->raw_name[i]; i++) e.name[i] = uint8_t(r->raw_name[i]);
    } else {
        size_t n = strnlen(r->name, sizeof r->name - 1);
        const char *dot = static_cast<const char *>(std::memchr(r->name, '.', n));
        size_t base = dot ? size_t(dot - r->name) : n;
        // Overlong parts are cut here without an error, unlike in fat_short_name.
        std::memcpy(e.name, r->name, base < 8 ? base : 8);
        if (dot) {
            size_t ext = n - base - 1;
            std::memcpy(e.name + 8, dot + 1, ext < 3 ? ext : 3);
        }
    }
    e.attributes = r->attributes;
    e.create_hundredths = r->create_hundredths;
    e.create_time = r->create_time;
    e.create_date = r->create_date;
    e.access_date = r->access_date;
    // On FAT32 cluster 0x00012345 is split into 0x0001 here and 0x2345 in low_cluster. Other types
    // get back the value that was read.
    e.high_cluster = fat_fs_type(v) == FAT32 ? uint16_t(r->first_cluster >> 16) : r->high_cluster;
    e.mod_time = r->mod_time;
    e.mod_date = r->mod_date;
    e.low_cluster = uint16_t(r->first_cluster);
    e.size = r->size;
    fat_encode_dir_entry(&e, raw);
}

// A path that is empty or only slashes returns relative_to itself if one is given, so the caller
// must not close both. A leading slash does not restart at the root in that case. Returns nullptr
// if a component is missing or is not a directory.
fat_dir *fat_opendir(fat_volume *v, const char *path, fat_dir *relative_to) {
    if (!v || !path) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return nullptr;
    }
    if (!*path && relative_to) return relative_to;
    fat_dir *current = relative_to ? relative_to : open_root(v);
    if (!current) return nullptr;
    // Closes the directories opened along the way but leaves the caller's own one open.
    auto drop = [&](fat_dir *d) {
        if (d != relative_to) fat_closedir(d);
    };
    const char *p = path;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *end = std::strchr(p, '/');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        std::string component(p, n);
        p += n;
        fat_dir_record record;
        if (fat_dir_find(current, component.c_str(), &record) < 0 ||
            !(record.attributes & FAT_ATTR_DIRECTORY)) {
            drop(current);
            return nullptr;
        }
        // Built from the parent's path, so it has to come before drop(current).
        std::string child = std::string(current->file->path) + "/" + component;
        fat_file *f = fat_file_open_entry(v, child.c_str(), "w", &record);
        fat_dir *next = f ? make_dir(v, f) : nullptr;
        drop(current);
        if (!next) return nullptr;
        current = next;
    }
    return current;
}

void fat_closedir(fat_dir *d) {
    if (!d) return;
    // Only a changed folder writes back, and the library changes one only
    // through fat_file_close, which reads that answer itself (the root is
    // never rewritten): a lookup's close cannot fail.
    (void)fat_file_close(d->file);
    fsu_free(d, sizeof(fat_dir));
}

// The file still belongs to d and is gone after fat_closedir.
fat_file *fat_dir_file(fat_dir *d) {
    return d->file;
}

// The index counts slots, not live entries: 3 reads bytes 96 to 127. Deleted slots and the end
// mark come back as records too, so the caller must check raw_name[0]; only a short or failed read
// gives -1.
int fat_readdir(fat_dir *d, uint32_t index, fat_dir_record *record) {
    uint8_t raw[32];
    if (fat_file_read(d->file, uint64_t(index) * 32, raw, 32) != 32) return -1;
    fat_record_from_raw(d->volume, raw, record);
    return 0;
}

// Returns the byte offset of the entry, 64 for the third slot, or -1. A missing name and a read
// error look the same to the caller. raw_entry may be null.
int64_t fat_dir_lookup(fat_dir *d, const char *name, uint8_t raw_entry[32]) {
    if (!d || !name) {
        fat_error(FAT_ERR_INTERNAL, nullptr);
        return -1;
    }
    uint8_t wanted[11];
    if (fat_short_name(name, std::strlen(name), wanted) < 0) return -1;
    uint8_t raw[32];
    for (uint64_t at = 0;; at += 32) {
        // A zero first byte means no entry follows, so the scan must not go on into old data.
        if (fat_file_read(d->file, at, raw, 32) != 32 || raw[0] == 0) return -1;
        if (std::memcmp(raw, wanted, 11) == 0) {
            if (raw_entry) std::memcpy(raw_entry, raw, 32);
            return int64_t(at);
        }
    }
}

int fat_dir_find(fat_dir *d, const char *name, fat_dir_record *record) {
    uint8_t raw[32];
    if (fat_dir_lookup(d, name, raw) < 0) return -1;
    fat_record_from_raw(d->volume, raw, record);
    // The caller's spelling replaces the rebuilt name. strncpy adds no zero when it fills the
    // field, so the next line does.
    std::strncpy(record->name, name, sizeof record->name - 1);
    record->name[sizeof record->name - 1] = 0;
    return 0;
}

// Rewrites an existing slot and never adds one. The slot is found by name but filled from
// record->name, so a different name there renames the entry.
int fat_dir_write_entry(fat_dir *d, const char *name, const fat_dir_record *record) {
    uint8_t old[32], raw[32];
    int64_t at = fat_dir_lookup(d, name, old);
    if (at < 0) return -1;
    fat_record_to_raw(d->volume, record, raw);
    raw[12] = old[12]; // not in the record: keep what another system put there
    return fat_file_write(d->file, uint64_t(at), raw, 32) == 32 ? 0 : -1;
}

// Returns 0 with offset and raw set if there is a label, 1 if there is none, 2 if there is none
// and no slot to put one in, and -1 on failure. free_slot may be null, and then 2 is not reported.
int fat_find_label_entry(fat_volume *v, uint64_t *offset, uint8_t raw[32], uint64_t *free_slot) {
    fat_dir *root = open_root(v);
    if (!root) return -1;
    int result = 1;
    bool have_free = false;
    for (uint64_t at = 0;; at += 32) {
        int64_t n = fat_file_read(root->file, at, raw, 32);
        if (n < 0) {
            result = -1;
            break;
        }
        if (n < 32) break;
        if ((raw[0] == 0 || raw[0] == 0xE5) && !have_free && free_slot) {
            *free_slot = at;
            have_free = true;
        }
        if (raw[0] == 0) break;
        // Long-name entries carry attribute 0x0F, which includes the label bit, so the low six
        // bits are compared as a whole and not just that bit.
        if (raw[0] != 0xE5 && (raw[11] & 0x3F) == FAT_ATTR_VOLUME_LABEL) {
            *offset = at;
            result = 0;
            break;
        }
    }
    if (result == 1 && free_slot && !have_free) result = 2;
    fat_closedir(root);
    return result;
}
