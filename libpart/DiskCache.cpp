/*
 * Wraps a reference-counted block cache in an object that reads, writes, moves and zeroes ranges,
 * and keeps a global registry of open ones so that they can be flushed or closed together.
 * StandardDiskCache retains the underlying cache and is registered while it has one; closing
 * unregisters, flushes, releases and then tells the delegate. Without a cache, transfers fail with
 * EBADF, while flushing succeeds and the size queries return fixed values. Progress and bad blocks
 * reach the delegate through static adapters whose context is the object itself.
 */
#include "libpart/DiskCache.h"

#include "JTApp/JTLog.h"
#include "JTApp/JTUserDefaults.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libfsutils/window_cache.h"
#include "libpart/PartitionObj.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// The live caches, not owned: each unregisters itself before it goes.
struct Registry {
    std::mutex lock;
    std::unordered_set<DiskCache *> caches;
};

Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

} // namespace

uint32_t DiskCacheMoveFlags() {
    const bool verify =
        JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("verifyWrites"));
    return uint32_t(CACHE_MOVE_ASK_BAD) | (verify ? uint32_t(CACHE_MOVE_VERIFY) : 0u);
}

// ---- DiskCache ----

DiskCachePtr DiskCache::diskCacheWithFileDescriptorParameters(cache_ref fd,
                                                              const QVariantMap &parameters) {
    // A missing parameter reads as 0 and is passed on as such.
    const uint64_t chunks = parameters.value(kDCMaxChunkCount).toULongLong();
    cache_ref chunked = simple_cache_create(fd, chunks);
    if (!chunked) return nullptr;
    auto cache = StandardDiskCache::withCache(chunked);
    // withCache() has taken its own reference, so the one from creation is given back.
    cache_release(chunked);
    return cache;
}

DiskCachePtr DiskCache::diskCacheWithCache(cache_ref cache) {
    return StandardDiskCache::withCache(cache);
}

DiskCachePtr DiskCache::windowCacheWithCacheStartLength(const DiskCache &cache, uint64_t start,
                                                        uint64_t length) {
    // Without an underlying cache the result is still an object, not nullptr, and its transfers
    // fail with EBADF.
    cache_ref window = cache.cache() ? window_cache_create(cache.cache(), start, length) : nullptr;
    auto wrapped = StandardDiskCache::withCache(window);
    if (window) cache_release(window);
    return wrapped;
}

// The result holds strong references and the lock is released on return, so callers can close the
// caches, which takes the same lock again in unregisterCache(), without deadlock.
QList<DiskCachePtr> DiskCache::allCaches() {
    QList<DiskCachePtr> out;
    Registry &r = registry();
    std::lock_guard hold(r.lock);
    for (DiskCache *c : r.caches)
        // A cache on its way out has no owner left to lend it.
        if (auto strong = c->weak_from_this().lock()) out.append(strong);
    return out;
}

void DiskCache::flushAndInvalidateAllCaches() {
    for (const auto &c : allCaches()) {
        // Flush first, so that pending writes go out before the cached contents are dropped.
        c->flush();
        c->invalidate();
    }
}

void DiskCache::closeAllCaches() {
    for (const auto &c : allCaches()) c->close();
}

DiskCache::~DiskCache() {
    unregisterCache();
}

void DiskCache::registerCache() {
    Registry &r = registry();
    std::lock_guard hold(r.lock);
    r.caches.insert(this);
    registered_ = true;
}

void DiskCache::unregisterCache() {
    Registry &r = registry();
    std::lock_guard hold(r.lock);
    // Erasing an absent pointer does nothing, so the base destructor may repeat what close()
    // already did.
    r.caches.erase(this);
    registered_ = false;
}

void DiskCache::close() {
    if (delegate_ && delegate_->answersDidCloseDiskCache()) delegate_->didCloseDiskCache(this);
}

// ---- StandardDiskCache ----

std::shared_ptr<StandardDiskCache> StandardDiskCache::withCache(cache_ref cache) {
    std::shared_ptr<StandardDiskCache> c(new StandardDiskCache);
    // Runs once the shared_ptr exists, because registering makes the object visible to
    // allCaches(), which relies on weak_from_this().
    c->initWithCache(cache);
    return c;
}

void StandardDiskCache::initWithCache(cache_ref cache) {
    cache_ = cache_retain(cache);
    moveOptions_ = cache_move_options{};
    moveOptions_.block_size = 512;
    moveOptions_.flags = DiskCacheMoveFlags();
    moveOptions_.progress_callback = progressAdapter;
    moveOptions_.progress_context = this;
    moveOptions_.bad_block_callback = badBlockAdapter;
    moveOptions_.bad_block_context = this;
    if (cache_) registerCache();
}

