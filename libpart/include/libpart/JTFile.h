// One file of a volume opened through the file-system registry, read and
// written by byte offset.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

class JTFile {
  public:
    // Closes first (a subclass's destructor calls its closeFile).
    virtual ~JTFile() = default;

    // Exactly `length` bytes at `offset`, or none: a short read is a failure.
    virtual std::optional<QByteArray> readDataOfLengthAtOffset(uint64_t length, int64_t offset) = 0;
    // True when every byte was written.
    virtual bool writeDataAtOffset(const QByteArray &data, uint64_t offset) = 0;
    // Safe to repeat.
    virtual void closeFile() = 0;
    virtual int64_t size() = 0;

    // The whole file; none for an empty one.
    std::optional<QByteArray> contents();
    // Writes the caller's bytes without copying them first.
    bool writeBytesOfLengthAtOffset(const void *bytes, uint32_t length, uint64_t offset);
};
