/*
 * Finds and inserts file names in a directory's B-tree index, whose top node sits in an index root
 * stream and whose further nodes are blocks of an index allocation stream. A lookup walks from the
 * root towards a leaf in one reused buffer and hands back that buffer with the matching entry's
 * position, so a caller can edit the key in place and have it written on release. Insertion adds
 * one entry to a single leaf node, first in memory and then through the stream it came from. Both
 * order names by the same case-folding comparison, and both check lengths and offsets read from
 * disk before following them.
 */
#include "ntfs_internal.h"

#include "libfsutils/text.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

// Result of a successful lookup: the node holding the match, where that node lives on disk, and
// the streams needed to write it back. It owns root and allocation; stream only aliases one of
// them, so it is never closed separately.
struct ntfs_index_buffer {
    ntfs_stream *root = nullptr;
    // Stays null until the walk first leaves the root, so a match in the root never opens it.
    ntfs_stream *allocation = nullptr;
    ntfs_stream *stream = nullptr; // the one the buffer came from
    uint64_t offset = 0;
    uint32_t length = 0;
    // Set once the buffer holds an allocation block, which must be written back with the
    // multisector call rather than plainly.
    bool indx = false;
    std::vector<uint8_t> buffer;
    uint64_t reference = 0;
    // Counted from the start of buffer. Zero means no entry was found, which no real match can
    // produce because an entry header always precedes the key.
    uint32_t key_offset = 0;
    uint32_t key_length = 0;
};

namespace {

// Bounds node lengths and lookup block sizes, which also keeps the 32-bit offset sums from
// wrapping.
constexpr uint32_t NODE_LIMIT = 0x20000;
// A B-tree deeper than this is a cycle in disguise.
constexpr int DEPTH_LIMIT = 32;

void free_buffer(ntfs_index_buffer *b) {
    if (b->allocation) ntfs_close_stream(b->allocation);
    if (b->root) ntfs_close_stream(b->root);
    delete b;
}

// Records the error before freeing, and returns null so that callers can bail out in one
// statement.
ntfs_index_buffer *fail(ntfs_index_buffer *b, ntfs_volume *volume) {
    NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    free_buffer(b);
    return nullptr;
}

// Units past the end of the volume's upcase table compare as themselves.
uint16_t fold(const ntfs_volume *volume, uint16_t unit) {
    return unit < volume->upcase_length ? volume->upcase[unit] : unit;
}

} // namespace

// Compares folded units as unsigned numbers, and lets length decide only when the shorter name is
// a prefix of the other. With a table that maps a-z to A-Z, "ab" against "ABC" matches for two
// units and then gives -1, because 2 < 3. Zero means the names are equal apart from case.
int ntfs_collate_names(ntfs_volume *volume, const uint16_t *a, uint32_t a_length, const uint16_t *b,
                       uint32_t b_length) {
    uint32_t n = std::min(a_length, b_length);
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t x = fold(volume, a[i]), y = fold(volume, b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a_length == b_length) return 0;
    return a_length < b_length ? -1 : 1;
}

