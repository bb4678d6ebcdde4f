/*
 * Reads, edits and writes GUID partition tables together with the MBR in sector 0 that can show up
 * to three of the partitions to Windows. A read checks the primary and alternate headers, picks
 * one table, turns its entries into zones and then matches the MBR records against them. Edits go
 * through the base map, while recomputeSystemPartitions derives the MBR slots and the reserved
 * gaps from the zones. A write settles entry indexes first, then puts out the primary table, the
 * alternate and the MBR in that order, and reads the result back. Zones and usable bounds count
 * the map's blocks, headers and entries count real blocks, and blockScaleFactor converts between
 * them.
 */
#include "libpart/GPTPartitionMap.h"
#include "libpart/SupportClass.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartOperation.h"
#include "libpart/PartitionTypeMap.h"
#include "libpart/WindowsBoot.h"
#include "libpart/part_format.h"

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Compared and copied as eight bytes, without the terminating NUL, because the header's signature
// field has no room for it.
constexpr char kEFISignature[] = "EFI PART";
// A header a move in progress left behind in place of the signature.
constexpr char kMoveMarker[] = "Halverca";

// Set while a map is being written on this thread: its own reorders do not
// count as a caller's.
thread_local bool writingMap = false;

// Scope guard, so that each early return of the write also clears the flag. The destructor sets
// false instead of restoring an earlier value, so two of these must not be nested on one thread.
struct WritingFlag {
    WritingFlag() { writingMap = true; }
    ~WritingFlag() { writingMap = false; }
};

// The scheme object for GUID maps: it answers what the scheme supports and creates its maps. Code
// compares its address to recognise the scheme, so the single instance from
// GPTPartitionMap::classObject() is the one to use.
class GPTClass : public PartitionMapClass {
  public:
    GPTClass()
        : PartitionMapClass(QStringLiteral("GPTPartitionMap"), &PartitionMap::classObject()) {}
    uint32_t order() const override { return 500; }
    QString userVisibleName() const override { return PartLocalized(QStringLiteral("GUID")); }
    const PartitionClass &partitionClass() const override { return GPTPartitionObj::classObject(); }
    // A type is supported exactly when the type map has a GUID for it, since an entry stores the
    // type as a GUID and has no other way to record it.
    bool isSupportedPartitionType(const QString &type) const override {
        return PartitionTypeMap::sharedPartitionTypeMap().guidFromPartitionType(type).has_value();
    }
    bool canCreatePartitionWithProperty(HVKey key) const override { return key == kGPTBootable; }
    PartitionMapPtr allocMap() const override { return std::make_shared<GPTPartitionMap>(*this); }
    QString
    mapPartitionTypeForPartitionOfTypeInScheme(PartitionObj *partition, const QString &type,
                                               const PartitionMapClass *scheme) const override {
        // A type that is already a GUID map type passes unchanged. For other schemes a null string
        // from mapTypeIntoGPT means it has no rule, and the base class decides.
        if (scheme == this) return type;
        const QString mapped = GPTPartitionMap::mapTypeIntoGPT(type, scheme);
        if (mapped.isNull())
            return PartitionMapClass::mapPartitionTypeForPartitionOfTypeInScheme(partition, type,
                                                                                 scheme);
        return mapped;
    }
    // Makes the disk stop reading as a GUID disk by zeroing the signatures of both headers and the
    // two MBR signature bytes. The rest of those sectors is kept. It stops at the first failed
    // read or write, so a false result can leave some signatures already cleared in the cache.
    bool invalidateWithDiskCacheDevice(DiskCache *cache, const PartDiskPtr &device) const override {
        if (!cache || !device) return false;
        const uint64_t rb = device->mediaBlockSize();
        // Byte offsets of the two headers: the second block and the last one. With 512-byte blocks
        // they are 512 and the media size less 512.
        for (const uint64_t at : {rb, device->mediaSize() - rb}) {
            uint8_t h[96];
            if (!cache->readFromIntoBufferLength(at, h, sizeof h)) return false;
            // A header left by an interrupted move has the marker in place of the signature. It is
            // wiped too, or a later read could still take the disk for one in need of repair.
            if (std::memcmp(h, kEFISignature, 8) != 0 && std::memcmp(h, kMoveMarker, 8) != 0)
                continue;
            std::memset(h, 0, 8);
            if (!cache->writeToFromBufferLength(at, h, sizeof h)) return false;
        }
        uint8_t s0[kPCSectorSize];
        if (!cache->readFromIntoBufferLength(0, s0, sizeof s0)) return false;
        // Without the signature bytes there is nothing left to clear in sector 0, which counts as
        // success.
        if (!pc_has_signature(s0, true)) return true;
        s0[kPCSignatureOffset] = s0[kPCSignatureOffset + 1] = 0;
        return cache->writeToFromBufferLength(0, s0, sizeof s0);
    }
};

// Gives null for a null zone or one of another class, so callers can test the result instead of
// checking the class. It casts constness away: a caller holding a const map must not change the
// partition through it.
GPTPartitionObj *asGPT(const DiskRegion *zone) {
    return zone && zone->regionClass().isSubclassOfClass(&GPTPartitionObj::classObject())
               ? static_cast<GPTPartitionObj *>(const_cast<DiskRegion *>(zone))
               : nullptr;
}

// A length of 0 gives true.
bool allZero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Rounds up without forming a + b - 1, which could overflow. For example 16384 / 4096 gives 4 and
// 16385 / 4096 gives 5.
uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

} // namespace

// Built on the first call and shared from then on; the scheme comparisons by address rely on there
// being one object.
const PartitionMapClass &GPTPartitionMap::classObject() {
    static const GPTClass c;
    return c;
}

// Maps a type of another scheme to its GUID map name, or gives a null string when there is no
// rule. The FAT and NTFS variants in the set, and Linux_Ext2FS, fall together into
// MS_Data_Partition, so the mapping cannot be reversed to the exact old type.
QString GPTPartitionMap::mapTypeIntoGPT(const QString &type, const PartitionMapClass *scheme) {
    static const QSet<QString> msData = {
        QStringLiteral("DOS_FAT_12"),
        QStringLiteral("DOS_FAT_12_Hidden"),
        QStringLiteral("DOS_FAT_16"),
        QStringLiteral("DOS_FAT_16_Hidden"),
        QStringLiteral("DOS_FAT_16_S"),
        QStringLiteral("DOS_FAT_16_S_FreeDOS"),
        QStringLiteral("DOS_FAT_16_S_Hidden"),
        QStringLiteral("DOS_FAT_32"),
        QStringLiteral("DOS_FAT_32_FreeDOS"),
        QStringLiteral("DOS_FAT_32_Hidden"),
        QStringLiteral("NEC_FAT_16_Big_Sectors"),
        QStringLiteral("Olivetti_Service_Partition"),
        QStringLiteral("Windows_FAT_16"),
        QStringLiteral("Windows_FAT_16_FT"),
        QStringLiteral("Windows_FAT_16_FT_Corrupt"),
        QStringLiteral("Windows_FAT_16_Hidden"),
        QStringLiteral("Windows_FAT_32"),
        QStringLiteral("Windows_FAT_32_FreeDOS"),
        QStringLiteral("Windows_FAT_32_Hidden"),
        QStringLiteral("ATT_FAT_16_Big_Sectors"),
        QStringLiteral("Windows_NTFS"),
        QStringLiteral("Windows_NTFS_FT"),
        QStringLiteral("Windows_NTFS_FT_Corrupt"),
        QStringLiteral("Windows_NTFS_Hidden"),
        QStringLiteral("Linux_Ext2FS"),
    };
    if (scheme == &classObject()) return type;
    // A type the source scheme does not know is refused even if its name is in the set above.
    if (!scheme || !scheme->isKnownType(type)) return QString();
    if (type == QStringLiteral("Apple_HFSX")) return QStringLiteral("Apple_HFS");
    if (msData.contains(type)) return QStringLiteral("MS_Data_Partition");
    return QString();
}

// ---- Geometry and new maps ----

uint64_t GPTPartitionMap::arrayBlocks() const {
    // Real blocks taken by one copy of the entry array, with a partly filled last block counted
    // whole. 128 entries of 128 bytes are 16384 bytes: 32 blocks of 512 or 4 of 4096. The cast
    // keeps the product in 64 bits.
    return ceilDiv(uint64_t(numEntries_) * entrySize_, realBlockSize());
}

