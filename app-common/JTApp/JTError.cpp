#include "JTApp/JTError.h"

QString JTError::localizedDescription() const {
    const QVariant description = userInfo_.value(QStringLiteral("NSLocalizedDescription"));
    if (description.isValid()) return description.toString();
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)")
        .arg(domain_)
        .arg(code_);
}
