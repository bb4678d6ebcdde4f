/*
 * Translates between the packed run pairs of a non-resident attribute and lists of cluster runs.
 * Reading goes through decode_pairs, which turns relative offsets into absolute clusters and fills
 * either an iterator or the map cached in a stream. Writing goes through a builder: add runs in
 * VCN order, then finish or commit, which flushes the last run, ends the list and puts it into the
 * attribute. A cached map isn't updated by a rewrite, so it has to be forgotten before the
 * stream's runs are looked up again.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Owns a copy of its runs, so forgetting a stream's map leaves an iterator made from it usable.
struct ntfs_run_iterator {
    std::vector<ntfs_mapped_run> runs;
    size_t index = 0;
    bool failed = false;
    ntfs_run current{};
    uint64_t current_vcn = 0;
};

struct ntfs_run_builder {
    ntfs_volume *volume = nullptr;
    std::vector<uint8_t> pairs; // mft_record_size bytes of room
    uint32_t length = 0;
    // Last run added, held back unencoded because the next one may extend it.
    ntfs_run pending{0, 0};
    // Start of the last encoded run that isn't sparse; the next offset is stored relative to it.
    uint64_t last_lcn = 0;
};

// Returns the bytes consumed, or 0 both at the end marker and for a malformed run, so a caller
// that must tell them apart tests for the zero byte first. For a run that isn't sparse,
// run->offset receives the raw delta, not an absolute cluster. Example: 21 18 34 56 has one length
// byte and two offset bytes, giving count 0x18, delta 0x5634 and a result of 4.
size_t ntfs_decode_run(const uint8_t *pairs, size_t available, ntfs_run *run, int64_t *delta) {
    if (available == 0 || pairs[0] == 0) return 0;
    uint8_t header = pairs[0];
    uint32_t length_bytes = header & 0x0F;
    uint32_t offset_bytes = header >> 4;
    if (header >= 0x90 || length_bytes > 8) {
        fsu_log("ntfs: bad offset/size in run (%02x)\n", header);
        return 0;
    }
    if (length_bytes == 0) return 0;
    // Decode only what lies inside the attribute.
    if (1 + length_bytes + offset_bytes > available) return 0;
    uint64_t count = 0;
    for (uint32_t i = 0; i < length_bytes; ++i) count |= uint64_t(pairs[1 + i]) << (8 * i);
    if (count == 0 || count >> 62) return 0;
    run->count = count;
    if (offset_bytes == 0) {
        run->offset = NTFS_SPARSE_LCN;
        if (delta) *delta = 0;
    } else {
        uint64_t value = 0;
        for (uint32_t i = 0; i < offset_bytes; ++i)
            value |= uint64_t(pairs[1 + length_bytes + i]) << (8 * i);
        // Sign-extends a short offset: the single byte F0 becomes -16. Eight bytes already fill
        // the value, and shifting by 64 would be undefined.
        if (offset_bytes < 8 && (value >> (8 * offset_bytes - 1)) & 1)
            value |= ~0ull << (8 * offset_bytes);
        if (delta) *delta = int64_t(value);
        run->offset = value;
    }
    return 1 + length_bytes + offset_bytes;
}

namespace {

// Bytes of the shortest little-endian two's-complement form of v.
uint32_t signed_width(int64_t v) {
    uint32_t n = 1;
    // Stops at 8 without testing the range, since the shift for n = 8 would overflow. 127 needs
    // one byte, 128 two, -128 one.
    while (n < 8) {
        int64_t lo = -(int64_t(1) << (8 * n - 1));
        int64_t hi = (int64_t(1) << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++n;
    }
    return n;
}

// Decodes pairs [0, length) into runs from start_vcn; failed on malformed pairs.
bool decode_pairs(const uint8_t *pairs, size_t length, uint64_t start_vcn,
                  std::vector<ntfs_mapped_run> *out, uint64_t *end_vcn) {
    size_t pos = 0;
    int64_t lcn = 0;
    uint64_t vcn = start_vcn;
    while (pos < length) {
        if (pairs[pos] == 0) {
            *end_vcn = vcn;
            return true;
        }
        ntfs_run run;
        int64_t delta;
        size_t used = ntfs_decode_run(pairs + pos, length - pos, &run, &delta);
        if (!used) break;
        pos += used;
        uint64_t lcn_out = NTFS_SPARSE_LCN;
        if (run.offset != NTFS_SPARSE_LCN) {
            int64_t next;
            // The running cluster may not overflow or fall below -1. A result of exactly -1 yields
            // a sparse run and leaves lcn as the base for the next delta.
            if (__builtin_add_overflow(lcn, delta, &next) || next < -1) break;
            if (next >= 0) {
                lcn = next;
                lcn_out = uint64_t(next);
            }
        }
        if (vcn + run.count < vcn) break;
        out->push_back({vcn, lcn_out, run.count});
        vcn += run.count;
    }
    *end_vcn = vcn;
    // Running out of bytes without a zero header is a failure too. Runs decoded before the fault
    // stay in out, so the caller must drop or flag them.
    return false;
}

} // namespace

// Returns the bytes written, or 0 with out untouched when the run doesn't fit.
size_t ntfs_encode_run(const ntfs_run *run, uint8_t *out, size_t capacity, uint64_t previous_lcn) {
    if (capacity < 3) return 0;
    // The count is sized as a signed number, so its top bit stays clear: 128 is stored as 80 00.
    uint32_t length_bytes = signed_width(int64_t(run->count));
    uint32_t offset_bytes = 0;
    int64_t delta = 0;
    if (run->offset != NTFS_SPARSE_LCN) {
        // The unsigned difference wraps and the cast makes it negative for a backward step: from
        // 100 to 40 gives -60.
        delta = int64_t(run->offset - previous_lcn);
        offset_bytes = signed_width(delta);
    }
    if (1 + length_bytes + offset_bytes > capacity) return 0;
    out[0] = uint8_t((offset_bytes << 4) | length_bytes);
    for (uint32_t i = 0; i < length_bytes; ++i) out[1 + i] = uint8_t(run->count >> (8 * i));
    for (uint32_t i = 0; i < offset_bytes; ++i)
        out[1 + length_bytes + i] = uint8_t(uint64_t(delta) >> (8 * i));
    return 1 + length_bytes + offset_bytes;
}

// Null means a resident attribute or no memory. Bad pairs still give an iterator, holding the runs
// before the fault, so check ntfs_run_iterator_failed before relying on the list.
ntfs_run_iterator *ntfs_runs_of_attr(ntfs_attr_record *attribute) {
    const uint8_t *a = ntfs_bytes(attribute);
    if (!a[8]) return nullptr;
    auto *it = new (std::nothrow) ntfs_run_iterator();
    if (!it) return nullptr;
    ntfs_attr_header h;
    ntfs_attr_get_header(attribute, &h);
    uint64_t end_vcn;
    if (h.pairs_offset <= h.length)
        it->failed = !decode_pairs(a + h.pairs_offset, h.length - h.pairs_offset, h.start_vcn,
                                   &it->runs, &end_vcn);
    else
        it->failed = true;
    return it;
}

// Starts exactly at vcn by trimming the run that contains it: with vcn 13, a run at VCN 10,
// cluster 500, count 8 becomes VCN 13, cluster 503, count 5.
ntfs_run_iterator *ntfs_runs_of_stream(ntfs_stream *stream, uint64_t vcn) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    const std::vector<ntfs_mapped_run> *map = ntfs_stream_map(stream);
    if (!map) return nullptr;
    auto *it = new (std::nothrow) ntfs_run_iterator();
    if (!it) return nullptr;
    for (const ntfs_mapped_run &r : *map) {
        if (r.vcn + r.count <= vcn) continue;
        if (r.vcn < vcn) {
            uint64_t skip = vcn - r.vcn;
            uint64_t lcn = r.lcn == NTFS_SPARSE_LCN ? r.lcn : r.lcn + skip;
            it->runs.push_back({vcn, lcn, r.count - skip});
        } else {
            it->runs.push_back(r);
        }
    }
    return it;
}

// The result points into the iterator: the next call overwrites it and freeing the iterator ends
// it.
const ntfs_run *ntfs_next_run(ntfs_run_iterator *iterator) {
    if (!iterator || iterator->index >= iterator->runs.size()) return nullptr;
    const ntfs_mapped_run &r = iterator->runs[iterator->index++];
    iterator->current = {r.lcn, r.count};
    iterator->current_vcn = r.vcn;
    return &iterator->current;
}

// Belongs to the run last returned by ntfs_next_run.
uint64_t ntfs_run_vcn(const ntfs_run_iterator *iterator) {
    return iterator->current_vcn;
}
bool ntfs_run_iterator_failed(const ntfs_run_iterator *iterator) {
    return iterator->failed;
}

// The copy keeps the current position and then advances independently; it needs its own free.
ntfs_run_iterator *ntfs_copy_run_iterator(const ntfs_run_iterator *iterator) {
    return new (std::nothrow) ntfs_run_iterator(*iterator);
}

void ntfs_free_run_iterator(ntfs_run_iterator *iterator) {
    delete iterator;
}

ntfs_run_builder *ntfs_run_builder_new(ntfs_volume *volume) {
    auto *builder = new (std::nothrow) ntfs_run_builder();
    if (!builder) {
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return nullptr;
    }
    builder->volume = volume;
    // The buffer never grows, so a list too long for one record fails with NTFS_ERR_FRAGMENTED.
    builder->pairs.assign(volume->mft_record_size, 0);
    return builder;
}

void ntfs_run_builder_free(ntfs_run_builder *builder) {
    delete builder;
}

// Merges neighbours before encoding: {100, 4} followed by {104, 6} becomes {100, 10}. Otherwise
// the pending run is encoded and the new one takes its place.
int ntfs_run_builder_add(ntfs_run_builder *builder, const ntfs_run *run) {
    ntfs_run &p = builder->pending;
    bool both_sparse = p.offset == NTFS_SPARSE_LCN && run->offset == NTFS_SPARSE_LCN;
    bool adjoining = p.offset != NTFS_SPARSE_LCN && run->offset != NTFS_SPARSE_LCN &&
                     p.offset + p.count == run->offset;
    if (p.count && run->count && (both_sparse || adjoining)) {
        p.count += run->count;
        return 0;
    }
    if (p.count) {
        size_t room = builder->pairs.size() - builder->length;
        size_t used =
            ntfs_encode_run(&p, builder->pairs.data() + builder->length, room, builder->last_lcn);
        if (!used) return NTFS_ERROR(builder->volume, NTFS_ERR_FRAGMENTED);
        builder->length += uint32_t(used);
        // Sparse runs store no offset, so they must not move the base; decode_pairs keeps its own
        // the same way.
        if (p.offset != NTFS_SPARSE_LCN) builder->last_lcn = p.offset;
    }
    p = *run;
    return 0;
}

int ntfs_run_builder_flush(ntfs_run_builder *builder) {
    // An empty run can't merge, so adding it pushes out the pending one, and it is itself never
    // encoded.
    ntfs_run empty{0, 0};
    if (ntfs_run_builder_add(builder, &empty) < 0) return -1;
    // One byte must remain for the end marker, which length doesn't count.
    if (builder->length >= builder->pairs.size())
        return NTFS_ERROR(builder->volume, NTFS_ERR_FRAGMENTED);
    builder->pairs[builder->length] = 0;
    return 0;
}

// Before a flush the pending run is absent from both the bytes and the length.
const uint8_t *ntfs_run_builder_pairs(ntfs_run_builder *builder, uint32_t *length) {
    if (length) *length = builder->length;
    return builder->pairs.data();
}

// Changes only the record in memory; the caller writes it, and saves the old bytes first if it may
// need to restore them. The + 1 takes in the end marker.
int ntfs_run_builder_finish(ntfs_run_builder *builder, ntfs_file_record *record,
                            ntfs_attr_record *attribute) {
    if (ntfs_run_builder_flush(builder) < 0) return -1;
    return ntfs_attr_replace_runs(record, attribute, builder->pairs.data(), builder->length + 1);
}

int ntfs_run_builder_commit(ntfs_run_builder *builder, ntfs_file_record *record,
                            ntfs_attr_record *attribute) {
    ntfs_call_scope scope(ntfs_record_volume(record));
    if (ntfs_run_builder_finish(builder, record, attribute) < 0) return -1;
    return ntfs_write_record_of(record);
}

ntfs_attr_record *ntfs_stream_find_extent(ntfs_stream *stream, uint64_t vcn,
                                          ntfs_file_record **found_record) {
    auto *base = reinterpret_cast<ntfs_file_record *>(stream->entry->record);
    return ntfs_find_attr(base, stream->type, stream->name, stream->name_length, -1, vcn,
                          found_record);
}

void ntfs_stream_forget_map(ntfs_stream *stream) {
    stream->map.clear();
    stream->map_valid = false;
}

// Builds the map on first use, extent by extent. Resident data gives an empty map, not null; null
// means failure, and the next call tries again.
const std::vector<ntfs_mapped_run> *ntfs_stream_map(ntfs_stream *stream) {
    // A nested call during the build gets the runs mapped so far instead of starting the build
    // again.
    if (stream->map_valid || stream->map_building) return &stream->map;
    ntfs_volume *volume = stream->volume;
    stream->map.clear();
    stream->map_building = true;
    uint64_t vcn = 0, total = 0;
    bool ok = true;
    // Each extent starts where the previous one ended, so the walk ends.
    for (;;) {
        ntfs_file_record *record = nullptr;
        ntfs_attr_record *attribute = ntfs_stream_find_extent(stream, vcn, &record);
        if (!attribute) {
            ok = false;
            if (!volume->last_error) NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
            break;
        }
        ntfs_attr_header h;
        ntfs_attr_get_header(attribute, &h);
        if (!h.non_resident) {
            ntfs_release_file(record);
            break;
        }
        if (h.start_vcn != vcn) {
            ntfs_release_file(record);
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            ok = false;
            break;
        }
        // The total is taken from the first extent and bounds the whole walk.
        if (vcn == 0) {
            total = h.allocated_size / volume->cluster_size;
            if (total == 0) {
                ntfs_release_file(record);
                break;
            }
        }
        uint64_t end_vcn = vcn;
        bool decoded = decode_pairs(ntfs_bytes(attribute) + h.pairs_offset,
                                    h.length - h.pairs_offset, vcn, &stream->map, &end_vcn);
        ntfs_release_file(record);
        // The pairs must cover exactly what the header claims: last_vcn 99 requires decoding to
        // end at 100. UINT64_MAX is excluded first because adding 1 would wrap to 0.
        if (!decoded || h.last_vcn == UINT64_MAX || end_vcn != h.last_vcn + 1 || end_vcn > total) {
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            ok = false;
            break;
        }
        vcn = end_vcn;
        if (vcn >= total) break;
    }
    stream->map_building = false;
    if (!ok) {
        stream->map.clear();
        return nullptr;
    }
    stream->map_valid = true;
    return &stream->map;
}
