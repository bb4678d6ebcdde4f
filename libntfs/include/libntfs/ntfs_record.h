// MFT records with their update-sequence protection, the cache of records
// held as reference-counted file entries, and streams: one open attribute
// of a file, read and written through ntfs_data.h.
#pragma once

#include "libntfs/ntfs_volume.h"

#include <cstdint>

// A record image: the bytes of one MFT record, inside a file entry or a
// caller's buffer. Attributes are pointers into it.
struct ntfs_file_record;
struct ntfs_stream;

// Reads a record (record 0 straight from the boot sector's $MFT LCN, every
// other one through the $MFT stream) into buffer, fix-up undone. A reference
// with sequence 0 matches any record sequence.
[[nodiscard]] int ntfs_read_mft_record(ntfs_volume *volume, uint64_t reference,
                                       ntfs_file_record *buffer);
// Reads length bytes and undoes the fix-up; the short count on a short read.
[[nodiscard]] int64_t ntfs_read_multisector(ntfs_stream *stream, uint64_t offset, void *buffer,
                                            uint32_t length, const char *signature);
[[nodiscard]] int ntfs_apply_fixup(ntfs_volume *volume, void *record, uint32_t length);
[[nodiscard]] int ntfs_prepare_fixup(ntfs_volume *volume, void *record, uint32_t length);
[[nodiscard]] int64_t ntfs_write_multisector(ntfs_stream *stream, uint64_t offset, void *record,
                                             uint32_t length);
// Writes record n through $MFT (record 0 at its LCN) and, for records 0 to 3,
// to $MFTMirr too.
[[nodiscard]] int ntfs_write_mft_record(ntfs_volume *volume, uint64_t record_number,
                                        ntfs_file_record *record);

// File entries: the returned record stays valid until ntfs_release_file.
ntfs_file_record *ntfs_file(ntfs_volume *volume, uint64_t reference);
void ntfs_release_file(ntfs_file_record *record);
ntfs_file_record *ntfs_file_extension(ntfs_file_record *base, uint64_t reference);
[[nodiscard]] int ntfs_write_file_entry(ntfs_file_record *record);
uint64_t ntfs_file_reference(const ntfs_file_record *record);
ntfs_volume *ntfs_file_volume(const ntfs_file_record *record);
// Number of cached file entries.
uint32_t ntfs_file_entry_count(ntfs_volume *volume);

// utf8_name: null the unnamed attribute only, "" any name.
ntfs_stream *ntfs_open_stream(ntfs_volume *volume, uint64_t record_number, uint32_t type,
                              const char *utf8_name);
struct ntfs_attr_record;
ntfs_stream *ntfs_stream_from_attr(ntfs_file_record *record, ntfs_attr_record *attribute);
void ntfs_close_stream(ntfs_stream *stream);
typedef int64_t (*ntfs_read_function)(ntfs_stream *stream, uint64_t offset, void *buffer,
                                      uint64_t length, void *context);
[[nodiscard]] int64_t ntfs_read_stream(ntfs_stream *stream, uint64_t offset, void *buffer,
                                       uint64_t length);
uint64_t ntfs_stream_size(ntfs_stream *stream);
ntfs_volume *ntfs_stream_volume(ntfs_stream *stream);
uint64_t ntfs_stream_reference(ntfs_stream *stream);
// Installs a read function and its context; answers the previous ones.
ntfs_read_function ntfs_set_read_function(ntfs_stream *stream, ntfs_read_function function,
                                          void *context, void **previous_context);
[[nodiscard]] int ntfs_mark_record_in_use(ntfs_volume *volume, uint64_t record_number);

// Newly allocated UTF-8 name of the record's first $FILE_NAME (free with free()).
char *ntfs_file_name_of(ntfs_volume *volume, uint64_t record_number);
// The u64 at 0x28 of the first $FILE_NAME value (its allocated size), or (uint64_t)-1.
uint64_t ntfs_file_name_field(ntfs_volume *volume, uint64_t record_number);

// Debug dumps, a line at a time through the log hook (fsu_log.h): a record
// with its attributes, runs and security descriptors; a stream in hex, 16
// bytes a line.
[[nodiscard]] int ntfs_dump_info(ntfs_volume *volume, uint64_t record_number);
[[nodiscard]] int ntfs_dump_stream(ntfs_volume *volume, uint64_t record_number, uint32_t type,
                                   const char *utf8_name);

// Makes an empty file named utf8_name in a directory whose entries all lie in
// its index root or in its single INDX block: a new record from the $MFT
// record bitmap with $STANDARD_INFORMATION, $FILE_NAME and an empty $DATA,
// entered in the index. Answers the new file's reference, or (uint64_t)-1.
uint64_t ntfs_create_file(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name);
