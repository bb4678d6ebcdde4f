/*
 * Whole-file read and raw-buffer write, built on the offset-based calls.
 */
#include "libpart/JTFile.h"

std::optional<QByteArray> JTFile::contents() {
    const int64_t length = size();
    // An empty file gives nullopt, not an empty array.
    if (length <= 0) return std::nullopt;
    return readDataOfLengthAtOffset(uint64_t(length), 0);
}

bool JTFile::writeBytesOfLengthAtOffset(const void *bytes, uint32_t length, uint64_t offset) {
    if (length > uint32_t(INT32_MAX)) return false; // QByteArray cannot wrap more
    // Wraps the buffer without copying, so it must stay valid while the write uses it.
    return writeDataAtOffset(
        QByteArray::fromRawData(static_cast<const char *>(bytes), qsizetype(length)), offset);
}
