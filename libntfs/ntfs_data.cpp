/*
 * Reads, writes and resizes the value of an attribute, kept either inside its file record or in
 * clusters named by a run map. An access first finds the attribute's extent: a resident value is
 * handled in the record, and other values go through the stream's cached map, where a run without
 * clusters is a hole that reads as zeros. Code that changes the map works on a copy, encodes it
 * into the first extent's record, writes that record and only then puts the copy into the stream.
 * Newly allocated clusters are filled before the record names them, and clusters cut off are freed
 * after it stops naming them. Changed maps and sizes are then passed on to other open streams of
 * the same attribute.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The most bytes one LZNT1 chunk unpacks to; read_compressed never asks the decoder for more at
// once.
constexpr uint32_t CHUNK = 4096;
// Bytes per write when truncate_stream fills new clusters, so a 4096-byte cluster takes eight
// writes.
constexpr uint32_t FILL_CHUNK = 512;

// Index of the run holding vcn in a sorted map, or map.size().
size_t run_index(const std::vector<ntfs_mapped_run> &map, uint64_t vcn) {
    // This finds the first run that starts after vcn, so the run before it is the only one that
    // can hold vcn. With runs at VCN 0 (4 clusters) and VCN 8 (2 clusters), VCN 5 picks the run at
    // 0, which ends at 4, and the answer is map.size().
    auto it = std::upper_bound(map.begin(), map.end(), vcn,
                               [](uint64_t v, const ntfs_mapped_run &r) { return v < r.vcn; });
    // The map is empty or starts after vcn; stepping back from here would leave the vector.
    if (it == map.begin()) return map.size();
    --it;
    if (vcn >= it->vcn + it->count) return map.size();
    return size_t(it - map.begin());
}

// Reads [pos, pos + length) of an uncompressed stream through its map; bytes
// at or past `valid` read as zeros.
int read_mapped(ntfs_stream *stream, const std::vector<ntfs_mapped_run> &map, uint64_t pos,
                uint8_t *out, uint64_t length, uint64_t valid) {
    ntfs_volume *volume = stream->volume;
    uint64_t cs = volume->cluster_size;
    while (length) {
        // Each pass serves only the part of the range that lies in one run, then looks up the next
        // position again.
        size_t i = run_index(map, pos / cs);
        if (i == map.size()) return NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
        const ntfs_mapped_run &r = map[i];
        uint64_t run_end = (r.vcn + r.count) * cs;
        uint64_t slice = std::min(length, run_end - pos);
        // Only the part below valid comes from disk. With pos 1000, a slice of 3096 and valid
        // 1500, 500 bytes are read and 2596 are zeroed.
        uint64_t real = pos < valid ? std::min(slice, valid - pos) : 0;
        if (r.lcn == NTFS_SPARSE_LCN) {
            real = 0;
        } else if (real) {
            // The run has to pass this check before its LCN is turned into a volume offset.
            if (ntfs_check_clusters(volume, r.lcn, r.count) < 0) return -1;
            // The run's start on the volume plus the distance into the run. With 4096-byte
            // clusters and a run at VCN 8, LCN 100, position 36864 becomes 409600 + 4096 = 413696.
            uint64_t at = r.lcn * cs + (pos - r.vcn * cs);
            if (ntfs_volume_read(volume, at, out, real) < 0) return -1;
        }
        std::memset(out + real, 0, slice - real);
        out += slice;
        pos += slice;
        length -= slice;
    }
    return 0;
}

// Writes (or zeroes, data null) [pos, pos + length) into real runs; holes
// are skipped when skip_sparse, else they fail.
int write_mapped(ntfs_stream *stream, const std::vector<ntfs_mapped_run> &map, uint64_t pos,
                 const uint8_t *data, uint64_t length, bool skip_sparse) {
    ntfs_volume *volume = stream->volume;
    uint64_t cs = volume->cluster_size;
    std::vector<uint8_t> zeros;
    while (length) {
        size_t i = run_index(map, pos / cs);
        if (i == map.size()) return NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
        const ntfs_mapped_run &r = map[i];
        uint64_t slice = std::min(length, (r.vcn + r.count) * cs - pos);
        if (r.lcn == NTFS_SPARSE_LCN) {
            // Holes have no clusters to write to. Callers that zero a gap skip them, since they
            // read as zeros already; callers with data must have filled them first.
            if (!skip_sparse) return NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE);
        } else {
            if (ntfs_check_clusters(volume, r.lcn, r.count) < 0) return -1;
            uint64_t at = r.lcn * cs + (pos - r.vcn * cs);
            if (data) {
                if (ntfs_volume_write(volume, at, data, slice) < 0) return -1;
            } else {
                // Made once, on the first need, and reused for later runs. A slice of 100000 bytes
                // goes out as 65536 and then 34464.
                if (zeros.empty()) zeros.assign(65536, 0);
                for (uint64_t done = 0; done < slice;) {
                    uint64_t n = std::min<uint64_t>(zeros.size(), slice - done);
                    if (ntfs_volume_write(volume, at + done, zeros.data(), n) < 0) return -1;
                    done += n;
                }
            }
        }
        // Moves over skipped holes too, so data stays in step with pos; a null pointer must stay
        // null, as it selects zeroing.
        if (data) data += slice;
        pos += slice;
        length -= slice;
    }
    return 0;
}

// Clusters of one compression unit: how many real clusters lead it, and
// whether a real cluster follows a hole inside it (malformed).
struct unit_shape {
    // Equal to the unit size when the unit is stored plain; a smaller count with a hole behind it
    // means packed data.
    uint64_t real = 0;
    // The unit's first cluster is a hole; read_compressed then returns zeros without looking at
    // the rest.
    bool leading_hole = false;
    bool real_after_hole = false;
    std::vector<ntfs_mapped_run> slices; // the real clusters, in order
};

// Walks one unit run by run, clipping runs that reach past its end. In a unit of 16 clusters, 5
// real ones followed by a hole of 11 give real = 5, one slice and both flags false.
unit_shape shape_of_unit(const std::vector<ntfs_mapped_run> &map, uint64_t first_vcn,
                         uint64_t clusters) {
    unit_shape shape;
    bool hole_seen = false;
    uint64_t vcn = first_vcn;
    while (vcn < first_vcn + clusters) {
        size_t i = run_index(map, vcn);
        uint64_t slice;
        bool sparse;
        uint64_t lcn = 0;
        if (i == map.size()) {
            // VCNs that the map does not cover count as a hole up to the unit's end, so a last
            // unit cut short by the end of the map still gets a shape.
            sparse = true;
            slice = first_vcn + clusters - vcn;
        } else {
            const ntfs_mapped_run &r = map[i];
            slice = std::min(r.vcn + r.count, first_vcn + clusters) - vcn;
            sparse = r.lcn == NTFS_SPARSE_LCN;
            // A unit can begin in the middle of a run, so the LCN moves on by the same distance as
            // the VCN.
            lcn = sparse ? 0 : r.lcn + (vcn - r.vcn);
        }
        if (sparse) {
            if (vcn == first_vcn) shape.leading_hole = true;
            hole_seen = true;
        } else {
            if (hole_seen) shape.real_after_hole = true;
            shape.real += slice;
            shape.slices.push_back({vcn, lcn, slice});
        }
        vcn += slice;
    }
    return shape;
}

// Serves the range one compression unit at a time and lets the unit's shape choose between zeros,
// a plain read and unpacking. Chunks can be found only by walking from the unit's start, so a read
// in the middle still decodes what comes before it.
int64_t read_compressed(ntfs_stream *stream, const std::vector<ntfs_mapped_run> &map, uint64_t pos,
                        uint8_t *out, uint64_t length) {
    ntfs_volume *volume = stream->volume;
    uint64_t cs = volume->cluster_size;
    uint64_t unit_clusters = stream->compression_block_size;
    uint64_t unit_bytes = unit_clusters * cs;
    std::vector<uint8_t> packed, unpacked;
    uint64_t done = 0;
    while (done < length) {
        uint64_t at = pos + done;
        uint64_t unit = at / unit_bytes;
        // With units of 65536 bytes, position 70000 lies in unit 1 at offset 4464.
        uint64_t in_unit = at - unit * unit_bytes;
        uint64_t slice = std::min(length - done, unit_bytes - in_unit);
        unit_shape shape = shape_of_unit(map, unit * unit_clusters, unit_clusters);
        if (shape.leading_hole) {
            std::memset(out + done, 0, slice);
        } else if (shape.real_after_hole) {
            return NTFS_ERROR(volume, NTFS_ERR_COMPRESSED);
        } else if (shape.real == unit_clusters) {
            // With no cluster saved, the unit is stored plain. UINT64_MAX as the valid limit turns
            // off the zeroing past the initialized size.
            if (read_mapped(stream, map, at, out + done, slice, UINT64_MAX) < 0) return -1;
        } else {
            // The packed bytes are gathered into one buffer because a chunk may cross from one run
            // into another.
            packed.resize(shape.real * cs);
            uint64_t filled = 0;
            for (const ntfs_mapped_run &p : shape.slices) {
                if (ntfs_check_clusters(volume, p.lcn, p.count) < 0) return -1;
                if (ntfs_volume_read(volume, p.lcn * cs, packed.data() + filled, p.count * cs) < 0)
                    return -1;
                filled += p.count * cs;
            }
            // Decoding stops at the last byte wanted, so later chunks of the unit are not looked
            // at.
            uint64_t need = in_unit + slice;
            unpacked.assign(need, 0);
            const uint8_t *in = packed.data();
            const uint8_t *end = packed.data() + packed.size();
            uint64_t produced = 0;
            while (produced < need) {
                uint64_t want = std::min<uint64_t>(CHUNK, need - produced);
                // A zero header ends the packed data; meeting it, or running out of input, before
                // need bytes exist is an error.
                if (end - in < 2 || ntfs_le16(in) == 0)
                    return NTFS_ERROR(volume, NTFS_ERR_COMPRESSED);
                const uint8_t *next = nullptr;
                int64_t n = ntfs_lznt1_decompress(in, size_t(end - in), unpacked.data() + produced,
                                                  want, &next);
                // A chunk must give all that was asked. This keeps the start of each following
                // chunk at a multiple of 4096 in the output.
                if (n < int64_t(want)) return NTFS_ERROR(volume, NTFS_ERR_COMPRESSED);
                produced += uint64_t(n);
                in = next;
            }
            std::memcpy(out + done, unpacked.data() + in_unit, slice);
        }
        done += slice;
    }
    return int64_t(length);
}

} // namespace

// Decodes one chunk and returns the bytes produced, 0 for the end marker or -1 for bad input. Once
// the chunk's size is known to fit the input, next points past the whole chunk, even if capacity
// stops the output early.
int64_t ntfs_lznt1_decompress(const uint8_t *input, size_t input_length, uint8_t *output,
                              size_t capacity, const uint8_t **next) {
    if (next) *next = input;
    if (input_length < 2) return -1;
    uint16_t header = ntfs_le16(input);
    if (header == 0) {
        if (next) *next = input + 2;
        return 0;
    }
    // The low 12 bits hold the body length less one, and the top bit marks a compressed body.
    // Header 0xB003 means 4 compressed bytes after the header.
    size_t size = (header & 0x0FFF) + 1;
    if (size > input_length - 2) return -1;
    const uint8_t *p = input + 2;
    const uint8_t *end = p + size;
    if (next) *next = end;
    if (!(header & 0x8000)) {
        // A plain chunk must carry the full 4096 bytes, so the copy below cannot run past the
        // input.
        if ((header & 0x0FFF) != 0x0FFF) return -1;
        size_t n = std::min<size_t>(CHUNK, capacity);
        std::memcpy(output, p, n);
        return int64_t(n);
    }
    size_t out = 0;
    while (p < end && out < capacity) {
        // One flag byte describes up to eight items, lowest bit first: a clear bit is a literal
        // byte, a set bit a two-byte back reference.
        uint8_t flags = *p++;
        for (int bit = 0; bit < 8 && p < end && out < capacity; ++bit) {
            if (!(flags & (1u << bit))) {
                output[out++] = *p++;
                continue;
            }
            if (end - p < 2) return -1;
            uint16_t token = ntfs_le16(p);
            p += 2;
            // Nothing has been produced to copy from, and out - 1 below would wrap around.
            if (out == 0) return -1;
            // The split between offset and length follows the position.
            uint32_t shift = 0;
            // Up to 16 bytes of output leave 12 bits for the length and 4 for the offset. At 17
            // bytes the shift becomes 1, leaving 11 and 5; near the chunk's end it reaches 8,
            // leaving 4 and 12.
            for (size_t i = out - 1; i >= 0x10; i >>= 1) ++shift;
            uint32_t length_bits = 12 - shift;
            // After "abc", token 0x2003 splits into offset 2 and length 3, so back is 3 and count
            // is 6, and the output becomes "abcabcabc".
            size_t back = (token >> length_bits) + 1;
            size_t count = (token & ((1u << length_bits) - 1)) + 3;
            // The reference would reach before the start of the output.
            if (back > out) return -1;
            // Copied byte by byte because count may exceed back: the source then includes bytes
            // this same loop has just written, which memcpy does not allow.
            for (size_t i = 0; i < count && out < capacity; ++i, ++out)
                output[out] = output[out - back];
        }
    }
    return int64_t(out);
}

// Returns the number of bytes read, which is short at the end of the value and 0 past it, or a
// negative number on failure.
int64_t ntfs_real_read(ntfs_stream *stream, uint64_t offset, void *buffer, uint64_t length,
                       void *) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    ntfs_volume *volume = stream->volume;
    uint64_t cs = volume->cluster_size;
    ntfs_file_record *record = nullptr;
    ntfs_attr_record *attribute = ntfs_stream_find_extent(stream, offset / cs, &record);
    if (!attribute) {
        fsu_log("ntfs: couldn't find extended attribute for read\n");
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    // Byte 8 is the non-resident flag; zero means the value lies in the record itself.
    if (!ntfs_bytes(attribute)[8]) {
        uint32_t value_length = 0;
        uint8_t *value = ntfs_attr_value(attribute, &value_length);
        int64_t n = 0;
        if (offset < value_length) {
            n = int64_t(std::min<uint64_t>(length, value_length - offset));
            // The value points into the record, so the copy has to come before the release.
            std::memcpy(out, value + offset, size_t(n));
        }
        ntfs_release_file(record);
        return n;
    }
    ntfs_release_file(record);
    if (offset >= stream->size) return 0;
    // Cannot wrap, since offsets at or past the size have already returned.
    length = std::min(length, stream->size - offset);
    if (!length) return 0;
    const std::vector<ntfs_mapped_run> *map = ntfs_stream_map(stream);
    if (!map) return -1;
    if (stream->compression_block_size) return read_compressed(stream, *map, offset, out, length);
    // Past the initialized size the data reads as zeros, whatever the clusters hold.
    uint64_t valid = std::min(stream->initialized_size, stream->size);
    if (read_mapped(stream, *map, offset, out, length, valid) < 0) return -1;
    return int64_t(length);
}

namespace {

// The first extent's record and attribute, held until released.
struct first_extent {
    ntfs_file_record *record = nullptr;
    ntfs_attr_record *attribute = nullptr;
    // A decoded copy: changes reach the record only through ntfs_attr_set_header.
    ntfs_attr_header header{};
    // Releases the record on each way out of the caller, so early returns need no cleanup. The
    // attribute pointer must not outlive this object.
    ~first_extent() {
        if (record) ntfs_release_file(record);
    }
};

int load_first_extent(ntfs_stream *stream, first_extent *first) {
    // VCN 0 selects the extent whose header carries the sizes of the whole attribute.
    first->attribute = ntfs_stream_find_extent(stream, 0, &first->record);
    if (!first->attribute) return -1;
    ntfs_attr_get_header(first->attribute, &first->header);
    return 0;
}

// The extent is the whole attribute when it maps every allocated cluster.
bool single_extent(ntfs_volume *volume, const ntfs_attr_header &h) {
    if (h.allocated_size == 0) return true;
    // UINT64_MAX is ruled out first because adding one would wrap it to zero. With 4096-byte
    // clusters, VCNs 0 to 9 must match an allocated size of 40960; a smaller product means other
    // extents map the rest.
    return h.last_vcn != UINT64_MAX &&
           (h.last_vcn + 1 - h.start_vcn) * volume->cluster_size == h.allocated_size;
}

uint64_t real_clusters(const std::vector<ntfs_mapped_run> &map) {
    uint64_t n = 0;
    // Runs of 4 real, 12 hole and 2 real clusters count as 6. Callers multiply this by the cluster
    // size to get the compressed_size field.
    for (const ntfs_mapped_run &r : map)
        if (r.lcn != NTFS_SPARSE_LCN) n += r.count;
    return n;
}

// Encodes a map into the first extent's pairs (in memory only).
int store_map(ntfs_volume *volume, first_extent *first, const std::vector<ntfs_mapped_run> &map) {
    // Callers copy the record's bytes beforehand and put them back if this fails. Writing the
    // record to disk is also left to them.
    ntfs_run_builder *builder = ntfs_run_builder_new(volume);
    if (!builder) return -1;
    int result = 0;
    for (const ntfs_mapped_run &r : map) {
        ntfs_run run{r.lcn, r.count};
        if (ntfs_run_builder_add(builder, &run) < 0) {
            result = -1;
            break;
        }
    }
    if (result == 0) result = ntfs_run_builder_finish(builder, first->record, first->attribute);
    ntfs_run_builder_free(builder);
    return result;
}

// Undoes allocations on failure and also gives back the clusters a successful shrink cut off. The
// caller's result does not depend on whether freeing works.
void free_runs(ntfs_volume *volume, const std::vector<ntfs_run> &runs) {
    // Best effort, on paths that fail already.
    for (const ntfs_run &r : runs) (void)ntfs_free_clusters(volume, &r);
}

// Replaces the hole clusters [from, to) of map with the runs given.
void splice_runs(std::vector<ntfs_mapped_run> *map, uint64_t from, uint64_t to,
                 const std::vector<ntfs_run> &runs) {
    // The counts in runs must add up to to - from, or the map gets a gap or an overlap. Filling
    // [16, 32) of a hole over VCNs 0 to 47 gives a hole of 16, the new runs from VCN 16, and a
    // hole of 16 at VCN 32.
    std::vector<ntfs_mapped_run> out;
    for (const ntfs_mapped_run &r : *map) {
        uint64_t end = r.vcn + r.count;
        if (end <= from || r.vcn >= to) {
            out.push_back(r);
            continue;
        }
        // [from, to) lies inside this one hole.
        if (r.vcn < from) out.push_back({r.vcn, r.lcn, from - r.vcn});
        uint64_t vcn = from;
        for (const ntfs_run &n : runs) {
            out.push_back({vcn, n.offset, n.count});
            vcn += n.count;
        }
        if (end > to) out.push_back({to, r.lcn, end - to});
    }
    *map = out;
}

// Other open streams of the same attribute drop their run maps and take the
// new sizes, so no handle reads through a stale map.
void refresh_peers(ntfs_stream *stream) {
    ntfs_volume *volume = stream->volume;
    // The streams form a ring with the volume's own link as its head, so coming back to the head
    // ends the walk.
    for (ntfs_ring *l = volume->streams.next; l != &volume->streams; l = l->next) {
        // The cast relies on the ring link being the first member of ntfs_stream.
        auto *peer = reinterpret_cast<ntfs_stream *>(l);
        if (peer == stream || peer->reference != stream->reference || peer->type != stream->type ||
            peer->name_length != stream->name_length ||
            std::memcmp(peer->name, stream->name, 2u * uint32_t(std::max(0, peer->name_length))))
            continue;
        ntfs_stream_forget_map(peer);
        peer->size = stream->size;
        peer->initialized_size = stream->initialized_size;
    }
}

} // namespace

// Writes within the stream's present size and returns the bytes written; it never extends the
// stream, and it also serves resident values. For clusters the order is: fill holes, zero the gap
// after the initialized size, write the data, raise the initialized size.
static int64_t write_non_resident(ntfs_stream *stream, uint64_t offset, const void *buffer,
                                  uint64_t length) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    if (length == 0) return 0;
    ntfs_volume *volume = stream->volume;
    uint64_t cs = volume->cluster_size;
    ntfs_file_record *record = nullptr;
    ntfs_attr_record *attribute = ntfs_stream_find_extent(stream, offset / cs, &record);
    if (!attribute) {
        fsu_log("ntfs: couldn't find extended attribute for write\n");
        return -1;
    }
    // Set before the first change, so it stands even when the write fails half-way.
    volume->log_reset_pending = 1;
    const uint8_t *data = static_cast<const uint8_t *>(buffer);
    if (!ntfs_bytes(attribute)[8]) {
        uint32_t value_length = 0;
        uint8_t *value = ntfs_attr_value(attribute, &value_length);
        if (offset >= value_length) {
            ntfs_release_file(record);
            return 0;
        }
        uint64_t n = std::min<uint64_t>(length, value_length - offset);
        std::memcpy(value + offset, data, n);
        // The copy changed only the record in memory; this call takes it to disk.
        int r = ntfs_write_record_of(record);
        ntfs_release_file(record);
        return r < 0 ? -1 : int64_t(n);
    }
    ntfs_release_file(record);
    if (stream->compression_block_size) return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    if (offset >= stream->size) return 0;
    length = std::min(length, stream->size - offset);
    const std::vector<ntfs_mapped_run> *current = ntfs_stream_map(stream);
    if (!current) return -1;
    // Working on a copy leaves the cached map unchanged if a later step fails.
    std::vector<ntfs_mapped_run> map = *current;
    // An empty map has no last run for back() to return.
    if (map.empty()) return 0;
    uint64_t mapped_end = (map.back().vcn + map.back().count) * cs;
    if (offset >= mapped_end) return 0;
    length = std::min(length, mapped_end - offset);

    // Holes the range touches are filled in whole units.
    first_extent first;
    if (load_first_extent(stream, &first) < 0) return -1;
    // The header stores the unit as a power of two: 4 means 16 clusters.
    uint64_t unit = first.header.compression_unit ? (1ull << first.header.compression_unit) : 1;
    std::vector<ntfs_run> allocated;
    std::vector<std::pair<uint64_t, uint64_t>> holes; // filled VCN ranges
    uint64_t first_vcn = offset / cs, last_vcn = (offset + length - 1) / cs;
    for (size_t i = run_index(map, first_vcn); i < map.size() && map[i].vcn <= last_vcn;) {
        const ntfs_mapped_run r = map[i];
        if (r.lcn != NTFS_SPARSE_LCN) {
            ++i;
            continue;
        }
        // The range is widened to whole units but kept inside the hole. With units of 16 and a
        // hole over VCNs 0 to 63, a write to VCN 20 fills 16 to 31.
        uint64_t from = std::max(r.vcn, first_vcn / unit * unit);
        uint64_t to = std::min(r.vcn + r.count, (last_vcn / unit + 1) * unit);
        // store_map puts the whole map into the first extent, which is right only when no other
        // extent holds part of it.
        if (!single_extent(volume, first.header)) {
            free_runs(volume, allocated);
            return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
        }
        // An encoded run with clusters takes at least three bytes, so a record of 1024 bytes could
        // not hold more than 341 of them.
        std::vector<ntfs_run> runs(std::max<uint64_t>(1, volume->mft_record_size / 3));
        // The first entry carries the request; the allocator replaces it with the runs it found
        // and returns their number.
        runs[0] = {0, to - from};
        int n = ntfs_allocate_runs(volume, runs.data(), uint32_t(runs.size()));
        if (n <= 0) {
            free_runs(volume, allocated);
            if (n == 0) NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
            return -1;
        }
        runs.resize(size_t(n));
        // Runs from all holes are collected so that a failure at a later hole can free the earlier
        // ones as well.
        allocated.insert(allocated.end(), runs.begin(), runs.end());
        holes.push_back({from, to});
        splice_runs(&map, from, to, runs);
        // The splice changed the indexes, so the walk resumes by VCN. If the hole ended the map,
        // the lookup gives map.size() and the loop stops.
        i = run_index(map, to);
    }
    if (!allocated.empty()) {
        // New clusters hold zeros around the data before the record names them.
        for (auto &[from, to] : holes) {
            if (write_mapped(stream, map, from * cs, nullptr, (to - from) * cs, false) < 0) {
                free_runs(volume, allocated);
                return -1;
            }
        }
        // Lets a failure below put the record in memory back as it was.
        std::vector<uint8_t> saved(ntfs_bytes(first.record),
                                   ntfs_bytes(first.record) + volume->mft_record_size);
        ntfs_attr_record *attr = first.attribute;
        if (store_map(volume, &first, map) < 0) {
            std::memcpy(ntfs_bytes(first.record), saved.data(), saved.size());
            free_runs(volume, allocated);
            return -1;
        }
        ntfs_attr_header h;
        ntfs_attr_get_header(attr, &h);
        h.compressed_size = real_clusters(map) * cs;
        ntfs_attr_set_header(attr, &h);
        // From here on the record on disk names the new clusters; until this succeeds they can
        // still be freed.
        if (ntfs_write_record_of(first.record) < 0) {
            std::memcpy(ntfs_bytes(first.record), saved.data(), saved.size());
            free_runs(volume, allocated);
            return -1;
        }
        stream->map = map;
        refresh_peers(stream);
    }
    // A write past the initialized size zeroes the gap and raises it.
    uint64_t valid = std::min(stream->initialized_size, stream->size);
    // Holes in the gap are skipped because they read as zeros. With 1000 valid bytes and a write
    // at 5000, bytes 1000 to 4999 are zeroed so that old cluster contents never show.
    if (offset > valid && write_mapped(stream, map, valid, nullptr, offset - valid, true) < 0)
        return -1;
    // The data goes out before the initialized size is raised. If the second step fails, the new
    // tail still reads as zeros.
    if (write_mapped(stream, map, offset, data, length, false) < 0) return -1;
    if (offset + length > stream->initialized_size) {
        ntfs_attr_header h;
        ntfs_attr_get_header(first.attribute, &h);
        h.initialized_size = offset + length;
        ntfs_attr_set_header(first.attribute, &h);
        if (ntfs_write_record_of(first.record) < 0) return -1;
        stream->initialized_size = offset + length;
        refresh_peers(stream);
    }
    return int64_t(length);
}

int64_t ntfs_write_non_resident(ntfs_stream *stream, uint64_t offset, const void *buffer,
                                uint64_t length) {
    // The vectors used by the write can throw when memory runs out; -1 is the result given for
    // that case.
    return ntfs_no_throw<int64_t>(stream ? stream->volume : nullptr, -1, [&] {
        return write_non_resident(stream, offset, buffer, length);
    });
}

// A file's sizes are repeated in its name attributes and in the parent directory's index entry for
// each name. This changes the record in memory only, so the caller must write it, while index
// entries are written here. A failed index write gives -1 but does not stop the remaining names.
int ntfs_update_file_name_sizes(ntfs_volume *volume, ntfs_file_record *record, uint64_t allocated,
                                uint64_t data_size) {
    bool at_end = false;
    bool warned = false;
    int result = 0;
    for (ntfs_attr_record *a = ntfs_first_attr(record, &at_end); a;
         a = ntfs_next_attr(record, a, &at_end)) {
        ntfs_attr_header h;
        ntfs_attr_get_header(a, &h);
        if (h.type != NTFS_AT_FILE_NAME) continue;
        if (h.non_resident) {
            fsu_log(warned ? "ntfs: warning: file name attribute non-resident\n"
                           : "ntfs: warning: attribute non-resident\n");
            warned = true;
            return result;
        }
        uint32_t length = 0;
        uint8_t *value = ntfs_attr_value(a, &length);
        // The name length counts 16-bit units, hence the doubling. A value too short for its own
        // name is skipped.
        if (length < NTFS_FILE_NAME_HEADER_SIZE ||
            NTFS_FN_NAME + 2u * value[NTFS_FN_NAME_LENGTH] > length)
            continue;
        ntfs_put64(value + NTFS_FN_ALLOCATED_SIZE, allocated);
        ntfs_put64(value + NTFS_FN_DATA_SIZE, data_size);
        // The value starts with the parent's reference; the mask drops the sequence number in the
        // top 16 bits, so 0x0005000000000005 gives record 5.
        uint64_t parent = ntfs_le64(value) & NTFS_RECORD_NUMBER_MASK;
        std::vector<uint16_t> name =
            ntfs_name_units(value + NTFS_FN_NAME, value[NTFS_FN_NAME_LENGTH]);
        ntfs_index_buffer *hit =
            ntfs_index_lookup(volume, parent, name.data(), uint32_t(name.size()));
        // A name without an index entry is passed over and does not count as a failure.
        if (!hit) continue;
        uint32_t key_length = 0;
        uint8_t *key = ntfs_index_buffer_key(hit, &key_length);
        // The key must reach the end of the data size field, the later of the two written here.
        if (key && key_length >= NTFS_FN_DATA_SIZE + 8) {
            ntfs_put64(key + NTFS_FN_ALLOCATED_SIZE, allocated);
            ntfs_put64(key + NTFS_FN_DATA_SIZE, data_size);
            if (ntfs_release_index_buffer(hit, true) < 0) result = -1;
        } else {
            (void)ntfs_release_index_buffer(hit, false); // nothing to write back
        }
    }
    return result;
}

// Sets a new size, in the record for resident values or by cutting or extending the run map. A
// negative result can also mean that the stream was resized but a directory entry could not be
// updated.
static int truncate_stream(ntfs_stream *stream, uint64_t new_size) {
    ntfs_call_scope scope(stream ? stream->volume : nullptr);
    ntfs_volume *volume = stream->volume;
    uint64_t cs = volume->cluster_size;
    first_extent first;
    if (load_first_extent(stream, &first) < 0) return -1;
    // Only the unnamed data stream's size is repeated in file names and directory entries.
    bool unnamed_data = stream->type == NTFS_AT_DATA && stream->name_length == 0;
    // The attribute may lie in another record than the file's base record, which holds the names
    // updated below.
    auto *base = reinterpret_cast<ntfs_file_record *>(stream->entry->record);
    volume->log_reset_pending = 1;
    if (!first.header.non_resident) {
        uint32_t old = first.header.value_length;
        if (new_size > 0xFFFFFFFFull) return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
        // Growing inserts bytes at the old end, and shrinking removes them at the new end: going
        // from 100 to 60 removes 40 bytes at offset 60.
        int r = new_size >= old
                    ? ntfs_attr_resize_value(first.record, first.attribute, old, 0, nullptr,
                                             uint32_t(new_size - old), nullptr)
                    : ntfs_attr_resize_value(first.record, first.attribute, uint32_t(new_size),
                                             uint32_t(old - new_size), nullptr, 0, nullptr);
        if (r < 0) return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
        int names = 0;
        // A resident value's allocated size is rounded up to 8 bytes, so 13 is reported as 16.
        if (unnamed_data)
            names = ntfs_update_file_name_sizes(volume, base, (new_size + 7) & ~7ull, new_size);
        if (ntfs_write_record_of(first.record) < 0) return -1;
        if (base != first.record && ntfs_write_record_of(base) < 0) return -1;
        stream->size = stream->initialized_size = new_size;
        refresh_peers(stream);
        return names;
    }
    ntfs_attr_header h = first.header;
    if (!single_extent(volume, h)) {
        fsu_log("ntfs: truncating extended attribute is not supported\n");
        return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    }
    if (h.flags & NTFS_ATTR_COMPRESSED) return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    const std::vector<ntfs_mapped_run> *current = ntfs_stream_map(stream);
    if (!current) return -1;
    std::vector<ntfs_mapped_run> map = *current;
    uint64_t old_clusters = h.allocated_size / cs;
    // Rounds up: with 4096-byte clusters, 4097 bytes need 2.
    uint64_t new_clusters = (new_size + cs - 1) / cs;
    if (new_size / cs > UINT64_MAX / 2) return NTFS_ERROR(volume, NTFS_ERR_UNSUPPORTED);
    std::vector<ntfs_run> to_free, allocated;
    uint64_t valid = std::min(stream->initialized_size, stream->size);
    if (new_clusters < old_clusters) {
        std::vector<ntfs_mapped_run> kept;
        for (const ntfs_mapped_run &r : map) {
            if (r.vcn >= new_clusters) {
                // Only noted here; the clusters are freed once the shortened map is on disk.
                if (r.lcn != NTFS_SPARSE_LCN) to_free.push_back({r.lcn, r.count});
                continue;
            }
            if (r.vcn + r.count > new_clusters) {
                // A run of 8 clusters at VCN 10 cut to 13 clusters in total keeps 3 and gives back
                // 5, starting 3 past its LCN.
                uint64_t keep = new_clusters - r.vcn;
                if (r.lcn != NTFS_SPARSE_LCN) to_free.push_back({r.lcn + keep, r.count - keep});
                kept.push_back({r.vcn, r.lcn, keep});
                continue;
            }
            kept.push_back(r);
        }
        map = kept;
    } else if (new_clusters > old_clusters) {
        uint64_t extra = new_clusters - old_clusters;
        bool is_bitmap = (stream->reference & NTFS_RECORD_NUMBER_MASK) == NTFS_FILE_BITMAP &&
                         stream->type == NTFS_AT_DATA;
        // $BadClus's "$Bad" covers the volume with one hole, flag or not.
        bool bad_list = (stream->reference & NTFS_RECORD_NUMBER_MASK) == NTFS_FILE_BADCLUS &&
                        stream->type == NTFS_AT_DATA && stream->name_length > 0;
        // Growing a sparse stream only adds a hole and allocates nothing. $Bitmap is excepted and
        // gets real clusters even when flagged sparse.
        if (((h.flags & NTFS_ATTR_SPARSE) || bad_list) && !is_bitmap) {
            map.push_back({old_clusters, NTFS_SPARSE_LCN, extra});
        } else {
            bool placed = false;
            if (is_bitmap && !map.empty() && map.back().lcn != NTFS_SPARSE_LCN) {
                // The clusters after $Bitmap's last run, only when nobody owns them.
                ntfs_run want{map.back().lcn + map.back().count, extra};
                if (want.offset + want.count <= volume->num_clusters) {
                    ntfs_run found{0, extra};
                    // The search range is exactly as long as the request, so a match at its start
                    // means that all these clusters are free.
                    ntfs_run range{want.offset, extra};
                    int rc = ntfs_scan_bitmap(volume, &found, &range);
                    if (rc < 0) return -1;
                    if (rc == 0 && found.offset == want.offset) {
                        if (ntfs_allocate_clusters(volume, &want) < 0) return -1;
                        allocated.push_back(want);
                        placed = true;
                    }
                }
            }
            if (!placed) {
                std::vector<ntfs_run> runs(std::max<uint32_t>(1, volume->mft_record_size / 3));
                runs[0] = {0, extra};
                int n = ntfs_allocate_runs(volume, runs.data(), uint32_t(runs.size()));
                if (n <= 0) return n == 0 ? NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED) : -1;
                allocated.assign(runs.begin(), runs.begin() + n);
            }
            // The new runs may be scattered on the volume but take consecutive VCNs from the old
            // end.
            uint64_t vcn = old_clusters;
            for (const ntfs_run &r : allocated) {
                map.push_back({vcn, r.offset, r.count});
                vcn += r.count;
            }
            // Fill the new clusters: 0xFF for $Bitmap (used until freed), else zeros.
            std::vector<uint8_t> fill(FILL_CHUNK, is_bitmap ? 0xFF : 0x00);
            for (const ntfs_run &r : allocated) {
                uint64_t bytes = r.count * cs;
                for (uint64_t done = 0; done < bytes; done += FILL_CHUNK) {
                    if (ntfs_volume_write(volume, r.offset * cs + done, fill.data(),
                                          std::min<uint64_t>(FILL_CHUNK, bytes - done)) < 0) {
                        free_runs(volume, allocated);
                        return NTFS_ERROR(volume, NTFS_ERR_IO);
                    }
                }
            }
        }
    }
    // Bytes between the old initialized size and the new size must read as zeros.
    if (new_size > valid) {
        // Stops at the old allocation because added clusters were filled above and added holes
        // read as zeros. With 1000 valid bytes in one 4096-byte cluster and a new size of 10000,
        // bytes 1000 to 4095 are zeroed.
        uint64_t upto = std::min(new_size, old_clusters * cs);
        if (upto > valid && write_mapped(stream, map, valid, nullptr, upto - valid, true) < 0) {
            free_runs(volume, allocated);
            return -1;
        }
    }
    std::vector<uint8_t> saved(ntfs_bytes(first.record),
                               ntfs_bytes(first.record) + volume->mft_record_size);
    if (store_map(volume, &first, map) < 0) {
        std::memcpy(ntfs_bytes(first.record), saved.data(), saved.size());
        free_runs(volume, allocated);
        return -1;
    }
    // Read again because storing the map may have changed the header since it was first loaded.
    ntfs_attr_get_header(first.attribute, &h);
    h.last_vcn = new_size ? (new_size - 1) / cs : 0;
    if (new_clusters == 0) h.last_vcn = 0;
    h.allocated_size = new_clusters * cs;
    // The whole new size can count as initialized because the gap was zeroed above.
    h.data_size = h.initialized_size = new_size;
    h.compressed_size = real_clusters(map) * cs;
    ntfs_attr_set_header(first.attribute, &h);
    int names = 0;
    if (unnamed_data) names = ntfs_update_file_name_sizes(volume, base, h.allocated_size, new_size);
    if (ntfs_write_record_of(first.record) < 0) {
        std::memcpy(ntfs_bytes(first.record), saved.data(), saved.size());
        free_runs(volume, allocated);
        return -1;
    }
    // When the extent lies in another record, the names changed in the base record need a write of
    // their own.
    if (base != first.record && unnamed_data && ntfs_write_record_of(base) < 0) return -1;
    // Freed only after the record on disk stopped naming them; otherwise another file could be
    // given clusters this one still refers to.
    free_runs(volume, to_free);
    // The open stream takes the new state last, so the failures above leave its size and map as
    // they were.
    stream->size = stream->initialized_size = new_size;
    stream->map = map;
    stream->map_valid = true;
    refresh_peers(stream);
    return names;
}

int ntfs_truncate_stream(ntfs_stream *stream, uint64_t new_size) {
    // Exceptions, such as a failed vector allocation, are to end as -1 here too.
    return ntfs_no_throw<int>(stream ? stream->volume : nullptr, -1,
                              [&] { return truncate_stream(stream, new_size); });
}
