#pragma once

// Small helpers that the main controller's files share.

#include "JTApp/JTUserDefaults.h"
#include "app/log/QVMessageLogController.h"

#include <QString>

namespace qvmain {

inline JTUserDefaults &defaults() {
    return JTUserDefaults::standardUserDefaults();
}

inline void logLine(const QString &text, int level) {
    if (QVMessageLogController *log = QVMessageLogController::sharedController())
        log->logMessageWithLevel(text, level);
}

} // namespace qvmain
