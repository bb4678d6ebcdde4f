/*
 * Opens an NTFS volume on a disk cache and serves its files by path, for reading and for
 * overwriting in place. The class object opens the volume and passes the handle to a file system
 * object, which owns it until closed; fileAtPath then walks from the root folder and gives out
 * file objects that each hold one open data stream. The file system and its files share a liveness
 * flag: closing the volume clears it, so a file that outlives its volume only drops its stream
 * pointer.
 */
#include "libpart/NTFSFileSystem.h"

#include "JTApp/JTLog.h"
#include "libntfs/ntfs_data.h"
#include "libntfs/ntfs_index.h"
#include "libntfs/ntfs_layout.h"
#include "libntfs/ntfs_record.h"
#include "libntfs/ntfs_volume.h"
#include "libpart/DiskCache.h"
#include "libpart/NTFSSupportClass.h"

namespace {
constexpr uint64_t kRootFolder = 5;
constexpr uint64_t kNotFound = ~uint64_t(0);
} // namespace

JTNTFSFileSystemClass::JTNTFSFileSystemClass()
    : JTFileSystemClass(QStringLiteral("JTNTFSFileSystem"), nullptr) {}

const JTNTFSFileSystemClass &ntfsFileSystemClass() {
    static const JTNTFSFileSystemClass c;
    return c;
}

std::unique_ptr<JTFileSystem>
JTNTFSFileSystemClass::fileSystemWithDiskCacheOptions(DiskCache &cache, uint32_t options) const {
    if (!cache.cache()) return nullptr;
    // Read-only wins over the low option bit: with both set the mode is still "r".
    const char *mode = (options & kJTFileSystemReadOnly) ? "r" : (options & 1) ? "w!" : "w";
    ntfs_volume *volume = ntfs_volume_alloc();
    if (!volume) return nullptr;
    // A failed open leaves the handle allocated, so it is freed here; after a successful one the
    // file system object owns it.
    if (ntfs_open(volume, cache.cache(), 0, cache.maxOffset(), mode) != 0) {
        ntfs_free(volume);
        return nullptr;
    }
    return std::make_unique<JTNTFSFileSystem>(volume, options & kJTFileSystemReadOnly);
}

JTNTFSFileSystem::JTNTFSFileSystem(ntfs_volume *volume, bool readOnly)
    : volume_(volume), readOnly_(readOnly) {}

JTNTFSFileSystem::~JTNTFSFileSystem() {
    closeFileSystem();
}

void JTNTFSFileSystem::closeFileSystem() {
    // A second call, such as the destructor's after an explicit close, finds null and does
    // nothing.
    if (!volume_) return;
    *alive_ = false;
    // The handle is freed either way; a failed flush is worth a line.
    if (ntfs_close(volume_) != 0) JTLog("NTFS volume did not close cleanly\n");
    volume_ = nullptr;
}

QString JTNTFSFileSystem::volumeName() const {
    if (!volume_) return {};
    char label[4096];
    if (ntfs_get_volume_name(volume_, label, sizeof label) != 0) return {};
    return QString::fromUtf8(label);
}

const SupportClass *JTNTFSFileSystem::supportClass() const {
    return &NTFSPartitionSupportClass::classObject();
}

std::unique_ptr<JTFile> JTNTFSFileSystem::fileAtPath(const QString &path, bool) {
    if (!volume_) return nullptr;
    uint64_t current = kRootFolder;
    bool any = false;
    // The whole path is upper-cased and empty parts are dropped, so "/a//b/" looks up "A" in the
    // root folder and then "B" in the folder found.
    for (const QString &component : path.toUpper().split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const uint64_t hit = ntfs_lookup_name(volume_, current, component.toUtf8().constData());
        if (hit == kNotFound) return nullptr;
        // The entry's sequence number must still match its record: a stale
        // entry would otherwise lead into whatever reuses the record.
        ntfs_file_record *record = ntfs_file(volume_, hit);
        if (!record) return nullptr;
        ntfs_release_file(record);
        current = hit;
        any = true;
    }
    // The root folder has no data stream to open.
    if (!any) return nullptr;
    // The unnamed stream only: a file holding named streams alone has no data.
    ntfs_stream *stream = ntfs_open_stream(volume_, current, NTFS_AT_DATA, nullptr);
    if (!stream) return nullptr;
    return std::make_unique<JTNTFSFile>(stream, alive_, readOnly_);
}

JTNTFSFile::JTNTFSFile(ntfs_stream *stream, std::weak_ptr<bool> volumeAlive, bool readOnly)
    : stream_(stream), volumeAlive_(std::move(volumeAlive)), readOnly_(readOnly) {}

JTNTFSFile::~JTNTFSFile() {
    closeFile();
}

void JTNTFSFile::closeFile() {
    if (!stream_) return;
    const auto alive = volumeAlive_.lock();
    // A volume closed first has freed its streams with it.
    if (alive && *alive) ntfs_close_stream(stream_);
    stream_ = nullptr;
}

int64_t JTNTFSFile::size() {
    if (!stream_) return 0;
    return int64_t(ntfs_stream_size(stream_));
}

std::optional<QByteArray> JTNTFSFile::readDataOfLengthAtOffset(uint64_t length, int64_t offset) {
    if (!stream_ || offset < 0) return std::nullopt;
    // The test below subtracts only once offset is known to be within size, so it can't wrap: with
    // size 100 and offset 90, length 10 passes and 11 is refused.
    const uint64_t size = ntfs_stream_size(stream_);
    // A read past the end would come back short: refuse it before allocating.
    if (uint64_t(offset) > size || length > size - uint64_t(offset) || length > uint64_t(INT32_MAX))
        return std::nullopt;
    QByteArray data(qsizetype(length), Qt::Uninitialized);
    if (data.size() != qsizetype(length)) return std::nullopt;
    if (length == 0) return data;
    const int64_t n = ntfs_read_stream(stream_, uint64_t(offset), data.data(), length);
    if (n != int64_t(length)) return std::nullopt;
    return data;
}

bool JTNTFSFile::writeDataAtOffset(const QByteArray &data, uint64_t offset) {
    if (!stream_ || readOnly_) return false;
    // An empty write succeeds at whatever offset, as it returns before the range check.
    if (data.isEmpty()) return true;
    const uint64_t size = ntfs_stream_size(stream_);
    // A write must fit within the stream's present size; this method doesn't extend the stream.
    if (offset > size || uint64_t(data.size()) > size - offset) return false;
    const int64_t n =
        ntfs_write_non_resident(stream_, offset, data.constData(), uint64_t(data.size()));
    return n == int64_t(data.size());
}
