/*
 * Converts HFS and HFS Plus disk structures between packed bytes and C++ structs. A visit overload
 * names a structure's fields, and a reader or writer object walks them, recursing into arrays and
 * nested structures and moving its pointer past each integer. One pair of walkers works in
 * big-endian order, the other in the order a journal was written in. Records and keys with
 * variable-length names, and a few fixed keys, are handled by explicit offsets instead. Decoders
 * that take a length return false when the input is too short; the others, and the encoders, rely
 * on the caller for a large enough buffer.
 */
#include "libhfs/hfs_format.h"

#include "libhfs/hfs_error.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// Each structure's fields are listed once, in disk order, by a visit()
// overload; the reader and the writer walk the same list, so decode and
// encode cannot drift apart.
struct be_reader {
    // Moves past each integer read, so its final distance from the start is the encoded size.
    const uint8_t *p;
    // Defined after the visit overloads, which it calls for nested structures.
    template <class T> void operator()(T &v);
};

struct be_writer {
    // Moves past each integer written; the caller's buffer must hold the whole structure, as
    // nothing here knows its end.
    uint8_t *p;
    template <class T> void operator()(const T &v);
};

// No widths appear in these lists: the walkers use sizeof of each member, so changing a member's
// type or its place in the list changes the disk layout.
template <class IO> void visit(IO &io, HFSExtentDescriptor &e) {
    io(e.startBlock);
    io(e.blockCount);
}

template <class IO> void visit(IO &io, HFSPlusExtentDescriptor &e) {
    io(e.startBlock);
    io(e.blockCount);
}

// 8 + 4 + 4 bytes and eight 8-byte extents make 80 bytes. hfs_decode_fork_data repeats this layout
// with fixed offsets, so the two have to change together.
template <class IO> void visit(IO &io, HFSPlusForkData &f) {
    io(f.logicalSize);
    io(f.clumpSize);
    io(f.totalBlocks);
    io(f.extents);
}

// The five forks at the end each go through the fork's own list and add 80 bytes apiece.
template <class IO> void visit(IO &io, HFSPlusVolumeHeader &h) {
    io(h.signature);
    io(h.version);
    io(h.attributes);
    io(h.lastMountedVersion);
    io(h.journalInfoBlock);
    io(h.createDate);
    io(h.modifyDate);
    io(h.backupDate);
    io(h.checkedDate);
    io(h.fileCount);
    io(h.folderCount);
    io(h.blockSize);
    io(h.totalBlocks);
    io(h.freeBlocks);
    io(h.nextAllocation);
    io(h.rsrcClumpSize);
    io(h.dataClumpSize);
    io(h.nextCatalogID);
    io(h.writeCount);
    io(h.encodingsBitmap);
    io(h.finderInfo);
    io(h.allocationFile);
    io(h.extentsFile);
    io(h.catalogFile);
    io(h.attributesFile);
    io(h.startupFile);
}

// The creation date follows a two-byte signature, so it sits at offset 2, unaligned. Walking byte
// by byte copes with that, and padding inside the struct does not reach the disk.
template <class IO> void visit(IO &io, HFSMasterDirectoryBlock &m) {
    io(m.drSigWord);
    io(m.drCrDate);
    io(m.drLsMod);
    io(m.drAtrb);
    io(m.drNmFls);
    io(m.drVBMSt);
    io(m.drAllocPtr);
    io(m.drNmAlBlks);
    io(m.drAlBlkSiz);
    io(m.drClpSiz);
    io(m.drAlBlSt);
    io(m.drNxtCNID);
    io(m.drFreeBks);
    io(m.drVN);
    io(m.drVolBkUp);
    io(m.drVSeqNum);
    io(m.drWrCnt);
    io(m.drXTClpSiz);
    io(m.drCTClpSiz);
    io(m.drNmRtDirs);
    io(m.drFilCnt);
    io(m.drDirCnt);
    io(m.drFndrInfo);
    io(m.drEmbedSigWord);
    io(m.drEmbedExtent);
    io(m.drXTFlSize);
    io(m.drXTExtRec);
    io(m.drCTFlSize);
    io(m.drCTExtRec);
}

