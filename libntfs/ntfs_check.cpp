/*
 * Checks an NTFS volume's structures against each other and can repair some of them. A full check
 * walks the MFT record by record, marking each run's clusters in an in-memory bitmap, then follows
 * the folder indexes down from the root, and last compares the built bitmap with the volume's own
 * and the MFT with its mirror. The order matters: the bitmap comparison needs the finished walk,
 * and the walk leaves the used-cluster count on the volume, from which the usage functions answer.
 * Index checking recurses between a node and its child blocks and changes nothing on disk.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_alloc.h"
#include "libfsutils/fsu_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t MESSAGE_LIMIT = 50;
constexpr uint32_t COMPARE_CHUNK = 65536;

// Record problems: the first MESSAGE_LIMIT are printed, the rest counted.
struct reporter {
    uint32_t printed = 0;
    uint32_t held_back = 0;
    // Claims one of the printable slots. The 51st call finds printed at 50, adds to held_back
    // instead and answers false; check_volume logs that total after the walk.
    bool speak() {
        if (printed < MESSAGE_LIMIT) {
            ++printed;
            return true;
        }
        ++held_back;
        return false;
    }
    // The format attribute counts the hidden this pointer as argument 1, so the format string is 2
    // and the variable arguments start at 3.
    void say(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (!speak()) return;
        va_list args;
        va_start(args, format);
        fsu_vlog_text(format, args);
        va_end(args);
        fsu_log_text("%c", '\n');
    }
};

// State of one check_volume run, shared by the record walk and the two comparisons. It is filled
// by aggregate initialisation there, so the order of the fields matters.
struct check_state {
    ntfs_volume *volume;
    bool repair;
    const char *fixed;
    // One bit per cluster, lowest bit first, as long as the volume's bitmap stream so that the two
    // can be compared byte for byte.
    std::vector<uint8_t> bits; // the bitmap the files describe
    // Clusters counted from real runs; holes add nothing. Becomes the volume's used_clusters.
    uint64_t used = 0;
    reporter messages;
    bool failed = false;
    bool skipped_in_use = false; // an unreadable record that the MFT bitmap says is in use
};

// Sets the bit and answers whether it was set before, which is how a second owner of a cluster is
// noticed. Bit 10 is byte 1, mask 0x04. There is no bounds check: callers keep bit below
// bits.size() * 8.
bool test_and_set(std::vector<uint8_t> &bits, uint64_t bit) {
    uint8_t mask = uint8_t(1u << (bit % 8));
    bool was = bits[bit / 8] & mask;
    bits[bit / 8] |= mask;
    return was;
}

// True unless the MFT bitmap reads and says the record is free.
bool record_marked_in_use(ntfs_volume *volume, uint64_t number) {
    if (!volume->mft_bitmap_stream) return true;
    uint8_t byte = 0;
    if (ntfs_read_stream(volume->mft_bitmap_stream, number / 8, &byte, 1) != 1) return true;
    return byte & (1u << (number % 8));
}

// Walks one non-resident attribute's runs; answers whether it found a problem
// and, when repairing, corrects the end VCN in the record bytes.
bool check_runs(check_state &s, uint64_t number, ntfs_attr_record *attribute, bool *changed) {
    ntfs_volume *volume = s.volume;
    ntfs_attr_header h;
    ntfs_attr_get_header(attribute, &h);
    bool problem = false;
    ntfs_run_iterator *it = ntfs_runs_of_attr(attribute);
    if (!it || ntfs_run_iterator_failed(it)) {
        ntfs_free_run_iterator(it);
        s.messages.say("ntfs: MFT record %llu has invalid attribute", (unsigned long long)number);
        return true;
    }
    // Only the unnamed data of the MFT and its mirror has a place recorded in the boot sector, and
    // only the piece that starts at VCN 0 can be held against it.
    bool is_mft_data = h.type == NTFS_AT_DATA && h.name_length == 0 && h.start_vcn == 0 &&
                       (number == NTFS_FILE_MFT || number == NTFS_FILE_MFTMIRR);
    ntfs_boot_fields boot;
    ntfs_decode_boot(volume->boot, &boot);
    uint64_t walked = 0, real_runs = 0;
    bool sparse = false;
    for (const ntfs_run *r; (r = ntfs_next_run(it));) {
        // A hole takes up VCNs but no clusters, so it adds to walked and not to used. Runs of 10
        // real, 6 sparse and 4 real clusters from VCN 0 give walked 20, a last VCN of 19, and 14
        // used clusters.
        if (r->offset == NTFS_SPARSE_LCN) {
            sparse = true;
            walked += r->count;
            continue;
        }
        if (is_mft_data && real_runs == 0) {
            if (number == NTFS_FILE_MFT && r->offset != boot.mft_lcn) {
                s.messages.say("ntfs: MFT inconsistent with boot file");
                problem = true;
            }
            if (number == NTFS_FILE_MFTMIRR && r->offset != boot.mftmirr_lcn) {
                s.messages.say("ntfs: MFT inconsistent with boot file for mirror MFT");
                problem = true;
            }
        }
        // Equal to 1 means this is the second real run. Testing for exactly 1 reports a mirror in
        // many pieces once rather than for each further piece.
        if (is_mft_data && number == NTFS_FILE_MFTMIRR && real_runs == 1) {
            s.messages.say("ntfs: MFT mirror file fragmented");
            problem = true;
        }
        ++real_runs;
        s.used += r->count;
        // The offset is tested first so that the subtraction can't wrap, and subtracting avoids a
        // sum of offset and count that could overflow on a damaged run.
        if (r->offset > volume->num_clusters || r->count > volume->num_clusters - r->offset) {
            s.messages.say("ntfs: data beyond end of disk");
            problem = true;
        }
        bool overlap = false;
        uint64_t limit = uint64_t(s.bits.size()) * 8;
        // Clamped to the bitmap's size, so a run already reported as past the end of the disk
        // marks only bits that exist.
        uint64_t end = r->offset > limit ? limit : std::min(limit, r->offset + r->count);
        for (uint64_t c = r->offset; c < end; ++c)
            if (test_and_set(s.bits, c)) overlap = true;
        if (overlap) {
            s.messages.say("ntfs: overlapping extent");
            problem = true;
        }
        walked += r->count;
    }
    ntfs_free_run_iterator(it);
    // With nothing walked from VCN 0 this wraps to all ones, the unsigned form of -1, and that is
    // the value an empty attribute is expected to hold.
    uint64_t expected = h.start_vcn + walked - 1;
    // An empty attribute may also say 0.
    bool end_ok = h.last_vcn == expected || (walked == 0 && h.last_vcn == h.start_vcn);
    if (!end_ok) {
        s.messages.say("ntfs: attribute end vcn inconsistent, should be %llu (is %llu)%s",
                       (unsigned long long)expected, (unsigned long long)h.last_vcn, s.fixed);
        problem = true;
        // Alters only the record bytes in memory. The changed flag tells check_record to write
        // them out, and the attribute still counts as a problem, so a repairing check reports
        // failure even when the fix worked.
        if (s.repair) {
            h.last_vcn = expected;
            ntfs_attr_set_header(attribute, &h);
            *changed = true;
        }
    }
    // The sizes must nest: initialised at most real, real at most allocated. A breach is reported
    // but not repaired, since nothing here tells which of the numbers is wrong.
    if (h.data_size > h.allocated_size) {
        s.messages.say("ntfs: attribute real size bigger than allocated (%x)", h.type);
        problem = true;
    }
    if (h.initialized_size > h.data_size) {
        s.messages.say("ntfs: attribute initialised size bigger than real size (%x)", h.type);
        problem = true;
    }
    // $BadClus's "$Bad" is a hole the size of the volume, never flagged sparse.
    bool bad_clusters = number == NTFS_FILE_BADCLUS && h.name_length != 0;
    if (sparse && !bad_clusters && !(h.flags & (NTFS_ATTR_SPARSE | NTFS_ATTR_COMPRESSED))) {
        s.messages.say("ntfs: attribute %x of %llu has sparse runs but not marked as sparse or "
                       "compressed",
                       h.type, (unsigned long long)number);
        problem = true;
    }
    return problem;
}

// Checks one record read into `bytes`; answers whether it had problems.
bool check_record(check_state &s, uint64_t number, std::vector<uint8_t> &bytes) {
    ntfs_volume *volume = s.volume;
    uint32_t size = volume->mft_record_size;
    auto *record = reinterpret_cast<ntfs_file_record *>(bytes.data());
    ntfs_record_header h;
    ntfs_decode_record_header(bytes.data(), &h);
    if (number < 16) {
        // Record 5 is expected to carry sequence 5, and record 0 to carry 1. A mismatch does not
        // set problem, so it can't fail the check by itself.
        uint16_t want = number == 0 ? 1 : uint16_t(number);
        // Reported only: some writers renumber these.
        if (h.sequence != want)
            s.messages.say("ntfs: unexpected sequence number (%u) for %llu", h.sequence,
                           (unsigned long long)number);
    }
    bool problem = false;
    if (h.real_size % 8) {
        s.messages.say("ntfs: MFT file record not multiple of 8");
        problem = true;
    }
    if (h.allocated_size != size) {
        s.messages.say("ntfs: MFT file record allocated size is unexpected: %u (expected %u)",
                       h.allocated_size, size);
        problem = true;
    }
    if (h.real_size > size) {
        s.messages.say("ntfs: MFT file record real size is > allocated (%u > %u)", h.real_size,
                       size);
        return true; // the attribute walk would leave the record
    }
    bool changed = false;
    bool at_end = false;
    // The walk yields null both at the end marker and at a malformed attribute; at_end tells the
    // two apart.
    ntfs_attr_record *a = ntfs_first_attr(record, &at_end);
    for (; a; a = ntfs_next_attr(record, a, &at_end)) {
        // Byte 8 of an attribute record is its non-resident flag. Resident attributes keep their
        // value inside the record and have no runs to check.
        if (ntfs_bytes(a)[8] && check_runs(s, number, a, &changed)) problem = true;
    }
    if (!at_end) {
        s.messages.say("ntfs: MFT record %llu has invalid attribute", (unsigned long long)number);
        problem = true;
    } else {
        // The walk ended on the marker; it must end the bytes in use.
        uint32_t off = h.first_attribute;
        for (ntfs_attr_record *b = ntfs_first_attr(record, nullptr); b;
             b = ntfs_next_attr(record, b, nullptr))
            off = uint32_t(ntfs_bytes(b) - bytes.data()) + ntfs_le32(ntfs_bytes(b) + 4);
        if (uint64_t(off) + 8 != h.real_size) {
            s.messages.say("ntfs: MFT record size incorrect (%llu)", (unsigned long long)number);
            problem = true;
        }
    }
    if (changed) {
        // Through the entry cache so that no stale copy stays behind.
        ntfs_file_record *entry = ntfs_file(volume, number);
        bool written = false;
        // A failed write is only logged; the result already says problem, because changed is set
        // only together with it.
        if (entry) {
            std::memcpy(ntfs_bytes(entry), bytes.data(), size);
            written = ntfs_write_file_entry(entry) == 0;
            ntfs_release_file(entry);
        }
        if (!written) fsu_log_text("ntfs: failed to write fixed MFT record back\n");
    }
    return problem;
}

// Compares the mirrored records at the start of the MFT with the mirror's content. Answers 0 only
// when both were read in full and are equal; a difference gives -1 even after a successful repair,
// so it takes another check to confirm the fix.
int compare_mirror(check_state &s) {
    ntfs_volume *volume = s.volume;
    ntfs_stream *mirror = ntfs_open_stream(volume, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, nullptr);
    if (!mirror) {
        fsu_log_text("ntfs: failed to open mirror MFT\n");
        return -1;
    }
    // The mirror has to hold at least four records: 4096 bytes when a record is 1024.
    if (ntfs_stream_size(mirror) < 4ull * volume->mft_record_size) {
        fsu_log_text("ntfs: MFT mirror file too small\n");
        ntfs_close_stream(mirror);
        return -1;
    }
    uint64_t length = ntfs_mirrored_records(volume, mirror) * volume->mft_record_size;
    std::vector<uint8_t> a(length), b(length);
    bool read = volume->mft_stream &&
                ntfs_read_stream(volume->mft_stream, 0, a.data(), length) == int64_t(length) &&
                ntfs_read_stream(mirror, 0, b.data(), length) == int64_t(length);
    ntfs_close_stream(mirror);
    if (!read) {
        fsu_log_text("ntfs: failed to read MFT or MFT mirror for comparison\n");
        return -1;
    }
    if (a == b) return 0;
    fsu_log_text("ntfs: MFT mirror inconsistent\n");
    // The mirror stream opened above is already closed here; ntfs_check_mft_mirror opens its own
    // and copies the MFT's records over the mirror.
    if (s.repair && ntfs_check_mft_mirror(volume) < 0)
        fsu_log_text("ntfs: couldn't fix MFT mirror (%d)\n", int(volume->last_error));
    return -1;
}

// Compares the volume's bitmap with s.bits in pieces of 64 KiB, so the stored one is never held
// whole in memory. Any difference gives -1, repaired or not. It must run after the record walk and
// after the tail and middle bits are set, or those would show up as differences.
int compare_bitmap(check_state &s) {
    ntfs_volume *volume = s.volume;
    ntfs_stream *stream = volume->bitmap_stream;
    uint64_t size = s.bits.size();
    std::vector<uint8_t> slice(COMPARE_CHUNK);
    uint32_t reported = 0;
    bool more_said = false;
    int result = 0;
    // A record we could not read may own clusters: its bits must stay.
    bool may_fix = s.repair && !s.skipped_in_use;
    for (uint64_t at = 0; at < size; at += COMPARE_CHUNK) {
        uint64_t length = std::min<uint64_t>(COMPARE_CHUNK, size - at);
        if (ntfs_read_stream(stream, at, slice.data(), length) != int64_t(length)) {
            fsu_log_text("ntfs: problem reading bitmap\n");
            return -1;
        }
        bool differs = false;
        for (uint64_t i = 0; i < length; ++i) {
            uint8_t want = s.bits[at + i];
            if (slice[i] == want) continue;
            differs = true;
            result = -1;
            // The limit counts differing bytes, each covering eight clusters: offset 125 stands
            // for clusters 1000 to 1007. Past it one line says that more follow, while the
            // comparison and the repairs go on.
            if (reported < MESSAGE_LIMIT) {
                ++reported;
                fsu_log_text("ntfs: bitmap inconsistent at offset %llu, is %02x, should be %02x\n",
                             (unsigned long long)(at + i), slice[i], want);
            } else if (!more_said) {
                more_said = true;
                fsu_log_text("ntfs: more bitmap errors follow\n");
            }
        }
        // Only pieces with a difference are written, each one whole. A failed write is a warning
        // and the remaining pieces are still handled.
        if (differs && may_fix) {
            std::memcpy(slice.data(), s.bits.data() + at, length);
            if (ntfs_write_non_resident(stream, at, slice.data(), length) != int64_t(length))
                fsu_log_text("ntfs: warning: failed to write fix to bitmap\n");
        }
    }
    return result;
}

} // namespace

static int check_index(ntfs_volume *volume, uint64_t record_number, std::vector<uint64_t> *folders);

// Checks the directory index of every folder reachable from the root, each
// folder once (a folder named twice, or a name that leads back up, is not
// walked again). -1 when any index is damaged; each says which it is.
static int check_folders(ntfs_volume *volume) {
    uint64_t records = ntfs_mft_record_count(volume);
    std::vector<uint8_t> seen((records + 7) / 8);
    std::vector<uint64_t> pending{NTFS_FILE_ROOT}, found;
    int result = 0;
    while (!pending.empty()) {
        uint64_t number = pending.back();
        pending.pop_back();
        // The range test must come first: test_and_set doesn't check bounds, and the number comes
        // from an index entry on disk. Marking on removal from the stack, not on insertion, lets a
        // folder be pending several times and still be walked once.
        if (number >= records || test_and_set(seen, number)) continue;
        found.clear();
        // A damaged index may still have named folders before the damage was met; those go on the
        // stack all the same.
        if (check_index(volume, number, &found) < 0) result = -1;
        pending.insert(pending.end(), found.begin(), found.end());
    }
    return result;
}

// Runs the whole check. The bitmap's size is validated before anything is allocated from it.
// Problems found later set s.failed and let the remaining steps run, so one call reports as much
// as it can.
static int check_volume(ntfs_volume *volume, bool repair) {
    ntfs_call_scope scope(volume, false);
    if (!volume || !volume->bitmap_stream || !volume->mft_stream)
        return volume ? NTFS_ERROR(volume, NTFS_ERR_NO_ATTRIBUTE) : -1;
    uint64_t bitmap_size = ntfs_stream_size(volume->bitmap_stream);
    if (bitmap_size < (volume->num_clusters + 7) / 8) {
        fsu_log_text("ntfs: bitmap too small\n");
        return NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    }
    // A size no volume of this many clusters has: refuse it rather than
    // build a bitmap of whatever a damaged record claims.
    uint64_t needed = ((volume->num_clusters + 7) / 8 + 7) / 8 * 8;
    if (bitmap_size > needed + volume->cluster_size) {
        fsu_log_text("ntfs: bitmap too big\n");
        return NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    }
    if (bitmap_size % 8) {
        fsu_log_text("ntfs: bitmap not multiple of 8 bytes\n");
        return NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    }
    check_state s{volume, repair, repair ? " (fixed)" : "", {}, 0, {}, false, false};
    try {
        s.bits.assign(bitmap_size, 0);
    } catch (const std::bad_alloc &) {
        return NTFS_ERROR(volume, NTFS_ERR_NOMEM);
    }
    uint32_t size = volume->mft_record_size;
    std::vector<uint8_t> bytes(size);
    auto *record = reinterpret_cast<ntfs_file_record *>(bytes.data());
    // The loop has no upper bound of its own: the short-record error is its normal end. Free
    // records are skipped, and a fixup or signature error passes over just that record, silently
    // if the MFT bitmap says it is free.
    for (uint64_t number = 0;; ++number) {
        if (ntfs_read_mft_record(volume, number, record) < 0) {
            uint32_t code = volume->last_error;
            if (code == NTFS_ERR_SHORT_RECORD) break;
            if (code == NTFS_ERR_FIXUP || code == NTFS_ERR_SIGNATURE) {
                if (record_marked_in_use(volume, number)) {
                    s.messages.say("ntfs: MFT record %llu in use but unreadable",
                                   (unsigned long long)number);
                    s.skipped_in_use = true;
                    s.failed = true;
                }
                continue;
            }
            if (code != NTFS_ERR_BAD_LAYOUT) {
                fsu_log_text("ntfs: problem reading MFT record %llu\n", (unsigned long long)number);
                s.failed = true;
                // The walk stops here, so clusters of the records not reached are absent from
                // s.bits. Setting this flag keeps compare_bitmap from clearing them on disk.
                s.skipped_in_use = true;
                break;
            }
            // A header whose sizes are out of range: reported below.
        }
        ntfs_record_header h;
        ntfs_decode_record_header(bytes.data(), &h);
        if (!(h.flags & NTFS_RECORD_IN_USE)) continue;
        uint32_t before = s.messages.printed;
        if (check_record(s, number, bytes)) {
            // Dumps the record only if one of its messages was really printed, so the dumps stop
            // together with the messages once the limit is reached.
            s.failed = true;
            // A dump that fails only says less.
            if (s.messages.printed > before) (void)ntfs_dump_info(volume, number);
        }
    }
    if (s.messages.held_back)
        fsu_log_text("ntfs: there were an additional %u messages that have not been reported\n",
                     s.messages.held_back);
    // Bits past the last cluster must read as used. With 1000 clusters in a 128-byte bitmap these
    // are bits 1000 to 1023. Doing this before the walk would make a run past the end of the disk
    // look like an overlap too.
    for (uint64_t bit = volume->num_clusters; bit < bitmap_size * 8; ++bit)
        test_and_set(s.bits, bit);
    // When the file system's sectors fill the volume exactly, the middle cluster counts as used
    // without a file owning it, cluster 500 of 1001 for example. It is set after the walk, so
    // finding the bit already set means that a file claims it.
    if (volume->sector_count * volume->sector_size == volume->size && volume->num_clusters) {
        uint64_t middle = volume->num_clusters / 2;
        if (test_and_set(s.bits, middle)) {
            fsu_log_text("ntfs: middle cluster in use by file\n");
            s.failed = true;
        }
        ++s.used;
    }
    // Stored before the later steps, so the count is kept even when the check goes on to fail.
    volume->used_clusters = s.used;
    if (check_folders(volume) < 0) s.failed = true;
    if (compare_bitmap(s) < 0) s.failed = true;
    if (compare_mirror(s) < 0) s.failed = true;
    if (s.failed) return NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    return 0;
}

// Vectors allocated during the check can throw, so the work runs as a lambda inside ntfs_no_throw,
// which is handed -1 as the failure value.
int ntfs_check(ntfs_volume *volume, bool repair) {
    return ntfs_no_throw<int>(volume, -1, [&] { return check_volume(volume, repair); });
}

// Copies the mirrored records from the start of the MFT over the mirror without comparing them
// first; the MFT is taken as the correct side. Used by compare_mirror when repairing.
int ntfs_check_mft_mirror(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    ntfs_stream *mirror = ntfs_open_stream(volume, NTFS_FILE_MFTMIRR, NTFS_AT_DATA, nullptr);
    if (!mirror) {
        fsu_log_text("ntfs: failed to open MFT mirror\n");
        return -1;
    }
    uint64_t length = ntfs_mirrored_records(volume, mirror) * volume->mft_record_size;
    int result = 0;
    std::vector<uint8_t> bytes(length);
    if (ntfs_stream_size(mirror) < 4ull * volume->mft_record_size) {
        fsu_log_text("ntfs: MFT mirror file too small\n");
        result = NTFS_ERROR_QUIET(volume, NTFS_ERR_BAD_LAYOUT);
    } else if (!volume->mft_stream ||
               ntfs_read_stream(volume->mft_stream, 0, bytes.data(), length) != int64_t(length)) {
        fsu_log_text("ntfs: failed to read MFT\n");
        result = NTFS_ERROR_QUIET(volume, NTFS_ERR_IO);
    } else if (ntfs_write_non_resident(mirror, 0, bytes.data(), length) != int64_t(length)) {
        fsu_log_text("ntfs: failed to write MFT mirror\n");
        result = NTFS_ERROR_QUIET(volume, NTFS_ERR_IO);
    }
    ntfs_close_stream(mirror);
    return result;
}

uint64_t ntfs_used_cluster_count(ntfs_volume *volume) {
    ntfs_call_scope scope(volume, false);
    if (!volume) return 0;
    // Zero stands for "not counted yet" and sets off a full check without repair, which can take
    // long and logs what it finds. Once there is a count, it is returned at once.
    if (volume->used_clusters) return volume->used_clusters;
    if (ntfs_check(volume, false) < 0) return 0;
    return volume->used_clusters;
}

// Describes the volume's usage for the partition layer. The free count comes from the record walk,
// while the bits come from the bitmap stored on the volume. On success the caller owns
// out->bitmap, allocated with fsu_calloc; bitmap_bytes is the allocated size that fsu_free takes.
int ntfs_used_bitmap(ntfs_volume *volume, used_bitmap *out) {
    ntfs_call_scope scope(volume, false);
    if (!volume || !out) return -1;
    *out = used_bitmap{};
    out->offset = 0;
    out->sectorSize = volume->sector_size;
    out->blockSize = volume->cluster_size;
    out->length = volume->num_clusters;
    uint64_t used = ntfs_used_cluster_count(volume);
    // A count of 0 is how ntfs_used_cluster_count signals failure, so nothing is handed out.
    if (used == 0) return -1;
    out->free = out->length > used ? out->length - used : 0;
    uint64_t bytes = (out->length + 7) / 8;
    // Rounded up to whole 8-byte words: 1000 clusters need 125 bytes and get 128. Only the 125 are
    // read; the rest stay zero from fsu_calloc.
    uint64_t rounded = (bytes + 7) / 8 * 8;
    if (rounded >= (1ull << 31)) return NTFS_ERROR(volume, NTFS_ERR_NOMEM);
    auto *bits = static_cast<uint8_t *>(fsu_calloc(rounded));
    if (!bits) return NTFS_ERROR(volume, NTFS_ERR_NOMEM);
    if (!volume->bitmap_stream ||
        ntfs_read_stream(volume->bitmap_stream, 0, bits, bytes) != int64_t(bytes)) {
        fsu_free(bits, rounded);
        return NTFS_ERROR(volume, NTFS_ERR_SHORT_RECORD);
    }
    // NTFS keeps cluster 0 in the least significant bit; the partition layer
    // wants it in the most significant one.
    for (uint64_t i = 0; i < bytes; ++i) {
        uint8_t b = bits[i];
        // Reverses the bits by swapping nibbles, then pairs, then neighbours: 0x13 becomes 0x31,
        // then 0xC4, then 0xC8.
        b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
        bits[i] = b;
    }
    out->bitmap = bits;
    out->bitmap_bytes = rounded;
    return 0;
}

namespace {

constexpr uint32_t INDEX_DEPTH_LIMIT = 32;

// State of one index check, shared by all levels of the recursion. The allocation stream is opened
// by the first child block that needs it and closed by check_index.
struct index_check {
    ntfs_volume *volume;
    uint64_t record;
    uint32_t collation;
    uint32_t block_size;
    uint64_t vcn_unit;
    ntfs_stream *allocation = nullptr;
    bool allocation_failed = false;
    // Blocks entered so far in the whole index, not just on the current path, so a block named by
    // two entries is refused as well as a loop.
    std::vector<uint64_t> visited;
    bool failed = false;
    // When set, the records of the folders the index names.
    std::vector<uint64_t> *folders = nullptr;

    // Besides logging, this marks the index as failed. Some callers carry on after a message, so
    // check_index looks at failed as well as at the result of check_node.
    void say(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        failed = true;
        fsu_log_text("ntfs: index of %llu: ", (unsigned long long)record);
        va_list args;
        va_start(args, format);
        fsu_vlog_text(format, args);
        va_end(args);
        fsu_log_text("%c", '\n');
    }
};

void dump_block(const uint8_t *bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; i += 16) {
        fsu_log_text("%08x ", i);
        for (uint32_t j = i; j < std::min(length, i + 16); ++j) fsu_log_text("%02x ", bytes[j]);
        fsu_log_text("%c", '\n');
    }
}

// Compares two keys by the index's collation: -1, 0, 1, or 2 when a key is malformed.
int compare_keys(index_check &c, const uint8_t *a, uint32_t a_length, const uint8_t *b,
                 uint32_t b_length) {
    if (c.collation == 1) {
        // Both keys must have passed key_valid, which ties the name length byte to the key length;
        // that is why the lengths aren't needed here.
        uint32_t an = a[NTFS_FN_NAME_LENGTH], bn = b[NTFS_FN_NAME_LENGTH];
        std::vector<uint16_t> x = ntfs_name_units(a + NTFS_FN_NAME, an);
        std::vector<uint16_t> y = ntfs_name_units(b + NTFS_FN_NAME, bn);
        (void)a_length;
        (void)b_length;
        return ntfs_collate_names(c.volume, x.data(), an, y.data(), bn);
    }
    // Collation 19, the only other rule check_index lets through, orders keys as a row of
    // little-endian 32-bit numbers in which the first difference decides. Comparing bytes would go
    // wrong: 0xFF is stored as FF 00 00 00 and 0x100 as 00 01 00 00.
    for (uint32_t i = 0; i + 4 <= a_length; i += 4) {
        uint32_t x = ntfs_le32(a + i), y = ntfs_le32(b + i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool key_valid(index_check &c, const uint8_t *key, uint32_t length) {
    if (c.collation == 1) {
        // The length must match exactly, not just suffice: a name of 5 units needs the fixed
        // header plus 10 bytes. The header test comes first because the name length byte is read
        // from inside it.
        if (length < NTFS_FILE_NAME_HEADER_SIZE ||
            length != NTFS_FILE_NAME_HEADER_SIZE + 2u * key[NTFS_FN_NAME_LENGTH]) {
            c.say("invalid file name attribute");
            return false;
        }
        return true;
    }
    if (length % 4) {
        c.say("bad key lengths");
        return false;
    }
    return true;
}

bool check_node(index_check &c, const uint8_t *node, uint32_t capacity, const uint8_t *parent_key,
                uint32_t parent_key_length, uint32_t depth);

// Reads the index block at vcn and checks it as a node whose keys may not exceed parent_key. Calls
// check_node, which calls back here for each child, with depth and visited bounding the recursion
// on a damaged index.
bool check_child(index_check &c, uint64_t vcn, const uint8_t *parent_key,
                 uint32_t parent_key_length, uint32_t depth) {
    if (depth >= INDEX_DEPTH_LIMIT ||
        std::find(c.visited.begin(), c.visited.end(), vcn) != c.visited.end()) {
        c.say("VCN mismatch in index block");
        return false;
    }
    c.visited.push_back(vcn);
    // allocation_failed remembers a failed open, so other entries with children don't try it
    // again.
    if (!c.allocation && !c.allocation_failed) {
        c.allocation = ntfs_open_stream(c.volume, c.record, NTFS_AT_INDEX_ALLOCATION, "");
        c.allocation_failed = !c.allocation;
    }
    if (!c.allocation) {
        c.say("unable to open index allocation stream");
        return false;
    }
    // Each level needs its own buffer: the parent_key passed down points into the block of a level
    // above, which must stay unchanged until the recursion returns.
    std::vector<uint8_t> block(c.block_size);
    // Dividing first keeps the product from overflowing. With 512-byte units, VCN 8 is byte offset
    // 4096.
    if (vcn > UINT64_MAX / c.vcn_unit ||
        ntfs_read_multisector(c.allocation, vcn * c.vcn_unit, block.data(), c.block_size, "INDX") <
            int64_t(c.block_size)) {
        c.say("unable to read index block");
        return false;
    }
    // A block records its own VCN, so a valid block reached through a wrong pointer is noticed
    // here.
    if (ntfs_le64(block.data() + NTFS_INDX_VCN) != vcn) {
        c.say("VCN mismatch in index block");
        dump_block(block.data(), c.block_size);
        return false;
    }
    // On failure each level dumps its block on the way back up, so the log shows the innermost
    // block first and then its ancestors.
    if (!check_node(c, block.data() + NTFS_INDX_NODE, c.block_size - NTFS_INDX_NODE, parent_key,
                    parent_key_length, depth + 1)) {
        dump_block(block.data(), c.block_size);
        return false;
    }
    return true;
}

// One node: its header at `node`, `capacity` bytes available from there.
bool check_node(index_check &c, const uint8_t *node, uint32_t capacity, const uint8_t *parent_key,
                uint32_t parent_key_length, uint32_t depth) {
    if (capacity < NTFS_INDEX_NODE_HEADER_SIZE) {
        c.say("invalid entries offset or allocated size");
        return false;
    }
    ntfs_index_node_header nh;
    ntfs_decode_index_node(node, &nh);
    // Offsets and lengths count from the node header. These tests establish entries_offset <=
    // index_length <= allocated_length <= capacity, on which every read in the loop below relies.
    if (nh.entries_offset < NTFS_INDEX_NODE_HEADER_SIZE ||
        nh.entries_offset > nh.allocated_length || nh.allocated_length > capacity) {
        c.say("invalid entries offset or allocated size");
        return false;
    }
    if (nh.index_length > nh.allocated_length || nh.index_length < nh.entries_offset) {
        c.say("invalid length");
        return false;
    }
    bool large = nh.flags & 1;
    if (nh.flags & ~1u) c.say("unexpected flags");
    uint32_t pos = nh.entries_offset, end = nh.index_length;
    const uint8_t *previous = nullptr;
    uint32_t previous_length = 0;
    bool ok = true;
    // Damage that makes the entry layout doubtful returns at once, since the next entry can't be
    // located reliably. Wrong order or stray flags only clear ok, so the later entries are still
    // checked.
    for (;;) {
        if (pos == end) {
            c.say("Index missing end marker");
            return false;
        }
        if (pos + NTFS_INDEX_ENTRY_HEADER_SIZE > end) {
            c.say("bad length in entry");
            return false;
        }
        ntfs_index_entry_header e;
        ntfs_decode_index_entry(node + pos, &e);
        if (e.length < NTFS_INDEX_ENTRY_HEADER_SIZE || e.length > end - pos) {
            c.say("bad length in entry");
            return false;
        }
        if (e.length % 8) {
            c.say("entry length not a multiple of 8");
            return false;
        }
        if (e.flags & ~3u) {
            c.say("unexpected flags");
            ok = false;
        }
        bool subnode = e.flags & NTFS_INDEX_ENTRY_SUBNODE;
        // Entries must agree with the node header: either each one, the end entry included, has a
        // child block, or none has.
        if (subnode != large) {
            c.say(large ? "unexpected flags" : "header says we're a small index");
            return false;
        }
        uint32_t tail = subnode ? 8 : 0;
        // Header, key and the 8-byte child VCN must fit in the entry. With a 16-byte header, a
        // 40-byte entry with a child has room for a key of at most 16 bytes.
        if (uint32_t(e.key_length) + NTFS_INDEX_ENTRY_HEADER_SIZE + tail > e.length) {
            c.say("bad key length (%u) in entry", e.key_length);
            return false;
        }
        bool last = e.flags & NTFS_INDEX_ENTRY_LAST;
        const uint8_t *key = node + pos + NTFS_INDEX_ENTRY_HEADER_SIZE;
        if (last) {
            if (e.key_length) {
                c.say("last entry has a key");
                ok = false;
            }
        } else {
            if (!key_valid(c, key, e.key_length)) return false;
            // A file name whose file has a directory index of its own.
            if (c.folders && c.collation == 1 && (ntfs_le32(key + 0x38) & 0x10000000))
                c.folders->push_back(e.reference & NTFS_RECORD_NUMBER_MASK);
            // Keys must rise strictly: equal keys are refused, and so is the 2 that marks a
            // malformed key.
            if (previous && compare_keys(c, previous, previous_length, key, e.key_length) >= 0) {
                c.say("keys out of order");
                ok = false;
            }
            if (parent_key &&
                compare_keys(c, key, e.key_length, parent_key, parent_key_length) > 0) {
                c.say("key for last entry > parent key");
                ok = false;
            }
        }
        if (subnode) {
            // The child's VCN is in the last 8 bytes of the entry, so it is found from the entry's
            // length and not from the key's.
            uint64_t child = ntfs_le64(node + pos + e.length - 8);
            // Keys below this entry lie under its key, or under the parent's for the end entry.
            const uint8_t *bound = last ? parent_key : key;
            uint32_t bound_length = last ? parent_key_length : e.key_length;
            if (!check_child(c, child, bound, bound_length, depth)) ok = false;
        }
        pos += e.length;
        if (last) break;
        previous = key;
        previous_length = e.key_length;
    }
    // The end entry must finish exactly at index_length. Entries starting at 16 with lengths 88
    // and 16 end at 120, so any other index_length leaves bytes unaccounted for.
    if (pos != end) {
        c.say("junk at end of entries");
        ok = false;
    }
    return ok;
}

} // namespace

// Checks one index from its root down. If folders is given, the folders it names are added there,
// including those found before any damage. Both streams are closed at the end, after the recursion
// has finished with them.
static int check_index(ntfs_volume *volume, uint64_t record_number,
                       std::vector<uint64_t> *folders = nullptr) {
    ntfs_call_scope scope(volume, false);
    if (!volume) return -1;
    ntfs_stream *root = ntfs_open_stream(volume, record_number, NTFS_AT_INDEX_ROOT, "");
    index_check c{volume, record_number, 0, 0, 0, nullptr, false, {}, false, folders};
    if (!root) {
        c.say("problem reading index root");
        return -1;
    }
    uint64_t size = ntfs_stream_size(root);
    std::vector<uint8_t> value;
    int result = -1;
    if (size < 8) {
        c.say("index root too small");
    } else if (size > 0x4000000) {
        c.say("index root too big");
    } else {
        value.resize(size);
        if (ntfs_read_stream(root, 0, value.data(), size) != int64_t(size)) {
            c.say("problem reading index root");
        } else if (size < NTFS_INDEX_ROOT_HEADER_SIZE) {
            c.say("index root too small");
        } else {
            ntfs_index_root_header rh;
            ntfs_decode_index_root(value.data(), &rh);
            int8_t per_block = int8_t(rh.clusters_per_block);
            // Blocks smaller than a cluster count 512-byte units, as lookups address them.
            uint64_t unit = rh.block_size < volume->cluster_size ? 512 : volume->cluster_size;
            // A negative count is a power of two in bytes, a positive one a number of units. So
            // -12 gives 4096, and 8 gives 4096 with 512-byte units. Counts of -32 and below give
            // 0, which the tests on block_size then reject.
            uint64_t expected = per_block < 0 ? (per_block > -32 ? 1ull << -per_block : 0)
                                              : uint64_t(per_block) * unit;
            c.collation = rh.collation;
            c.block_size = rh.block_size;
            c.vcn_unit = unit;
            if (rh.indexed_type != 0 && rh.indexed_type != NTFS_AT_FILE_NAME) {
                c.say("unexpected type for index");
            } else if (expected != rh.block_size || rh.block_size < 512 ||
                       rh.block_size > 0x100000) {
                c.say("block size mismatch");
            } else if (rh.collation == 0 || rh.collation == 2 ||
                       (rh.collation >= 16 && rh.collation <= 18)) {
                c.say("collation rule not supported");
            } else if (rh.collation != 1 && rh.collation != 19) {
                c.say("unknown collation rule: %u", rh.collation);
            } else if (check_node(c, value.data() + NTFS_INDEX_ROOT_HEADER_SIZE,
                                  uint32_t(size - NTFS_INDEX_ROOT_HEADER_SIZE), nullptr, 0, 0) &&
                       !c.failed) {
                result = 0;
            }
        }
    }
    if (c.allocation) ntfs_close_stream(c.allocation);
    ntfs_close_stream(root);
    if (result < 0) NTFS_ERROR_QUIET(volume, NTFS_ERR_MALFORMED);
    return result;
}

int ntfs_check_index(ntfs_volume *volume, uint64_t record_number, bool /*repair*/) {
    // Leaves folders at its null default, so just this one index is checked and no subfolder is
    // followed.
    return ntfs_no_throw<int>(volume, -1, [&] { return check_index(volume, record_number); });
}
