/*
 * Turns records of an HFS or HFS+ catalog into objects and answers lookups by ID, path, name or
 * extent. A lookup borrows the volume, gets an iterator from libhfs, lets the record's type pick
 * the file or folder class, and releases the iterator once the object has copied its fields.
 * Dates, paths, links and extents are worked out later, on request, and cached under the object's
 * recursive lock. Paths and links go back through the catalog for parents and chain members, so
 * both guard against damaged volumes whose records lead back to themselves.
 */
#include "volume/QVHFSCatalog.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_links.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "volume/HFSDate.h"
#include "volume/QVDiskControllerRoles.h"
#include "volume/QVExtentMapAccessor.h"
#include "volume/QVVolumeHolder.h"

#include <QByteArray>
#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace {

// Every walk over parents and links stops this deep: a damaged catalog may
// make a folder its own ancestor.
constexpr unsigned kMaxDepth = HFS_MAX_FOLDER_DEPTH;

// The UTF-16 units of an HFS+ catalog key (the bytes after its length
// field); false when the name does not lie inside the key.
bool plusKeyName(const uint8_t *key, uint32_t keyLength, std::u16string *units) {
    // The key holds the parent ID in 4 bytes, the unit count in 2, then the units. A name of 5
    // units therefore needs 6 + 2 * 5 = 16 bytes, and a shorter key is refused before any unit is
    // read.
    if (keyLength < 6) return false;
    const uint32_t count = hfs_get_be16(key + 4);
    if (count > 255 || 6 + 2 * count > keyLength) return false;
    units->resize(count);
    for (uint32_t i = 0; i < count; i++) (*units)[i] = char16_t(hfs_get_be16(key + 6 + 2 * i));
    return true;
}

QString slashesToColons(QString name) {
    // HFS+ lets a name contain "/", which makePaths uses as its separator. A stored "a/b" becomes
    // "a:b", or its path would seem to have one folder more.
    return name.replace(QLatin1Char('/'), QLatin1Char(':'));
}

// Names as the volume stores them: decomposed UTF-8 on HFS+; a legacy
// volume's Mac Roman has the composed letters.
QByteArray fileSystemRepresentation(HFSVolume *volume, const QString &name) {
    return name
        .normalized(hfs_is_hfs_plus(volume) ? QString::NormalizationForm_D
                                            : QString::NormalizationForm_C)
        .toUtf8();
}

QString dateText(const QDateTime &date) {
    // The fixed "+0000" below holds only because the date is converted to UTC first.
    if (date.isNull()) return QStringLiteral("(null)");
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

QString extentsText(const std::optional<QVExtentList> &extents) {
    // No value means the extents were not read; a fork that was read and has none prints as an
    // empty pair of brackets.
    if (!extents) return QStringLiteral("Unread");
    QString text = QStringLiteral("(\n");
    for (size_t i = 0; i < extents->size(); i++) {
        const QVExtentRecord &e = (*extents)[i];
        text +=
            QString::asprintf("        {\n        BlockCount = %llu;\n        DiskBlock = "
                              "%llu;\n        FileBlock = %llu;\n    }%s\n",
                              (unsigned long long)e.blockCount, (unsigned long long)e.diskBlock,
                              (unsigned long long)e.fileBlock, i + 1 < extents->size() ? "," : "");
    }
    return text + QStringLiteral(")");
}

QString fourCharText(uint32_t code) {
    QString text;
    for (int i = 0; i < 4; i++) {
        const unsigned char c = (code >> (8 * i)) & 0xFF;
        text += isprint(c) ? QChar(c) : QChar('.');
    }
    return text;
}

} // namespace

// Walk state shared by the nested paths() calls of one top-level call: the
// CNIDs on the way (a second visit is a loop) and the depth.
class QVHFSCatalogPathWalk {
  public:
    // Points at the walk on the stack of the outermost paths() call of this thread, and is null
    // between such calls. paths() takes no arguments, so this is how the nested calls on parents
    // and links find the shared state.
    static thread_local QVHFSCatalogPathWalk *current;
    std::vector<uint32_t> onTheWay;
    // Set at whatever depth a loop is found. It stops the callers above from caching their
    // incomplete lists and makes the outermost call return no value.
    bool failed = false;
};
thread_local QVHFSCatalogPathWalk *QVHFSCatalogPathWalk::current = nullptr;

// ---------------------------------------------------------------------------
// QVHFSCatalog

