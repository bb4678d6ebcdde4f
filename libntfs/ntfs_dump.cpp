/*
 * Prints NTFS structures as text through fsu_log_text and fetches one number from a file's name
 * attribute. The record dump walks the attributes of an MFT record, prints a header line for each,
 * lists the runs of non-resident ones and decodes security descriptors, which go from
 * dump_security on to dump_acl and sid_text. Those helpers work on raw bytes with explicit bounds
 * and do not touch the volume. The public functions open a call scope first, then obtain a record
 * or stream and give it back before they return.
 */
#include "ntfs_internal.h"

#include "libfsutils/fsu_log.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Known types are multiples of 0x10, so 0x10 maps to index 0 and 0x80 to index 7, "Data". Other
// values are formatted into the caller's buffer, which must hold 16 bytes and outlive the returned
// pointer.
const char *type_name(uint32_t type, char *buffer) {
    static const char *names[] = {"Standard Info",
                                  "Attribute List",
                                  "Attribute File Name",
                                  "Object ID",
                                  "Security Descriptor",
                                  "Volume Name",
                                  "Volume Information",
                                  "Data",
                                  "Index Root",
                                  "Index Allocation",
                                  "Bitmap",
                                  "Reparse Point",
                                  "EA Information",
                                  "EA",
                                  "Property Set",
                                  "Logged Utility Stream"};
    if (type >= 0x10 && type <= 0x100 && type % 0x10 == 0) return names[type / 0x10 - 1];
    std::snprintf(buffer, 16, "0x%02x", type);
    return buffer;
}

// "S-1-5-32-544" from a SID inside [p, end); empty when it does not fit.
std::string sid_text(const uint8_t *p, const uint8_t *end) {
    if (end - p < 8) return "";
    uint8_t count = p[1];
    // The second check needs the count from the first 8 bytes: a SID with 2 sub-authorities takes
    // 8 + 4 * 2 = 16 bytes.
    if (end - p < 8 + 4 * count) return "";
    uint64_t authority = 0;
    // The authority is a big-endian 48-bit number, unlike the little-endian sub-authorities after
    // it: bytes 0 0 0 0 0 5 give 5.
    for (int i = 2; i < 8; ++i) authority = authority << 8 | p[i];
    char slice[32];
    std::snprintf(slice, sizeof slice, "S-%u-%llu", p[0], (unsigned long long)authority);
    std::string out = slice;
    for (uint8_t i = 0; i < count; ++i) {
        std::snprintf(slice, sizeof slice, "-%u", ntfs_le32(p + 8 + 4 * i));
        out += slice;
    }
    return out;
}

void dump_acl(const char *label, const uint8_t *sd, uint32_t length, uint32_t offset) {
    // Offset 0 means the descriptor has no such ACL. The length test comes before length - 8 so
    // that the subtraction cannot wrap.
    if (!offset || length < 8 || offset > length - 8) return; // no wrap-around past 4 GiB
    const uint8_t *acl = sd + offset;
    uint16_t size = ntfs_le16(acl + 2), count = ntfs_le16(acl + 4);
    // The ACL's own size is clipped to the descriptor, so the entry loop stays inside the buffer
    // whatever the size field says.
    const uint8_t *end = sd + std::min<uint64_t>(length, uint64_t(offset) + size);
    fsu_log_text("  %s: %u entries\n", label, count);
    const uint8_t *ace = acl + 8;
    // The count is a claim from disk; the loop also stops once fewer than 8 bytes, an entry's
    // fixed part, are left. An ACL size below 8 makes the difference negative and prints no
    // entries.
    for (uint16_t i = 0; i < count && end - ace >= 8; ++i) {
        uint16_t ace_size = ntfs_le16(ace + 2);
        // A size of 0 would print the same entry again, and one past the end would move ace out of
        // the ACL.
        if (ace_size < 8 || ace_size > end - ace) break;
        fsu_log_text("    type: %u, flags: %02x, mask: %08x%s, sid: %s\n", ace[0], ace[1],
                     ntfs_le32(ace + 4), (ace[1] & 0x10) ? " (inherited)" : "",
                     sid_text(ace + 8, ace + ace_size).c_str());
        ace += ace_size;
    }
}

void dump_security(const uint8_t *sd, uint32_t length) {
    // The fixed header is 20 bytes: revision, control and the four offsets read below, which count
    // from the start of the descriptor.
    if (length < 20) return;
    uint32_t owner = ntfs_le32(sd + 4), group = ntfs_le32(sd + 8);
    uint32_t sacl = ntfs_le32(sd + 12), dacl = ntfs_le32(sd + 16);
    fsu_log_text("  revision %u, control %04x\n", sd[0], ntfs_le16(sd + 2));
    // Offset 0 means no owner. Only the start is checked here; sid_text checks that the rest fits
    // and returns an empty string if not.
    if (owner && owner < length)
        fsu_log_text("  owner: %s\n", sid_text(sd + owner, sd + length).c_str());
    if (group && group < length)
        fsu_log_text("  group: %s\n", sid_text(sd + group, sd + length).c_str());
    dump_acl("SACL", sd, length, sacl);
    dump_acl("DACL", sd, length, dacl);
}

} // namespace

