// The application's one place for raw-device access rights: each call is
// one request to the privileged helper (authorise, revoke, or open and pass
// back a descriptor). No state of its own. The calls are virtual so that
// the application's tests can answer them per device.
#pragma once

#include <QString>

class QVAuthorisationController {
  public:
    QVAuthorisationController() = default;
    virtual ~QVAuthorisationController() = default;

    // True when the helper grants the access; a refusal is logged.
    virtual bool authoriseReadAccessForDiskAllowInteraction(const QString &path, bool interactive);
    virtual bool authoriseWriteAccessForDiskAllowInteraction(const QString &path, bool interactive);
    // A failure is logged.
    virtual void revokeReadAccessForDisk(const QString &path);
    virtual void revokeWriteAccessForDisk(const QString &path);
    // The descriptor the helper opened, or -1 with errno the helper's status.
    virtual int fdForReadAccessToDiskAllowInteraction(const QString &path, bool interactive);
    virtual int fdForWriteAccessToDiskAllowInteraction(const QString &path, bool interactive);
};
