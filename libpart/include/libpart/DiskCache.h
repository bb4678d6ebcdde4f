// Disk caches: the partition library's object layer over the storage
// library's reference-counted caches. A StandardDiskCache wraps one cache,
// moves blocks with the block mover and asks its delegate about progress and
// bad blocks; a window over a partition's bytes is a cache of its own. Every
// live cache is listed, so that all of them can be flushed or closed at once.
#pragma once

#include "libfsutils/cache.h"

#include <QList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

class DiskCache;
class PartitionObj;
using DiskCachePtr = std::shared_ptr<DiskCache>;

// Optional messages a disk cache sends; none means "does not answer it".
class DiskCacheDelegate {
  public:
    virtual ~DiskCacheDelegate() = default;
    virtual std::optional<int> progressed(uint64_t) { return std::nullopt; }
    // 1 skip unreadable blocks from now on, 2 fail with EIO, 3 retry.
    virtual std::optional<int> didEncounterBadBlock() { return std::nullopt; }
    virtual bool answersDidCloseDiskCache() const { return false; }
    virtual void didCloseDiskCache(DiskCache *) {}
};

// The parameter of the chunk count of a new chunk cache (0 or absent: 512).
inline const QString kDCMaxChunkCount = QStringLiteral("kDCMaxChunkCount");

class DiskCache : public std::enable_shared_from_this<DiskCache> {
  public:
    // A StandardDiskCache over a chunk cache on the descriptor (retained);
    // null with errno when the chunk cache cannot be made.
    static DiskCachePtr diskCacheWithFileDescriptorParameters(cache_ref fd,
                                                              const QVariantMap &parameters = {});
    // A StandardDiskCache holding a further reference to the cache.
    static DiskCachePtr diskCacheWithCache(cache_ref cache);
    // A window over [start, start + length) of the cache; a cache that is not
    // open when the window cannot be made.
    static DiskCachePtr windowCacheWithCacheStartLength(const DiskCache &cache, uint64_t start,
                                                        uint64_t length);

    static QList<DiskCachePtr> allCaches();
    static void flushAndInvalidateAllCaches();
    static void closeAllCaches();

    virtual ~DiskCache();
    DiskCache(const DiskCache &) = delete;
    DiskCache &operator=(const DiskCache &) = delete;

    void registerCache();
    void unregisterCache();
    DiskCacheDelegate *delegate() const { return delegate_; }
    void setDelegate(DiskCacheDelegate *delegate) { delegate_ = delegate; }
    // A new cache of the same class and delegate.
    virtual DiskCachePtr copy() const = 0;
    virtual void close();
    virtual bool isOpen() const { return false; }
    virtual cache_ref cache() const { return nullptr; }
    virtual cache_ref fileDescriptor() const { return nullptr; }

    virtual bool readFromIntoBufferLength(uint64_t, void *, uint64_t) { return false; }
    virtual bool writeToFromBufferLength(uint64_t, const void *, uint64_t) { return false; }
    virtual bool readFromIntoBufferBlockCount(uint64_t, void *, uint64_t) { return false; }
    virtual bool writeToFromBufferBlockCount(uint64_t, const void *, uint64_t) { return false; }
    virtual bool moveFromToBlockCount(uint64_t, uint64_t, uint64_t) { return false; }
    virtual bool zeroFromLength(uint64_t, uint64_t) { return false; }
    virtual bool flush() { return true; }
    virtual void invalidate() {}
    virtual uint64_t maxOffset() const { return 0; }
    virtual uint32_t sectorSize() const { return 512; }
    virtual bool writable() const { return false; }
    // A window of this class over the partition's bytes.
    virtual DiskCachePtr diskCacheForPartition(const PartitionObj &) const { return nullptr; }

  protected:
    DiskCache() = default;

  private:
    DiskCacheDelegate *delegate_ = nullptr;
    bool registered_ = false;
};

class StandardDiskCache : public DiskCache {
  public:
    // Keeps a reference to the cache (which may be null: not open).
    static std::shared_ptr<StandardDiskCache> withCache(cache_ref cache);
    ~StandardDiskCache() override;

    DiskCachePtr copy() const override;
    void close() override;
    bool isOpen() const override { return cache_ != nullptr; }
    cache_ref cache() const override { return cache_; }
    cache_ref fileDescriptor() const override;

    bool readFromIntoBufferLength(uint64_t offset, void *buffer, uint64_t length) override;
    bool writeToFromBufferLength(uint64_t offset, const void *buffer, uint64_t length) override;
    bool readFromIntoBufferBlockCount(uint64_t offset, void *buffer, uint64_t count) override;
    bool writeToFromBufferBlockCount(uint64_t offset, const void *buffer, uint64_t count) override;
    bool moveFromToBlockCount(uint64_t source, uint64_t destination, uint64_t count) override;
    bool zeroFromLength(uint64_t offset, uint64_t length) override;
    bool flush() override;
    void invalidate() override;
    uint64_t maxOffset() const override;
    uint32_t sectorSize() const override;
    bool writable() const override;
    DiskCachePtr diskCacheForPartition(const PartitionObj &partition) const override;

    const cache_move_options &moveOptions() const { return moveOptions_; }

  private:
    StandardDiskCache() = default;
    void initWithCache(cache_ref cache);
    static int progressAdapter(uint64_t total, uint64_t moved, void *context);
    static int badBlockAdapter(void *context);

    cache_ref cache_ = nullptr;
    cache_move_options moveOptions_{};
};

// The mover flags of a new cache: ask about bad blocks, and verify every
// write when the user default "verifyWrites" is on.
uint32_t DiskCacheMoveFlags();