// The vertical coordinate comes first, as in the classic Mac OS Point; swapping the two would
// transpose icon positions.
template <class IO> void visit(IO &io, HFSPoint &pt) {
    io(pt.v);
    io(pt.h);
}

template <class IO> void visit(IO &io, HFSRect &r) {
    io(r.top);
    io(r.left);
    io(r.bottom);
    io(r.right);
}

// In the standard layout this and FolderInfo both take 16 bytes, with finderFlags at offset 8 in
// each.
template <class IO> void visit(IO &io, FileInfo &i) {
    io(i.fileType);
    io(i.fileCreator);
    io(i.finderFlags);
    io(i.location);
    io(i.reservedField);
}

// Also 16 bytes in the standard layout, like its folder counterpart, with the extended flags at
// offset 8 in both.
template <class IO> void visit(IO &io, ExtendedFileInfo &i) {
    io(i.reserved1);
    io(i.extendedFinderFlags);
    io(i.reserved2);
    io(i.putAwayFolderID);
}

template <class IO> void visit(IO &io, FolderInfo &i) {
    io(i.windowBounds);
    io(i.finderFlags);
    io(i.location);
    io(i.reservedField);
}

template <class IO> void visit(IO &io, ExtendedFolderInfo &i) {
    io(i.scrollPosition);
    io(i.reserved1);
    io(i.extendedFinderFlags);
    io(i.reserved2);
    io(i.putAwayFolderID);
}

template <class IO> void visit(IO &io, FXInfo &i) {
    io(i.fdIconID);
    io(i.fdUnused);
    io(i.fdScript);
    io(i.fdXFlags);
    io(i.fdComment);
    io(i.fdPutAway);
}

template <class IO> void visit(IO &io, DXInfo &i) {
    io(i.frScroll);
    io(i.frOpenChain);
    io(i.frScript);
    io(i.frXFlags);
    io(i.frComment);
    io(i.frPutAway);
}

// `special` is passed through as a plain value. In HFS Plus its meaning depends on the file: a
// link's inode number, a link count or a device number.
template <class IO> void visit(IO &io, HFSPlusBSDInfo &b) {
    io(b.ownerID);
    io(b.groupID);
    io(b.adminFlags);
    io(b.ownerFlags);
    io(b.fileMode);
    io(b.special);
}

// Lines up with the file record for its first 88 bytes: valence sits where a file has reserved1,
// and folderCount where it has reserved2.
template <class IO> void visit(IO &io, HFSPlusCatalogFolder &f) {
    io(f.recordType);
    io(f.flags);
    io(f.valence);
    io(f.folderID);
    io(f.createDate);
    io(f.contentModDate);
    io(f.attributeModDate);
    io(f.accessDate);
    io(f.backupDate);
    io(f.permissions);
    io(f.userInfo);
    io(f.finderInfo);
    io(f.textEncoding);
    io(f.folderCount);
}

// The 88 bytes shared in shape with a folder are followed by two 80-byte forks, 248 in all.
template <class IO> void visit(IO &io, HFSPlusCatalogFile &f) {
    io(f.recordType);
    io(f.flags);
    io(f.reserved1);
    io(f.fileID);
    io(f.createDate);
    io(f.contentModDate);
    io(f.attributeModDate);
    io(f.accessDate);
    io(f.backupDate);
    io(f.permissions);
    io(f.userInfo);
    io(f.finderInfo);
    io(f.textEncoding);
    io(f.reserved2);
    io(f.dataFork);
    io(f.resourceFork);
}

// The plain HFS record has three dates where HFS Plus has five, and no permissions or text
// encoding.
template <class IO> void visit(IO &io, HFSCatalogFolder &f) {
    io(f.recordType);
    io(f.flags);
    io(f.valence);
    io(f.folderID);
    io(f.createDate);
    io(f.modifyDate);
    io(f.backupDate);
    io(f.userInfo);
    io(f.finderInfo);
    io(f.reserved);
}

