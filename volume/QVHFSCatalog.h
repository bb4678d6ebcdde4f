// The catalog objects of an open HFS+ (or legacy HFS) volume: files,
// folders, system files and the two volume headers. Every volume access is
// a borrow of the holder's volume for the length of one call.
#pragma once

#include "volume/QVCatalog.h"
#include "volume/QVCatalogObject.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct HFSVolume;
struct bt_iterator;
union hfs_catalog_record;
class QVAbortObject;

class QVHFSCatalog : public QVCatalog {
  public:
    explicit QVHFSCatalog(std::shared_ptr<QVVolumeHolder> volumeHolder);

    // CNIDs up to 15 are system files; larger ones are looked up through
    // their thread records. Null when missing.
    QVCatalogObjectRef catalogObjectForCNID(uint32_t cnid) override;
    // Block 0 or the last block, one block long, are the volume headers.
    QVCatalogObjectRef catalogObjectForExtent(const QVExtentMapAccessor &extent) override;
    QVCatalogObjectRef catalogObjectForPath(const QString &path) override;
    QVCatalogObjectRef catalogObjectForName(const QString &name, uint32_t parent);
    // The hidden file-hard-link folder of the root folder.
    QVCatalogObjectRef catalogObjectForMetadataFolder();
    QVCatalogObjectRef catalogObjectForMetadataFile(const QString &name);

    // Every folder below `cnid`: direct subfolders first, then each one's
    // descendants in turn. Null when the walk fails, meets a damaged tree
    // (a folder inside itself, too deep) or is abandoned.
    std::optional<std::vector<uint32_t>> cnidsForSubfoldersOfCNID(uint32_t cnid,
                                                                  QVAbortObject *abortObject);

  private:
    bool subfolders(HFSVolume *volume, uint32_t cnid, QVAbortObject *abortObject,
                    std::vector<uint32_t> *out, std::vector<uint32_t> *ancestors);
};

class QVHFSCatalogObject : public QVCatalogObject {
  public:
    // A file or folder object of the catalog record under the iterator
    // (the iterator stays the caller's); null for other records or bad ones.
    static QVCatalogObjectRef
    catalogObjectWithCatalogAndRecord(const std::shared_ptr<QVCatalog> &catalog,
                                      bt_iterator *iterator);

    // A record-less object (system files, headers).
    QVHFSCatalogObject(std::shared_ptr<QVCatalog> catalog, int kind, uint32_t fileID);

    uint32_t cnid() const override { return cnid_; }
    uint32_t cnidParent() const override { return cnidParent_; }
    int kind() const override { return kind_; }
    QVHFSCatalogObject *hfsCatalogObject() override { return this; }
    QString rawName() const override { return rawName_; }
    // rawName without a copy, for readers asking of every file.
    const QString &storedName() const { return rawName_; }
    QString name() override;
    std::optional<QStringList> paths() override;
    // The link objects of a hard-link inode (kinds 4 and 5), else nullopt.
    std::optional<std::vector<QVCatalogObjectRef>> links();
    // The inode of a file hard link.
    QVCatalogObjectRef linkTarget();
    uint32_t firstLink() const { return firstLink_; }

    uint32_t owner() const override { return owner_; }
    uint32_t group() const override { return group_; }
    uint16_t fileMode() const override { return fileMode_; }
    uint8_t adminFlags() const override { return adminFlags_; }
    uint8_t ownerFlags() const override { return ownerFlags_; }
    uint16_t finderFlags() const override { return finderFlags_; }
    uint32_t special() const override { return special_; }

    QDateTime creationDate() override;
    QDateTime contentModificationDate() override;
    QDateTime attributeModificationDate() override;
    QDateTime accessDate() override;
    QDateTime backupDate() override;
    bool creationDateIsNull() override { return creationDateValue_ == 0; }
    bool contentModificationDateIsNull() override { return contentModificationDateValue_ == 0; }
    bool attributeModificationDateIsNull() override { return attributeModificationDateValue_ == 0; }
    bool accessDateIsNull() override { return accessDateValue_ == 0; }
    bool backupDateIsNull() override { return backupDateValue_ == 0; }
    uint32_t creationDateValue() const { return creationDateValue_; }
    uint32_t contentModificationDateValue() const { return contentModificationDateValue_; }
    uint32_t attributeModificationDateValue() const { return attributeModificationDateValue_; }
    uint32_t accessDateValue() const { return accessDateValue_; }
    uint32_t backupDateValue() const { return backupDateValue_; }

    QString description() override;