// The alternate header takes the last real block and its array ends just before it. On 1000 blocks
// with a 32-block array, 33 are used: the array starts at 967 and the header sits at 999. A disk
// too small for both gives 0.
uint64_t GPTPartitionMap::defaultAltHeaderArrayStart() const {
    const uint64_t used = 1 + arrayBlocks();
    return realDiskBlocks() > used ? realDiskBlocks() - used : 0;
}

// Sets up an empty map in memory; nothing is written. The header and array buffers stay unfilled
// until writePartitionMapWithDiskCache makes them.
bool GPTPartitionMap::initWithRequiredSize(const PartDiskPtr &device, uint32_t requiredSize) {
    if (!PartitionMap::initWithDevice(device)) return false;
    // At least 128 entries, rounded up to a multiple of 64: a request for 130 gives (130 + 63) /
    // 64 * 64 = 192.
    numEntries_ = std::max<uint32_t>(128, (requiredSize + 63) / 64 * 64);
    entrySize_ = kGPTEntrySize;
    primaryHeaderArrayStart_ = 2;
    altHeaderArrayStart_ = defaultAltHeaderArrayStart();
    const uint64_t scale = blockScaleFactor();
    // The 2 stands for sector 0 and the primary header, which lie before the array. A 32-block
    // array at scale 1 gives a start of 34; a 4-block array at scale 8 gives 48.
    setUsableStart((arrayBlocks() + 2) * scale);
    // The usable end is inclusive, the last block before the alternate array. That is why lengths
    // computed from it add 1.
    setUsableEnd(altHeaderArrayStart_ * scale - 1);
    // When the two arrays leave nothing between them the map gets no free zone here, but the call
    // still succeeds.
    if (altHeaderArrayStart_ * scale > usableStart()) {
        removeAllFreeZones();
        addFreeZoneAtOfLength(usableStart(), usableEnd() + 1 - usableStart());
    }
    return true;
}

// Makes this map a copy of another GUID map, with the base class copying the zones first. A field
// added to the class has to be added here too, or copies lose it.
void GPTPartitionMap::initWithPartitionMap(const PartitionMap &other) {
    const auto *g = dynamic_cast<const GPTPartitionMap *>(&other);
    JT_ASSERT(g, QStringLiteral("Can only init from a GPTPartitionMap"));
    PartitionMap::initWithPartitionMap(other);
    numEntries_ = g->numEntries_;
    entrySize_ = g->entrySize_;
    primaryHeaderArrayStart_ = g->primaryHeaderArrayStart_;
    altHeaderArrayStart_ = g->altHeaderArrayStart_;
    headerData_ = g->headerData_;
    // Qt shares a byte array until one side changes it. Detaching gives this map its own header
    // buffer at once, and the same is done for the entry array below.
    headerData_.detach();
    partitionData_ = g->partitionData_;
    partitionData_.detach();
    status_ = g->status_;
    hasMBRBootCode_ = g->hasMBRBootCode_;
    diskSignature_ = g->diskSignature_;
    originalPositions_ = g->originalPositions_;
    mbrPartitions_ = g->mbrPartitions_;
    origMbrPartitions_ = g->origMbrPartitions_;
    repairMoves_ = g->repairMoves_;
    repairCounter_ = g->repairCounter_;
    badMBR_ = g->badMBR_;
    disableAutomaticReorder_ = g->disableAutomaticReorder_;
    droppedEntries_ = g->droppedEntries_;
}

// ---- Reading ----