QVHFSCatalog::QVHFSCatalog(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : QVCatalog(std::move(volumeHolder)) {}

QVCatalogObjectRef QVHFSCatalog::catalogObjectForCNID(uint32_t cnid) {
    // HFS reserves the IDs below 16 for itself; files and folders of users start at 16. These IDs,
    // the root folder's 2 among them, become system-file objects without a catalog lookup.
    if (cnid <= 15)
        return QVHFSCatalogFile::hfsSystemFileWithCatalogAndID(shared_from_this(), cnid);
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return nullptr;
    bt_iterator *iterator = hfs_catalog_lookup_cnid(volume.get(), cnid, nullptr, true);
    if (!iterator) return nullptr;
    // The object is made while the iterator is still held, because its init reads key and data
    // through it. Only then may the iterator be released, and that must happen whether or not an
    // object came out.
    QVCatalogObjectRef object =
        QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(shared_from_this(), iterator);
    bti_release(iterator);
    // The record found must carry the ID that was asked for. A damaged catalog can lead to another
    // file's record, which counts as not found.
    if (object && object->cnid() != cnid) return nullptr;
    return object;
}

QVCatalogObjectRef QVHFSCatalog::catalogObjectForExtent(const QVExtentMapAccessor &extent) {
    // The header extents: one block each, or the few blocks that hold them
    // on volumes of small blocks (the extent map's header entries).
    if (extent.fileID() == 0 && extent.blockCount() >= 1 && extent.blockCount() <= 3) {
        // File ID 0 has no catalog record, so position alone tells the two headers apart: an
        // extent at block 0 is the main one, and one that ends exactly at the volume's end is the
        // alternate. On a volume of 1000 blocks, start 998 with 2 blocks gives 1000 and matches.
        // The sum is made in 64 bits so that a damaged start near the 32-bit limit cannot wrap
        // round to a match. Everything else goes to the base class.
        if (extent.startBlock() == 0)
            return QVHFSCatalogFile::mainVolumeHeaderWithCatalog(shared_from_this());
        QVHFSVolumeBorrow volume(this->volume().get());
        if (volume &&
            uint64_t(extent.startBlock()) + extent.blockCount() == hfs_total_blocks(volume.get()))
            return QVHFSCatalogFile::alternateVolumeHeaderWithCatalog(shared_from_this());
    }
    return QVCatalog::catalogObjectForExtent(extent);
}

QVCatalogObjectRef QVHFSCatalog::catalogObjectForPath(const QString &path) {
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return nullptr;
    // The temporary byte array lives until the end of this whole expression, so the pointer from
    // constData stays good during the call. Keeping that pointer in a variable of its own would
    // leave it dangling.
    bt_iterator *iterator =
        hfs_lookup_path(volume.get(), fileSystemRepresentation(volume.get(), path).constData());
    if (!iterator) return nullptr;
    QVCatalogObjectRef object =
        QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(shared_from_this(), iterator);
    bti_release(iterator);
    return object;
}

QVCatalogObjectRef QVHFSCatalog::catalogObjectForName(const QString &name, uint32_t parent) {
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return nullptr;
    bt_iterator *iterator = hfs_catalog_lookup(
        volume.get(), parent, fileSystemRepresentation(volume.get(), name).constData(), false,
        nullptr);
    if (!iterator) return nullptr;
    QVCatalogObjectRef object =
        QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(shared_from_this(), iterator);
    bti_release(iterator);
    return object;
}

QVCatalogObjectRef QVHFSCatalog::catalogObjectForMetadataFolder() {
    uint32_t folder = 0;
    {
        QVHFSVolumeBorrow volume(this->volume().get());
        if (!volume) return nullptr;
        // Only the folder's ID is taken out of this block: the borrow ends here, and
        // catalogObjectForCNID then makes its own. An ID of 0 means the volume has no such folder
        // and gives null.
        folder = hfs_file_link_folder(volume.get());
    }
    return folder ? catalogObjectForCNID(folder) : nullptr;
}

QVCatalogObjectRef QVHFSCatalog::catalogObjectForMetadataFile(const QString &name) {
    // Two lookups, first the folder and then the name below its ID; either one failing gives null.
    // linkTarget uses this to get from a hard link to its inode file.
    QVCatalogObjectRef folder = catalogObjectForMetadataFolder();
    return folder ? catalogObjectForName(name, folder->cnid()) : nullptr;
}

namespace {

struct SubfolderWalk {
    HFSVolume *volume;
    std::vector<uint32_t> *children;
};

int collectSubfolder(const char *, const hfs_catalog_record *record, void *context) {
    auto *walk = static_cast<SubfolderWalk *>(context);
    // Files and other records are passed over. The legacy folder type counts only on a volume that
    // is not HFS+, so that a stray record of that type in an HFS+ catalog is not read with the
    // wrong layout.
    if (record->recordType == kHFSPlusFolderRecord)
        walk->children->push_back(record->folder.folderID);
    else if (record->recordType == kHFSFolderRecord && !hfs_is_hfs_plus(walk->volume))
        walk->children->push_back(record->hfs_folder.folderID);
    return 0;
}

} // namespace

std::optional<std::vector<uint32_t>>
QVHFSCatalog::cnidsForSubfoldersOfCNID(uint32_t cnid, QVAbortObject *abortObject) {
    // The result leaves out the starting folder itself. An empty list means a folder without
    // subfolders, while no value means the walk failed or was abandoned; what had been gathered by
    // then is dropped.
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return std::nullopt;
    std::vector<uint32_t> out, ancestors;
    if (!subfolders(volume.get(), cnid, abortObject, &out, &ancestors)) return std::nullopt;
    return out;
}

// Appends all direct subfolders of a folder before it goes down into the first of them. If 20
// holds 21 and 22, and 21 holds 23, the list becomes 21, 22, 23. False stands for both damage and
// an abort, so a caller cannot tell them apart from the result.
bool QVHFSCatalog::subfolders(HFSVolume *volume, uint32_t cnid, QVAbortObject *abortObject,
                              std::vector<uint32_t> *out, std::vector<uint32_t> *ancestors) {
    // A folder met again below itself, or a tree deeper than any real one,
    // is a damaged catalog: the walk would never end.
    if (std::find(ancestors->begin(), ancestors->end(), cnid) != ancestors->end() ||
        ancestors->size() >= kMaxDepth) {
        JTLog("Bad volume: folder %u lies inside itself or too deep!", cnid);
        return false;
    }
    // Only a probe that the folder's contents can be found at all; the iterator is released at
    // once and the enumeration below starts afresh.
    bt_iterator *first = hfs_catalog_first_in_folder(volume, cnid, true);
    if (!first) {
        JTLog("Unable to find contents of folder with CNID %u", cnid);
        return false;
    }
    bti_release(first);
    // The children are gathered completely before the recursion, so no enumeration is still under
    // way while the walk goes deeper.
    std::vector<uint32_t> children;
    SubfolderWalk walk{volume, &children};
    if (hfs_catalog_enumerate_folder_content(volume, cnid, collectSubfolder, &walk) < 0) {
        JTLog("Unable to find contents of folder with CNID %u", cnid);
        return false;
    }
    // Asked once per folder, after its contents were read and before they are added to the result.
    if (abortObject && abortObject->shouldAbort()) return false;
    out->insert(out->end(), children.begin(), children.end());
    // The list holds only the folders between the start and the current one, so it finds a folder
    // that lies below itself but does not object to siblings. On failure the entry is not removed,
    // which does no harm because each level above returns false at once.
    ancestors->push_back(cnid);
    for (uint32_t child : children) {
        if (!subfolders(volume, child, abortObject, out, ancestors)) return false;
    }
    ancestors->pop_back();
    return true;
}

// ---------------------------------------------------------------------------
// QVHFSCatalogObject

QVHFSCatalogObject::QVHFSCatalogObject(std::shared_ptr<QVCatalog> catalog)
    : QVCatalogObject(std::move(catalog)) {}

QVHFSCatalogObject::QVHFSCatalogObject(std::shared_ptr<QVCatalog> catalog, int kind,
                                       uint32_t fileID)
    : QVCatalogObject(std::move(catalog)) {
    // This constructor serves objects that have no record to read, namely the volume headers and
    // the system files. Their names come from the kind and ID in name(), and rawName_ is not
    // filled.
    kind_ = kind;
    cnid_ = fileID;
    cachedPaths_ = QStringList();
}

QVCatalogObjectRef
QVHFSCatalogObject::catalogObjectWithCatalogAndRecord(const std::shared_ptr<QVCatalog> &catalog,
                                                      bt_iterator *iterator) {
    uint32_t length = 0;
    const auto *data = static_cast<const uint8_t *>(bti_data(iterator, &length));
    if (!data || length < 2) {
        JTLog("Bad volume!\n");
        return nullptr;
    }
    // The type is the record's first two bytes, big-endian, hence the length check above. It alone
    // decides the class, and each class then checks the whole record again in its own init. Thread
    // records, which only name an item's parent, fall through to the end and give null.
    const int16_t type = int16_t(hfs_get_be16(data));
    if (type == kHFSPlusFileRecord || type == kHFSFileRecord)
        return QVHFSCatalogFile::catalogObjectWithCatalogAndRecord(catalog, iterator);
    if (type == kHFSPlusFolderRecord || type == kHFSFolderRecord)
        return QVHFSCatalogFolder::catalogObjectWithCatalogAndRecord(catalog, iterator);
    JTLog("Unknown catalog record type %04x", unsigned(uint16_t(type)));
    return nullptr;
}

void QVHFSCatalogObject::clearCached() {
    // These values are derived from the record, so they must go before another record is read into
    // the object. A date left in place would stay, because lazyDate fills only null slots. Fork
    // extents are not covered here; the file's init resets them itself.
    rawName_.clear();
    cachedPaths_.reset();
    cachedLinks_.reset();
    creationDate_ = contentModificationDate_ = attributeModificationDate_ = accessDate_ =
        backupDate_ = QDateTime();
}

bool QVHFSCatalogObject::readCommon(HFSVolume *volume, bt_iterator *iterator, const uint8_t **key,
                                    uint32_t *keyLength, const uint8_t **data,
                                    uint32_t *dataLength) {
    *key = static_cast<const uint8_t *>(bti_key(iterator, keyLength));
    *data = static_cast<const uint8_t *>(bti_data(iterator, dataLength));
    // Six bytes are the parent ID and the name length, the least an HFS+ key can have. The
    // pointers handed back come from the iterator, so the callers copy what they need before it is
    // released.
    if (!*key || !*data || *keyLength < 6) {
        JTLog("Bad volume!\n");
        return false;
    }
    clearCached();
    // An ordinary record is the starting assumption. An item inside one of the two hard-link
    // folders becomes an inode, with the first link of its chain remembered for links(). The kind
    // for a link to a folder is set later, in the file's init, since it takes the decoded record
    // to recognise it.
    kind_ = QVCatalogObjectKindRecord;
    firstLink_ = 0;
    if (hfs_is_hfs_plus(volume)) {
        if (hfs_in_file_link_folder(volume, iterator)) {
            kind_ = QVCatalogObjectKindFileLinkInode;
            firstLink_ = hfs_file_inode_first_link(volume, iterator);
        } else if (hfs_in_dir_link_folder(volume, iterator)) {
            kind_ = QVCatalogObjectKindFolderLinkInode;
            firstLink_ = hfs_dir_inode_first_link(volume, iterator);
        }
    }
    return true;
}

// Reads up to byte 47 without a length check of its own, so it may run only after the record's
// size was found to suit its type. The dates are kept as raw numbers and converted when first
// asked for.
void QVHFSCatalogObject::readPlusCommon(const uint8_t *data) {
    // HFSPlusCatalogFolder and HFSPlusCatalogFile share the dates at 12 and
    // the BSD info at 32.
    creationDateValue_ = hfs_get_be32(data + 12);
    contentModificationDateValue_ = hfs_get_be32(data + 16);
    attributeModificationDateValue_ = hfs_get_be32(data + 20);
    accessDateValue_ = hfs_get_be32(data + 24);
    backupDateValue_ = hfs_get_be32(data + 28);
    owner_ = hfs_get_be32(data + 32);
    group_ = hfs_get_be32(data + 36);
    adminFlags_ = data[40];
    ownerFlags_ = data[41];
    fileMode_ = hfs_get_be16(data + 42);
    special_ = hfs_get_be32(data + 44);
}

void QVHFSCatalogObject::setName(const QString &name) {
    // For HFS+ names only: the legacy branches assign rawName_ directly, since their decoded name
    // already has the colons.
    rawName_ = slashesToColons(name);
}

QDateTime QVHFSCatalogObject::lazyDate(QDateTime *slot, uint32_t raw) {
    // Made once under the object's lock: other threads may ask at once.
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    if (slot->isNull()) *slot = HFSDate::dateWithTimeIntervalSince1904(raw);
    return *slot;
}

QDateTime QVHFSCatalogObject::creationDate() {
    return lazyDate(&creationDate_, creationDateValue_);
}
QDateTime QVHFSCatalogObject::contentModificationDate() {
    return lazyDate(&contentModificationDate_, contentModificationDateValue_);
}
QDateTime QVHFSCatalogObject::attributeModificationDate() {
    return lazyDate(&attributeModificationDate_, attributeModificationDateValue_);
}
QDateTime QVHFSCatalogObject::accessDate() {
    return lazyDate(&accessDate_, accessDateValue_);
}
QDateTime QVHFSCatalogObject::backupDate() {
    return lazyDate(&backupDate_, backupDateValue_);
}

QString QVHFSCatalogObject::name() {
    static const char *const systemNames[] = {nullptr,
                                              "Root Folder Parent",
                                              "Root Folder",
                                              "Extents Overflow File",
                                              "Catalog File",
                                              "Bad Block File",
                                              "Allocation Bitmap File",
                                              "Startup File",
                                              "Attributes File"};
    switch (kind_) {
    case QVCatalogObjectKindRecord:
    case QVCatalogObjectKindFolderLink:
        return rawName_;
    case QVCatalogObjectKindMainHeader:
        return QStringLiteral("Main Volume Header");
    case QVCatalogObjectKindAlternateHeader:
        return QStringLiteral("Alternate Volume Header");
    case QVCatalogObjectKindSystemFile:
        // Entry 0 of the table is null and must not be turned into a string, so the range starts
        // at 1. Other IDs get a numbered text, such as "Special File (14)" for 14.
        if (cnid_ >= 1 && cnid_ <= 8) return QString::fromLatin1(systemNames[cnid_]);
        return QString::asprintf("Special File (%u)", cnid_);
    case QVCatalogObjectKindFileLinkInode:
    case QVCatalogObjectKindFolderLinkInode: {
        // An inode's own name means nothing to a user, so it is shown by the names of its links,
        // as in "a.txt, b.txt". With no link to name, the text falls back to the ID, as in "Hard
        // Linked File (42)". links() refuses chains that lead to an inode, which keeps this call
        // from coming back to itself without end.
        std::optional<std::vector<QVCatalogObjectRef>> all = links();
        QStringList names;
        if (all)
            for (const QVCatalogObjectRef &link : *all) names << link->name();
        if (!names.isEmpty()) return names.join(QStringLiteral(", "));
        return QString::asprintf(kind_ == QVCatalogObjectKindFileLinkInode
                                     ? "Hard Linked File (%u)"
                                     : "Hard Linked Folder (%u)",
                                 cnid_);
    }
    default:
        // The assertion is raised and caught on the spot, so the caller gets a null string and is
        // not unwound by an exception.
        try {
            JTAssertionFailed(QStringLiteral("Unrecognised catalog object kind"), __func__,
                              __FILE__, __LINE__);
        } catch (const JTAssertionFailure &) {
        }
        return {};
    }
}

std::optional<QStringList> QVHFSCatalogObject::paths() {
    QVHFSCatalogPathWalk *outer = QVHFSCatalogPathWalk::current;
    QVHFSCatalogPathWalk walk;
    // Only the outermost call installs its walk; nested calls find the pointer set and go on with
    // that one, leaving their own unused.
    if (!outer) QVHFSCatalogPathWalk::current = &walk;
    QVHFSCatalogPathWalk *w = QVHFSCatalogPathWalk::current;
    std::optional<QStringList> result;
    {
        // Held while the parents and links are visited. It has to be recursive because makePaths
        // calls links(), which takes the same lock on the same thread.
        std::lock_guard<std::recursive_mutex> guard(objectLock_);
        // The comparisons depend on the order of the kind constants: those past the folder link
        // are unknown and those from the main header to the system file have no paths. Both give
        // no value rather than an empty list. A new kind must be placed with this in mind.
        if (kind_ > QVCatalogObjectKindFolderLink) {
            cachedPaths_.reset();
        } else if (kind_ >= QVCatalogObjectKindMainHeader &&
                   kind_ <= QVCatalogObjectKindSystemFile) {
            // no paths, nothing stored
        } else if (cachedPaths_) {
            result = cachedPaths_;
        } else if (std::find(w->onTheWay.begin(), w->onTheWay.end(), cnid_) != w->onTheWay.end() ||
                   w->onTheWay.size() >= kMaxDepth) {
            // The search goes by ID, not by object, because each catalog lookup makes a new
            // object. If 30 has the parent 31 and 31 has the parent 30, the list holds 30 and 31
            // when a second object for 30 arrives here.
            JTLog("Bad volume: the parents of %u loop or are too deep!", cnid_);
            w->failed = true;
        } else {
            w->onTheWay.push_back(cnid_);
            result = makePaths(unsigned(w->onTheWay.size()));
            // Removed again so that the next link or parent starts from the right place: two links
            // in the same folder both pass through it without that being a loop.
            w->onTheWay.pop_back();
            // A failed walk stores nothing, so that a later call tries again.
            if (result && !w->failed) cachedPaths_ = result;
        }
    }
    if (!outer) {
        // The walk lives on this call's stack, so the pointer must be cleared before returning, or
        // the thread's next call would use a dead object. A failure anywhere below discards the
        // whole result, even paths already complete.
        QVHFSCatalogPathWalk::current = nullptr;
        if (walk.failed) return std::nullopt;
    }
    return result;
}

std::optional<QStringList> QVHFSCatalogObject::makePaths(unsigned) {
    QStringList out;
    // An inode is reached through its links, so its paths are those of all its links put together.
    // A link that yields no value adds nothing and does not spoil the rest.
    if (kind_ == QVCatalogObjectKindFileLinkInode || kind_ == QVCatalogObjectKindFolderLinkInode) {
        std::optional<std::vector<QVCatalogObjectRef>> all = links();
        if (!all) return std::nullopt; // a damaged chain: as for a missing record
        for (const QVCatalogObjectRef &link : *all) {
            std::optional<QStringList> linkPaths = link->paths();
            if (linkPaths) out += *linkPaths;
        }
        return out;
    }
    // An item directly in the root folder (2) gets its path here without a lookup of the root,
    // which would come back as a system-file object and have no paths to build on.
    if (cnidParent_ == 2) return QStringList{QStringLiteral("/") + rawName_};
    // The root folder's parent (1) and no parent at all (0) give no paths.
    if (cnidParent_ < 2) return out;
    QVCatalogObjectRef parent = catalog()->catalogObjectForCNID(cnidParent_);
    if (!parent) return out;
    std::optional<QStringList> parentPaths = parent->paths();
    // A parent may have several paths when a hard-linked folder lies above. With "/a" and "/b" for
    // the parent and the name "x", the result is "/a/x" and "/b/x". A missing parent leaves the
    // list empty.
    if (parentPaths)
        for (const QString &p : *parentPaths) out << p + QStringLiteral("/") + rawName_;
    return out;
}

std::optional<std::vector<QVCatalogObjectRef>> QVHFSCatalogObject::links() {
    if (kind_ != QVCatalogObjectKindFileLinkInode && kind_ != QVCatalogObjectKindFolderLinkInode)
        return std::nullopt;
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    if (cachedLinks_) return cachedLinks_;
    std::vector<QVCatalogObjectRef> out;
    std::vector<uint32_t> chain;
    {
        QVHFSVolumeBorrow volume(this->volume().get());
        // An empty list for want of a volume is returned but not cached, so a later call tries
        // again.
        if (!volume) return out;
        // A chain that comes back to a link seen before, or runs longer than
        // the catalog could hold, is damaged: it would never end.
        std::unordered_set<uint32_t> seen;
        for (uint32_t link = firstLink_; link != 0;) {
            // Each ID may enter the set only once: in a chain 50, 51, 50 the second 50 is refused.
            // ID 1 is the parent of the root folder and cannot be a link. The limit is 1 << 24, or
            // 16777216 links. No value is returned for such a chain, unlike the empty list for a
            // chain that has no links.
            if (link == 1 || !seen.insert(link).second || seen.size() > (1u << 24)) {
                JTLog("Bad volume: hard-link chain of %u loops at %u!", cnid_, link);
                return std::nullopt;
            }
            chain.push_back(link);
            link = kind_ == QVCatalogObjectKindFolderLinkInode
                       ? hfs_next_hard_link_folder(volume.get(), link)
                       : hfs_next_hard_link_file(volume.get(), link);
        }
    }
    for (uint32_t link : chain) {
        QVCatalogObjectRef object = catalog()->catalogObjectForCNID(link);
        // A link to a folder is stored as a file record too, so both kinds of chain expect a file
        // object here. The pointer is null when the lookup found nothing or found a folder.
        auto *file = dynamic_cast<QVHFSCatalogFile *>(object.get());
        // A chain that leads to an inode (this one or another) is damaged:
        // naming its links would name the inode again, without end.
        if (link == cnid_ || (file && (file->kind() == QVCatalogObjectKindFileLinkInode ||
                                       file->kind() == QVCatalogObjectKindFolderLinkInode))) {
            JTLog("Bad volume: hard-link chain of %u leads to an inode at %u!", cnid_, link);
            return std::nullopt;
        }
        // Unlike a loop, a single unsuitable entry is logged and left out while the others are
        // kept. A folder chain takes only folder links; a file chain takes whatever file object
        // passed the test above.
        if (kind_ == QVCatalogObjectKindFolderLinkInode) {
            if (file && file->kind() == QVCatalogObjectKindFolderLink)
                out.push_back(object);
            else
                JTLog("Bad volume: bad folder link chain (%u, %u)!\n", cnid_, link);
        } else {
            if (file)
                out.push_back(object);
            else
                JTLog("Bad volume: linked file is not a file (%u, %u)!\n", cnid_, link);
        }
    }
    // Reached only after the whole chain was followed, so a refused chain is examined again at the
    // next call.
    cachedLinks_ = out;
    return out;
}

QVCatalogObjectRef QVHFSCatalogObject::linkTarget() {
    auto *catalog = dynamic_cast<QVHFSCatalog *>(this->catalog().get());
    if (!catalog) return nullptr;
    // The record of a link to a file keeps the number of its inode in the special field, and the
    // inode is a file of that name in the metadata folder: 1234 leads to "iNode1234".
    return catalog->catalogObjectForMetadataFile(QString::asprintf("iNode%u", special_));
}

QString QVHFSCatalogObject::description() {
    // Prints the fields as they stand and reads nothing from the volume. The date slots are shown
    // directly, so a date whose getter has not been called yet appears as "(null)".
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    return QString::asprintf(
               "CNID             : %u\nRaw Name         : %s\n\nFinder Flags     : "
               "%04x\n\nOwner            : %u\nGroup            : %u\nAdmin. Flags "
               "    : %02x\nOwner Flags      : %02x\nFile Mode        : 0%03o\nSpecial "
               "         : %04x\n\n",
               cnid_, rawName_.toUtf8().constData(), unsigned(finderFlags_), owner_, group_,
               unsigned(adminFlags_), unsigned(ownerFlags_), unsigned(fileMode_), special_) +
           QStringLiteral("Creation Date    : ") + dateText(creationDate_) +
           QStringLiteral("\nContent Mod. Date: ") + dateText(contentModificationDate_) +
           QStringLiteral("\nAttrib. Mod. Date: ") + dateText(attributeModificationDate_) +
           QStringLiteral("\nAccess Date      : ") + dateText(accessDate_) +
           QStringLiteral("\nBackup Date      : ") + dateText(backupDate_) + QStringLiteral("\n");
}

// ---------------------------------------------------------------------------
// QVHFSCatalogFile

QVHFSCatalogFile::QVHFSCatalogFile(std::shared_ptr<QVCatalog> catalog)
    : QVHFSCatalogObject(std::move(catalog)) {}

QVHFSCatalogFile::QVHFSCatalogFile(std::shared_ptr<QVCatalog> catalog, int kind, uint32_t fileID,
                                   uint64_t size, std::optional<QVExtentList> extents)
    : QVHFSCatalogObject(std::move(catalog), kind, fileID) {
    dataForkSize_ = size;
    // Set to an empty list, which counts as read, so resourceForkExtents() will not go to the
    // volume for these objects. The data fork's extents stay unread when none were given, and
    // dataForkExtents() gets them at the first request.
    resourceForkExtents_ = QVExtentList();
    if (extents) {
        dataForkExtents_ = extents;
        isFragmented_ = extents->size() > 1;
        return;
    }
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return;
    HFSFile *file = hfs_open_with_cnid(volume.get(), fileID, "r");
    if (!file) return;
    for (int fork = 0; fork < 2; fork++) {
        const HFSPlusForkData *data = hfs_file_fork(file, fork);
        // A fork lies in one piece when its first extent covers all its blocks. If the volume or
        // the file cannot be opened, the flag just keeps its initial value.
        if (data && data->totalBlocks && data->totalBlocks != data->extents[0].blockCount)
            isFragmented_ = true;
    }
    hfs_close(file);
}

std::shared_ptr<QVHFSCatalogFile>
QVHFSCatalogFile::catalogObjectWithCatalogAndRecord(const std::shared_ptr<QVCatalog> &catalog,
                                                    bt_iterator *iterator) {
    auto file = std::make_shared<QVHFSCatalogFile>(catalog);
    // The object is made empty and then filled. If the init fails, the half-filled object is
    // dropped here and the caller sees only null.
    if (!file->initWithCatalogAndRecord(iterator)) return nullptr;
    return file;
}

std::shared_ptr<QVHFSCatalogFile>
QVHFSCatalogFile::hfsSystemFileWithCatalogAndID(const std::shared_ptr<QVCatalog> &catalog,
                                                uint32_t cnid) {
    uint64_t size = 0;
    {
        QVHFSVolumeBorrow volume(catalog->volume().get());
        if (!volume) return nullptr;
        HFSFile *file = hfs_open_with_cnid(volume.get(), cnid, "r?");
        if (!file) return nullptr;
        const HFSPlusForkData *data = hfs_file_fork(file, 0);
        // Only the size is carried out of this block. The file is closed before the borrow ends,
        // and the constructor below opens it once more for the fragmentation, as it is given no
        // extents.
        size = data ? data->logicalSize : 0;
        hfs_close(file);
    }
    return std::make_shared<QVHFSCatalogFile>(catalog, QVCatalogObjectKindSystemFile, cnid, size,
                                              std::nullopt);
}

std::shared_ptr<QVHFSCatalogFile>
QVHFSCatalogFile::mainVolumeHeaderWithCatalog(const std::shared_ptr<QVCatalog> &catalog) {
    // The three numbers are file block, disk block and block count: one block at the very start of
    // the volume. Giving the extents here spares the constructor from opening a file with ID 0.
    return std::make_shared<QVHFSCatalogFile>(catalog, QVCatalogObjectKindMainHeader, 0, 1536,
                                              QVExtentList{{0, 0, 1}});
}

std::shared_ptr<QVHFSCatalogFile>
QVHFSCatalogFile::alternateVolumeHeaderWithCatalog(const std::shared_ptr<QVCatalog> &catalog) {
    uint32_t last = 0;
    {
        QVHFSVolumeBorrow volume(catalog->volume().get());
        if (!volume) return nullptr;
        // Blocks count from 0, so 1000 blocks make 999 the last. The object records this one block
        // even when the extent that led to it was longer.
        last = hfs_total_blocks(volume.get()) - 1;
    }
    return std::make_shared<QVHFSCatalogFile>(catalog, QVCatalogObjectKindAlternateHeader, 0, 1536,
                                              QVExtentList{{0, last, 1}});
}

bool QVHFSCatalogFile::initWithCatalogAndRecord(bt_iterator *iterator) {
    // An empty record matches neither file type, so the raw record is checked and decoded.
    return initWithCatalogAndHostRecord(iterator, {});
}

bool QVHFSCatalogFile::initWithCatalogAndHostRecord(bt_iterator *iterator,
                                                    const hfs_catalog_record &given) {
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    // Extents read for an earlier record must not survive, and clearCached does not touch them.
    dataForkExtents_.reset();
    resourceForkExtents_.reset();
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return false;
    const uint8_t *key, *data;
    uint32_t keyLength, dataLength;
    if (!readCommon(volume.get(), iterator, &key, &keyLength, &data, &dataLength)) return false;
    const int16_t type = int16_t(hfs_get_be16(data));
    hfs_catalog_record host;
    // The record's size must suit its type before a field is read; a
    // caller's decoded record was checked by the caller.
    if (given.recordType == type && (type == kHFSPlusFileRecord || type == kHFSFileRecord)) {
        // Saves decoding the record a second time. It is taken only if its type equals the type
        // found through the iterator; key and dates still come from the raw bytes.
        host = given;
    } else if ((type != kHFSPlusFileRecord && type != kHFSFileRecord) ||
               !hfs_catalog_record_valid(volume.get(), data, dataLength, type) ||
               !hfs_catalog_record_to_host(data, dataLength, &host)) {
        JTLog("Bad volume!\n");
        return false;
    }
    // Right for the HFS+ key, which starts with the parent ID. The legacy key is laid out
    // differently, so that branch sets the parent again.
    cnidParent_ = hfs_get_be32(key);
    isFragmented_ = false;
    if (type == kHFSPlusFileRecord) {
        std::u16string units;
        if (!plusKeyName(key, keyLength, &units)) {
            JTLog("Bad volume!\n");
            return false;
        }
        setName(QString::fromUtf16(units.data(), qsizetype(units.size())));
        const HFSPlusCatalogFile &f = host.file;
        cnid_ = f.fileID;
        finderFlags_ = f.userInfo.finderFlags;
        readPlusCommon(data);
        type_ = f.userInfo.fileType;
        creator_ = f.userInfo.fileCreator;
        dataForkSize_ = f.dataFork.logicalSize;
        resourceForkSize_ = f.resourceFork.logicalSize;
        // An empty fork has 0 blocks and is skipped. With 10 blocks in all and 10 in the first
        // extent the fork is whole; with 6 in the first, the other 4 lie elsewhere.
        for (const HFSPlusForkData *fork : {&f.dataFork, &f.resourceFork})
            if (fork->totalBlocks && fork->totalBlocks != fork->extents[0].blockCount)
                isFragmented_ = true;
        // Must follow readCommon, which set the kind to an ordinary record or an inode; this
        // replaces it.
        if (hfs_is_directory_hard_link(&host)) kind_ = QVCatalogObjectKindFolderLink;
    } else {
        char name[256];
        if (hfs_catalog_key_name(volume.get(), key, keyLength, name, sizeof name) < 0) {
            JTLog("Bad volume!\n");
            return false;
        }
        cnidParent_ = hfs_catalog_key_parent(volume.get(), key, keyLength);
        rawName_ = QString::fromUtf8(name); // already ":" for "/"
        const HFSCatalogFile &f = host.hfs_file;
        cnid_ = f.fileID;
        finderFlags_ = f.userInfo.finderFlags;
        creationDateValue_ = f.createDate;
        // Legacy records have a single modification date, which serves for both. They have no
        // access date, owner, group or mode, and those fields are set to 0 so that nothing from an
        // earlier record remains.
        contentModificationDateValue_ = attributeModificationDateValue_ = f.modifyDate;
        backupDateValue_ = f.backupDate;
        accessDateValue_ = 0;
        owner_ = group_ = special_ = 0;
        adminFlags_ = ownerFlags_ = 0;
        fileMode_ = 0;
        type_ = f.userInfo.fileType;
        creator_ = f.userInfo.fileCreator;
        // Through uint32_t, so that a size with the top bit set widens to a positive number:
        // 0x80000000 becomes 2147483648.
        dataForkSize_ = uint32_t(f.dataLogicalSize);
        resourceForkSize_ = uint32_t(f.rsrcLogicalSize);
        const uint32_t blockSize = hfs_block_size(volume.get());
        // A legacy record gives a fork's physical size in bytes, not its number of blocks, so the
        // count is worked out. With 40960 bytes and blocks of 4096 that is 10; a first extent of 6
        // then means fragments. The test of blockSize keeps a 0 from being divided by.
        const struct {
            uint32_t physical;
            uint16_t first;
        } forks[] = {{uint32_t(f.dataPhysicalSize), f.dataExtents[0].blockCount},
                     {uint32_t(f.rsrcPhysicalSize), f.rsrcExtents[0].blockCount}};
        for (const auto &fork : forks)
            if (fork.physical && blockSize && fork.physical / blockSize != fork.first)
                isFragmented_ = true;
    }
    return true;
}

bool QVHFSCatalogFile::isJournal() {
    // The name counts only directly in the root folder (2); the same name elsewhere is an ordinary
    // file.
    return cnidParent_ == 2 && name() == QStringLiteral(".journal");
}

bool QVHFSCatalogFile::isJournalInfoBlock() {
    return cnidParent_ == 2 && name() == QStringLiteral(".journal_info_block");
}

uint64_t QVHFSCatalogFile::sizeForDisplay() {
    // The data fork's size says nothing about the contents of a compressed file, so the
    // uncompressed size is looked up. If that fails, the data fork's size is the fallback.
    if (!isCompressed()) return dataForkSize_;
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return dataForkSize_;
    uint64_t uncompressed = 0, compressed = 0;
    if (hfs_compressed_size(volume.get(), cnid_, &uncompressed, &compressed) != 0)
        return dataForkSize_;
    return uncompressed;
}

std::optional<QVExtentList> QVHFSCatalogFile::forkExtents(int fork) {
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return std::nullopt;
    HFSFile *file = hfs_open_with_cnid(volume.get(), cnid_, "r");
    if (!file) return std::nullopt;
    uint32_t count = 0;
    std::vector<HFSPlusExtentDescriptor> extents;
    // The first call has no buffer and only asks for the count; the second fills the buffer. The
    // resize after it cuts the list if fewer came back, and the minimum keeps it from growing by
    // blank entries if the count went up.
    int rc = hfs_extents(file, fork, nullptr, &count);
    if (rc == 0 && count) {
        extents.resize(count);
        rc = hfs_extents(file, fork, extents.data(), &count);
        extents.resize(std::min<size_t>(count, extents.size()));
    }
    hfs_close(file);
    // No value means the extents could not be read, whereas a fork without extents gives an empty
    // list.
    if (rc != 0) return std::nullopt;
    QVExtentList out;
    uint64_t fileBlock = 0;
    for (const HFSPlusExtentDescriptor &e : extents) {
        // The position within the fork is the sum of the lengths before it. Extents of 4 blocks at
        // 100 and 3 at 200 become (0, 100, 4) and (4, 200, 3).
        out.push_back({fileBlock, e.startBlock, e.blockCount});
        fileBlock += e.blockCount;
    }
    return out;
}

std::optional<QVExtentList> QVHFSCatalogFile::dataForkExtents() {
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    // Read once and then kept, an empty list too. A failed read leaves the field without a value,
    // so the next call tries again. The lock is held during the read, so a second thread waits for
    // it and does not repeat it.
    if (!dataForkExtents_) dataForkExtents_ = forkExtents(0);
    return dataForkExtents_;
}

std::optional<QVExtentList> QVHFSCatalogFile::resourceForkExtents() {
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    if (!resourceForkExtents_) resourceForkExtents_ = forkExtents(1);
    return resourceForkExtents_;
}

std::optional<QVExtentRecord> QVHFSCatalogFile::firstExtent() {
    std::optional<QVExtentList> data = dataForkExtents();
    // The resource fork is asked only when the data fork has no extents or could not be read.
    if (data && !data->empty()) return data->front();
    std::optional<QVExtentList> rsrc = resourceForkExtents();
    if (rsrc && !rsrc->empty()) return rsrc->front();
    return std::nullopt;
}

void QVHFSCatalogFile::cacheExtents() {
    // Called only to fill the caches; the results are dropped. After this, description() shows the
    // extents that it would otherwise print as "Unread".
    dataForkExtents();
    resourceForkExtents();
}

QString QVHFSCatalogFile::description() {
    QString text = QVHFSCatalogObject::description();
    // The base's text is made under its own hold of the lock, which has ended by now. The extents
    // are printed from the fields, not through the getters, so that describing a file does not
    // read the volume.
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    text += QStringLiteral("Type              : ") + fourCharText(type_) +
            QString::asprintf(" (%04x)\n", type_) + QStringLiteral("Creator           : ") +
            fourCharText(creator_) + QString::asprintf(" (%04x)\n", creator_) +
            QString::asprintf("Data Fork Size    : %llu\nResource Fork Size: %llu\n",
                              (unsigned long long)dataForkSize_,
                              (unsigned long long)resourceForkSize_) +
            QStringLiteral("Fragmented?       : ") +
            (isFragmented_ ? QStringLiteral("Yes") : QStringLiteral("No")) +
            QStringLiteral("\nData Fork Extents : ") + extentsText(dataForkExtents_) +
            QStringLiteral("\nRsrc Fork Extents : ") + extentsText(resourceForkExtents_) +
            QStringLiteral("\n");
    return text;
}

// ---------------------------------------------------------------------------
// QVHFSCatalogFolder

QVHFSCatalogFolder::QVHFSCatalogFolder(std::shared_ptr<QVCatalog> catalog)
    : QVHFSCatalogObject(std::move(catalog)) {}

std::shared_ptr<QVHFSCatalogFolder>
QVHFSCatalogFolder::catalogObjectWithCatalogAndRecord(const std::shared_ptr<QVCatalog> &catalog,
                                                      bt_iterator *iterator) {
    auto folder = std::make_shared<QVHFSCatalogFolder>(catalog);
    if (!folder->initWithCatalogAndRecord(iterator)) return nullptr;
    return folder;
}

bool QVHFSCatalogFolder::initWithCatalogAndRecord(bt_iterator *iterator) {
    std::lock_guard<std::recursive_mutex> guard(objectLock_);
    QVHFSVolumeBorrow volume(this->volume().get());
    if (!volume) return false;
    const uint8_t *key, *data;
    uint32_t keyLength, dataLength;
    if (!readCommon(volume.get(), iterator, &key, &keyLength, &data, &dataLength)) return false;
    const int16_t type = int16_t(hfs_get_be16(data));
    hfs_catalog_record host;
    // The type test comes first, since a file record could pass the size check for its own type
    // and then be read as a folder.
    if ((type != kHFSPlusFolderRecord && type != kHFSFolderRecord) ||
        !hfs_catalog_record_valid(volume.get(), data, dataLength, type) ||
        !hfs_catalog_record_to_host(data, dataLength, &host)) {
        JTLog("Bad volume!\n");
        return false;
    }
    isMetaDataFolder_ = isPrivateDirectoryDataFolder_ = isSpecialFolder_ = false;
    if (type == kHFSPlusFolderRecord) {
        std::u16string units;
        if (!plusKeyName(key, keyLength, &units)) {
            JTLog("Bad volume!\n");
            return false;
        }
        cnidParent_ = hfs_get_be32(key);
        cnid_ = host.folder.folderID;
        // The four leading NULs are added by count because a string made from a plain literal
        // would end at the first of them.
        static const std::u16string metadata = std::u16string(4, u'\0') + u"HFS+ Private Data";
        // Judged on the units as stored, so it must come before the leading NULs are removed. Any
        // folder whose name starts with NUL is special, but only the one in the root folder with
        // exactly this name is the metadata folder.
        if (!units.empty() && units[0] == 0) {
            isSpecialFolder_ = true;
            if (cnidParent_ == 2 && units == metadata) isMetaDataFolder_ = true;
        }
        // The leading NULs are removed from the name to be shown: description() passes it on as a
        // C string, which would end at the first one and look empty.
        size_t lead = 0;
        while (lead < units.size() && units[lead] == 0) lead++;
        units.erase(0, lead);
        const QString name = QString::fromUtf16(units.data(), qsizetype(units.size()));
        // This name begins with no NUL, so the test above does not catch it and both flags are set
        // here. The carriage return at the end is part of the name.
        if (name == QStringLiteral(".HFS+ Private Directory Data\r"))
            isSpecialFolder_ = isPrivateDirectoryDataFolder_ = true;
        setName(name);
        finderFlags_ = host.folder.userInfo.finderFlags;
        readPlusCommon(data);
    } else {
        char name[256];
        if (hfs_catalog_key_name(volume.get(), key, keyLength, name, sizeof name) < 0) {
            JTLog("Bad volume!\n");
            return false;
        }
        // The legacy branch leaves the three special flags false, as the private folders belong to
        // HFS+.
        cnidParent_ = hfs_catalog_key_parent(volume.get(), key, keyLength);
        cnid_ = host.hfs_folder.folderID;
        rawName_ = QString::fromUtf8(name);
        finderFlags_ = host.hfs_folder.userInfo.finderFlags;
        creationDateValue_ = host.hfs_folder.createDate;
        contentModificationDateValue_ = attributeModificationDateValue_ =
            host.hfs_folder.modifyDate;
        backupDateValue_ = host.hfs_folder.backupDate;
        accessDateValue_ = 0;
        owner_ = group_ = special_ = 0;
        adminFlags_ = ownerFlags_ = 0;
        fileMode_ = 0;
    }
    return true;
}