// Both forks' first extents are stored together near the end, apart from the sizes they belong to.
template <class IO> void visit(IO &io, HFSCatalogFile &f) {
    io(f.recordType);
    io(f.flags);
    io(f.fileType);
    io(f.userInfo);
    io(f.fileID);
    io(f.dataStartBlock);
    io(f.dataLogicalSize);
    io(f.dataPhysicalSize);
    io(f.rsrcStartBlock);
    io(f.rsrcLogicalSize);
    io(f.rsrcPhysicalSize);
    io(f.createDate);
    io(f.modifyDate);
    io(f.backupDate);
    io(f.finderInfo);
    io(f.clumpSize);
    io(f.dataExtents);
    io(f.rsrcExtents);
    io(f.reserved);
}

// The name is a fixed array here, so the record has one size whatever the name's length, unlike
// the HFS Plus thread.
template <class IO> void visit(IO &io, HFSCatalogThread &t) {
    io(t.recordType);
    io(t.reserved);
    io(t.parentID);
    io(t.nodeName);
}

// Covers the header alone. The attribute's bytes follow attrSize on disk and are left to the
// caller.
template <class IO> void visit(IO &io, HFSPlusAttrInlineData &a) {
    io(a.recordType);
    io(a.reserved);
    io(a.attrSize);
}

template <class IO> void visit(IO &io, HFSPlusAttrForkData &a) {
    io(a.recordType);
    io(a.reserved);
    io(a.theFork);
}

template <class IO> void visit(IO &io, HFSPlusAttrExtents &a) {
    io(a.recordType);
    io(a.reserved);
    io(a.extents);
}

template <class IO> void visit(IO &io, HotFilesInfo &h) {
    io(h.magic);
    io(h.version);
    io(h.duration);
    io(h.timebase);
    io(h.timeleft);
    io(h.threshold);
    io(h.maxfileblks);
    io(h.maxfilecnt);
    io(h.tag);
}

template <class IO> void visit(IO &io, JournalInfoBlock &j) {
    io(j.flags);
    io(j.device_signature);
    io(j.offset);
    io(j.size);
    io(j.ext_jnl_uuid);
    io(j.machine_serial_num);
    io(j.reserved);
}

// The magic and endian fields are converted like the others, so a wrong choice of byte order shows
// up as reversed values in them.
template <class IO> void visit(IO &io, journal_header &h) {
    io(h.magic);
    io(h.endian);
    io(h.start);
    io(h.end);
    io(h.size);
    io(h.blhdr_size);
    io(h.checksum);
    io(h.jhdr_size);
}

template <class IO> void visit(IO &io, block_list_header &b) {
    io(b.max_blocks);
    io(b.num_blocks);
    io(b.bytes_used);
    io(b.checksum);
    io(b.pad);
}

template <class IO> void visit(IO &io, block_info &b) {
    io(b.bnum);
    io(b.bsize);
    io(b.next);
}

template <class T> void be_reader::operator()(T &v) {
    // Elements are converted one at a time: a byte array keeps its order, while each 16-bit
    // element is converted on its own.
    if constexpr (std::is_array_v<T>) {
        for (auto &x : v) (*this)(x);
    } else if constexpr (std::is_integral_v<T>) {
        // Built up unsigned so that shifting does not touch a sign bit; the cast at the end
        // restores the sign. Bytes FF FE give 65534, which becomes -2 in an int16_t. The inner
        // cast narrows the result of integer promotion for 8-bit and 16-bit types.
        std::make_unsigned_t<T> u = 0;
        for (size_t i = 0; i < sizeof(T); ++i) u = decltype(u)(u << 8 | *p++);
        v = T(u);
    } else {
        // A type that is neither an array nor an integer needs a visit overload, or the build
        // fails here.
        visit(*this, v);
    }
}

template <class T> void be_writer::operator()(const T &v) {
    if constexpr (std::is_array_v<T>) {
        for (const auto &x : v) (*this)(x);
    } else if constexpr (std::is_integral_v<T>) {
        auto u = std::make_unsigned_t<T>(v);
        // Counts down from the highest byte: a 16-bit 0x1234 writes 12, then 34.
        for (size_t i = sizeof(T); i-- > 0;) *p++ = uint8_t(u >> (8 * i));
    } else {
        // visit takes plain references so that one list serves both directions. The writer just
        // reads through them, so dropping const changes nothing in the source object.
        visit(*this, const_cast<T &>(v));
    }
}

