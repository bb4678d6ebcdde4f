/*
 * Finds the file system for a disk by asking the registered classes in turn; the first to return
 * an object wins. The shared list is guarded by a mutex and holds bare pointers, so a class must
 * outlive its registration. With no class registered, a lookup returns null.
 */
#include "libpart/JTFileSystem.h"

#include "JTApp/JTLog.h"
#include "libpart/FATFileSystem.h"
#include "libpart/HFSFileSystem.h"
#include "libpart/NTFSFileSystem.h"

#include <QList>
#include <mutex>

namespace {
struct Registry {
    std::mutex lock;
    QList<const JTFileSystemClass *> classes;
};
Registry &registry() {
    static auto *r = new Registry;
    return *r;
}
} // namespace

void JTFileSystemClass::registerFileSystem() const {
    std::lock_guard hold(registry().lock);
    // Registering again keeps the first position, so the probing order does not change.
    if (!registry().classes.contains(this)) registry().classes.append(this);
}

void JTFileSystemClass::unregisterFileSystem() const {
    std::lock_guard hold(registry().lock);
    registry().classes.removeAll(this);
}

std::unique_ptr<JTFileSystem> JTFileSystem::fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                           uint32_t options) {
    // Probing runs on a copy, so the lock is not held while classes try the disk, and the list may
    // change meanwhile.
    QList<const JTFileSystemClass *> classes;
    {
        std::lock_guard hold(registry().lock);
        classes = registry().classes;
    }
    for (const JTFileSystemClass *c : classes)
        if (auto fs = c->fileSystemWithDiskCacheOptions(cache, options)) return fs;
    JTLog("Unrecognised volume format\n");
    return nullptr;
}

void registerFileSystemClasses() {
    // A disk is tried against the kinds in the order they are registered.
    fatFileSystemClass().registerFileSystem();
    ntfsFileSystemClass().registerFileSystem();
    hfsFileSystemClass().registerFileSystem();
}