int GPTPartitionMap::readPartitionTableAtRealBlock(uint64_t block, DiskCache *cache,
                                                   QByteArray *headerOut, QByteArray *arrayOut) {
    // Reads and checks one header with its entry array, for the primary at block 1 or the
    // alternate at the last block. The outputs are set only on kReadOK or kReadInterruptedMove; on
    // other results the caller's arrays stay as they were.
    const uint32_t rb = realBlockSize();
    QByteArray raw(int(rb), '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(raw.data());
    // The block is checked against the disk before it is multiplied into a byte offset. A block
    // past the end counts as a device error, not as a foreign scheme.
    if (!cache || block >= realDiskBlocks() ||
        !cache->readFromIntoBufferLength(block * rb, bytes, rb))
        return kReadDeviceError;
    const bool marker = std::memcmp(bytes, kMoveMarker, 8) == 0;
    if (!marker && std::memcmp(bytes, kEFISignature, 8) != 0) return kReadNotThisScheme;
    gpt_header h = gpt_read_header(bytes, rb);
    if (h.headerSize > rb) {
        JTLog("GUID Partition Header: size too big (%u)", h.headerSize);
        return kReadNotThisScheme;
    }
    if (h.headerSize < kGPTHeaderMinSize) {
        JTLog("GUID Partition Header: size too small (%u)", h.headerSize);
        return kReadNotThisScheme;
    }
    // The header's size field is known to lie between the minimum and one block by now. The buffer
    // is cut to it and parsed again, so the checksum and the copy handed out cover just the
    // declared bytes.
    raw.truncate(int(h.headerSize));
    bytes = reinterpret_cast<uint8_t *>(raw.data());
    h = gpt_read_header(bytes, h.headerSize);
    // A header left by a move is not held to its checksum or its own block number. In the primary
    // one, myLBA holds the move's counter, which readPartitionMapWithDiskCache takes from there.
    if (!marker) {
        QByteArray zeroed = raw;
        // The header checksum sits at byte 16 and is defined over the header with these four bytes
        // zero. It is computed on a copy so that raw keeps the stored value.
        std::memset(zeroed.data() + 16, 0, 4);
        if (gpt_crc32(reinterpret_cast<const uint8_t *>(zeroed.constData()), h.headerSize) !=
            h.headerCRC) {
            JTLog("GUID Partition Header: CRC mismatch");
            return kReadNotThisScheme;
        }
        // Ties the header to the block it was read from: a valid header copied to another block
        // passes the checksum but fails here.
        if (h.myLBA != block) {
            JTLog("GUID Partition Header: MyLBA field incorrect (%llu, %llu)",
                  (unsigned long long)h.myLBA, (unsigned long long)block);
            return kReadNotThisScheme;
        }
    }
    const uint32_t count = h.numberOfPartitionEntries, size = h.sizeOfPartitionEntry;
    // Both multiplied in 64 bits: a 32-bit product wraps and lets the entry
    // walk run outside the array.
    const uint64_t arrayBytes = uint64_t(count) * size;
    // These limits come before the buffer is allocated, because the byte count is narrowed to int
    // there and its size comes from the disk.
    if (count > kGPTMaxEntries) {
        JTLog("GUID Partition Header: too many entries (%u)", count);
        return kReadNotThisScheme;
    }
    if (arrayBytes > kGPTMaxArrayBytes) {
        JTLog("GUID Partition Header: entry array too big: %llu", (unsigned long long)arrayBytes);
        return kReadNotThisScheme;
    }
    // An entry may be larger than the standard size but not smaller, as each is parsed as a full
    // entry. An array of zero entries passes with any entry size.
    if (count > 0 && size < kGPTEntrySize) {
        JTLog("GUID Partition Header: entry size too small (%u)", size);
        return kReadNotThisScheme;
    }
    // H is the header's block, F and L the first and last usable blocks, A the start of the array
    // and E the block after it.
    const uint64_t H = block, F = h.firstUsableLBA, L = h.lastUsableLBA, A = h.partitionEntryLBA;
    // An array starting past the disk gets the largest value as its end, so the last test below
    // refuses it. The start is checked first, which also keeps the sum from wrapping.
    const uint64_t E = A < realDiskBlocks() ? A + ceilDiv(arrayBytes, rb) : UINT64_MAX;
    // The header must lie outside the usable range, with the array between the two. A primary with
    // H=1, A=2, E=34, F=34 passes. On 1000 blocks an alternate with H=999, A=967, E=999, L=966
    // passes, while L=967 fails because the array would start inside the usable range.
    if ((F <= H && H <= L) || (H < F && (A <= H || E > F)) || (H > L && (A <= L || E > H)) ||
        E > realDiskBlocks()) {
        JTLog("GUID Partition Header: invalid (%llu, %llu, %llu, %llu, %llu)",
              (unsigned long long)A, (unsigned long long)E, (unsigned long long)F,
              (unsigned long long)L, (unsigned long long)H);
        return kReadNotThisScheme;
    }
    QByteArray array(int(arrayBytes), '\0');
    if (arrayBytes && !cache->readFromIntoBufferLength(
                          A * rb, reinterpret_cast<uint8_t *>(array.data()), arrayBytes))
        return kReadNotThisScheme;
    // After an interrupted move the entries need not match their checksum, so only a normal header
    // is held to it.
    if (!marker && gpt_crc32(reinterpret_cast<const uint8_t *>(array.constData()), arrayBytes) !=
                       h.partitionEntryArrayCRC32) {
        JTLog("GUID Partition Header: array CRC mismatch");
        return kReadNotThisScheme;
    }
    if (headerOut) *headerOut = raw;
    if (arrayOut) *arrayOut = array;
    return marker ? kReadInterruptedMove : kReadOK;
}

// Replaces the map's contents with what the disk holds. The old zones go first, so a failed read
// does not leave the earlier contents in place. The order below matters: entries become zones
// before the MBR is matched to them, and the slots are recomputed last.
int GPTPartitionMap::readPartitionMapWithDiskCache(DiskCache *cache) {
    const uint64_t scale = blockScaleFactor();
    const uint64_t rdb = realDiskBlocks();
    while (!partitions().isEmpty()) removeZone(partitions().first());
    removeAllFreeZones();
    resetOrderedZones();
    numEntries_ = 0;
    // Bit 1 stands for the primary table and bit 2 for the alternate; both are cleared until their
    // headers are judged.
    status_ &= ~3;
    droppedEntries_ = 0;
    clearReadWarnings();
    // Sector 0, the primary header and the alternate header need three separate blocks. On two
    // blocks, 1 and rdb - 1 would be the same one.
    if (rdb < 3) return kReadNotThisScheme;

    QByteArray ph, pa, sh, sa;
    const int P = readPartitionTableAtRealBlock(1, cache, &ph, &pa);
    if (P == kReadDeviceError) return kReadDeviceError;
    int S = readPartitionTableAtRealBlock(rdb - 1, cache, &sh, &sa);
    // Two headers that are valid but list different entries: the primary wins and the alternate is
    // handled as invalid, which gives a warning and leaves its status bit clear.
    if (P == kReadOK && S == kReadOK && pa != sa) S = kReadNotThisScheme;
    // The read goes on with one good table, or with the marker in both headers. A marker in one
    // header and no good table in the other ends here.
    if (P != kReadOK && S != kReadOK && !(P == kReadInterruptedMove && S == kReadInterruptedMove))
        return P;

    bool repairing = false;
    if (P == kReadOK) {
        headerData_ = ph;
        partitionData_ = pa;
        if (S != kReadOK) addReadWarning(QStringLiteral("Invalid alternate GUID partition header"));
    } else {
        headerData_ = sh;
        partitionData_ = sa;
        // The alternate can hold the marker here only if the primary does too, because the test
        // above returned otherwise. The alternate's entries then serve as the table. A good
        // alternate beside a bad or marked primary is simply used with a warning.
        if (S == kReadInterruptedMove) {
            setRepairStateTo(1);
            repairing = true;
            // With this set, recomputeSystemPartitions adds no reserved zones, so the layout of a
            // half-finished move is left alone.
            setIgnoreReservedSpaces(true);
        } else {
            addReadWarning(QStringLiteral("Invalid primary GUID partition header"));
        }
    }
    // A header with the move marker counts as present as well.
    if (P != kReadNotThisScheme) status_ |= 1;
    if (S != kReadNotThisScheme) status_ |= 2;
    const gpt_header chosen = gpt_read_header(
        reinterpret_cast<const uint8_t *>(headerData_.constData()), uint32_t(headerData_.size()));
    entrySize_ = chosen.sizeOfPartitionEntry;
    numEntries_ = chosen.numberOfPartitionEntries;
    const auto headerOf = [](const QByteArray &b) {
        return gpt_read_header(reinterpret_cast<const uint8_t *>(b.constData()),
                               uint32_t(b.size()));
    };
    // Each array keeps the place its own header names, even when the entries were taken from the
    // other table. Without a readable header the default place is used, and the next write puts
    // the array there.
    primaryHeaderArrayStart_ =
        (P == kReadOK || P == kReadInterruptedMove) ? headerOf(ph).partitionEntryLBA : 2;
    altHeaderArrayStart_ = (S == kReadOK || S == kReadInterruptedMove)
                               ? headerOf(sh).partitionEntryLBA
                               : defaultAltHeaderArrayStart();

    // Partitions may lie only between the primary array and the alternate
    // one: an entry reaching into either is not placed.
    const uint64_t freeStart = (primaryHeaderArrayStart_ + arrayBlocks()) * scale;
    const uint64_t freeEnd = std::min(diskBlocks(), altHeaderArrayStart_ * scale);
    if (freeEnd > freeStart) addFreeZoneAtOfLength(freeStart, freeEnd - freeStart);

    uint64_t lowest = UINT64_MAX, highest = 0;
    QSet<JTUUID> seen;
    // Changes to entries below go to this map's buffer. They reach the disk with the next write,
    // not during the read.
    auto *array = reinterpret_cast<uint8_t *>(partitionData_.data());
    for (uint32_t i = 0; i < numEntries_; i++) {
        uint8_t *entry = array + uint64_t(i) * entrySize_;
        const guid_partition_entry e = gpt_read_entry(entry);
        // A zero type GUID marks an unused entry. It is skipped without a warning and is not
        // counted as dropped.
        if (allZero(e.typeGUID.data(), 16)) continue;
        // Checked in real blocks before any scaling. A dropped entry is counted, and
        // readBackMatches accepts a written table only when that count is 0.
        if (e.firstLBA == 0 || e.lastLBA == 0 || e.lastLBA < e.firstLBA || e.lastLBA >= rdb) {
            addReadWarning(QStringLiteral("Invalid GUID Partition at index %1").arg(i));
            droppedEntries_++;
            continue;
        }
        if (!allZero(e.uniqueGUID.data(), 16)) {
            const JTUUID old = JTUUID::uuidFromLittleEndianBytes(e.uniqueGUID);
            // The first holder of an identifier keeps it and later ones get a new one. A zero
            // identifier is not treated as a duplicate; assignSlots fills it in at the next write.
            if (seen.contains(old)) {
                JTUUID fresh;
                while (seen.contains(fresh)) fresh = JTUUID();
                const auto le = fresh.littleEndianBytes();
                std::memcpy(entry + 16, le.data(), 16);
                JTLog("Duplicate UUIDs in GPT at index %u - fixing %s -> %s\n", i,
                      qPrintable(old.description()), qPrintable(fresh.description()));
                seen.insert(fresh);
            } else {
                seen.insert(old);
            }
        }
        // The last block of an entry is inclusive, so the length adds 1 before scaling. At scale
        // 8, blocks 6 to 261 give base 48 and size 256 * 8 = 2048.
        const uint64_t base = e.firstLBA * scale, size = (e.lastLBA - e.firstLBA + 1) * scale;
        // The identifier is looked up by position and size, so a partition that has not moved can
        // get the same one on the next read. The write path fills this cache before it reads back.
        const int64_t id = partitionIDForKey(keyFromBaseSize(base, size));
        auto p = GPTPartitionObj::partitionWithEntry(entry, uint32_t(scale), id, i);
        if (!p || !reserveSpaceForPartition(p)) {
            addReadWarning(QStringLiteral("Invalid GUID Partition at index %1").arg(i));
            droppedEntries_++;
            continue;
        }
        lowest = std::min(lowest, p->base());
        highest = std::max(highest, p->end());
        // During a repair the primary's entry at the same index is compared with the one just
        // placed. A differing start is recorded under the partition's identifier, in real blocks.
        // The size test covers a primary array shorter than the alternate's.
        if (repairing && uint64_t(i + 1) * entrySize_ <= uint64_t(pa.size())) {
            const guid_partition_entry pe =
                gpt_read_entry(reinterpret_cast<const uint8_t *>(pa.constData()) + i * entrySize_);
            if (pe.firstLBA * scale != p->base()) repairMoves_.insert(id, pe.firstLBA);
        }
    }

    // The usable range: the header's, widened to every partition found.
    const uint64_t F = std::min(chosen.firstUsableLBA, rdb);
    // Capping F at the disk size bounds the multiplication. With no partitions, lowest is still
    // the largest value and the header's number stands. A start below the primary array is raised
    // to the array's end.
    const uint64_t start = std::max(freeStart, std::min(F * scale, lowest));
    // Without an alternate table, or when the header's last block reaches into the alternate
    // array, the range ends just before that array.
    const uint64_t last = (!(status_ & 2) || chosen.lastUsableLBA >= altHeaderArrayStart_)
                              ? altHeaderArrayStart_ - 1
                              : chosen.lastUsableLBA;
    // The range grows when a partition ends beyond the header's last block. At scale 1 with last
    // 100, a highest end of 150 gives 150, and a highest end of 90 gives 101.
    uint64_t endExclusive = last * scale < highest ? highest : (last + 1) * scale;
    // std::clamp needs its lower bound not to exceed the upper one; the max ensures this when no
    // free space lies between the arrays.
    endExclusive = std::clamp(endExclusive, start, std::max(start, freeEnd));
    // Free space was first laid from array to array, so it is now cut back to the usable range.
    // The loop walks a copy because the removals change the list.
    for (const auto &z : QList<DiskRegionPtr>(freeZones())) {
        if (z->end() <= start || z->base() >= endExclusive) {
            removeZone(z);
            continue;
        }
        if (z->base() < start) removeFreeZoneAtOfLength(z->base(), start - z->base());
        if (z->end() > endExclusive)
            removeFreeZoneAtOfLength(endExclusive, z->end() - endExclusive);
    }
    setUsableStart(start);
    setUsableEnd(endExclusive - 1);

    // Sector 0: the partitions a hybrid MBR shows to Windows.
    uint8_t s0[kPCSectorSize];
    if (!cache->readFromIntoBufferLength(0, s0, sizeof s0)) return kReadDeviceError;
    // -1 marks an empty slot; the other values are partition identifiers.
    mbrPartitions_.fill(-1);
    badMBR_ = false;
    // A missing signature marks the MBR as bad but does not fail the read, since the entries come
    // from the GUID table alone.
    if (!pc_has_signature(s0, true)) {
        badMBR_ = true;
    } else {
        // The disk signature is stored low byte first at offset 440: bytes 78 56 34 12 give
        // 0x12345678.
        diskSignature_ = uint32_t(s0[440]) | uint32_t(s0[441]) << 8 | uint32_t(s0[442]) << 16 |
                         uint32_t(s0[443]) << 24;
        bool protective = false;
        const PartitionTypeMap &types = PartitionTypeMap::sharedPartitionTypeMap();
        for (unsigned i = 0; i < 4; i++) {
            const pc_partrec r = pc_read_partrec(s0, i);
            // One protective record is expected. A second one, or none in the end, marks the MBR
            // as bad.
            if (r.type == 0xEE) {
                if (protective) badMBR_ = true;
                protective = true;
                continue;
            }
            const uint64_t base = uint64_t(r.startLBA) * scale;
            if (r.type == 0 || base == 0) continue;
            GPTPartitionObj *g = asGPT(partitionAt(base).get());
            // A record counts only if it starts exactly where a GUID partition does. One that
            // points into the middle of a partition is logged and ignored.
            if (!g || g->base() != base) {
                JTLog("MBR reports partition at %llu which is not in GUID table",
                      (unsigned long long)base);
                continue;
            }
            const uint64_t length = uint64_t(r.sectorCount) * scale;
            // A differing length is logged but does not stop the match; the start and the type
            // decide.
            if (length != g->size())
                JTLog("Warning: MBR length (%llu) differs from GUID length (%llu)",
                      (unsigned long long)length, (unsigned long long)g->size());
            const QString mapped = classObject().mapPartitionTypeForPartitionOfTypeInScheme(
                g, types.partitionTypeFromPCTypeCode(r.type), &PCPartitionMap::classObject());
            // The record's type is translated into GUID terms before it is compared. On a mismatch
            // the partition is not marked visible and its slot stays -1.
            if (mapped != g->type()) {
                JTLog("MBR partition differs in type to GUID type");
                continue;
            }
            g->setVisibleInWindows(true);
            g->setIsActive(r.status == 0x80);
            g->setMBRType(r.type);
            mbrPartitions_[i] = g->partitionID();
        }
        hasMBRBootCode_ = PCPartitionMap::hasBootCode(cache);
        if (!protective) badMBR_ = true;
    }
    // Keeps the slots as found on disk. It must come before recomputeSystemPartitions, which
    // clears and refills mbrPartitions_, because the Windows fixes at write time compare the old
    // slots with the new.
    origMbrPartitions_ = mbrPartitions_;

    // Runs before the slots are recomputed, since the Xp mark decides which partition goes into
    // the last filled slot.
    markXpPartitions(cache);
    recomputeSystemPartitions();
    checkInvariants();
    // The moves found above count only if the primary header holds a nonzero counter. Otherwise
    // the list stays empty, although the repair state set above remains.
    const QMap<int64_t, uint64_t> found = repairMoves_;
    repairMoves_.clear();
    if (repairing) {
        const uint64_t counter = P == kReadInterruptedMove ? headerOf(ph).myLBA : 0;
        if (counter != 0) {
            repairMoves_ = found;
            repairCounter_ = counter;
        } else {
            repairCounter_ = 0;
        }
        QStringList moves;
        for (auto it = repairMoves_.constBegin(); it != repairMoves_.constEnd(); ++it)
            moves.append(QStringLiteral("%1 = %2").arg(it.key()).arg(it.value()));
        JTLog("Disk needs repairing, failed during move: %s, moves {%s}, counter %llu",
              qPrintable(description()), qPrintable(moves.join(QStringLiteral("; "))),
              (unsigned long long)repairCounter_);
    }
    saveOriginalPartitionPositions();
    return kReadOK;
}

// ---- System partitions: MBR slots and reserved gaps ----

bool GPTPartitionMap::recomputeSystemPartitions() {
    // Works in two halves. It first fills the four MBR slots from the ordered zones, then rebuilds
    // the reserved zones from the partitions' boot and reserve states. It starts afresh each time,
    // so repeated calls do not pile up reserved zones.
    const uint64_t scale = blockScaleFactor();
    mbrPartitions_.fill(-1);
    int next = 1, xpSlot = -1;
    int64_t fallback = -1;
    for (const auto &z : orderedZones()) {
        GPTPartitionObj *g = asGPT(z.get());
        if (!g || g->isTemporary() || g->isReserved()) continue;
        // Slots 1 to 3 go to visible partitions in zone order. A fourth visible one finds no slot
        // and is considered for slot 0 like a hidden one.
        if (g->visibleInWindows() && next <= 3) {
            // An MBR record holds its start and length in 32 bits, in real blocks. With 512-byte
            // blocks that reaches 2 TiB. A partition that does not fit gets no slot here, and
            // writeMBR relies on this when it narrows the numbers.
            if (g->base() / scale >= (uint64_t(1) << 32)) {
                JTLog("Partition %s cannot be made visible in Windows because it starts too far "
                      "into the disk.",
                      qPrintable(g->description()));
            } else if (g->size() / scale > 0xFFFFFFFFull) {
                JTLog("Partition %s cannot be made visible in Windows because it is too large.",
                      qPrintable(g->description()));
            } else {
                if (g->isXpPartition() && xpSlot < 0) xpSlot = next;
                mbrPartitions_[next++] = g->partitionID();
            }
            continue;
        }
        // Slot 0 prefers an EFI system partition. Failing that, it takes the first partition that
        // did not go through the visible branch above.
        if (g->type() == QStringLiteral("EFI_System_Partition") && mbrPartitions_[0] == -1)
            mbrPartitions_[0] = g->partitionID();
        else if (fallback == -1)
            fallback = g->partitionID();
    }
    if (mbrPartitions_[0] == -1) mbrPartitions_[0] = fallback;
    // The Windows partition a BOOT.INI names goes last.
    const int lastFilled = next - 1;
    // The ones after it move down to close the gap: slots A, B, C, D with B marked become A, C, D,
    // B.
    if (xpSlot > 0 && xpSlot != lastFilled) {
        const int64_t xp = mbrPartitions_[xpSlot];
        for (int s = xpSlot; s < lastFilled; s++) mbrPartitions_[s] = mbrPartitions_[s + 1];
        mbrPartitions_[lastFilled] = xp;
    }
    // With overlaps ignored, reserved zones could not be placed by free space, so just the slots
    // are renewed.
    if (ignoreOverlappingZones()) return true;

    // Collected first, because removing a zone changes the list being walked. The old reserved
    // zones then turn back into free space before new ones are placed.
    QList<PartitionObjPtr> reserved;
    for (const auto &p : partitions())
        if (p->isReserved()) reserved.append(p);
    for (const auto &p : reserved) {
        removeZone(p);
        resetOrderedZones();
        addFreeZoneAtOfLength(p->base(), p->size());
    }
    auto reserve = [&](uint64_t base, uint64_t length) {
        auto r = std::static_pointer_cast<GPTPartitionObj>(
            GPTPartitionObj::classObject().partitionWithBaseSizeTypeNamePartitionID(
                base, length, QStringLiteral("Empty"), PartLocalized(QStringLiteral("Reserved")),
                getAndIncrementNextPartitionID()));
        // Both flags keep the zone out of the entry array and the MBR: assigning, writing and
        // counting skip such partitions. Boot state -1 keeps the zone from asking for a gap of its
        // own.
        r->setIsReserved(true);
        r->setTemporary(true);
        r->setBootState(-1);
        return reserveSpaceForPartition(r);
    };
    // Walks a copy, since reserve adds partitions to the list.
    for (const auto &p : QList<PartitionObjPtr>(partitions())) {
        GPTPartitionObj *g = asGPT(p.get());
        if (!g || g->isReserved()) continue;
        if (ignoreReservedSpaces())
            g->setBootState(-1);
        else if (g->bootState() == 1 && !reserve(g->end(), blocksToReserveAtEnd()))
            return false;
    }
    if (ignoreReservedSpaces()) return true;
    for (const auto &z : orderedZones()) {
        if (z->isFree()) continue;
        GPTPartitionObj *g = asGPT(z.get());
        // Only the first zone in use is looked at, hence the break. An EFI system partition there
        // that wants it gets the gap before it reserved, up to 255 blocks: with a usable start of
        // 34 and a base of 40, six blocks from 34.
        if (g && g->type() == QStringLiteral("EFI_System_Partition") &&
            g->reserveSpaceBefore() == 1 && g->base() > usableStart() &&
            g->base() - usableStart() <= 255) {
            const uint64_t base = usableStart(), length = g->base() - usableStart();
            JT_ASSERT(reserve(base, length), QStringLiteral("Failed to add reserved partition"));
        }
        break;
    }
    return true;
}

// ---- Editing ----

bool GPTPartitionMap::addPartitionWithProperties(const PartitionObjPtr &partition,
                                                 const QVariantMap &properties) {
    if (isFull()) return false;
    if (GPTPartitionObj *g = asGPT(partition.get())) {
        // The boot state is 1 for a reserved zone after the partition, -1 for none and 0 for
        // undecided, which tieDownUnknowns settles later. A partition below 10,485,760 blocks
        // starts at -1; a property given by the caller overrides the size rule.
        g->setBootState(g->size() < 10485760 ? -1 : 0);
        auto it = properties.constFind(kGPTBootableText);
        if (it != properties.constEnd()) g->setBootState(it->toBool() ? 1 : -1);
    }
    if (!reserveSpaceForPartition(partition)) return false;
    mergeFreeZones();
    return true;
}

PartitionObjPtr GPTPartitionMap::createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
    const QString &type, uint64_t base, uint64_t length, const QString &name, int64_t id,
    const QVariantMap &properties) {
    // A null name is refused; an empty one that is not null goes through.
    if (name.isNull()) return nullptr;
    // The guard covers the base class edit and the recomputation as one step: a null result handed
    // to keep marks the creation as failed.
    EditGuard guard(*this);
    PartitionObjPtr p = PartitionMap::createPartitionOfTypeAtOfLengthWithNameAndIDProperties(
        type, base, length, name, id, properties);
    // A partition whose boot state is still undecided brings the slots and gaps up to date at
    // once, and a failure there cancels the creation.
    if (GPTPartitionObj *g = asGPT(p.get());
        g && g->bootState() == 0 && !recomputeSystemPartitions())
        p = nullptr;
    return guard.keep(p);
}

