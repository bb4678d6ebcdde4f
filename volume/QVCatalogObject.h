// A read-only snapshot of one file or folder of an open volume, as the
// classification, the engines and the window see it. Objects are shared
// (std::shared_ptr), equal and hashed by CNID. The defaults answer NO, 0 or
// nothing; the HFS+ objects (QVHFSCatalog.h) fill them in.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QVCatalog;
class QVHFSCatalogObject;
class QVVolumeHolder;

// What an object stands for.
enum QVCatalogObjectKind : int {
    QVCatalogObjectKindRecord = 0,          // ordinary file or folder record
    QVCatalogObjectKindMainHeader = 1,      // main volume header (pseudo file)
    QVCatalogObjectKindAlternateHeader = 2, // alternate volume header (pseudo file)
    QVCatalogObjectKindSystemFile = 3,      // HFS+ system file, CNID 1-15
    QVCatalogObjectKindFileLinkInode = 4,   // file hard-link inode
    QVCatalogObjectKindFolderLinkInode = 5, // directory hard-link inode
    QVCatalogObjectKindFolderLink = 6,      // directory hard link
};

// One extent of a fork: "FileBlock" (first block within the fork),
// "DiskBlock" (first allocation block on the volume), "BlockCount".
struct QVExtentRecord {
    uint64_t fileBlock = 0;
    uint64_t diskBlock = 0;
    uint64_t blockCount = 0;
    bool operator==(const QVExtentRecord &) const = default;
};
using QVExtentList = std::vector<QVExtentRecord>;

class QVCatalogObject : public std::enable_shared_from_this<QVCatalogObject> {
  public:
    explicit QVCatalogObject(std::shared_ptr<QVCatalog> catalog);
    virtual ~QVCatalogObject();
    QVCatalogObject(const QVCatalogObject &) = delete;
    QVCatalogObject &operator=(const QVCatalogObject &) = delete;

    const std::shared_ptr<QVCatalog> &catalog() const { return catalog_; }
    // The catalog's volume holder.
    std::shared_ptr<QVVolumeHolder> volume() const;

    // Equal objects have the same CNID; catalog and volume are not compared.
    uint32_t hash() const { return cnid(); }
    bool isEqual(const QVCatalogObject *other) const { return other && other->cnid() == cnid(); }

    virtual uint32_t cnid() const { return 0; }
    virtual uint32_t cnidParent() const { return 0; }
    virtual int kind() const { return QVCatalogObjectKindRecord; }
    // The shown name; null when there is none.
    virtual QString name() { return {}; }
    virtual QString rawName() const { return {}; }
    // Every path of the object within its volume ("/a/b", ":" for "/");
    // nullopt when it has none to give.
    virtual std::optional<QStringList> paths() { return std::nullopt; }
    QString firstPath();
    // firstPath, or name when there is none.
    QString displayPath();

    virtual bool isFolder() const { return false; }
    virtual bool isJournal() { return false; }
    virtual bool isJournalInfoBlock() { return false; }
    virtual bool isCompressed() const { return false; }
    // Default: more than one extent in either fork.
    virtual bool isFragmented();

    virtual uint32_t type() const { return 0; }
    virtual uint32_t creator() const { return 0; }
    virtual uint32_t owner() const { return 0; }
    virtual uint32_t group() const { return 0; }
    virtual uint16_t fileMode() const { return 0; }
    virtual uint8_t adminFlags() const { return 0; }
    virtual uint8_t ownerFlags() const { return 0; }
    virtual uint16_t finderFlags() const { return 0; }
    virtual uint32_t special() const { return 0; }

    // Null dates stand for "no date object".
    virtual QDateTime creationDate() { return {}; }
    virtual QDateTime contentModificationDate() { return {}; }
    virtual QDateTime attributeModificationDate() { return {}; }
    virtual QDateTime accessDate() { return {}; }
    virtual QDateTime backupDate() { return {}; }
    virtual bool creationDateIsNull() { return creationDate().isNull(); }
    virtual bool contentModificationDateIsNull() { return contentModificationDate().isNull(); }
    virtual bool attributeModificationDateIsNull() { return attributeModificationDate().isNull(); }
    virtual bool accessDateIsNull() { return accessDate().isNull(); }
    virtual bool backupDateIsNull() { return backupDate().isNull(); }

    virtual uint64_t dataForkSize() const { return 0; }
    virtual uint64_t resourceForkSize() const { return 0; }
    // Default: dataForkSize.
    virtual uint64_t sizeForDisplay() { return dataForkSize(); }

    // Extent lists of the forks; nullopt when they cannot be read.
    virtual std::optional<QVExtentList> dataForkExtents() { return std::nullopt; }
    virtual std::optional<QVExtentList> resourceForkExtents() { return std::nullopt; }

    virtual QString description() { return {}; }

    // The object as an HFS+ catalog object, or null: cheaper than a
    // dynamic_cast for a question asked of every file of a read.
    virtual QVHFSCatalogObject *hfsCatalogObject() { return nullptr; }

  private:
    std::shared_ptr<QVCatalog> catalog_;
};

using QVCatalogObjectRef = std::shared_ptr<QVCatalogObject>;
