// What the file-by-file engines share: the metadata zone, the walk over a
// file's attribute records, the check of a fork extent against the extent
// map before it moves, and the merging of a fork's adjacent extents.
#include "engine/engines/QVDefragEngine.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "engine/controller/QVDiskController.h"
#include "engine/controller/volume_errors_description.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVCatalogObject.h"
#include "volume/QVHFSCatalog.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace {

// Assembles the number byte by byte, so neither the host's byte order nor the pointer's alignment
// matters; the on-disk HFS structures are big-endian. The caller must already know that four bytes
// are there. Bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Shared by the fork check and the attribute walk, so a map mismatch reads the same from either.
// The block is the start the file system's record gives, not the one the map holds.
QString inconsistencyText(uint32_t block, uint32_t cnid) {
    return QStringLiteral("Inconsistency detected between extent map and filesystem.  Please "
                          "check your disk for errors. (Block %1, CNID %2)")
        .arg(block)
        .arg(cnid);
}

// Lets a unique_ptr own the library's iterator. The pointer calls this only when it holds one, so
// a failed creation needs no case of its own.
struct IteratorRelease {
    void operator()(hfs_attr_iterator *iterator) const { hfs_attr_iter_release(iterator); }
};

} // namespace

QVDefragEngine::MetadataZone QVDefragEngine::metadataZone() const {
    auto holder = diskController_ ? diskController_->diskVolumeHolder() : nullptr;
    QVHFSVolumeBorrow volume(holder.get());
    if (!volume) return {};
    uint32_t zone[6];
    hfs_get_metadata_zone(volume.get(), zone);
    // The library gives the zone's first and last block, both 0 without one.
    if (zone[HFS_ZONE_END] == 0 || zone[HFS_ZONE_END] < zone[HFS_ZONE_START]) return {};
    // Both ends belong to the zone, hence the 1: blocks 100 to 199 give Z = 100, L = 100 and end()
    // = 200. The check above keeps the subtraction from wrapping.
    return {zone[HFS_ZONE_START], zone[HFS_ZONE_END] - zone[HFS_ZONE_START] + 1};
}

// Without a library zone the length is added up from the system files' present sizes on every
// call, so two calls can differ when one of those files has grown or shrunk in between.
QVDefragEngine::MetadataZone QVDefragEngine::layoutZone() const {
    const MetadataZone computed = metadataZone();
    if (computed.L != 0) return computed;
    auto holder = diskController_ ? diskController_->diskVolumeHolder() : nullptr;
    QVHFSVolumeBorrow borrow(holder.get());
    if (!borrow) return {};
    HFSVolume *v = borrow.get();
    const bool plus = hfs_is_hfs_plus(v);
    // Starts with the one block that comes on top of the files. The sum is kept in 64 bits, so
    // that adding several 32-bit block counts cannot wrap before the cut at the end.
    uint64_t length = 1;
    for (unsigned f : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES,
                       HFS_SYS_STARTUP})
        if (const HFSPlusForkData *fork = hfs_file_fork(hfs_system_file(v, f), HFSDataFork))
            length += fork->totalBlocks;
    if (plus && (hfs_volume_attributes(v) & kHFSVolumeJournaledMask)) {
        // The header's size; a journal the next mount initialises has no
        // header read, and its file's size is the journal's.
        uint64_t bytes = 0;
        hfs_journal_header journal;
        if (hfs_journal_get_header(v, &journal)) {
            bytes = journal.size;
        } else if (HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r?")) {
            bytes = hfs_file_fork(f, HFSDataFork)->logicalSize;
            hfs_close(f);
        }
        const uint32_t block = hfs_block_size(v);
        // Rounds up to whole blocks: with 4096-byte blocks a journal of 8388608 bytes takes 2048,
        // and a single byte more makes it 2049. When neither the header nor the file gave a size,
        // bytes is still 0 and nothing is added.
        length += (bytes + block - 1) / block;
    }
    const uint32_t start = plus ? 1 : 0;
    const uint64_t total = hfs_total_blocks(v);
    // Cuts the zone at the end of the volume before narrowing to 32 bits: with 1000 blocks and a
    // start of 1 it holds at most 999. The comparison keeps total - start from wrapping on a
    // volume with no block after the start.
    return {start, uint32_t(std::min<uint64_t>(length, total > start ? total - start : 0))};
}