bool GPTPartitionMap::resizePartitionWithIDNewLength(int64_t id, uint64_t length) {
    EditGuard guard(*this);
    // The count is checked after the resize, on the resulting map, and a count beyond the entry
    // array makes the guard see a failed edit.
    return guard.keep(PartitionMap::resizePartitionWithIDNewLength(id, length) &&
                      realPartitionCount() <= numEntries_);
}

bool GPTPartitionMap::movePartitionWithIDTo(int64_t id, uint64_t base) {
    EditGuard guard(*this);
    // The entry limit is not applied while overlaps are ignored.
    return guard.keep(PartitionMap::movePartitionWithIDTo(id, base) &&
                      (ignoreOverlappingZones() || realPartitionCount() <= numEntries_));
}

namespace {
// The MBR slots, which recomputing the system partitions rewrites.
struct MBRSlots : PartitionMap::SchemeState {
    std::array<int64_t, 4> mbrSlots;
};
} // namespace

std::shared_ptr<PartitionMap::SchemeState> GPTPartitionMap::saveSchemeState() const {
    auto state = std::make_shared<MBRSlots>();
    state->mbrSlots = mbrPartitions_;
    return state;
}

// The cast is unchecked: the state must come from saveSchemeState of this class.
void GPTPartitionMap::restoreSchemeState(const SchemeState &state) {
    mbrPartitions_ = static_cast<const MBRSlots &>(state).mbrSlots;
}