// The journal's structures: the same field lists, in host order or, when
// `swapped`, in the other one.
struct journal_reader {
    // Unlike be_reader, this indexes within the current value, because the byte order is known
    // only at run time.
    const uint8_t *p;
    bool little;
    template <class T> void operator()(T &v) {
        if constexpr (std::is_array_v<T>) {
            for (auto &x : v) (*this)(x);
        } else if constexpr (std::is_integral_v<T>) {
            std::make_unsigned_t<T> u = 0;
            for (size_t i = 0; i < sizeof(T); ++i) {
                // `i` runs from the most significant byte. For a little-endian uint32_t the
                // indexes are 3, 2, 1, 0, so bytes 78 56 34 12 give 0x12345678.
                const size_t at = little ? sizeof(T) - 1 - i : i;
                u = decltype(u)(u << 8 | p[at]);
            }
            // Moved once per integer, after its bytes have been picked by index.
            p += sizeof(T);
            v = T(u);
        } else {
            visit(*this, v);
        }
    }
};

struct journal_writer {
    uint8_t *p;
    bool little;
    template <class T> void operator()(const T &v) {
        if constexpr (std::is_array_v<T>) {
            for (const auto &x : v) (*this)(x);
        } else if constexpr (std::is_integral_v<T>) {
            auto u = std::make_unsigned_t<T>(v);
            for (size_t i = 0; i < sizeof(T); ++i) {
                // Here `i` runs from the least significant byte, so the choice is the mirror image
                // of the reader's: little-endian uses `i` as it stands.
                const size_t at = little ? i : sizeof(T) - 1 - i;
                p[at] = uint8_t(u >> (8 * i));
            }
            p += sizeof(T);
        } else {
            visit(*this, const_cast<T &>(v));
        }
    }
};

// Little-endian when the host is and the journal is not swapped, or the
// other way round.
bool journal_little(bool swapped) {
    // The comparison works as an exclusive or: a little-endian host with `swapped` set gives
    // false, and a big-endian host with it set gives true.
    return (std::endian::native == std::endian::little) != swapped;
}

template <class T> void decode_journal(const uint8_t *p, bool swapped, T *out) {
    journal_reader r{p, journal_little(swapped)};
    r(*out);
}

template <class T> void encode_journal(const T *in, bool swapped, uint8_t *p) {
    journal_writer w{p, journal_little(swapped)};
    w(*in);
}

// Returns the bytes consumed, which is the sum of the field widths and can be smaller than
// sizeof(T) when the struct has padding.
template <class T> size_t decode(const uint8_t *p, T *out) {
    be_reader r{p};
    r(*out);
    return size_t(r.p - p);
}

// Returns the bytes written, which the record encoders pass on as the record's length.
template <class T> size_t encode(const T *in, uint8_t *p) {
    be_writer w{p};
    w(*in);
    return size_t(w.p - p);
}

// Decodes a fixed-size record when `len` holds it.
template <class T> bool decode_checked(const uint8_t *p, size_t len, size_t size, T *out) {
    // `size` is the disk size, not sizeof(T), and has to agree with the visit list, since decode
    // follows the list and does not look at `size`. Extra bytes after the record are accepted and
    // ignored. On failure *out is left untouched.
    if (!p || len < size) return false;
    decode(p, out);
    return true;
}

// The caller must have checked `n` against both the input's length and the room in `out`.
void decode_units(const uint8_t *p, unsigned n, uint16_t *out) {
    for (unsigned i = 0; i < n; ++i) out[i] = hfs_get_be16(p + 2 * i);
}

void encode_units(const uint16_t *in, unsigned n, uint8_t *p) {
    for (unsigned i = 0; i < n; ++i) hfs_put_be16(p + 2 * i, in[i]);
}

} // namespace

void hfs_decode_extent_descriptor(const uint8_t *p, HFSPlusExtentDescriptor *out) {
    decode(p, out);
}
void hfs_encode_extent_descriptor(const HFSPlusExtentDescriptor *in, uint8_t *p) {
    encode(in, p);
}
void hfs_decode_hfs_extent_descriptor(const uint8_t *p, HFSExtentDescriptor *out) {
    decode(p, out);
}
void hfs_encode_hfs_extent_descriptor(const HFSExtentDescriptor *in, uint8_t *p) {
    encode(in, p);
}

