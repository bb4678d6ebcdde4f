/*
 * Keeps a disk image in a temporary folder and lets a test reach it in three ways: through a disk
 * cache, through an outside program, and as raw bytes. The cache and the others must not hold the
 * file at once, so programs, raw writes and GPT edits close the cache first. Raw reads do not, and
 * see just what has reached the file.
 */
#include "libpart/testing/map_images.h"

#include "libpart/part_format.h"

#include <QFile>
#include <QRegularExpression>

#include <cstring>

namespace part_testing {

MapImage::MapImage(uint64_t blocks, uint32_t blockSize)
    : path_(QString::fromStdString(folder_.path + "/disk.img")), blockSize_(blockSize),
      disk_(makeDisk(QStringLiteral("disk9"), blocks, blockSize)) {
    makeImageFile(path_.toStdString(), blocks * blockSize);
}

DiskCache *MapImage::cache() {
    // Asking again ends the cache handed out before, so a test must not keep the older pointer.
    closeCache();
    cache_ = imageDiskCache(path_.toStdString());
    return cache_.get();
}

void MapImage::closeCache() {
    if (!cache_) return;
    cache_->flush();
    cache_->close();
    cache_.reset();
}

ProcessResult MapImage::run(const QString &program, QStringList arguments,
                            const QByteArray &input) {
    closeCache();
    arguments.append(path_);
    return runProgram(program, arguments, input);
}

QByteArray MapImage::bytes(uint64_t offset, uint64_t length) const {
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(qint64(offset))) return {};
    return f.read(qint64(length));
}

void MapImage::writeBytes(uint64_t offset, const QByteArray &bytes) {
    closeCache();
    QFile f(path_);
    if (f.open(QIODevice::ReadWrite) && f.seek(qint64(offset))) f.write(bytes);
}

void MapImage::editGPT(const std::function<void(uint8_t *, uint32_t, uint32_t)> &edit,
                       const std::function<void(uint8_t *, bool)> &headerEdit) {
    closeCache();
    const uint64_t blocks = disk_->mediaSize() / blockSize_;
    for (const uint64_t lba : {uint64_t(1), blocks - 1}) {
        QByteArray header = bytes(lba * blockSize_, blockSize_);
        auto *h = reinterpret_cast<uint8_t *>(header.data());
        // The header is edited before its fields are read, so a changed entry count or array
        // address decides which array is loaded next.
        if (headerEdit) headerEdit(h, lba == 1);
        gpt_header fields = gpt_read_header(h, kGPTHeaderSize);
        const uint64_t arrayBytes =
            uint64_t(fields.numberOfPartitionEntries) * fields.sizeOfPartitionEntry;
        QByteArray array = bytes(fields.partitionEntryLBA * blockSize_, arrayBytes);
        if (edit)
            edit(reinterpret_cast<uint8_t *>(array.data()), fields.numberOfPartitionEntries,
                 fields.sizeOfPartitionEntry);
        writeBytes(fields.partitionEntryLBA * blockSize_, array);
        fields.partitionEntryArrayCRC32 =
            gpt_crc32(reinterpret_cast<const uint8_t *>(array.constData()), arrayBytes);
        // The header checksum is taken with its own field at zero, and after the array checksum it
        // also covers.
        fields.headerCRC = 0;
        gpt_write_header(h, fields);
        fields.headerCRC = gpt_crc32(h, fields.headerSize);
        gpt_write_header(h, fields);
        writeBytes(lba * blockSize_, header);
    }
}

QStringList sfdiskEntries(const QByteArray &dump) {
    QStringList out;
    // A line holding "start= 2048, size= 4096, type=83" gives "2048,4096,83"; lines without all
    // three in this order are dropped.
    static const QRegularExpression line(
        QStringLiteral(R"(start=\s*(\d+),\s*size=\s*(\d+),\s*type=\s*([0-9a-fA-F-]+))"));
    for (const QString &l : QString::fromUtf8(dump).split(u'\n')) {
        const auto m = line.match(l);
        if (m.hasMatch())
            out.append(QStringLiteral("%1,%2,%3").arg(m.captured(1), m.captured(2), m.captured(3)));
    }
    return out;
}

} // namespace part_testing
