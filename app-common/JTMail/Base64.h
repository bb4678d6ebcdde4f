// Base64 of the mail layer: the framework's encoder, with a line ending after
// a non-empty last line as MIME bodies want.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace Base64 {

QByteArray dataWithBase64(const QString &string);
QString base64(const QByteArray &data);        // standard alphabet, 72 a line, "\n"
QString urlSafeBase64(const QByteArray &data); // "-" and "_", 72, "\n"
QString base64WithMaximumWidth(const QByteArray &data, std::uint32_t width);
QString base64WithMaximumWidthLineEnding(const QByteArray &data, std::uint32_t width,
                                         const QString &lineEnding);
QString urlSafeBase64WithMaximumWidth(const QByteArray &data, std::uint32_t width);

// As base64WithMaximumWidthLineEnding, in ASCII bytes (message bodies).
QByteArray base64Bytes(const QByteArray &data, std::uint32_t width, const char *lineEnding);

} // namespace Base64