// Returns the buffer on a match and null otherwise. Null for a name that isn't there leaves no
// error recorded here, while a damaged index goes through fail().
static ntfs_index_buffer *index_lookup(ntfs_volume *volume, uint64_t directory_record,
                                       const uint16_t *name, uint32_t length) {
    // Keeps the nested stream calls from each giving up a hold of the volume lock; one is released
    // when the outermost call returns.
    ntfs_call_scope scope(volume);
    auto *b = new (std::nothrow) ntfs_index_buffer();
    if (!b) {
        NTFS_ERROR(volume, NTFS_ERR_NOMEM);
        return nullptr;
    }
    b->root = ntfs_open_stream(volume, directory_record, NTFS_AT_INDEX_ROOT, "$I30");
    if (!b->root) {
        free_buffer(b);
        return nullptr;
    }
    uint32_t room = std::max(volume->mft_record_size, volume->cluster_size);
    b->buffer.assign(room, 0);
    // The buffer has at least mft_record_size bytes, so this cap keeps the read inside it.
    uint64_t want = std::min<uint64_t>(ntfs_stream_size(b->root), volume->mft_record_size);
    int64_t got = ntfs_read_stream(b->root, 0, b->buffer.data(), want);
    if (got < 32) return fail(b, volume);
    ntfs_index_root_header root;
    ntfs_decode_index_root(b->buffer.data(), &root);
    // The walk reads keys as $FILE_NAME values and relies on name order, so any other index type
    // or collation is refused.
    if (root.indexed_type != NTFS_AT_FILE_NAME || root.block_size > NODE_LIMIT ||
        root.collation != 1)
        return fail(b, volume);
    // Zero is tolerated here because a root without children needs no blocks; it is refused later
    // if the walk has to descend.
    if (root.block_size < 512 && root.block_size != 0) return fail(b, volume);
    // Grown once, before any pointer into the buffer is taken, so every later block read fits.
    if (root.block_size > b->buffer.size()) b->buffer.resize(root.block_size);
    b->stream = b->root;
    b->offset = 0;
    b->length = uint32_t(got);
    uint32_t node = NTFS_INDEX_ROOT_HEADER_SIZE;
    uint32_t data_end = uint32_t(got);
    // Index block VCNs count clusters, or 512-byte units when a block is smaller than a cluster.
    uint64_t vcn_unit = root.block_size >= volume->cluster_size ? volume->cluster_size : 512;
    for (int depth = 0; depth < DEPTH_LIMIT; ++depth) {
        if (node + NTFS_INDEX_NODE_HEADER_SIZE > data_end) return fail(b, volume);
        ntfs_index_node_header nh;
        ntfs_decode_index_node(b->buffer.data() + node, &nh);
        if (nh.index_length > NODE_LIMIT || nh.entries_offset > nh.index_length ||
            uint64_t(node) + nh.index_length > data_end)
            return fail(b, volume);
        // Entry offsets count from the node header, not from the start of the buffer.
        uint32_t pos = node + nh.entries_offset;
        uint32_t end = node + nh.index_length;
        ntfs_index_entry_header e;
        for (;;) {
            if (pos + NTFS_INDEX_ENTRY_HEADER_SIZE > end) return fail(b, volume);
            ntfs_decode_index_entry(b->buffer.data() + pos, &e);
            // The lower bound also guarantees progress: a zero length would keep the loop on the
            // same entry.
            if (e.length < NTFS_INDEX_ENTRY_HEADER_SIZE || e.length > end - pos)
                return fail(b, volume);
            // The last entry carries no key to compare, but it may still point to the subnode for
            // names greater than all others in this node.
            if (e.flags & NTFS_INDEX_ENTRY_LAST) break;
            const uint8_t *key = b->buffer.data() + pos + NTFS_INDEX_ENTRY_HEADER_SIZE;
            if (e.key_length < NTFS_FILE_NAME_HEADER_SIZE ||
                uint32_t(e.key_length) + NTFS_INDEX_ENTRY_HEADER_SIZE > e.length ||
                NTFS_FN_NAME + 2u * key[NTFS_FN_NAME_LENGTH] > e.key_length)
                return fail(b, volume);
            uint32_t key_units = key[NTFS_FN_NAME_LENGTH];
            std::vector<uint16_t> key_name = ntfs_name_units(key + NTFS_FN_NAME, key_units);
            int c = ntfs_collate_names(volume, name, length, key_name.data(), key_units);
            if (c == 0) {
                b->reference = e.reference;
                b->key_offset = pos + NTFS_INDEX_ENTRY_HEADER_SIZE;
                b->key_length = e.key_length;
                return b;
            }
            // The first greater entry is where to descend, since its subnode holds the names that
            // sort before it. Both breaks leave e and pos on the entry whose subnode is followed
            // next.
            if (c < 0) break;
            pos += e.length;
        }
        if (!(e.flags & NTFS_INDEX_ENTRY_SUBNODE)) {
            free_buffer(b);
            return nullptr;
        }
        // The child's VCN occupies the final 8 bytes of the entry, after key and padding.
        if (e.length < NTFS_INDEX_ENTRY_HEADER_SIZE + 8) return fail(b, volume);
        uint64_t child = ntfs_le64(b->buffer.data() + pos + e.length - 8);
        if (!b->allocation) {
            b->allocation =
                ntfs_open_stream(volume, directory_record, NTFS_AT_INDEX_ALLOCATION, "$I30");
            if (!b->allocation) return fail(b, volume);
        }
        // The division tests for overflow before the multiplication below is done.
        if (root.block_size < 512 || child > UINT64_MAX / vcn_unit) return fail(b, volume);
        uint64_t at = child * vcn_unit;
        // Overwrites the parent node, which is no longer needed because the walk never goes back
        // up.
        int64_t read =
            ntfs_read_multisector(b->allocation, at, b->buffer.data(), root.block_size, "INDX");
        if (read < int64_t(root.block_size)) return fail(b, volume);
        // Each block stores its own VCN, so a pointer leading to the wrong block is caught here.
        if (ntfs_le64(b->buffer.data() + NTFS_INDX_VCN) != child) return fail(b, volume);
        b->stream = b->allocation;
        b->offset = at;
        b->length = root.block_size;
        b->indx = true;
        // From here on, offsets are bounded by the whole block instead of the bytes read from the
        // root.
        node = NTFS_INDX_NODE;
        data_end = root.block_size;
    }
    return fail(b, volume);
}

