/*
 * Reads a descriptor in 64 KiB steps, looping to the end for a regular file and stopping after one
 * successful read for anything else.
 */
#include "JTApp/JTFileHandleExtensions.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace JTFileHandleExtensions {

std::optional<QByteArray> availableDataOrError(int fd, std::optional<JTException> *exception) {
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (exception)
                exception->emplace(QStringLiteral("NSFileHandleOperationException"),
                                   QStringLiteral("*** -[NSConcreteFileHandle availableData]: %1")
                                       .arg(QString::fromLocal8Bit(strerror(errno))));
            // Bytes gathered by earlier rounds are dropped with the failure.
            return std::nullopt;
        }
        data.append(buffer, n);
        // A regular file of 100,000 bytes takes three reads: 65,536, 34,464 and 0.
        if (n == 0 || !regular) break;
    }
    return data;
}

} // namespace JTFileHandleExtensions
