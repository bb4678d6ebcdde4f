/*
 * Bytes collect here until a line feed completes a line; ndx marks the part already searched, so a
 * long line arriving in pieces is not scanned again from its start.
 */
#include "JTfsckLineBuffer.h"

void JTfsckLineBuffer::appendData(const QByteArray &data) {
    buffer.append(data);
}

void JTfsckLineBuffer::appendBytesLength(const void *bytes, uint32_t length) {
    buffer.append(static_cast<const char *>(bytes), static_cast<qsizetype>(length));
}

std::optional<QString> JTfsckLineBuffer::nextLine() {
    const qsizetype feed = buffer.indexOf('\n', static_cast<qsizetype>(ndx));
    if (feed < 0) {
        ndx = static_cast<uint64_t>(buffer.size());
        return std::nullopt;
    }
    QString line = QString::fromUtf8(buffer.constData(), feed);
    buffer.remove(0, feed + 1);
    ndx = 0;
    return line;
}
