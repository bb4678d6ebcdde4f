/*
 * Converts partition table structures between raw little-endian bytes and host structs one byte at
 * a time, so host byte order, struct padding and buffer alignment play no part. decode() and
 * encode() each run a cursor over the buffer through visit(), and the public readers and writers
 * hand their buffers to that pair. Decoding accepts any bytes: testing the PC signature and
 * computing a CRC are separate calls left to the caller.
 */
#include "libpart/part_format.h"

#include <zlib.h>

#include <cstring>

namespace {

// Each structure's fields are listed once, in disk order, by a visit()
// overload; the reader and the writer walk the same list.
struct le_reader {
    const uint8_t *p;
    template <class T> void operator()(T &v) {
        if constexpr (std::is_integral_v<T>) {
            v = 0;
            // The cast to T comes before the shift because shifting a promoted int by 32 or more
            // would be undefined for 64-bit fields. Bytes 00 08 00 00 read as 8 << 8 = 2048.
            for (size_t i = 0; i < sizeof(T); i++) v |= T(T(p[i]) << (8 * i));
            p += sizeof(T);
        } else {
            // Arrays recurse per element, so GUID bytes keep their order while each 16-bit name
            // unit is decoded on its own.
            for (auto &e : v) (*this)(e);
        }
    }
};

struct le_writer {
    uint8_t *p;
    template <class T> void operator()(const T &v) {
        if constexpr (std::is_integral_v<T>) {
            for (size_t i = 0; i < sizeof(T); i++) p[i] = uint8_t(uint64_t(v) >> (8 * i));
            p += sizeof(T);
        } else {
            for (const auto &e : v) (*this)(e);
        }
    }
};

template <class IO, class R> void visit(IO &io, R &e) {
    using T = std::remove_const_t<R>;
    // The cursor carries no offsets, so moving or resizing one field shifts all that follow. These
    // six add up to 1+3+1+3+4+4 = 16 bytes, the stride used for the table's entries.
    if constexpr (std::is_same_v<T, pc_partrec>) {
        io(e.status);
        io(e.startCHS);
        io(e.type);
        io(e.endCHS);
        io(e.startLBA);
        io(e.sectorCount);
    } else if constexpr (std::is_same_v<T, gpt_header>) {
        io(e.signature);
        io(e.revision);
        io(e.headerSize);
        io(e.headerCRC);
        io(e.reserved);
        io(e.myLBA);
        io(e.alternateLBA);
        io(e.firstUsableLBA);
        io(e.lastUsableLBA);
        io(e.diskGUID);
        io(e.partitionEntryLBA);
        io(e.numberOfPartitionEntries);
        io(e.sizeOfPartitionEntry);
        io(e.partitionEntryArrayCRC32);
    } else {
        static_assert(std::is_same_v<T, guid_partition_entry>);
        io(e.typeGUID);
        io(e.uniqueGUID);
        io(e.firstLBA);
        io(e.lastLBA);
        io(e.attributes);
        io(e.name);
    }
}

template <class T> T decode(const uint8_t *bytes) {
    T v;
    le_reader r{bytes};
    visit(r, v);
    return v;
}

template <class T> void encode(uint8_t *bytes, const T &v) {
    le_writer w{bytes};
    visit(w, v);
}

} // namespace

pc_partrec pc_read_partrec(const uint8_t *sector, unsigned index) {
    // The index must be 0 to 3 and is not checked; entry 3 covers bytes 494 to 509, ending just
    // before the signature.
    return decode<pc_partrec>(sector + kPCEntriesOffset + 16 * index);
}

void pc_write_partrec(uint8_t *sector, unsigned index, const pc_partrec &entry) {
    encode(sector + kPCEntriesOffset + 16 * index, entry);
}

bool pc_has_signature(const uint8_t *sector, bool allowMarker) {
    const uint8_t a = sector[kPCSignatureOffset], b = sector[kPCSignatureOffset + 1];
    return (a == 0x55 && b == 0xAA) || (allowMarker && a == 'H' && b == 'a');
}

bool pc_is_extended_type(uint32_t code) {
    switch (code) {
    case 0x05:
    case 0x0F:
    case 0x3B:
    case 0x85:
    case 0x91:
    case 0x9B:
    case 0xC5:
        return true;
    default:
        return false;
    }
}

gpt_header gpt_read_header(const uint8_t *bytes, uint32_t length) {
    // decode() consumes 92 bytes whatever the length, so a shorter header is first copied over
    // zeros. With length 20, everything after headerCRC reads as zero.
    uint8_t full[kGPTHeaderSize] = {};
    std::memcpy(full, bytes, std::min(length, kGPTHeaderSize));
    return decode<gpt_header>(full);
}

void gpt_write_header(uint8_t *bytes, const gpt_header &header) {
    encode(bytes, header);
}

guid_partition_entry gpt_read_entry(const uint8_t *bytes) {
    return decode<guid_partition_entry>(bytes);
}

void gpt_write_entry(uint8_t *bytes, const guid_partition_entry &entry) {
    encode(bytes, entry);
}

uint32_t gpt_crc32(const uint8_t *bytes, uint64_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // zlib takes a 32-bit length, so larger buffers go in pieces of at most 1 GiB, with the
        // running CRC carried between them.
        const uInt chunk = uInt(std::min<uint64_t>(length, 1u << 30));
        crc = crc32(crc, bytes, chunk);
        bytes += chunk;
        length -= chunk;
    }
    return uint32_t(crc);
}