StandardDiskCache::~StandardDiskCache() {
    // Freeing closes; the delegate is not told any more.
    setDelegate(nullptr);
    close();
}

DiskCachePtr StandardDiskCache::copy() const {
    std::shared_ptr<StandardDiskCache> c(new StandardDiskCache);
    c->initWithCache(cache_);
    // Only the flags are carried over: copying all of moveOptions_ would leave the callback
    // contexts pointing at the original object.
    c->moveOptions_.flags = moveOptions_.flags;
    c->setDelegate(delegate());
    return c;
}

void StandardDiskCache::close() {
    if (cache_) {
        unregisterCache();
        // Closing cannot fail its caller: what did not reach the disk is
        // logged with the reason.
        if (cache_flush(cache_) != 0)
            JTLog("Warning: closing a disk cache, its writes could not be flushed: %s",
                  strerror(errno));
        cache_release(cache_);
        cache_ = nullptr;
    }
    // Outside the test above, so a delegate is told even when there was no cache left to close.
    DiskCache::close();
}

cache_ref StandardDiskCache::fileDescriptor() const {
    return cache_ ? cache_base_provider(cache_) : nullptr;
}

namespace {
bool ok(cache_ref cache, int result) {
    // Set only for a missing cache; after a failed library call errno stays as that call left it.
    if (!cache) errno = EBADF;
    return cache && result == 0;
}
} // namespace

bool StandardDiskCache::readFromIntoBufferLength(uint64_t offset, void *buffer, uint64_t length) {
    return ok(cache_, cache_ ? cache_read(cache_, offset, buffer, length) : -1);
}

bool StandardDiskCache::writeToFromBufferLength(uint64_t offset, const void *buffer,
                                                uint64_t length) {
    return ok(cache_, cache_ ? cache_write(cache_, offset, buffer, length) : -1);
}

bool StandardDiskCache::readFromIntoBufferBlockCount(uint64_t offset, void *buffer,
                                                     uint64_t count) {
    return ok(cache_,
              cache_ ? cache_read_skipping_bad_blocks(cache_, buffer, count, offset, &moveOptions_)
                     : -1);
}

bool StandardDiskCache::writeToFromBufferBlockCount(uint64_t offset, const void *buffer,
                                                    uint64_t count) {
    return ok(cache_,
              cache_ ? cache_write_skipping_bad_blocks(cache_, buffer, count, offset, &moveOptions_)
                     : -1);
}

bool StandardDiskCache::moveFromToBlockCount(uint64_t source, uint64_t destination,
                                             uint64_t count) {
    // The length goes down in bytes: 8 blocks of 512 make 4096, whatever sectorSize() returns.
    return ok(cache_,
              cache_ ? cache_move(cache_, source, destination, 512 * count, &moveOptions_) : -1);
}

bool StandardDiskCache::zeroFromLength(uint64_t offset, uint64_t length) {
    return ok(cache_, cache_ ? cache_zero_range(cache_, offset, length) : -1);
}

bool StandardDiskCache::flush() {
    // Having no cache counts as success, because nothing is waiting to be written.
    return !cache_ || cache_flush(cache_) == 0;
}

void StandardDiskCache::invalidate() {
    if (cache_) cache_invalidate(cache_);
}

uint64_t StandardDiskCache::maxOffset() const {
    return cache_ ? cache_size(cache_) : 0;
}

uint32_t StandardDiskCache::sectorSize() const {
    return cache_ ? cache_block_size(cache_) : 512;
}

bool StandardDiskCache::writable() const {
    cache_ref fd = fileDescriptor();
    // The base provider must be a file descriptor object; for any other kind the answer is false.
    return fd && is_jt_fd(fd) && jt_fd_is_writable(fd);
}

DiskCachePtr StandardDiskCache::diskCacheForPartition(const PartitionObj &partition) const {
    return windowCacheWithCacheStartLength(*this, partition.baseInBytes(), partition.sizeInBytes());
}

int StandardDiskCache::progressAdapter(uint64_t, uint64_t moved, void *context) {
    auto *self = static_cast<StandardDiskCache *>(context);
    DiskCacheDelegate *d = self->delegate();
    if (!d) return 0;
    auto answer = d->progressed(moved);
    // Only an answer of exactly 1 is passed on; no delegate, no answer or another value gives 0.
    return answer && *answer == 1 ? 1 : 0;
}

int StandardDiskCache::badBlockAdapter(void *context) {
    auto *self = static_cast<StandardDiskCache *>(context);
    DiskCacheDelegate *d = self->delegate();
    auto answer = d ? d->didEncounterBadBlock() : std::nullopt;
    // An answer is returned as it is, even 0; 2 is used when there is no delegate or it gives
    // none.
    return answer ? *answer : 2;
}