void hfs_decode_extent_record(const uint8_t *p, HFSPlusExtentDescriptor out[8]) {
    // All eight slots are converted, including unused ones, so the output needs no clearing
    // beforehand.
    for (unsigned i = 0; i < kHFSPlusExtentDensity; ++i)
        decode(p + i * kHFSPlusExtentDescriptorSize, &out[i]);
}
void hfs_encode_extent_record(const HFSPlusExtentDescriptor in[8], uint8_t *p) {
    for (unsigned i = 0; i < kHFSPlusExtentDensity; ++i)
        encode(&in[i], p + i * kHFSPlusExtentDescriptorSize);
}
void hfs_decode_hfs_extent_record(const uint8_t *p, HFSExtentDescriptor out[3]) {
    // The plain HFS record has three slots instead of eight.
    for (unsigned i = 0; i < kHFSExtentDensity; ++i)
        decode(p + i * kHFSExtentDescriptorSize, &out[i]);
}
void hfs_encode_hfs_extent_record(const HFSExtentDescriptor in[3], uint8_t *p) {
    for (unsigned i = 0; i < kHFSExtentDensity; ++i)
        encode(&in[i], p + i * kHFSExtentDescriptorSize);
}

// Read field by field: the check decodes two forks of every file record.
void hfs_decode_fork_data(const uint8_t *p, HFSPlusForkData *out) {
    out->logicalSize = hfs_get_be64(p);
    out->clumpSize = hfs_get_be32(p + 8);
    out->totalBlocks = hfs_get_be32(p + 12);
    // Extents start at byte 16 and take 8 bytes each, so the last block count is at 20 + 8 * 7 =
    // 76 and the fork ends at byte 80.
    for (unsigned i = 0; i < 8; i++) {
        out->extents[i].startBlock = hfs_get_be32(p + 16 + 8 * i);
        out->extents[i].blockCount = hfs_get_be32(p + 20 + 8 * i);
    }
}
void hfs_encode_fork_data(const HFSPlusForkData *in, uint8_t *p) {
    encode(in, p);
}
void hfs_decode_plus_volume_header(const uint8_t *p, HFSPlusVolumeHeader *out) {
    decode(p, out);
}
void hfs_encode_plus_volume_header(const HFSPlusVolumeHeader *in, uint8_t *p) {
    encode(in, p);
}
void hfs_decode_mdb(const uint8_t *p, HFSMasterDirectoryBlock *out) {
    decode(p, out);
}
void hfs_encode_mdb(const HFSMasterDirectoryBlock *in, uint8_t *p) {
    encode(in, p);
}

// The info block is big-endian like the rest of the volume, so it takes no `swapped`, unlike the
// journal's own header and block lists below.
void hfs_decode_journal_info_block(const uint8_t *p, JournalInfoBlock *out) {
    decode(p, out);
}
void hfs_encode_journal_info_block(const JournalInfoBlock *in, uint8_t *p) {
    encode(in, p);
}
// `swapped` means the journal's byte order is the opposite of this host's, not that it is
// big-endian or little-endian as such.
void hfs_decode_journal_header(const uint8_t *p, bool swapped, journal_header *out) {
    decode_journal(p, swapped, out);
}
void hfs_encode_journal_header(const journal_header *in, bool swapped, uint8_t *p) {
    encode_journal(in, swapped, p);
}
void hfs_decode_block_list_header(const uint8_t *p, bool swapped, block_list_header *out) {
    decode_journal(p, swapped, out);
}
void hfs_encode_block_list_header(const block_list_header *in, bool swapped, uint8_t *p) {
    encode_journal(in, swapped, p);
}
void hfs_decode_block_info(const uint8_t *p, bool swapped, block_info *out) {
    decode_journal(p, swapped, out);
}
void hfs_encode_block_info(const block_info *in, bool swapped, uint8_t *p) {
    encode_journal(in, swapped, p);
}