// Reached when an engine uses the attribute walk without overriding this method. It throws instead
// of answering NO, because NO stands for a failure whose cause has been left on the controller.
bool QVDefragEngine::processAttributeOfFileWithIDOfLengthWithExtents(
    const QString &, uint32_t, uint32_t, const std::vector<QVHFSExtentMapObject> &) {
    int status = 0;
    // typeid of *this gives the run-time class, so the exception names the derived engine that
    // lacks the method and not this base. If demangling fails, the raw type name is used.
    char *demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    const QString className =
        QString::fromLatin1(status == 0 && demangled ? demangled : typeid(*this).name());
    // The demangler's buffer comes from malloc and className already has its own copy of the text.
    // free accepts null, so a failed demangling needs no test.
    std::free(demangled);
    throw JTUnimplementedMethodException::forMethod(
        className, QStringLiteral("processAttribute:ofFileWithID:ofLength:withExtents:"));
}

std::optional<QVHFSExtentMapObject>
QVDefragEngine::extentMapEntryMatchingExtent(HFSFile *file, uint32_t fileBlock,
                                             const HFSPlusExtentDescriptor &extent) {
    QVDiskController *controller = diskController();
    const uint32_t cnid = hfs_file_cnid(file);
    const uint32_t s = extent.startBlock, k = extent.blockCount;
    auto map = controller->extentMap();
    // The map is asked by disk block, so the entry found must still be compared field by field,
    // its start included. Without a map there is no entry, and the extent is treated as a
    // mismatch.
    std::optional<QVHFSExtentMapObject> entry = map ? map->extentMapEntryForBlock(s) : std::nullopt;
    bool same = true;
    if (!entry) {
        char path[1024];
        auto holder = controller->diskVolumeHolder();
        QVHFSVolumeBorrow volume(holder.get());
        // Only the log uses the path, so a volume or path that cannot be had is no reason to stop:
        // the text becomes the number in angle brackets, such as <42>.
        if (!volume || hfs_get_filesystem_path(volume.get(), cnid, path, sizeof path) < 0)
            std::snprintf(path, sizeof path, "<%u>", cnid);
        JTLog("Extents for %s:", path);
        if (volume) hfs_verify_file_extents(volume.get(), cnid);
        JTLog("Extent map inconsistency.  (block: %u, cnid: %u)", s, cnid);
        same = false;
    } else {
        // The tests do not stop at the first difference, so the log shows them all. An extent of 6
        // blocks at 500 against a map entry of 8 blocks at 500 logs the count and, if the rest
        // agrees, nothing else.
        if (entry->startBlock() != s) {
            JTLog("Start blocks different (%u != %u)", entry->startBlock(), s);
            same = false;
        }
        if (entry->blockCount() != k) {
            JTLog("Block counts different (%u != %u)", entry->blockCount(), k);
            same = false;
        }
        if (entry->fileBlock() != fileBlock) {
            JTLog("File blocks different (%u != %u)", entry->fileBlock(), fileBlock);
            same = false;
        }
        if (entry->fileID() != cnid) {
            JTLog("File IDs different (%u != %u)", entry->fileID(), cnid);
            same = false;
        }
    }
    if (same) return entry;
    controller->setFailureInfo(defragmentFailure(inconsistencyText(s, cnid)));
    return std::nullopt;
}

void QVDefragEngine::FileCloser::close() {
    if (file) hfs_close(file);
    // Makes a second close harmless: after an explicit close the destructor finds null and does
    // not hand the library a file it has already closed.
    file = nullptr;
}

bool QVDefragEngine::collapseExtentsForFileFork(HFSFile *file, int fork) {
    if (hfs_collapse_extents(file, fork) == 0) return true;
    QVDiskController *controller = diskController();
    const uint32_t cnid = hfs_file_cnid(file);
    // The three values go into one arg call, which fills the places in a single pass. With chained
    // calls, a file name that contains "%2" would itself be taken for a place to fill.
    controller->setFailureInfo(defragmentFailure(
        QString::fromUtf8("Unable to collapse extents for file \u201c%1\u201d (CNID %2); HFS "
                          "errors:\n\n%3")
            .arg(pathOfCNID(cnid), QString::number(cnid), volume_errors_description())));
    return false;
}

