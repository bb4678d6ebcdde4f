/*
 * Renders an error value as text; description() embeds localizedDescription(), so a supplied
 * user-info text shows up in both.
 */
#include "JTApp/JTError.h"

QString JTError::localizedDescription() const {
    const QVariant description = userInfo_.value(QStringLiteral("NSLocalizedDescription"));
    if (description.isValid()) return description.toString();
    // Domain "Disk" with code 5 ends in "(Disk error 5.)".
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)")
        .arg(domain_)
        .arg(code_);
}

QString JTError::description() const {
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
        .arg(domain_)
        .arg(code_)
        .arg(localizedDescription());
}
