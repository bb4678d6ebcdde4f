/*
 * Writes keys and records of the volume's trees to the log as readable text. Each printer decodes
 * the raw bytes first and formats the host-order copy. Keys and catalog records that do not decode
 * are handed to print_unknown, which dumps them in hex, so damaged data still shows up in the
 * output. Attribute records are the exception and get a one-line message. Most printers end
 * without a line break, which leaves the layout to the caller.
 */
#include "libhfs/hfs_printers.h"

#include "libfsutils/fsu_log.h"
#include "libfsutils/text.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_format.h"

#include <cstdio>

namespace {

const uint8_t *bytes(const void *p) {
    return static_cast<const uint8_t *>(p);
}

// Prints up to count descriptors but stops at the last whole one: 20 bytes hold two HFS Plus
// descriptors of 8 bytes, and the other 4 are left out. Empty descriptors are printed too.
void print_extents(const uint8_t *p, uint32_t length, unsigned count, bool plus) {
    fsu_log_text("{ ");
    const unsigned size = plus ? kHFSPlusExtentDescriptorSize : kHFSExtentDescriptorSize;
    for (unsigned i = 0; i < count && (i + 1) * size <= length; i++) {
        if (plus) {
            HFSPlusExtentDescriptor e;
            hfs_decode_extent_descriptor(p + size * i, &e);
            fsu_log_text("<%u, %u> ", e.startBlock, e.blockCount);
        } else {
            HFSExtentDescriptor e;
            hfs_decode_hfs_extent_descriptor(p + size * i, &e);
            fsu_log_text("<%u, %u> ", unsigned(e.startBlock), unsigned(e.blockCount));
        }
    }
    fsu_log_text("}");
}

// Shows the extents kept in the fork data itself and leaves out unused slots. totalBlocks can
// therefore exceed the sum of the counts shown, when the fork has more extents in the extents
// tree.
void print_fork(const char *name, const HFSPlusForkData &f) {
    fsu_log_text("\t%s = { logicalSize %llu, clumpSize %u, totalBlocks %u, extents ", name,
                 (unsigned long long)f.logicalSize, f.clumpSize, f.totalBlocks);
    for (const auto &e : f.extents)
        if (e.blockCount) fsu_log_text("<%u, %u> ", e.startBlock, e.blockCount);
    fsu_log_text("}\n");
}

void print_unknown(const uint8_t *p, uint32_t length) {
    // The cast to 16 bits keeps a negative type from being sign-extended: -1 prints as ffff, not
    // ffffffff. For a key these are simply its first two bytes.
    fsu_log_text("<type %4x> { ", unsigned(uint16_t(hfs_read_record_type(p, length))));
    for (uint32_t i = 0; i < length; i++) fsu_log_text("%02x ", p[i]);
    fsu_log_text("}");
}

} // namespace

void hfs_print_extent_key(const void *key, uint32_t length) {
    const uint8_t *k = bytes(key);
    HFSPlusExtentKey e;
    if (!hfs_decode_extent_key(k, length, &e)) return print_unknown(k, length);
    fsu_log_text("{ forkType 0x%x, fileID %u, startBlock %u }", e.forkType, e.fileID, e.startBlock);
}

void hfs_print_hfs_extent_key(const void *key, uint32_t length) {
    const uint8_t *k = bytes(key);
    HFSExtentKey e;
    if (!hfs_decode_hfs_extent_key(k, length, &e)) return print_unknown(k, length);
    fsu_log_text("{ forkType 0x%x, fileID %u, startBlock %u }", e.forkType, e.fileID,
                 unsigned(e.startBlock));
}

void hfs_print_extent_record(const void *record, uint32_t length) {
    // An HFS Plus extent record has eight descriptors, a classic one three.
    print_extents(bytes(record), length, 8, true);
}

void hfs_print_hfs_extent_record(const void *record, uint32_t length) {
    print_extents(bytes(record), length, 3, false);
}

void hfs_print_catalog_key(const void *key, uint32_t length) {
    const uint8_t *k = bytes(key);
    HFSPlusCatalogKey c;
    if (!hfs_decode_catalog_key(k, length, &c)) return print_unknown(k, length);
    // UTF-8 needs at most three bytes for a UTF-16 unit, so four for each unit of the longest name
    // and one for the NUL leave room.
    char utf8[4 * kHFSPlusMaxNameLength + 1];
    utf16_to_utf8(c.nodeName.unicode, c.nodeName.length, utf8, sizeof utf8, true);
    fsu_log_text("{ parent %u, name \"%s\" }", c.parentID, utf8);
}

void hfs_print_hfs_catalog_key(const void *key, uint32_t length) {
    const uint8_t *k = bytes(key);
    // Printed as stored, even a name longer than HFS allows.
    const uint32_t n = hfs_read_hfs_catalog_key_name_length(k, length);
    // Six bytes come before the name: one reserved, four of parent ID and the length byte. A name
    // of 5 bytes therefore needs a key of at least 11.
    if (length < 6 || 6u + n > length) return print_unknown(k, length);
    // The stored name has no NUL, so the precision has to limit what is read. Its bytes go out
    // without conversion to UTF-8.
    fsu_log_text("{ parent %u, name \"%.*s\" }", hfs_read_hfs_catalog_key_parent(k, length), int(n),
                 k + kHFSCatalogKeyNameOffset + 1);
}

