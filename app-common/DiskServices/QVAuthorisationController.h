// The application's one place for raw-device access rights: each call is
// one request to the privileged helper (authorise, revoke, or open and pass
// back a descriptor). No state of its own.
#pragma once

#include <QString>

class QVAuthorisationController {
  public:
    QVAuthorisationController() = default;

    // True when the helper grants the access; a refusal is logged.
    bool authoriseReadAccessForDiskAllowInteraction(const QString &path, bool interactive);
    bool authoriseWriteAccessForDiskAllowInteraction(const QString &path, bool interactive);
    // A failure is logged.
    void revokeReadAccessForDisk(const QString &path);
    void revokeWriteAccessForDisk(const QString &path);
    // The descriptor the helper opened, or -1 with errno the helper's status.
    int fdForReadAccessToDiskAllowInteraction(const QString &path, bool interactive);
    int fdForWriteAccessToDiskAllowInteraction(const QString &path, bool interactive);
};
