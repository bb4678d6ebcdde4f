#include "libpart/JTFileSystem.h"

#include "JTApp/JTLog.h"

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
    if (!registry().classes.contains(this)) registry().classes.append(this);
}

void JTFileSystemClass::unregisterFileSystem() const {
    std::lock_guard hold(registry().lock);
    registry().classes.removeAll(this);
}

std::unique_ptr<JTFileSystem> JTFileSystem::fileSystemWithDiskCacheOptions(DiskCache &cache,
                                                                           uint32_t options) {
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
