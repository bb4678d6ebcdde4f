/*
 * Measures and formats a message in two passes and hands it to qWarning as one line, with errno
 * put back as the caller had it.
 */
#include "JTApp/JTLog.h"

#include <QByteArray>
#include <QtGlobal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

void JTLogString(const QString &text) {
    // Callers may log between a failing call and their errno check.
    const int saved = errno;
    QByteArray bytes = text.toUtf8();
    while (bytes.endsWith('\n')) bytes.chop(1);
    qWarning("%s", bytes.constData());
    errno = saved;
}

void JTLog(const char *format, ...) {
    const int saved = errno;
    va_list args;
    va_start(args, format);
    // Measuring uses up its argument list, so it works on a copy and leaves the real one fresh for
    // the second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    QByteArray bytes;
    if (length > 0) {
        bytes.resize(length + 1);
        vsnprintf(bytes.data(), bytes.size(), format, args);
        bytes.resize(length);
    }
    va_end(args);
    JTLogString(QString::fromUtf8(bytes));
    errno = saved;
}