bool GPTPartitionMap::changeTypeOfPartitionTargetType(int64_t id, const QString &type) {
    GPTPartitionObj *g = asGPT(partitionByID(id).get());
    // Checked first: a refused change leaves the Windows view as it was.
    if (!g || immutable() || !g->couldChangeType() || !isSupportedPartitionType(type)) return false;
    // A visible partition also needs an MBR type that fits the new one. If the type has no
    // counterpart in the PC scheme, the partition is no longer shown to Windows.
    if (g->visibleInWindows()) {
        const QString pc = PCPartitionMap::classObject().mapPartitionTypeForPartitionOfTypeInScheme(
            g, type, &classObject());
        if (pc.isEmpty())
            g->setVisibleInWindows(false);
        else
            g->setMBRType(
                PartitionTypeMap::sharedPartitionTypeMap().pcTypeCodeFromPartitionType(pc));
    }
    return PartitionMap::changeTypeOfPartitionTargetType(id, type);
}

// Takes the installer's room off a new HFS partition, so that the reserved zone fits behind it
// within the requested length. The size is a pure in and out value, and a null size skips this
// step. 10,485,760 blocks stay as asked; from one block more the reserve is subtracted.
void GPTPartitionMap::adjustBaseAndSizeForNewPartitionOfType(uint64_t *base, uint64_t *size,
                                                             const QString &type) const {
    if (size && (type == QStringLiteral("Apple_HFS") || type == QStringLiteral("Apple_HFSX")) &&
        *size >= 10485761)
        *size -= blocksToReserveAtEnd();
    PartitionMap::adjustBaseAndSizeForNewPartitionOfType(base, size, type);
}

bool GPTPartitionMap::canCreatePartitionOfSize(uint64_t size) const {
    return realPartitionCount() < numEntries_ && freeSpace() >= size;
}

bool GPTPartitionMap::canReorderPartition(int64_t id) const {
    PartitionObjPtr p = partitionByID(id);
    return p && !p->isFree() && !p->isTemporary() && !p->isReserved();
}

