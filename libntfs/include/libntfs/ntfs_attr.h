// Attribute records inside MFT records, the $ATTRIBUTE_LIST into extension
// records, and mapping pairs (data runs) with their iterators and builder.
#pragma once

#include "libntfs/ntfs_record.h"

#include <cstddef>
#include <cstdint>

struct ntfs_attr_record;

struct ntfs_run {
    uint64_t offset; // LCN, NTFS_SPARSE_LCN for a hole
    uint64_t count;  // clusters
};

ntfs_attr_record *ntfs_first_attr(ntfs_file_record *record, bool *at_end);
ntfs_attr_record *ntfs_next_attr(ntfs_file_record *record, ntfs_attr_record *attribute,
                                 bool *at_end);
[[nodiscard]] bool ntfs_attr_is_valid(const ntfs_file_record *record,
                                      const ntfs_attr_record *attribute);
// name_length -1 any name, 0 unnamed only; instance -1 any. found_record,
// when given, receives the record holding the attribute with one more
// reference (release it with ntfs_release_file).
ntfs_attr_record *ntfs_find_attr(ntfs_file_record *record, uint32_t type, const uint16_t *name,
                                 int name_length, int instance, uint64_t vcn,
                                 ntfs_file_record **found_record);
ntfs_attr_record *ntfs_find_attr_utf8(ntfs_file_record *record, uint32_t type,
                                      const char *utf8_name, uint64_t vcn);

// Value of a resident attribute (null for a non-resident one) and header fields.
uint8_t *ntfs_attr_value(ntfs_attr_record *attribute, uint32_t *length);
uint64_t ntfs_attr_value_size(const ntfs_attr_record *attribute);
void ntfs_attr_get_header(const ntfs_attr_record *attribute, struct ntfs_attr_header *out);
void ntfs_attr_set_header(ntfs_attr_record *attribute, const struct ntfs_attr_header *in);

[[nodiscard]] int ntfs_add_resident_attribute(ntfs_file_record *record, uint32_t type,
                                              const char *utf8_name, uint32_t value_length,
                                              const void *value, uint8_t resident_flags);
// Marker data values for ntfs_add_non_resident_attribute.
extern const uint8_t ntfs_data_leave_unwritten[1];
extern const uint8_t ntfs_data_fill_ff[1];
[[nodiscard]] int ntfs_add_non_resident_attribute(ntfs_file_record *record, uint32_t type,
                                                  const char *utf8_name, const ntfs_run *run,
                                                  uint64_t size, const void *data);
[[nodiscard]] bool ntfs_attr_check_fit(ntfs_file_record *record, ntfs_attr_record *attribute,
                                       uint32_t new_pairs_length);
[[nodiscard]] int ntfs_attr_replace_runs(ntfs_file_record *record, ntfs_attr_record *attribute,
                                         const uint8_t *pairs, uint32_t length);
[[nodiscard]] int ntfs_attr_resize_value(ntfs_file_record *record, ntfs_attr_record *attribute,
                                         uint32_t offset, uint32_t old_length,
                                         const void *new_bytes, uint32_t new_length,
                                         uint32_t *header_plus_value_out);

// Decodes one pair from at most `available` bytes: bytes consumed, 0 at the
// end or on a bad header. The LCN is the signed delta; sparse runs carry
// NTFS_SPARSE_LCN.
size_t ntfs_decode_run(const uint8_t *pairs, size_t available, ntfs_run *run, int64_t *delta);
size_t ntfs_encode_run(const ntfs_run *run, uint8_t *out, size_t capacity, uint64_t previous_lcn);

struct ntfs_run_iterator;
ntfs_run_iterator *ntfs_runs_of_attr(ntfs_attr_record *attribute);
ntfs_run_iterator *ntfs_runs_of_stream(ntfs_stream *stream, uint64_t vcn);
const ntfs_run *ntfs_next_run(ntfs_run_iterator *iterator);
uint64_t ntfs_run_vcn(const ntfs_run_iterator *iterator);
// True when the walk ended on malformed pairs rather than their end.
[[nodiscard]] bool ntfs_run_iterator_failed(const ntfs_run_iterator *iterator);
ntfs_run_iterator *ntfs_copy_run_iterator(const ntfs_run_iterator *iterator);
void ntfs_free_run_iterator(ntfs_run_iterator *iterator);

struct ntfs_run_builder;
ntfs_run_builder *ntfs_run_builder_new(ntfs_volume *volume);
void ntfs_run_builder_free(ntfs_run_builder *builder);
[[nodiscard]] int ntfs_run_builder_add(ntfs_run_builder *builder, const ntfs_run *run);
// The encoded pairs so far (finish adds the terminating 0).
const uint8_t *ntfs_run_builder_pairs(ntfs_run_builder *builder, uint32_t *length);
[[nodiscard]] int ntfs_run_builder_flush(ntfs_run_builder *builder);
[[nodiscard]] int ntfs_run_builder_finish(ntfs_run_builder *builder, ntfs_file_record *record,
                                          ntfs_attr_record *attribute);
[[nodiscard]] int ntfs_run_builder_commit(ntfs_run_builder *builder, ntfs_file_record *record,
                                          ntfs_attr_record *attribute);