// The record type is decoded but not checked, so the caller must already know that the record is a
// folder.
bool hfs_decode_catalog_folder(const uint8_t *p, size_t len, HFSPlusCatalogFolder *out) {
    return decode_checked(p, len, kHFSPlusFolderRecordSize, out);
}
size_t hfs_encode_catalog_folder(const HFSPlusCatalogFolder *in, uint8_t *p) {
    return encode(in, p);
}
bool hfs_decode_catalog_file(const uint8_t *p, size_t len, HFSPlusCatalogFile *out) {
    return decode_checked(p, len, kHFSPlusFileRecordSize, out);
}
size_t hfs_encode_catalog_file(const HFSPlusCatalogFile *in, uint8_t *p) {
    return encode(in, p);
}

bool hfs_decode_catalog_thread(const uint8_t *p, size_t len, HFSPlusCatalogThread *out) {
    if (!p || len < kHFSPlusThreadRecordMinSize) return false;
    // The name's length comes from the disk, so it is checked twice: against the room in the
    // output and against the input. A name of 5 units needs 10 + 2 * 5 = 20 bytes.
    unsigned n = hfs_get_be16(p + 8);
    if (n > kHFSPlusMaxNameLength || kHFSPlusThreadRecordMinSize + 2 * size_t(n) > len)
        return false;
    // Clears the units after the name, so the struct holds no leftovers from an earlier record.
    std::memset(out, 0, sizeof *out);
    out->recordType = int16_t(hfs_get_be16(p));
    out->reserved = int16_t(hfs_get_be16(p + 2));
    out->parentID = hfs_get_be32(p + 4);
    out->nodeName.length = uint16_t(n);
    decode_units(p + 10, n, out->nodeName.unicode);
    return true;
}
size_t hfs_encode_catalog_thread(const HFSPlusCatalogThread *in, uint8_t *p) {
    // A longer length would make the encoder read past the name array.
    HFS_ASSERT(in->nodeName.length <= kHFSPlusMaxNameLength);
    hfs_put_be16(p, uint16_t(in->recordType));
    hfs_put_be16(p + 2, uint16_t(in->reserved));
    hfs_put_be32(p + 4, in->parentID);
    hfs_put_be16(p + 8, in->nodeName.length);
    // Just the used units are written, so the record's size varies with the name, and the return
    // value tells the caller how much was filled.
    encode_units(in->nodeName.unicode, in->nodeName.length, p + 10);
    return kHFSPlusThreadRecordMinSize + 2 * size_t(in->nodeName.length);
}

bool hfs_decode_hfs_catalog_folder(const uint8_t *p, size_t len, HFSCatalogFolder *out) {
    return decode_checked(p, len, kHFSFolderRecordSize, out);
}
size_t hfs_encode_hfs_catalog_folder(const HFSCatalogFolder *in, uint8_t *p) {
    return encode(in, p);
}
bool hfs_decode_hfs_catalog_file(const uint8_t *p, size_t len, HFSCatalogFile *out) {
    return decode_checked(p, len, kHFSFileRecordSize, out);
}
size_t hfs_encode_hfs_catalog_file(const HFSCatalogFile *in, uint8_t *p) {
    return encode(in, p);
}

bool hfs_decode_hfs_catalog_thread(const uint8_t *p, size_t len, HFSCatalogThread *out) {
    // Byte 14 is the name's length byte, after 2 bytes of type, 8 reserved and 4 of parent ID. The
    // whole name array is copied, so the check bounds the length that later readers will trust.
    if (!p || len < kHFSThreadRecordSize || p[14] > kHFSMaxNameLength) return false;
    decode(p, out);
    return true;
}
size_t hfs_encode_hfs_catalog_thread(const HFSCatalogThread *in, uint8_t *p) {
    return encode(in, p);
}

