/*
 * Hands the controller's selected files to the quick engine and returns its result; engine() must
 * find that engine first, or the assertion fails.
 */
#include "engine/engines/QVDefragFilesEngine.h"

#include "JTApp/JTException.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVQuickDefragEngine.h"

std::shared_ptr<QVQuickDefragEngine> QVDefragFilesEngine::engine() {
    if (!engine_) engine_ = engineOfClass<QVQuickDefragEngine>();
    JT_ASSERT(engine_, QStringLiteral("Unable to obtain Quick engine"));
    return engine_;
}

bool QVDefragFilesEngine::run() {
    return engine()->defragmentFiles(diskController()->selectedFiles());
}
