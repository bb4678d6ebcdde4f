/*
 * Hands the controller's selected files to the on-line Quick engine. startHelper() and run() both
 * go through engine(), which keeps the pointer it found, so the helper starts on the instance that
 * gets the files.
 */
#include "engine/engines/QVDefragFilesOnlineEngine.h"

#include "JTApp/JTException.h"
#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVQuickOnlineDefragEngine.h"

std::shared_ptr<QVQuickOnlineDefragEngine> QVDefragFilesOnlineEngine::engine() {
    if (!engine_) engine_ = engineOfClass<QVQuickOnlineDefragEngine>();
    if (!engine_)
        JTAssertionFailed(QStringLiteral("Unable to obtain Quick Online engine"),
                          "QVDefragFilesOnlineEngine", __FILE__, __LINE__);
    return engine_;
}

bool QVDefragFilesOnlineEngine::startHelper() {
    return engine()->startHelper();
}

bool QVDefragFilesOnlineEngine::run() {
    return engine()->defragmentFiles(diskController()->selectedFiles());
}