ntfs_index_buffer *ntfs_index_lookup(ntfs_volume *volume, uint64_t directory_record,
                                     const uint16_t *name, uint32_t length) {
    // The vectors used during the walk can throw, and this turns running out of memory into null
    // with an error recorded.
    return ntfs_no_throw<ntfs_index_buffer *>(
        volume, nullptr, [&] { return index_lookup(volume, directory_record, name, length); });
}

// Optionally writes the node back, then frees the buffer whatever the outcome. After a -1 from a
// failed write the buffer and any key pointer taken from it are gone too.
int ntfs_release_index_buffer(ntfs_index_buffer *buffer, bool write) {
    // The volume is fetched now because the streams are closed before the scope ends.
    ntfs_call_scope scope(buffer && buffer->root ? buffer->root->volume : nullptr);
    if (!buffer) return -1;
    int result = 0;
    if (write) {
        int64_t written = buffer->indx
                              ? ntfs_write_multisector(buffer->stream, buffer->offset,
                                                       buffer->buffer.data(), buffer->length)
                              : ntfs_write_non_resident(buffer->stream, buffer->offset,
                                                        buffer->buffer.data(), buffer->length);
        if (written != int64_t(buffer->length)) result = -1;
    }
    free_buffer(buffer);
    return result;
}

uint64_t ntfs_index_buffer_reference(const ntfs_index_buffer *buffer) {
    return buffer->reference;
}

// The pointer leads into the lookup's own buffer and is valid until release. Changes made through
// it reach the disk only if the release is asked to write, and must stay within key_length.
uint8_t *ntfs_index_buffer_key(ntfs_index_buffer *buffer, uint32_t *key_length) {
    if (!buffer->key_offset) return nullptr;
    if (key_length) *key_length = buffer->key_length;
    return buffer->buffer.data() + buffer->key_offset;
}

static uint64_t lookup_name(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name) {
    ntfs_call_scope scope(volume);
    if (!utf8_name) return UINT64_MAX;
    size_t bytes = std::strlen(utf8_name);
    // UTF-16 never needs more units than UTF-8 needs bytes: a two-byte character takes one unit
    // and a four-byte character takes two.
    std::vector<uint16_t> units(bytes + 2);
    size_t count = utf8_to_utf16(utf8_name, bytes, units.data(), units.size(), true);
    // An index key stores its name length in one byte, so a longer name could not match anything.
    if (count > 255) {
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        return UINT64_MAX;
    }
    ntfs_index_buffer *hit =
        ntfs_index_lookup(volume, directory_record, units.data(), uint32_t(count));
    if (!hit) return UINT64_MAX;
    // Copied out first, because the release frees hit.
    uint64_t reference = hit->reference;
    (void)ntfs_release_index_buffer(hit, false); // nothing to write back
    return reference;
}