// `p` points past the key's length field, at the parent ID; the length arrives as `len` instead.
// The same holds for the other key decoders below.
bool hfs_decode_catalog_key(const uint8_t *p, size_t len, HFSPlusCatalogKey *out) {
    if (!p || len < kHFSPlusCatalogKeyMinLength) return false;
    unsigned n = hfs_get_be16(p + 4);
    // The fixed part is 6 bytes, so a name of 4 units needs 14.
    if (n > kHFSPlusMaxNameLength || kHFSPlusCatalogKeyMinLength + 2 * size_t(n) > len)
        return false;
    std::memset(out, 0, sizeof *out);
    // Takes the length given, which may exceed what the name needs, instead of working it out from
    // the name.
    out->keyLength = uint16_t(len);
    out->parentID = hfs_get_be32(p);
    out->nodeName.length = uint16_t(n);
    decode_units(p + 6, n, out->nodeName.unicode);
    return true;
}
// Does not write keyLength or look at it: the returned length is what the caller has to store in
// front of the key.
size_t hfs_encode_catalog_key(const HFSPlusCatalogKey *in, uint8_t *p) {
    HFS_ASSERT(in->nodeName.length <= kHFSPlusMaxNameLength);
    hfs_put_be32(p, in->parentID);
    hfs_put_be16(p + 4, in->nodeName.length);
    encode_units(in->nodeName.unicode, in->nodeName.length, p + 6);
    return kHFSPlusCatalogKeyMinLength + 2 * size_t(in->nodeName.length);
}

bool hfs_decode_hfs_catalog_key(const uint8_t *p, size_t len, HFSCatalogKey *out) {
    if (!p || len < 6) return false;
    // Plain HFS names carry a one-byte length in front, here after one reserved byte and the
    // four-byte parent ID.
    unsigned n = p[5];
    if (n > kHFSMaxNameLength || 6 + size_t(n) > len) return false;
    std::memset(out, 0, sizeof *out);
    // The field is one byte wide, so a length of 300 is stored as 255 rather than wrapping to 44.
    out->keyLength = uint8_t(len > 0xff ? 0xff : len);
    out->reserved = p[0];
    out->parentID = hfs_get_be32(p + 1);
    // The extra byte is the length itself, which stays in nodeName[0].
    std::memcpy(out->nodeName, p + 5, n + 1);
    return true;
}
size_t hfs_encode_hfs_catalog_key(const HFSCatalogKey *in, uint8_t *p) {
    // The length byte is inside the name array, so no separate count is passed.
    unsigned n = in->nodeName[0];
    HFS_ASSERT(n <= kHFSMaxNameLength);
    p[0] = in->reserved;
    hfs_put_be32(p + 1, in->parentID);
    std::memcpy(p + 5, in->nodeName, n + 1);
    return 6 + size_t(n);
}

bool hfs_decode_extent_key(const uint8_t *p, size_t len, HFSPlusExtentKey *out) {
    if (!p || len < kHFSPlusExtentKeyLength) return false;
    // The key has a fixed size, 1 + 1 + 4 + 4 = 10 bytes, so the constant is stored even when
    // `len` is larger.
    out->keyLength = uint16_t(kHFSPlusExtentKeyLength);
    out->forkType = p[0];
    out->pad = p[1];
    out->fileID = hfs_get_be32(p + 2);
    out->startBlock = hfs_get_be32(p + 6);
    return true;
}
size_t hfs_encode_extent_key(const HFSPlusExtentKey *in, uint8_t *p) {
    p[0] = in->forkType;
    p[1] = in->pad;
    hfs_put_be32(p + 2, in->fileID);
    hfs_put_be32(p + 6, in->startBlock);
    return kHFSPlusExtentKeyLength;
}

// The plain HFS key has no pad byte and a 16-bit start block, which makes it 7 bytes and puts the
// file ID at the odd offset 1.
bool hfs_decode_hfs_extent_key(const uint8_t *p, size_t len, HFSExtentKey *out) {
    if (!p || len < kHFSExtentKeyLength) return false;
    out->keyLength = uint8_t(kHFSExtentKeyLength);
    out->forkType = p[0];
    out->fileID = hfs_get_be32(p + 1);
    out->startBlock = hfs_get_be16(p + 5);
    return true;
}
size_t hfs_encode_hfs_extent_key(const HFSExtentKey *in, uint8_t *p) {
    p[0] = in->forkType;
    hfs_put_be32(p + 1, in->fileID);
    hfs_put_be16(p + 5, in->startBlock);
    return kHFSExtentKeyLength;
}

