#include "engine/engines/QVFullDefragEngine.h"

#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVAdvancedDefragEngine.h"
#include "engine/engines/QVMetadataDefragEngine.h"

QVFullDefragEngine::QVFullDefragEngine(QVDiskController *controller)
    : QVDefragEngine(controller),
      advanced_(engineWithDiskController<QVAdvancedDefragEngine>(controller)),
      metadata_(engineWithDiskController<QVMetadataDefragEngine>(controller)) {
    // The optimising step lays out after the zone the metadata steps fill:
    // laid out from the library's zone (none on a small volume), it would
    // move the system files out and the last step would bring them back.
    advanced_->setLayoutAfterMetadataZone(true);
}

bool QVFullDefragEngine::wantsCatalogInfo() const {
    return metadata_->wantsCatalogInfo() || advanced_->wantsCatalogInfo();
}

QVariantMap QVFullDefragEngine::scriptingParameters() const {
    QVariantMap merged = advanced_->scriptingParameters();
    if (merged.isEmpty()) return merged;
    const QVariantMap metadata = metadata_->scriptingParameters();
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

void QVFullDefragEngine::setScriptingParameters(const QVariantMap &parameters) {
    advanced_->setScriptingParameters(parameters);
    metadata_->setScriptingParameters(parameters);
}

bool QVFullDefragEngine::run() {
    // Each sub-engine reports its own texts and progress, and leaves its
    // own failure on the controller.
    QVDiskController *controller = diskController();
    if (!metadata_->runWithBTreeOptimisations(false)) return false;
    if (controller->shouldAbort()) return true;
    if (!advanced_->run()) return false;
    if (controller->shouldAbort()) return true;
    return metadata_->runWithBTreeOptimisations(true);
}