uint64_t ntfs_lookup_name(ntfs_volume *volume, uint64_t directory_record, const char *utf8_name) {
    return ntfs_no_throw<uint64_t>(
        volume, UINT64_MAX, [&] { return lookup_name(volume, directory_record, utf8_name); });
}

// Works purely in memory on a root node or a block's node alike, since its offsets count from
// node_header. Every check comes before the first change, so a refused insert leaves the node as
// it was. The caller compares the new index_length with allocated_length and does the writing. The
// key must be readable for its fixed header plus two bytes for each unit of its name.
int ntfs_index_node_insert(ntfs_volume *volume, uint8_t *node_header, const uint8_t *capacity_end,
                           uint64_t file_reference, const uint8_t *key) {
    ntfs_call_scope scope(volume);
    if (!node_header || !key || capacity_end < node_header + NTFS_INDEX_NODE_HEADER_SIZE)
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    ntfs_index_node_header nh;
    ntfs_decode_index_node(node_header, &nh);
    uint64_t room = uint64_t(capacity_end - node_header);
    if (nh.index_length > NODE_LIMIT || nh.entries_offset > nh.index_length ||
        nh.index_length > room || nh.entries_offset < NTFS_INDEX_NODE_HEADER_SIZE)
        return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    // An entry put beside others that have subnodes would break the tree.
    if (nh.flags & 1) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    uint32_t units = key[NTFS_FN_NAME_LENGTH];
    std::vector<uint16_t> name = ntfs_name_units(key + NTFS_FN_NAME, units), other;
    uint32_t pos = nh.entries_offset, end = nh.index_length;
    for (;;) {
        if (pos + NTFS_INDEX_ENTRY_HEADER_SIZE > end) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        ntfs_index_entry_header e;
        ntfs_decode_index_entry(node_header + pos, &e);
        if (e.length < NTFS_INDEX_ENTRY_HEADER_SIZE || e.length > end - pos || (e.length & 7))
            return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        // Tested before the last-entry flag so that a final entry with a subnode is refused as
        // well.
        if (e.flags & NTFS_INDEX_ENTRY_SUBNODE) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        if (e.flags & NTFS_INDEX_ENTRY_LAST) break;
        const uint8_t *k = node_header + pos + NTFS_INDEX_ENTRY_HEADER_SIZE;
        if (e.key_length < NTFS_FILE_NAME_HEADER_SIZE ||
            uint32_t(e.key_length) + NTFS_INDEX_ENTRY_HEADER_SIZE > e.length ||
            NTFS_FN_NAME + 2u * k[NTFS_FN_NAME_LENGTH] > e.key_length)
            return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        uint32_t k_units = k[NTFS_FN_NAME_LENGTH];
        other = ntfs_name_units(k + NTFS_FN_NAME, k_units);
        int c = ntfs_collate_names(volume, name.data(), units, other.data(), k_units);
        // Names that differ only in case count as duplicates.
        if (c == 0) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        // Stopping at the first greater name keeps the order; without one, the loop stops at the
        // last entry, so the new entry goes in front of it and that marker stays last.
        if (c < 0) break;
        pos += e.length;
    }
    uint32_t key_length = NTFS_FILE_NAME_HEADER_SIZE + 2 * units;
    // Rounds up to a multiple of 8, as the loop above demands of every entry: 92 becomes 96, and
    // 96 stays 96.
    uint32_t length = (NTFS_INDEX_ENTRY_HEADER_SIZE + key_length + 7) & ~7u;
    if (uint64_t(end) + length > room) return NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    // The tail, including the last entry, has to move before the gap is cleared. The ranges can
    // overlap, hence memmove.
    std::memmove(node_header + pos + length, node_header + pos, end - pos);
    // Clearing the gap leaves the padding after the key as zeros rather than remnants of the moved
    // entries.
    std::memset(node_header + pos, 0, length);
    ntfs_index_entry_header e{file_reference, uint16_t(length), uint16_t(key_length), 0};
    ntfs_encode_index_entry(&e, node_header + pos);
    std::memcpy(node_header + pos + NTFS_INDEX_ENTRY_HEADER_SIZE, key, key_length);
    nh.index_length = end + length;
    ntfs_encode_index_node(&nh, node_header);
    return 0;
}