// True when the alternate array does not sit at the end of the disk, or the usable range stops
// short of that array. If a disk grows from 1000 to 2000 blocks with a 32-block array, the array
// is at 967 but belongs at 1967.
bool GPTPartitionMap::couldExpand() const {
    return altHeaderArrayStart_ < defaultAltHeaderArrayStart() ||
           usableEnd() < blockScaleFactor() * (altHeaderArrayStart_ - 1);
}

// Changes the map in memory; the alternate table reaches its new place with the next write. In the
// example of 1000 blocks grown to 2000, the end goes from 966 to 1966 and 1000 free blocks are
// added from 967.
bool GPTPartitionMap::expand() {
    const uint64_t oldEnd = usableEnd();
    altHeaderArrayStart_ = defaultAltHeaderArrayStart();
    setUsableEnd(blockScaleFactor() * altHeaderArrayStart_ - 1);
    if (usableEnd() > oldEnd) addFreeZoneAtOfLength(oldEnd + 1, usableEnd() - oldEnd);
    return true;
}

// Moves a partition in the list and, if it has an entry, moves that entry's bytes as well. The
// target is used both as list position and as entry index.
bool GPTPartitionMap::reorderPartitionTo(qsizetype from, qsizetype to) {
    if (from < 0 || from >= partitions().size() || to < 0) return false;
    const PartitionObjPtr moved = partitions()[from];
    GPTPartitionObj *p = asGPT(moved.get());
    // Checked before the base class changes the list, so a refused target leaves the map
    // untouched.
    if (p && p->hasMapIndex() && uint64_t(to) >= numEntries_) return false;
    if (!PartitionMap::reorderPartitionTo(from, to)) return false;
    // After a caller's reorder, the write keeps the caller's order instead of sorting entries by
    // position on the disk.
    if (!writingMap) disableAutomaticReorder_ = true;
    if (!p || !p->hasMapIndex()) return true;
    const uint64_t o = p->mapIndex(), t = uint64_t(to);
    if (o == t) return true;
    // Who holds which entry: the partitions on consecutive indexes from t
    // towards o shift by one into the place p leaves.
    QMap<uint64_t, GPTPartitionObj *> byIndex;
    for (const auto &q : partitions())
        if (GPTPartitionObj *g = asGPT(q.get()); g && g != p && g->hasMapIndex())
            byIndex.insert(g->mapIndex(), g);
    // With p at 4 going to 1 and entries 1, 2 and 3 held, those shift to 2, 3 and 4. If entry 2 is
    // free, only the holder of 1 shifts, to 2, and the chain ends there.
    QList<std::pair<GPTPartitionObj *, uint64_t>> moves{{p, t}};
    for (uint64_t i = t; byIndex.contains(i) && i != o; i = o > t ? i + 1 : i - 1) {
        moves.append({byIndex.value(i), o > t ? i + 1 : i - 1});
        if (o < t && i == 0) break;
    }
    // The moves overlap, so bytes are taken from a snapshot; copying in place would overwrite an
    // entry before it had moved.
    const QByteArray old = partitionData_;
    for (const auto &[g, target] : moves) {
        std::memcpy(partitionData_.data() + target * entrySize_,
                    old.constData() + g->mapIndex() * entrySize_, entrySize_);
    }
    // An entry left behind would list its partition twice.
    QSet<uint64_t> vacated, taken;
    for (const auto &[g, target] : moves) {
        vacated.insert(g->mapIndex());
        taken.insert(target);
        g->setMapIndex(target);
    }
    // Indexes given up and not taken again are zeroed. For p going from 4 to 1 with entry 2 free,
    // 4 and 1 are vacated and 1 and 2 taken, which leaves 4 to clear.
    for (uint64_t i : vacated - taken)
        std::memset(partitionData_.data() + i * entrySize_, 0, entrySize_);
    return true;
}

// ---- Writing ----

bool GPTPartitionMap::assignSlots() {
    // Gives partitions without an entry the lowest free indexes, clears the unused entries and
    // fills in missing identifiers. The array must already have its full size, because entries are
    // changed in place.
    QSet<uint64_t> used;
    QList<GPTPartitionObj *> needing;
    for (const auto &p : partitions()) {
        GPTPartitionObj *g = asGPT(p.get());
        if (!g || g->isReserved() || g->isTemporary()) continue;
        if (g->hasMapIndex())
            used.insert(g->mapIndex());
        else
            needing.append(g);
    }
    uint64_t given = 0;
    for (GPTPartitionObj *g : needing) {
        while (given < numEntries_ && used.contains(given)) given++;
        // entriesHoldEveryPartition has already refused a map with more partitions than entries,
        // so running out here means the map broke its own rules.
        JT_ASSERT(given < numEntries_, QStringLiteral("GPT overflow!"));
        g->setMapIndex(given);
        used.insert(given);
        // Clears what an earlier partition left in the entry, so the new one does not inherit its
        // identifier. The zero identifier is then replaced in the loop below.
        std::memset(partitionData_.data() + given * entrySize_, 0, entrySize_);
    }
    for (uint64_t i = 0; i < numEntries_; i++) {
        auto *entry = reinterpret_cast<uint8_t *>(partitionData_.data()) + i * entrySize_;
        if (!used.contains(i)) {
            std::memset(entry, 0, entrySize_);
        } else if (allZero(entry + 16, 16)) {
            const auto le = JTUUID().littleEndianBytes();
            std::memcpy(entry + 16, le.data(), 16);
        }
    }
    return true;
}

// Writes sector 0 with n - 1 visible partitions from slots 1 onwards. The sector is read first so
// that its boot code and disk signature survive. Slots 1 to n - 1 must name existing partitions
// with an MBR type, which the caller checks.
bool GPTPartitionMap::writeMBR(DiskCache *cache, int n) {
    const uint64_t scale = blockScaleFactor();
    const chs_address geometry = chsTranslatedGeometryOfDevice(device());
    uint8_t s0[kPCSectorSize];
    if (!cache->readFromIntoBufferLength(0, s0, sizeof s0)) {
        JTLog("failed to read MBR so as to write back MBR");
        return false;
    }
    // A sector without the signature is not taken as an MBR: its contents are dropped instead of
    // being carried over.
    if (!pc_has_signature(s0, true)) std::memset(s0, 0, sizeof s0);
    s0[kPCSignatureOffset] = 0x55;
    s0[kPCSignatureOffset + 1] = 0xAA;
    for (unsigned i = 0; i < 4; i++) pc_write_partrec(s0, i, pc_partrec{});
    pc_partrec protective;
    protective.type = 0xEE;
    protective.startLBA = 1;
    // With no visible partition, a single protective record covers the disk from block 1. 1000
    // blocks give a count of 999, and a disk too large for 32 bits gets the largest count.
    if (n < 2) {
        protective.startCHS = protective.endCHS = {0xFF, 0xFF, 0xFF};
        const uint64_t rdb = realDiskBlocks();
        protective.sectorCount = rdb > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(rdb - 1);
        pc_write_partrec(s0, 0, protective);
        if (!cache->writeToFromBufferLength(0, s0, sizeof s0)) {
            JTLog("failed to write PMBR\n");
            return false;
        }
        return true;
    }
    uint64_t lowest = UINT64_MAX;
    for (int k = 1; k < n; k++) {
        GPTPartitionObj *g = asGPT(partitionByID(mbrPartitions_[k]).get());
        pc_partrec r;
        r.status = g->isActive() ? 0x80 : 0x00;
        r.startCHS = chs_pack(chs_from_lba(g->base() / scale, geometry));
        // end() is the block after the partition, while the record wants the last block inside it.
        r.endCHS = chs_pack(chs_from_lba((g->end() - 1) / scale, geometry));
        r.startLBA = uint32_t(g->base() / scale);
        r.sectorCount = uint32_t(g->size() / scale);
        r.type = uint8_t(g->mbrType());
        pc_write_partrec(s0, k, r);
        lowest = std::min(lowest, g->base());
    }
    protective.startCHS = {0x00, 0x02, 0x00};
    protective.endCHS = chs_pack(chs_from_lba(lowest / scale - 1, geometry));
    // In a hybrid MBR the protective record stops before the first visible partition, so the
    // records do not overlap. With the lowest at block 2048 it covers blocks 1 to 2047, a count of
    // 2047.
    protective.sectorCount = uint32_t(lowest / scale - 1);
    pc_write_partrec(s0, 0, protective);
    if (!cache->writeToFromBufferLength(0, s0, sizeof s0)) {
        JTLog("failed to write legacy MBR (%d)", errno);
        return false;
    }
    return true;
}