  protected:
    explicit QVHFSCatalogObject(std::shared_ptr<QVCatalog> catalog);
    // The part shared by files and folders: key, link kinds. False (with
    // "Bad volume!" logged) without a key or data.
    bool readCommon(HFSVolume *volume, bt_iterator *iterator, const uint8_t **key,
                    uint32_t *keyLength, const uint8_t **data, uint32_t *dataLength);
    // Fields common to HFS+ file and folder records (BSD info, dates).
    void readPlusCommon(const uint8_t *data);
    void setName(const QString &name);
    void clearCached();
    QDateTime lazyDate(QDateTime *slot, uint32_t raw);
    HFSVolume *borrowedVolume(); // for subclasses' reads under a borrow

    std::recursive_mutex objectLock_;
    int kind_ = 0;
    uint32_t cnidParent_ = 0;
    uint32_t cnid_ = 0;
    QString rawName_;
    uint16_t finderFlags_ = 0;
    uint32_t owner_ = 0, group_ = 0;
    uint8_t adminFlags_ = 0, ownerFlags_ = 0;
    uint16_t fileMode_ = 0;
    uint32_t special_ = 0;
    uint32_t creationDateValue_ = 0, contentModificationDateValue_ = 0,
             attributeModificationDateValue_ = 0, accessDateValue_ = 0, backupDateValue_ = 0;
    QDateTime creationDate_, contentModificationDate_, attributeModificationDate_, accessDate_,
        backupDate_;
    std::optional<QStringList> cachedPaths_;
    std::optional<std::vector<QVCatalogObjectRef>> cachedLinks_;
    uint32_t firstLink_ = 0;

  private:
    std::optional<QStringList> makePaths(unsigned depth);
    friend class QVHFSCatalogPathWalk;
};

class QVHFSCatalogFile : public QVHFSCatalogObject {
  public:
    // An empty object for initWithCatalogAndRecord (the build reuses one).
    explicit QVHFSCatalogFile(std::shared_ptr<QVCatalog> catalog);
    QVHFSCatalogFile(std::shared_ptr<QVCatalog> catalog, int kind, uint32_t fileID, uint64_t size,
                     std::optional<QVExtentList> extents);

    static std::shared_ptr<QVHFSCatalogFile>
    catalogObjectWithCatalogAndRecord(const std::shared_ptr<QVCatalog> &catalog,
                                      bt_iterator *iterator);
    static std::shared_ptr<QVHFSCatalogFile>
    hfsSystemFileWithCatalogAndID(const std::shared_ptr<QVCatalog> &catalog, uint32_t cnid);
    static std::shared_ptr<QVHFSCatalogFile>
    mainVolumeHeaderWithCatalog(const std::shared_ptr<QVCatalog> &catalog);
    static std::shared_ptr<QVHFSCatalogFile>
    alternateVolumeHeaderWithCatalog(const std::shared_ptr<QVCatalog> &catalog);

    // Reads (or re-reads) the file record under the iterator; false for a
    // record that is not a well-formed file record.
    bool initWithCatalogAndRecord(bt_iterator *iterator);
    // The same for a record the caller has checked and decoded already.
    bool initWithCatalogAndHostRecord(bt_iterator *iterator, const hfs_catalog_record &host);

    uint32_t type() const override { return type_; }
    uint32_t creator() const override { return creator_; }
    uint64_t dataForkSize() const override { return dataForkSize_; }
    uint64_t resourceForkSize() const override { return resourceForkSize_; }
    bool isFragmented() override { return isFragmented_; }
    bool isCompressed() const override { return ownerFlags_ & 0x20; }
    bool isFolder() const override { return false; }
    bool isJournal() override;
    bool isJournalInfoBlock() override;
    uint64_t sizeForDisplay() override;

    std::optional<QVExtentList> dataForkExtents() override;
    std::optional<QVExtentList> resourceForkExtents() override;
    std::optional<QVExtentRecord> firstExtent();
    void cacheExtents();

    QString description() override;

  private:
    std::optional<QVExtentList> forkExtents(int fork);

    uint32_t type_ = 0, creator_ = 0;
    uint64_t dataForkSize_ = 0, resourceForkSize_ = 0;
    bool isFragmented_ = false;
    std::optional<QVExtentList> dataForkExtents_, resourceForkExtents_;
};

class QVHFSCatalogFolder : public QVHFSCatalogObject {
  public:
    explicit QVHFSCatalogFolder(std::shared_ptr<QVCatalog> catalog);
    static std::shared_ptr<QVHFSCatalogFolder>
    catalogObjectWithCatalogAndRecord(const std::shared_ptr<QVCatalog> &catalog,
                                      bt_iterator *iterator);
    bool initWithCatalogAndRecord(bt_iterator *iterator);

    bool isFolder() const override { return true; }
    bool isMetaDataFolder() const { return isMetaDataFolder_; }
    bool isPrivateDirectoryDataFolder() const { return isPrivateDirectoryDataFolder_; }
    bool isSpecialFolder() const { return isSpecialFolder_; }

  private:
    bool isMetaDataFolder_ = false, isPrivateDirectoryDataFolder_ = false, isSpecialFolder_ = false;
};