int ntfs_dump_info(ntfs_volume *volume, uint64_t record_number) {
    ntfs_call_scope scope(volume, false);
    ntfs_file_record *record = ntfs_file(volume, record_number);
    if (!record) return -1;
    ntfs_record_header h;
    ntfs_decode_record_header(ntfs_bytes(record), &h);
    fsu_log_text("record %llu: sequence %u, flags %04x, size %u of %u, base %llx\n",
                 (unsigned long long)record_number, h.sequence, h.flags, h.real_size,
                 h.allocated_size, (unsigned long long)h.base_reference);
    // Set by the walk when it reaches the regular end of the attributes, which tells a complete
    // walk from one that stopped on bad data.
    bool at_end = false;
    for (ntfs_attr_record *a = ntfs_first_attr(record, &at_end); a;
         a = ntfs_next_attr(record, a, &at_end)) {
        ntfs_attr_header ah;
        ntfs_attr_get_header(a, &ah);
        char buffer[16];
        fsu_log_text("%s: length %u, instance %u, flags %04x, %s", type_name(ah.type, buffer),
                     ah.length, ah.instance, ah.flags,
                     ah.non_resident ? "non-resident" : "resident");
        if (ah.non_resident) {
            fsu_log_text(", vcn %llu-%llu, size %llu of %llu\n", (unsigned long long)ah.start_vcn,
                         (unsigned long long)ah.last_vcn, (unsigned long long)ah.data_size,
                         (unsigned long long)ah.allocated_size);
            ntfs_run_iterator *it = ntfs_runs_of_attr(a);
            // The iterator may be null, in which case the loop body never runs; otherwise it ends
            // at the first null run.
            for (const ntfs_run *r; it && (r = ntfs_next_run(it));) {
                if (r->offset == NTFS_SPARSE_LCN)
                    fsu_log_text("  run: sparse, %llu clusters\n", (unsigned long long)r->count);
                else
                    fsu_log_text("  run: lcn %llu, %llu clusters\n", (unsigned long long)r->offset,
                                 (unsigned long long)r->count);
            }
            ntfs_free_run_iterator(it);
            // The 64 KiB cap bounds the buffer, since data_size comes from disk. The value is
            // decoded only if the read returns its full length.
            if (ah.type == NTFS_AT_SECURITY_DESCRIPTOR && ah.data_size <= 65536) {
                std::vector<uint8_t> value(ah.data_size);
                ntfs_stream *s = ntfs_stream_from_attr(record, a);
                if (s &&
                    ntfs_read_stream(s, 0, value.data(), value.size()) == int64_t(value.size()))
                    dump_security(value.data(), uint32_t(value.size()));
                if (s) ntfs_close_stream(s);
            }
        } else {
            fsu_log_text(", value %u bytes\n", ah.value_length);
            if (ah.type == NTFS_AT_SECURITY_DESCRIPTOR) {
                // Starting at 0 makes dump_security return at its length check should the call
                // below leave it unset.
                uint32_t length = 0;
                const uint8_t *value = ntfs_attr_value(a, &length);
                dump_security(value, length);
            }
        }
    }
    // An early end is logged but does not change the result, which is 0 once the record could be
    // loaded.
    if (!at_end) fsu_log_text("(attribute walk ended early)\n");
    ntfs_release_file(record);
    return 0;
}

int ntfs_dump_stream(ntfs_volume *volume, uint64_t record_number, uint32_t type,
                     const char *utf8_name) {
    ntfs_call_scope scope(volume, false);
    ntfs_stream *stream = ntfs_open_stream(volume, record_number, type, utf8_name);
    if (!stream) {
        fsu_log_text("Failed to open stream\n");
        return -1;
    }
    uint64_t size = ntfs_stream_size(stream);
    std::vector<uint8_t> line(16);
    for (uint64_t at = 0; at < size; at += 16) {
        // The last row may be short: a 20-byte stream gives a row of 16 at offset 0 and one of 4
        // at offset 16.
        uint64_t n = std::min<uint64_t>(16, size - at);
        if (ntfs_read_stream(stream, at, line.data(), n) != int64_t(n)) {
            fsu_log_text("Failed to read stream\n");
            ntfs_close_stream(stream);
            return -1;
        }
        fsu_log_text("%08llx ", (unsigned long long)at);
        for (uint64_t i = 0; i < n; ++i) fsu_log_text(" %02x", line[i]);
        fsu_log_text("\n");
    }
    ntfs_close_stream(stream);
    return 0;
}

// Returns the 64-bit value at offset 0x28 of the file name attribute, just past the parent
// reference and four times. UINT64_MAX signals failure.
uint64_t ntfs_file_name_field(ntfs_volume *volume, uint64_t record_number) {
    ntfs_call_scope scope(volume);
    ntfs_stream *stream = ntfs_open_stream(volume, record_number, NTFS_AT_FILE_NAME, "");
    if (!stream) return UINT64_MAX;
    uint64_t size = ntfs_stream_size(stream);
    uint8_t field[8];
    uint64_t result = UINT64_MAX;
    // 0x30 is the end of the field, 0x28 + 8. A failed read is reported as malformed too.
    if (size > 65536 || size < 0x30 || ntfs_read_stream(stream, 0x28, field, 8) != 8)
        NTFS_ERROR(volume, NTFS_ERR_MALFORMED);
    else
        result = ntfs_le64(field);
    ntfs_close_stream(stream);
    return result;
}