// Checks before a write that each real partition can be stored: its type has a GUID, its index is
// in range and not shared, and it lies in the usable range. It changes nothing, so a refusal
// leaves the map and the disk as they were.
bool GPTPartitionMap::entriesHoldEveryPartition() const {
    uint64_t count = 0;
    QSet<uint64_t> indexes;
    for (const auto &p : partitions()) {
        const GPTPartitionObj *g = asGPT(p.get());
        if (p->isFree() || p->isTemporary() || p->isReserved()) continue;
        count++;
        if (!g || !GPTPartitionObj::typeGUID(p->type())) {
            JTLog("Partition at %llu has type %s, which has no GUID", (unsigned long long)p->base(),
                  qPrintable(p->type()));
            return false;
        }
        // A partition without an index passes, since assignSlots gives it one later.
        if (g->hasMapIndex() && (g->mapIndex() >= numEntries_ || indexes.contains(g->mapIndex()))) {
            JTLog("Partition at %llu has entry %llu, which is taken or past the array",
                  (unsigned long long)p->base(), (unsigned long long)g->mapIndex());
            return false;
        }
        if (g->hasMapIndex()) indexes.insert(g->mapIndex());
        // end() is exclusive and usableEnd() inclusive, hence the 1: a partition ending at 967
        // fits a usable end of 966.
        if (p->base() < usableStart() || p->end() > usableEnd() + 1) {
            JTLog("Partition at %llu (%llu blocks) lies outside the usable blocks %llu-%llu",
                  (unsigned long long)p->base(), (unsigned long long)p->size(),
                  (unsigned long long)usableStart(), (unsigned long long)usableEnd());
            return false;
        }
    }
    if (count > numEntries_) {
        JTLog("%llu partitions do not fit an array of %u entries", (unsigned long long)count,
              numEntries_);
        return false;
    }
    return true;
}

// Reads the disk into a fresh map and compares it with this one. Flushing first brings a device
// that refuses the data to light here.
bool GPTPartitionMap::readBackMatches(DiskCache *cache, bool withAlternate) {
    auto back = std::static_pointer_cast<GPTPartitionMap>(classObject().allocMap());
    if (!cache->flush() || !back->initWithDevice(device())) return false;
    const int result = back->readPartitionMapWithDiskCache(cache);
    // Describes each partition in one line and sorts the lines, so the order of the list does not
    // matter, while a wrong entry index does.
    auto entries = [](const GPTPartitionMap &m) {
        QStringList out;
        for (const auto &p : m.partitions()) {
            const GPTPartitionObj *g = asGPT(p.get());
            if (!g || p->isFree() || p->isTemporary() || p->isReserved()) continue;
            const auto type = GPTPartitionObj::typeGUID(p->type());
            out.append(QStringLiteral("%1 %2 %3 %4 %5 %6")
                           .arg(g->mapIndex())
                           .arg(p->base())
                           .arg(p->size())
                           .arg(type ? type->description() : p->type(),
                                g->uuid() ? g->uuid()->description() : QString(),
                                // An entry holds 36 UTF-16 units of the name.
                                p->partitionName().left(36)));
        }
        out.sort();
        return out;
    };
    // The alternate is required only if it was written; its status bit is set when its header and
    // array were accepted.
    const bool alternateOK = !withAlternate || (back->status() & 2);
    if (result != kReadOK || entries(*back) != entries(*this) || !alternateOK ||
        back->droppedEntries() != 0) {
        JTLog("The GUID partition table read back from %s differs from the table written (%d): "
              "%s; meant %s",
              qPrintable(device()->mediaBSDName()), result,
              qPrintable(entries(*back).join(QStringLiteral(" | "))),
              qPrintable(entries(*this).join(QStringLiteral(" | "))));
        return false;
    }
    return true;
}