void hfs_print_catalog_record(const void *record, uint32_t length) {
    const uint8_t *p = bytes(record);
    hfs_catalog_record r;
    if (!hfs_catalog_record_to_host(p, length, &r)) return print_unknown(p, length);
    // The record type tells which member of the converted record is filled; reading another one
    // would print unrelated data.
    switch (r.recordType) {
    case kHFSPlusFolderRecord:
        fsu_log_text("kHFSPlusFolderRecord {\n\tflags 0x%x\n\tvalence %u\n\tfolderID %u\n"
                     "\tcreateDate %u\n\tcontentModDate %u\n\townerID %u\n\tgroupID %u\n"
                     "\tfileMode 0%o\n}",
                     r.folder.flags, r.folder.valence, r.folder.folderID, r.folder.createDate,
                     r.folder.contentModDate, r.folder.permissions.ownerID,
                     r.folder.permissions.groupID, unsigned(r.folder.permissions.fileMode));
        break;
    case kHFSPlusFileRecord:
        // The brace opened here is closed only after both forks, so the three steps must stay in
        // this order. For a folder link, special is the CNID of the linked folder.
        fsu_log_text("kHFSPlusFileRecord {\n\tflags 0x%x\n\tfileID %u\n\tcreateDate %u\n"
                     "\tcontentModDate %u\n\townerID %u\n\tgroupID %u\n\tfileMode 0%o\n"
                     "\tspecial %u\n\tfileType %08x\n\tfileCreator %08x\n",
                     r.file.flags, r.file.fileID, r.file.createDate, r.file.contentModDate,
                     r.file.permissions.ownerID, r.file.permissions.groupID,
                     unsigned(r.file.permissions.fileMode), r.file.permissions.special,
                     r.file.userInfo.fileType, r.file.userInfo.fileCreator);
        print_fork("dataFork", r.file.dataFork);
        print_fork("resourceFork", r.file.resourceFork);
        fsu_log_text("}");
        break;
    case kHFSPlusFolderThreadRecord:
    // Both thread types share one layout and differ only in the label. The parent ID and name are
    // those under which the item itself is filed.
    case kHFSPlusFileThreadRecord: {
        char utf8[4 * kHFSPlusMaxNameLength + 1];
        utf16_to_utf8(r.thread.nodeName.unicode, r.thread.nodeName.length, utf8, sizeof utf8, true);
        fsu_log_text("%s {\n\tparentID %u\n\tnodeName \"%s\"\n}",
                     r.recordType == kHFSPlusFolderThreadRecord ? "kHFSPlusFolderThreadRecord"
                                                                : "kHFSPlusFileThreadRecord",
                     r.thread.parentID, utf8);
        break;
    }
    case kHFSFolderRecord:
        fsu_log_text("kHFSFolderRecord {\n\tflags 0x%x\n\tvalence %u\n\tfolderID %u\n}",
                     r.hfs_folder.flags, unsigned(r.hfs_folder.valence), r.hfs_folder.folderID);
        break;
    case kHFSFileRecord:
        fsu_log_text("kHFSFileRecord {\n\tfileID %u\n\tdataLogicalSize %d\n"
                     "\trsrcLogicalSize %d\n}",
                     r.hfs_file.fileID, int(r.hfs_file.dataLogicalSize),
                     int(r.hfs_file.rsrcLogicalSize));
        break;
    case kHFSFolderThreadRecord:
    case kHFSFileThreadRecord:
        fsu_log_text("%s {\n\tparentID %u\n\tnodeName \"%.*s\"\n}",
                     r.recordType == kHFSFolderThreadRecord ? "kHFSFolderThreadRecord"
                                                            : "kHFSFileThreadRecord",
                     r.hfs_thread.parentID, int(r.hfs_thread.nodeName[0] & 31),
                     reinterpret_cast<const char *>(r.hfs_thread.nodeName + 1));
        break;
    default:
        // Covers a type that converts but has no case above.
        print_unknown(p, length);
    }
}

void hfs_print_attr_key(const void *key, uint32_t length) {
    const uint8_t *k = bytes(key);
    char name[382];
    // A negative result means that no name could be taken from the key, so its bytes are shown
    // instead.
    if (hfs_attr_key_name(k, length, name, sizeof name) < 0) return print_unknown(k, length);
    fsu_log_text("{ %u, %u, %s }", hfs_read_attr_key_file_id(k, length),
                 hfs_read_attr_key_start_block(k, length), name);
}

void hfs_print_attr_record(const void *record, uint32_t length) {
    const uint8_t *p = bytes(record);
    HFSPlusAttrInlineData inline_data;
    const uint32_t type = hfs_read_attr_record_type(p, length);
    // An inline record that fails to decode ends here as well, so the message can also show the
    // inline type.
    if (type != kHFSPlusAttrInlineData || !hfs_decode_attr_inline_data(p, length, &inline_data)) {
        fsu_log_text("Unsupported type: %u\n", type);
        return;
    }
    const uint8_t *data = p + kHFSPlusAttrInlineDataHeaderSize;
    // A hex dump with 16 bytes to a line and their text after them. An empty attribute prints
    // nothing, not even a line break.
    for (uint32_t line = 0; line < inline_data.attrSize; line += 16) {
        // The first line continues what the caller has already printed; only later lines need the
        // indent.
        if (line) fsu_log_text("\t\t");
        // Runs over all 16 columns and fills the missing ones with three blanks, so the text
        // column lines up: with 20 bytes the second line has 4 values and 12 blanks.
        for (uint32_t i = line; i < line + 16; i++) {
            if (i < inline_data.attrSize)
                fsu_log_text("%02x ", data[i]);
            else
                fsu_log_text("   ");
        }
        // Bytes outside printable ASCII, 32 to 126, appear as dots, so control bytes do not reach
        // the log.
        for (uint32_t i = line; i < line + 16 && i < inline_data.attrSize; i++)
            fsu_log_text("%c", data[i] >= 32 && data[i] < 127 ? data[i] : '.');
        fsu_log_text("%c", '\n');
    }
}
