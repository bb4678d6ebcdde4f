/*
 * Turns requests for raw-device access into calls to the helper's C functions, and their status
 * codes into results a caller can use. Each method picks an access level or open flags and hands
 * over to one of three local functions: authorise and revoke log a nonzero status, while
 * descriptor logs nothing and reports it through errno. Nothing here remembers a grant, so nothing
 * here revokes one by itself.
 */
#include "QVAuthorisationController.h"

#include "JTApp/JTLog.h"
#include "JTApp/helper/auth_access.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>

namespace {

// The helper's access values: read is 0 both ways, write is 2 to authorise
// and 1 to revoke (the level left after revoking).
constexpr unsigned kAuthoriseRead = 0, kAuthoriseWrite = 2;
constexpr unsigned kRevokeRead = 0, kRevokeWrite = 1;

// The word in what only names the access in the log; the number in access decides what is asked
// for.
bool authorise(const QString &path, unsigned access, bool interactive, const char *what) {
    const int status =
        authorise_access(QFile::encodeName(path).constData(), access, interactive ? 1 : 0);
    if (status == 0) return true;
    JTLog("Error %d trying to authorise %s access for \"%s\".", status, what,
          path.toUtf8().constData());
    return false;
}

// Callers get no result, so a failed revoke shows only in the log.
void revoke(const QString &path, unsigned level, const char *what) {
    const int status = revoke_access(QFile::encodeName(path).constData(), level);
    if (status != 0)
        JTLog("Error %d trying to revoke %s access for \"%s\".", status, what,
              path.toUtf8().constData());
}

// The status comes back as the return value, so it is copied to errno to give callers the
// convention of open().
int descriptor(const QString &path, int flags, bool interactive) {
    int fd = -1;
    const int status = auth_openx(QFile::encodeName(path).constData(), flags, 0,
                                  interactive ? 1 : 0, nullptr, &fd);
    if (status != 0) {
        errno = status;
        return -1;
    }
    return fd;
}

} // namespace

bool QVAuthorisationController::authoriseReadAccessForDiskAllowInteraction(const QString &path,
                                                                           bool interactive) {
    return authorise(path, kAuthoriseRead, interactive, "read");
}

bool QVAuthorisationController::authoriseWriteAccessForDiskAllowInteraction(const QString &path,
                                                                            bool interactive) {
    return authorise(path, kAuthoriseWrite, interactive, "write");
}

void QVAuthorisationController::revokeReadAccessForDisk(const QString &path) {
    revoke(path, kRevokeRead, "read");
}

void QVAuthorisationController::revokeWriteAccessForDisk(const QString &path) {
    revoke(path, kRevokeWrite, "write");
}

int QVAuthorisationController::fdForReadAccessToDiskAllowInteraction(const QString &path,
                                                                     bool interactive) {
    return descriptor(path, O_RDONLY, interactive);
}

int QVAuthorisationController::fdForWriteAccessToDiskAllowInteraction(const QString &path,
                                                                      bool interactive) {
    // O_RDWR rather than O_WRONLY, so the descriptor can be read from as well.
    return descriptor(path, O_RDWR, interactive);
}