// Settles everything in memory first, then writes: Windows fixes for volumes that moved, primary
// array and header, alternate array and header, MBR, read-back, and the remaining fixes. A failure
// on the way returns false without undoing what is already written.
bool GPTPartitionMap::writePartitionMapWithDiskCache(DiskCache *cache) {
    // Both checks come before any change, so a refused write leaves the map's order and buffers
    // alone.
    if (!mayWriteTo(cache) || !entriesHoldEveryPartition()) return false;
    WritingFlag flag;
    const uint32_t rb = realBlockSize();
    const uint64_t scale = blockScaleFactor();
    const uint64_t rdb = realDiskBlocks();
    // A map that was never read has no header yet. It gets one with a new disk identifier; the
    // remaining fields are filled in by sealHeader below.
    if (headerData_.isEmpty()) {
        headerData_ = QByteArray(int(rb), '\0');
        gpt_header h;
        h.revision = 0x00010000;
        h.diskGUID = JTUUID().littleEndianBytes();
        h.partitionEntryLBA = 2;
        gpt_write_header(reinterpret_cast<uint8_t *>(headerData_.data()), h);
    }
    // A header read shorter than its defined fields is written whole.
    if (headerData_.size() < int(kGPTHeaderSize))
        headerData_.append(QByteArray(int(kGPTHeaderSize) - headerData_.size(), '\0'));
    // An array of the wrong size, as in a new map, is replaced by zeros. The partitions' own data
    // follows through writeToEntry.
    if (partitionData_.size() != qsizetype(uint64_t(numEntries_) * entrySize_))
        partitionData_ = QByteArray(qsizetype(uint64_t(numEntries_) * entrySize_), '\0');

    // Comes before the reordering, because reorderPartitionTo moves entry bytes only for
    // partitions that have an index.
    if (!assignSlots()) return false;
    if (!recomputeSystemPartitions()) return false;
    // Slot 0 first in the table, then the Windows-visible partitions.
    int n = 1;
    if (mbrPartitions_[0] != -1) reorderPartitionTo(qsizetype(indexFromID(mbrPartitions_[0])), 0);
    for (int k = 1; k <= 3 && mbrPartitions_[k] != -1; k++, n++)
        reorderPartitionTo(qsizetype(indexFromID(mbrPartitions_[k])), k);
    // A Windows-visible partition needs its MBR type before anything is
    // written.
    for (int k = 1; k < n; k++) {
        PartitionObjPtr p = partitionByID(mbrPartitions_[k]);
        if (!p || p->mbrType() == PartitionObj::kNoMBRType) {
            JTLog("Partition %s has no MBR type", p ? qPrintable(p->description()) : "(none)");
            return false;
        }
    }
    // Partitions outside the MBR slots follow in the order of the zones, from entry n on. The loop
    // walks a copy, and the position is looked up anew each time because every reorder shifts the
    // list.
    if (!disableAutomaticReorder_) {
        uint64_t k = uint64_t(n);
        for (const auto &z : QList<DiskRegionPtr>(orderedZones())) {
            GPTPartitionObj *g = asGPT(z.get());
            if (!g || g->isTemporary() || g->isReserved() || !g->hasMapIndex()) continue;
            if (g->mapIndex() < uint64_t(n)) continue;
            const qsizetype at = partitions().indexOf(std::static_pointer_cast<PartitionObj>(z));
            reorderPartitionTo(at, qsizetype(k++));
        }
    } else {
        // After a caller's reorder the order is kept and just the holes are closed: entries 0, 3
        // and 7 become 0, 1 and 2. The bytes are gathered in a new array so that no entry is
        // overwritten before it is copied.
        QList<GPTPartitionObj *> sorted;
        for (const auto &p : partitions())
            if (GPTPartitionObj *g = asGPT(p.get());
                g && !g->isTemporary() && !g->isReserved() && g->hasMapIndex())
                sorted.append(g);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](auto *a, auto *b) { return a->mapIndex() < b->mapIndex(); });
        QByteArray packed(partitionData_.size(), '\0');
        for (qsizetype j = 0; j < sorted.size(); j++) {
            std::memcpy(packed.data() + j * entrySize_,
                        partitionData_.constData() + sorted[j]->mapIndex() * entrySize_,
                        entrySize_);
            sorted[j]->setMapIndex(uint64_t(j));
        }
        partitionData_ = packed;
    }
    QList<PartitionObjPtr> windows;
    for (const auto &p : partitions()) {
        GPTPartitionObj *g = asGPT(p.get());
        if (!g || g->isTemporary() || g->isReserved()) continue;
        g->writeToEntry(reinterpret_cast<uint8_t *>(partitionData_.data()) +
                        g->mapIndex() * entrySize_);
        if (g->isFree()) continue;
        PartSupportWillWritePartitionTable(*g, cache);
        if (partitionMightHaveWindows(*g)) windows.append(p);
    }
    // Volumes the old map does not show where they lie are fixed before the
    // tables, volumes in place after them (see WindowsFixupPhase).
    const auto fixWindows = [&](int phase) {
        // The set lives for the whole pass: an installation that two
        // partitions' boot files name is fixed once.
        WindowsBootMap boot{this, diskSignature_, originalPositions_, mbrPartitions_, phase};
        MountedDevicesUpdates updates;
        for (const auto &p : windows)
            fixWindowsIssuesOnPartition(boot, *p, *cache, origMbrPartitions_, updates);
    };
    fixWindows(kFixVolumesTheOldMapDoesNotShow);
    // The fixes made so far must be on the device before the tables change, so a failed flush
    // stops the write while the old tables still stand.
    if (!cache->flush()) return false;

    const auto *array = reinterpret_cast<const uint8_t *>(partitionData_.constData());
    const uint64_t arrayBytes = uint64_t(partitionData_.size());
    // The array goes out before the header whose checksum describes it.
    if (!cache->writeToFromBufferLength(primaryHeaderArrayStart_ * rb, array, arrayBytes)) {
        JTLog("Error %d when trying to write partition array", errno);
        return false;
    }
    auto *hbytes = reinterpret_cast<uint8_t *>(headerData_.data());
    // False when the usable range runs into the alternate array, where writing it would overwrite
    // usable blocks. The primary then names 0 as its alternate, and the status bit is cleared.
    const bool withAlternate = usableEnd() / scale < altHeaderArrayStart_;
    // Completes the one header buffer for either place; fields it does not set, such as the disk
    // identifier, are kept. The header is written with a zero checksum, summed and written again,
    // because the checksum is defined over that form.
    auto sealHeader = [&](uint64_t my, uint64_t alternate, uint64_t arrayLBA) {
        gpt_header h = gpt_read_header(hbytes, uint32_t(headerData_.size()));
        std::memcpy(h.signature.data(), kEFISignature, 8);
        h.headerSize = uint32_t(headerData_.size());
        h.headerCRC = 0;
        h.myLBA = my;
        h.alternateLBA = alternate;
        h.firstUsableLBA = usableStart() / scale;
        h.lastUsableLBA = usableEnd() / scale;
        h.partitionEntryLBA = arrayLBA;
        h.numberOfPartitionEntries = numEntries_;
        h.sizeOfPartitionEntry = entrySize_;
        h.partitionEntryArrayCRC32 = gpt_crc32(array, arrayBytes);
        gpt_write_header(hbytes, h);
        h.headerCRC = gpt_crc32(hbytes, h.headerSize);
        gpt_write_header(hbytes, h);
    };
    sealHeader(1, withAlternate ? rdb - 1 : 0, primaryHeaderArrayStart_);
    if (!cache->writeToFromBufferLength(rb, hbytes, uint64_t(headerData_.size()))) {
        JTLog("failed to write primary GPT\n");
        return false;
    }
    status_ |= 1;
    if (withAlternate) {
        // The primary is durable before the alternate changes: one of the
        // two always reads whole.
        if (!cache->flush()) {
            JTLog("Error %d flushing the primary GPT", errno);
            return false;
        }
        if (!cache->writeToFromBufferLength(altHeaderArrayStart_ * rb, array, arrayBytes)) {
            JTLog("Error %d writing array for alternative partition table", errno);
            return false;
        }
        // The same buffer is sealed again with the two header positions swapped and its own
        // array's start. The primary has already been handed to the cache by then.
        sealHeader(rdb - 1, 1, altHeaderArrayStart_);
        if (!cache->writeToFromBufferLength((rdb - 1) * rb, hbytes, uint64_t(headerData_.size()))) {
            JTLog("write failed whilst trying to write alternate GPT\n");
            return false;
        }
        status_ |= 2;
    } else {
        status_ &= ~2;
    }
    // The MBR comes last of the tables, so the partitions it shows are already in the GUID table.
    if (!writeMBR(cache, n)) return false;
    // Cached first: the map read back gives its partitions the same
    // identifiers.
    for (const auto &p : partitions())
        if (!p->isFree() && !p->isReserved() && !p->isTemporary())
            cachePartitionIDForKey(p->partitionID(), keyFromBaseSize(p->base(), p->size()));
    // A mismatch ends the write before the fixes in place and before the new positions are saved
    // as the original ones.
    if (!readBackMatches(cache, withAlternate)) return false;
    fixWindows(kFixVolumesInPlace);
    // The positions just written are now the old ones against which the next write compares.
    saveOriginalPartitionPositions();
    // The boot menu now names the slots just written: a second write must
    // not renumber its entries again from the slots first read.
    origMbrPartitions_ = mbrPartitions_;
    return true;
}

// Marks partitions that a BOOT.INI names. The mark goes to the partition an entry points to, which
// need not be the one holding the file. It uses the slots found on disk, since BOOT.INI was
// written against those, and it never clears a mark.
void GPTPartitionMap::markXpPartitions(DiskCache *cache) {
    const WindowsBootMap windows{this, diskSignature_, partitionPositions(), origMbrPartitions_};
    for (const auto &p : QList<PartitionObjPtr>(partitions())) {
        if (p->isFree() || p->isTemporary() || !partitionMightHaveWindows(*p)) continue;
        auto e = JTBootIniEnumerator::open(*p, *cache, windows, origMbrPartitions_, true);
        JTBootIniEnumerator::Entry entry;
        while (e && e->nextEntry(&entry))
            if (GPTPartitionObj *g = asGPT(entry.partition.get())) g->setIsXpPartition(true);
    }
}

// Turns undecided states into fixed ones and returns an operation for each decision, so the same
// choice can be applied to the device. A partition already at 1 or -1 yields nothing, so a second
// call finds no more work. During a repair nothing is decided.
QList<std::shared_ptr<PartOperation>> GPTPartitionMap::tieDownUnknowns() {
    if (repairState() == 1 || repairState() == 2) return {};
    QList<std::shared_ptr<PartOperation>> operations;
    const auto collect = [&](const PartitionObjPtr &p, HVKey key, const QString &name, bool on) {
        operations.append(PartSetPropertyOperation::setPropertyOperationForDevice(
            device(), p->partitionID(),
            HVProperty::propertyWithKey(key, name, QStringLiteral("Boolean"), on), on));
    };
    for (const PartitionObjPtr &p : partitions()) {
        auto *g = dynamic_cast<GPTPartitionObj *>(p.get());
        if (!g) continue;
        // Both the size and the free space behind the partition must suffice. A partition of
        // 10,485,760 blocks followed directly by another gets -1.
        if (g->bootState() == 0) {
            // 10,485,760 blocks: 5 GiB, with the room the installer needs after it.
            const bool bootable =
                g->size() >= 10485760 && freeSpaceAfter(g->end()) >= blocksToReserveAtEnd();
            g->setBootState(bootable ? 1 : -1);
            const HVPropertyPtr property = g->bootableProperty();
            collect(p, kGPTBootable, property->name(), bootable);
        }
        if (g->type() == QStringLiteral("EFI_System_Partition") && g->reserveSpaceBefore() == 0) {
            // The same limit as in recomputeSystemPartitions, and the two must agree. With a
            // usable start of 34, a base of 40 leaves 6 blocks and gives 1, while a base of 2048
            // leaves 2014 and gives -1.
            const bool gap = g->base() > usableStart() && g->base() - usableStart() <= 255;
            g->setReserveSpaceBefore(gap ? 1 : -1);
            collect(p, kGPTReserveSpaceBefore,
                    PartLocalized(QStringLiteral("Reserve Space Before")), gap);
        }
    }
    return operations;
}
