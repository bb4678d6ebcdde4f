// Catalog lookups: records by parent and name, by CNID through thread
// records, folder enumeration and paths.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_format.h"

#include <cstddef>
#include <cstdint>

struct HFSVolume;
struct HFSFile;

// A catalog record in host order.
union hfs_catalog_record {
    int16_t recordType;
    HFSPlusCatalogFolder folder;
    HFSPlusCatalogFile file;
    HFSPlusCatalogThread thread;
    HFSCatalogFolder hfs_folder;
    HFSCatalogFile hfs_file;
    HFSCatalogThread hfs_thread;
};

// Largest catalog record ever copied out.
inline constexpr uint32_t HFS_CATALOG_RECORD_MAX = 248;
// Deepest folder nesting a parent walk follows before it calls the volume
// inconsistent (a cycle in a damaged catalog would otherwise never end).
inline constexpr unsigned HFS_MAX_FOLDER_DEPTH = 4096;

// Builds a catalog key for (parent, UTF-8 name); answers its length, 0 when
// the name does not fit.
uint32_t hfs_make_catalog_key(const HFSVolume *volume, uint8_t *key, uint32_t parent,
                              const char *name);
// The thread key of `cnid` (empty name).
uint32_t hfs_make_thread_key(const HFSVolume *volume, uint8_t *key, uint32_t cnid);

// The iterator on the folder's first entry (its thread record's key).
bt_iterator *hfs_catalog_first_in_folder(HFSVolume *volume, uint32_t folder, bool quiet);
// The catalog record of an open file: by parent and name, else by CNID.
bt_iterator *hfs_catalog_find_file(HFSFile *file);
// Looks (parent, name) up. With `found` the iterator is answered at the
// insertion point when there is no match (*found = 0); without it a missing
// record is an error and null.
bt_iterator *hfs_catalog_lookup(HFSVolume *volume, uint32_t parent, const char *name,
                                bool holds_lock, int *found);
// The folder or file record of a CNID through its thread record; the raw
// record is copied into `record` (HFS_CATALOG_RECORD_MAX bytes) when given.
bt_iterator *hfs_catalog_lookup_cnid(HFSVolume *volume, uint32_t cnid, uint8_t *record, bool quiet);
// True when the record is a well-formed record of `type` for its size.
[[nodiscard]] bool hfs_catalog_record_valid(const HFSVolume *volume, const void *data,
                                            uint32_t length, int16_t type);
// Converts a raw record to host order; false when it is too short or of an
// unknown type.
[[nodiscard]] bool hfs_catalog_record_to_host(const void *data, uint32_t length,
                                              hfs_catalog_record *out);
// The CNID of a folder or file record, 0 for other records.
uint32_t hfs_catalog_record_cnid(const hfs_catalog_record *record);

typedef int (*hfs_enumerate_callback)(const char *name, const hfs_catalog_record *record,
                                      void *context);
// Calls back for every folder and file record in `folder`, in key order; 0,
// the callback's negative answer, or -1.
[[nodiscard]] int hfs_catalog_enumerate_folder_content(HFSVolume *volume, uint32_t folder,
                                                       hfs_enumerate_callback callback,
                                                       void *context);
// Copies the folder or file record (parent, name) in host order.
[[nodiscard]] int hfs_catalog_get_record(HFSVolume *volume, uint32_t parent, const char *name,
                                         hfs_catalog_record *record, bool quiet);
// The POSIX path of a CNID ("/a/b"); 0 or -1.
[[nodiscard]] int hfs_get_filesystem_path(HFSVolume *volume, uint32_t cnid, char *buffer,
                                          size_t size);
// The same for the record under `iterator`.
[[nodiscard]] int hfs_get_filesystem_path_internal(HFSVolume *volume, bt_iterator *iterator,
                                                   char *buffer, size_t size);
// UTF-8 name of a catalog key, '/' shown as ':'; its length, or -1.
[[nodiscard]] int hfs_catalog_key_name(const HFSVolume *volume, const void *key,
                                       uint32_t key_length, char *buffer, size_t size);
// The parent CNID of a catalog key.
uint32_t hfs_catalog_key_parent(const HFSVolume *volume, const void *key, uint32_t key_length);
