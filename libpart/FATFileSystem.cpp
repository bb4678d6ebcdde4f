/*
 * Opens a FAT volume over a disk cache and serves its files through the generic file-system
 * interface, wrapping libfat handles in owning objects. The class object makes the file system,
 * which in turn makes the files. Each file gets a weak reference to the volume's alive flag, so
 * closing a file after its volume drops the handle without calling libfat. Reads and writes
 * succeed only when the full length was transferred.
 */
#include "libpart/FATFileSystem.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libfat/fat_codepage.h"
#include "libfat/fat_file.h"
#include "libfat/fat_volume.h"
#include "libpart/DiskCache.h"
#include "libpart/FATSupportClass.h"

#include <cstring>

JTFATFileSystemClass::JTFATFileSystemClass()
    : JTFileSystemClass(QStringLiteral("JTFATFileSystem"), nullptr) {}

const JTFATFileSystemClass &fatFileSystemClass() {
    static const JTFATFileSystemClass c;
    return c;
}

std::unique_ptr<JTFileSystem>
JTFATFileSystemClass::fileSystemWithDiskCacheOptions(DiskCache &cache, uint32_t options) const {
    if (!cache.cache()) return nullptr;
    const bool readOnly = options & kJTFileSystemReadOnly;
    fat_volume *volume = fat_fs_open(cache.cache(), 0, cache.maxOffset(), readOnly ? "r" : "w");
    if (!volume) return nullptr;
    return std::make_unique<JTFATFileSystem>(volume, readOnly);
}

JTFATFileSystem::JTFATFileSystem(fat_volume *volume, bool readOnly)
    : volume_(volume), readOnly_(readOnly) {}

JTFATFileSystem::~JTFATFileSystem() {
    closeFileSystem();
}

void JTFATFileSystem::closeFileSystem() {
    // Lowering the flag comes before the free, so files still held elsewhere learn that their
    // handles are gone. A second call, such as the destructor's after an explicit close, finds
    // null and does nothing.
    if (!volume_) return;
    *alive_ = false;
    // The volume is freed either way; a failed write-back is worth a line.
    if (fat_fs_close(volume_) != 0)
        JTLog("FAT volume did not close cleanly (%d)\n", fat_last_error());
    volume_ = nullptr;
}

QString JTFATFileSystem::volumeName() const {
    if (!volume_) return {};
    const fat_codepage *page = nullptr;
    // The code page lookup throws when no page can be loaded; here that only costs the name.
    try {
        page = FATPartitionSupportClass::codepage();
    } catch (const JTException &e) {
        JTLogString(e.reason() + QLatin1Char('\n'));
        return {};
    }
    char label[11];
    std::memcpy(label, fat_fs_info(volume_)->label, sizeof label);
    char name[33];
    size_t length = 0;
    if (fat_codepage_to_utf8(page, label, sizeof label, name, sizeof name, &length,
                             FAT_CODEPAGE_FAIL) != 0)
        return {};
    // Labels are padded with blanks on disk: "DATA" followed by seven blanks comes back as "DATA".
    QString text = QString::fromUtf8(name);
    while (text.endsWith(QLatin1Char(' '))) text.chop(1);
    return text;
}

const SupportClass *JTFATFileSystem::supportClass() const {
    return &FATPartitionSupportClass::classObject();
}

std::unique_ptr<JTFile> JTFATFileSystem::fileAtPath(const QString &path, bool forWriting) {
    if (!volume_) return nullptr;
    // A volume opened for reading hands out no file for writing.
    if (forWriting && readOnly_) return nullptr;
    fat_file *file =
        fat_file_open(volume_, path.toUpper().toUtf8().constData(), forWriting ? "w" : "r");
    if (!file) return nullptr;
    return std::make_unique<JTFATFile>(file, alive_);
}

JTFATFile::JTFATFile(fat_file *file, std::weak_ptr<bool> volumeAlive)
    : file_(file), volumeAlive_(std::move(volumeAlive)) {}

JTFATFile::~JTFATFile() {
    closeFile();
}

void JTFATFile::closeFile() {
    if (!file_) return;
    // An expired pointer and a lowered flag both mean that only the pointer may be dropped.
    const auto alive = volumeAlive_.lock();
    // A volume closed first has freed its files with it.
    if (alive && *alive && fat_file_close(file_) != 0)
        JTLog("FAT file did not close cleanly (%d)\n", fat_last_error());
    file_ = nullptr;
}

int64_t JTFATFile::size() {
    return file_ ? int64_t(fat_file_size(file_)) : 0;
}

std::optional<QByteArray> JTFATFile::readDataOfLengthAtOffset(uint64_t length, int64_t offset) {
    if (!file_ || offset < 0) return std::nullopt;
    // Testing the offset first keeps the subtraction from wrapping. With a size of 100 and an
    // offset of 90, ten bytes remain, so a length of 20 is refused.
    const uint64_t size = fat_file_size(file_);
    // A read past the end would come back short: refuse it before allocating.
    if (uint64_t(offset) > size || length > size - uint64_t(offset)) return std::nullopt;
    QByteArray data(qsizetype(length), Qt::Uninitialized);
    if (length == 0) return data;
    if (fat_file_read(file_, uint64_t(offset), data.data(), length) != int64_t(length))
        return std::nullopt;
    return data;
}

bool JTFATFile::writeDataAtOffset(const QByteArray &data, uint64_t offset) {
    if (!file_) return false;
    // An empty write succeeds without reaching libfat, but only on an open file.
    if (data.isEmpty()) return true;
    return fat_file_write(file_, offset, data.constData(), uint64_t(data.size())) ==
           int64_t(data.size());
}