// Works in two phases: first every record of the file is copied out under the lock, then the
// copies are parsed in order. A fork record opens an attribute, later extent records add to it,
// and the engine's method gets it when the next fork record or the end shows that it is complete.
bool QVDefragEngine::processAttributesForFileWithID(uint32_t cnid) {
    QVDiskController *controller = diskController();
    auto holder = controller->diskVolumeHolder();
    QVHFSVolumeBorrow borrow(holder.get());
    if (!borrow) return false;
    HFSVolume *volume = borrow.get();
    if (!hfs_is_hfs_plus(volume)) return true;
    // A volume without an attributes file (or with an empty one) has no
    // attributes to defragment: the iterator cannot be made there, and
    // that is no failure of the file.
    const HFSPlusForkData *attributesFork =
        hfs_file_fork(hfs_system_file(volume, HFS_SYS_ATTRIBUTES), HFSDataFork);
    if (!attributesFork || attributesFork->totalBlocks == 0) return true;

    // The file's records are read under the volume lock first and
    // worked through after: an attribute's moves then never run under the
    // lock, nor while an iterator stands in the tree they change.
    struct Record {
        QByteArray key, data;
    };
    std::vector<Record> records;
    {
        hfs_fs_lock(volume);
        hfs_attr_iterator *made = nullptr;
        // readAll separates the two ways the loop can end: a null record is the regular end and
        // leaves it true, while an iterator that cannot be made or advanced turns it false.
        bool readAll = hfs_attr_iter(volume, cnid, &made) == 0 && made;
        std::unique_ptr<hfs_attr_iterator, IteratorRelease> iterator(made);
        while (readAll) {
            bt_iterator *record = nullptr;
            if (hfs_attr_iter_next(iterator.get(), &record) < 0) {
                readAll = false;
                break;
            }
            if (!record) break;
            uint32_t keyLength = 0, dataLength = 0;
            const char *key = static_cast<const char *>(bti_key(record, &keyLength));
            const char *data = static_cast<const char *>(bti_data(record, &dataLength));
            // The bytes are copied because the parsing below runs after the iterator has been
            // released and the volume unlocked.
            records.push_back({key ? QByteArray(key, qsizetype(keyLength)) : QByteArray(),
                               data ? QByteArray(data, qsizetype(dataLength)) : QByteArray()});
        }
        // Released by hand so that it happens while the lock is still held; left to the end of the
        // block, it would come after the unlock.
        iterator.reset();
        hfs_fs_unlock(volume);
        // The rest of the records cannot be read: the file's attributes
        // were not all seen, which is a failure, not a success.
        if (!readAll) {
            controller->setFailureError(controller->errorFromHFSErrorWithFileID(cnid));
            return false;
        }
    }
    auto map = controller->extentMap();

    // True while name, extents and total describe an attribute that has not been handed over yet.
    // The lambdas below share these variables by reference.
    bool pending = false;
    QString name;
    std::vector<QVHFSExtentMapObject> extents;
    uint32_t total = 0;
    auto processPending = [&]() {
        // Cleared before the call, so the same attribute cannot be handed over a second time at
        // the end of the walk.
        pending = false;
        return processAttributeOfFileWithIDOfLengthWithExtents(name, cnid, total, extents);
    };
    // A bad key or record ends the walk as a failure of the file: the
    // records cannot be trusted, so nothing more of it may move.
    auto badRecord = [&]() {
        controller->setFailureError(controller->volumeInconsistentError());
        return false;
    };
    // Up to eight extents of a record, ending at the first empty one, each
    // checked against the map.
    auto takeExtents = [&](const uint8_t *bytes, uint32_t keyStart) {
        // The key's start block says where in the attribute this record's extents begin, and each
        // extent moves the position on by its length. With key start 80 and extents of 10 and 5
        // blocks, the map must show file blocks 80 and 90.
        uint32_t fileBlock = keyStart;
        const QByteArray attr = name.toUtf8();
        for (int i = 0; i < 8; i++) {
            const uint32_t s = be32(bytes + 8 * i), k = be32(bytes + 8 * i + 4);
            if (k == 0) break;
            std::optional<QVHFSExtentMapObject> entry =
                map ? map->extentMapEntryForBlock(s) : std::nullopt;
            bool same = true;
            if (!entry) {
                JTLog("Extent map inconsistency. (block: %u, cnid: %u, attr: %s)", s, cnid,
                      attr.constData());
                same = false;
            } else {
                if (entry->startBlock() != s) {
                    JTLog("Start blocks different (%u != %u, cnid: %u, attr: %s)",
                          entry->startBlock(), s, cnid, attr.constData());
                    same = false;
                }
                if (entry->blockCount() != k) {
                    JTLog("Block counts different (%u != %u, cnid: %u, attr: %s)",
                          entry->blockCount(), k, cnid, attr.constData());
                    same = false;
                }
                if (entry->fileBlock() != fileBlock) {
                    JTLog("File blocks different (%u != %u, cnid: %u, attr: %s)",
                          entry->fileBlock(), fileBlock, cnid, attr.constData());
                    same = false;
                }
                if (entry->fileID() != cnid) {
                    JTLog("File IDs different (%u != %u, attr: %s)", entry->fileID(), cnid,
                          attr.constData());
                    same = false;
                }
            }
            if (!same) {
                controller->setFailureInfo(defragmentFailure(inconsistencyText(s, cnid)));
                return false;
            }
            extents.push_back(*entry);
            // total runs on over all the records of one attribute, unlike fileBlock, which starts
            // again from each record's key. It becomes the length the engine's method receives.
            total += k;
            fileBlock += k;
        }
        return true;
    };

    for (const Record &record : records) {
        const auto *key = reinterpret_cast<const uint8_t *>(record.key.constData());
        const auto *data = reinterpret_cast<const uint8_t *>(record.data.constData());
        const uint32_t keyLength = uint32_t(record.key.size());
        const uint32_t dataLength = uint32_t(record.data.size());
        // The first test guards the second, which reads the name length at offset 10. The name
        // takes two bytes per unit after the 12 fixed bytes, so a name of 5 units needs a key of
        // at least 22.
        if (keyLength < 12 || keyLength < 12 + 2 * uint32_t(be16(key + 10))) {
            JTLog("Bad key found in attributes file");
            return badRecord();
        }
        const uint32_t keyStart = be32(key + 6);
        // Data too short to hold a type counts as type 0, which neither branch below accepts, so
        // the record ends the walk as a bad one.
        const uint32_t type = dataLength >= 4 ? be32(data) : 0;
        if (keyStart == 0) {
            if (dataLength < 14 ||
                (type != kHFSPlusAttrInlineData && type != kHFSPlusAttrForkData) ||
                (type == kHFSPlusAttrForkData && dataLength < kHFSPlusAttrForkDataSize)) {
                JTLog("Bad record in attributes file - expected HFSPlusAttrForkData, got %u", type);
                return badRecord();
            }
            // An inline attribute's value lies in the tree record itself, so there are no blocks
            // to move. An attribute still pending from an earlier record keeps waiting.
            if (type == kHFSPlusAttrInlineData) continue;
            // A new fork record means that the attribute before it has all its extents. It must be
            // handed over here, before name, extents and total are overwritten.
            if (pending && !processPending()) return false;
            const uint16_t nameLength = be16(key + 10);
            std::u16string units(nameLength, u'\0');
            // Name units are stored big-endian and need turning one by one. The length check on
            // the key above keeps this loop inside the copied bytes.
            for (uint32_t i = 0; i < nameLength; i++) units[i] = char16_t(be16(key + 12 + 2 * i));
            name = QString::fromUtf16(units.data(), qsizetype(units.size()));
            extents.clear();
            total = 0;
            pending = true;
            // The fork data follows 8 bytes of record header, and its extents follow 16 bytes of
            // sizes and counts, which makes 24.
            if (!takeExtents(data + 24, keyStart)) return false;
        } else {
            if (type != kHFSPlusAttrExtents || dataLength < kHFSPlusAttrExtentsSize) {
                JTLog("Bad record in attributes file - expected kHFSPlusAttrExtents, got %u", type);
                return badRecord();
            }
            // An extents record has just the 8-byte header before its extents. They are appended
            // to what the attribute's earlier records gave, so the list stays in file-block order.
            if (!takeExtents(data + 8, keyStart)) return false;
        }
    }
    // No further record follows to trigger the last attribute's turn, so it is handed over here. A
    // file with inline attributes alone, or with none, ends in success.
    return pending ? processPending() : true;
}