// Adds the entry either to the root node, which may grow, or to the allocation block at offset 0,
// which may not. It neither descends nor splits nodes, so the caller chooses the target with
// into_root. Returns 0 once the change is written, otherwise -1.
int ntfs_index_insert(ntfs_volume *volume, uint64_t directory_record, const char *utf8_index_name,
                      const uint8_t *key, uint64_t file_reference, bool into_root) {
    ntfs_call_scope scope(volume);
    ntfs_stream *root =
        ntfs_open_stream(volume, directory_record, NTFS_AT_INDEX_ROOT, utf8_index_name);
    if (!root) return -1;
    uint64_t size = ntfs_stream_size(root);
    int result = -1;
    std::vector<uint8_t> value;
    if (size > 65536 || size < NTFS_INDEX_ROOT_HEADER_SIZE + NTFS_INDEX_NODE_HEADER_SIZE) {
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    } else {
        // The 1024 spare bytes give the root node room to grow in memory before the stream itself
        // is resized.
        value.assign(size + 1024, 0);
        if (ntfs_read_stream(root, 0, value.data(), size) != int64_t(size)) {
            NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
        } else if (into_root) {
            uint8_t *node = value.data() + NTFS_INDEX_ROOT_HEADER_SIZE;
            if (ntfs_index_node_insert(volume, node, value.data() + value.size(), file_reference,
                                       key) == 0) {
                ntfs_index_node_header nh;
                ntfs_decode_index_node(node, &nh);
                uint64_t new_size = size;
                // Slack inside the allocated length is used first, and the stream grows only by
                // the excess. If a 216-byte root has index and allocated lengths of 200, a 96-byte
                // entry makes both 296 and the stream 312 bytes.
                if (nh.index_length > nh.allocated_length) {
                    new_size = size + (nh.index_length - nh.allocated_length);
                    nh.allocated_length = nh.index_length;
                    ntfs_encode_index_node(&nh, node);
                }
                // The stream must reach its new size before the longer value is written; if it
                // can't grow, nothing is written.
                if (new_size != size && ntfs_truncate_stream(root, new_size) < 0) {
                    NTFS_ERROR(volume, NTFS_ERR_FRAGMENTED);
                } else if (ntfs_write_non_resident(root, 0, value.data(), new_size) ==
                           int64_t(new_size)) {
                    result = 0;
                }
            }
        } else {
            ntfs_index_root_header rh;
            ntfs_decode_index_root(value.data(), &rh);
            ntfs_stream *allocation = nullptr;
            std::vector<uint8_t> block;
            if (rh.block_size > 0x100000 || rh.block_size < 512) {
                NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            } else if (!(allocation =
                             ntfs_open_stream(volume, directory_record, NTFS_AT_INDEX_ALLOCATION,
                                              utf8_index_name))) {
                NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
            } else {
                block.assign(rh.block_size, 0);
                // Block 0 must identify itself as VCN 0 before it is edited.
                if (ntfs_read_multisector(allocation, 0, block.data(), rh.block_size, "INDX") !=
                        int64_t(rh.block_size) ||
                    ntfs_le64(block.data() + NTFS_INDX_VCN) != 0) {
                    NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
                } else if (ntfs_index_node_insert(volume, block.data() + NTFS_INDX_NODE,
                                                  block.data() + block.size(), file_reference,
                                                  key) == 0) {
                    // The node's allocated length bounds it inside the block.
                    ntfs_index_node_header nh;
                    ntfs_decode_index_node(block.data() + NTFS_INDX_NODE, &nh);
                    // The insert was bounded only by the end of the block, so this stricter limit
                    // is applied afterwards. A refusal just drops the edited copy, and the disk
                    // keeps the old block.
                    if (nh.index_length > nh.allocated_length)
                        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
                    else if (ntfs_write_multisector(allocation, 0, block.data(), rh.block_size) !=
                             int64_t(rh.block_size))
                        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
                    else
                        result = 0;
                }
            }
            // Still null when the block size was refused or the open failed.
            if (allocation) ntfs_close_stream(allocation);
        }
    }
    ntfs_close_stream(root);
    return result;
}
