/*
 * Takes whole lines off the front of the buffer and decodes each one separately.
 */
#include "JTLineBuffer.h"

#include <QStringDecoder>

std::optional<QString> JTLineBuffer::nextLine() {
    const qsizetype newline = buffer_.indexOf('\n', qsizetype(ndx_));
    if (newline < 0) {
        // The next call then scans just the bytes appended since, not the whole partial line
        // again.
        ndx_ = std::uint64_t(buffer_.size());
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString line = decoder.decode(QByteArrayView(buffer_).first(newline));
    const bool valid = !decoder.hasError();
    buffer_.remove(0, newline + 1);
    ndx_ = 0;
    if (!valid) return std::nullopt;
    return line;
}
