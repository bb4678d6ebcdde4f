// Image files for the PC and GPT map tests: a sparse file of a given size, a
// disk that matches it, the peers' view of it (sfdisk, sgdisk, partx, blkid)
// and in-place edits of its tables with the CRCs made good again.
#pragma once

#include "JTApp/testing/JTTestSupport.h"
#include "JTApp/testing/TempFolder.h"
#include "libpart/PartitionMap.h"
#include "libpart/testing/part_testing.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace part_testing {

class MapImage {
  public:
    // A sparse image of `blocks` blocks of `blockSize` bytes.
    MapImage(uint64_t blocks, uint32_t blockSize = 512);
    const QString &path() const { return path_; }
    const std::shared_ptr<TestDisk> &disk() const { return disk_; }
    // A fresh cache over the file (the previous one is closed first).
    DiskCache *cache();
    // Writes everything cached to the file and drops the cache.
    void closeCache();

    // A peer program on the image: exit code and standard output.
    ProcessResult run(const QString &program, QStringList arguments, const QByteArray &input = {});
    QByteArray bytes(uint64_t offset, uint64_t length) const;
    void writeBytes(uint64_t offset, const QByteArray &bytes);

    // Rewrites the entry arrays of both headers (each through the edit) and
    // then the headers' CRCs; `header` may edit each header first.
    void editGPT(const std::function<void(uint8_t *array, uint32_t count, uint32_t size)> &edit,
                 const std::function<void(uint8_t *header, bool primary)> &header = {});

  private:
    TempFolder folder_{"partmap"};
    QString path_;
    uint32_t blockSize_;
    std::shared_ptr<TestDisk> disk_;
    DiskCachePtr cache_;
};

// The map of scheme M the image holds, or null with the reader's result.
template <class M> std::shared_ptr<M> readMap(MapImage &image, int *result = nullptr) {
    auto map = std::static_pointer_cast<M>(M::classObject().partitionMapWithDevice(image.disk()));
    const int r = map->readPartitionMapWithDiskCache(image.cache());
    if (result) *result = r;
    return r == kReadOK ? map : nullptr;
}

// The "start,size,type" lines of `sfdisk --dump` (types as sfdisk prints
// them).
QStringList sfdiskEntries(const QByteArray &dump);

} // namespace part_testing