// Laid out like the HFS Plus extent key, but with the temperature at offset 2 and the file ID
// after it.
bool hfs_decode_hotfile_key(const uint8_t *p, size_t len, HotFileKey *out) {
    if (!p || len < kHotFileKeyLength) return false;
    out->keyLength = uint16_t(kHotFileKeyLength);
    out->forkType = p[0];
    out->pad = p[1];
    out->temperature = hfs_get_be32(p + 2);
    out->fileID = hfs_get_be32(p + 6);
    return true;
}
size_t hfs_encode_hotfile_key(const HotFileKey *in, uint8_t *p) {
    p[0] = in->forkType;
    p[1] = in->pad;
    hfs_put_be32(p + 2, in->temperature);
    hfs_put_be32(p + 6, in->fileID);
    return kHotFileKeyLength;
}
void hfs_decode_hotfiles_info(const uint8_t *p, HotFilesInfo *out) {
    decode(p, out);
}
void hfs_encode_hotfiles_info(const HotFilesInfo *in, uint8_t *p) {
    encode(in, p);
}

bool hfs_decode_attr_key(const uint8_t *p, size_t len, HFSPlusAttrKey *out) {
    if (!p || len < kHFSPlusAttrKeyMinLength) return false;
    unsigned n = hfs_get_be16(p + 10);
    // 12 fixed bytes come before the name, so a 3-unit name needs 18.
    if (n > kHFSPlusAttrMaxNameLength || kHFSPlusAttrKeyMinLength + 2 * size_t(n) > len)
        return false;
    // Clears the rest of attrName, as decode_units fills just the first `n` units.
    std::memset(out, 0, sizeof *out);
    out->keyLength = uint16_t(len);
    out->pad = hfs_get_be16(p);
    out->fileID = hfs_get_be32(p + 2);
    out->startBlock = hfs_get_be32(p + 6);
    out->attrNameLen = uint16_t(n);
    decode_units(p + 12, n, out->attrName);
    return true;
}
// As with the catalog key, keyLength is not written, and the return value gives the length to
// store.
size_t hfs_encode_attr_key(const HFSPlusAttrKey *in, uint8_t *p) {
    HFS_ASSERT(in->attrNameLen <= kHFSPlusAttrMaxNameLength);
    hfs_put_be16(p, in->pad);
    hfs_put_be32(p + 2, in->fileID);
    hfs_put_be32(p + 6, in->startBlock);
    hfs_put_be16(p + 10, in->attrNameLen);
    encode_units(in->attrName, in->attrNameLen, p + 12);
    return kHFSPlusAttrKeyMinLength + 2 * size_t(in->attrNameLen);
}

bool hfs_decode_attr_inline_data(const uint8_t *p, size_t len, HFSPlusAttrInlineData *out) {
    if (!p || len < kHFSPlusAttrInlineDataHeaderSize) return false;
    // The size at offset 12 must fit in what follows the 16-byte header: with a `len` of 20 it may
    // be at most 4. Subtracting from `len`, already known to be large enough, avoids a sum that
    // could wrap.
    if (hfs_get_be32(p + 12) > len - kHFSPlusAttrInlineDataHeaderSize) return false;
    decode(p, out);
    return true;
}
// Writes and counts the header alone; the caller places attrSize bytes of data after it.
size_t hfs_encode_attr_inline_data(const HFSPlusAttrInlineData *in, uint8_t *p) {
    return encode(in, p);
}
bool hfs_decode_attr_fork_data(const uint8_t *p, size_t len, HFSPlusAttrForkData *out) {
    return decode_checked(p, len, kHFSPlusAttrForkDataSize, out);
}
size_t hfs_encode_attr_fork_data(const HFSPlusAttrForkData *in, uint8_t *p) {
    return encode(in, p);
}
bool hfs_decode_attr_extents(const uint8_t *p, size_t len, HFSPlusAttrExtents *out) {
    return decode_checked(p, len, kHFSPlusAttrExtentsSize, out);
}
size_t hfs_encode_attr_extents(const HFSPlusAttrExtents *in, uint8_t *p) {
    return encode(in, p);
}
