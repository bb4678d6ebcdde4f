// What the read and defragment job tests share: a controller whose extent
// map builds can be made to fail, images attached to the in-process disk
// arbitration back end, and the bench class set.
#pragma once

#include "EngineTestSupport.h"
#include "engine/QVDiskController.h"
#include "engine/testing/DiskControllerMessageLog.h"

#include <QString>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QVClassificationEngine;

namespace engine_test {

class JobController : public QVDiskController {
  public:
    ~JobController() override { stopWorker(); }
    using QVDiskController::volumeHolder;

    // Hashes the next builds fail with, in order (0: fail without one);
    // builds beyond the list run for real.
    std::vector<uint32_t> failingHashes;
    std::atomic<int> builds{0};

  protected:
    bool buildExtentMap(QVHFSExtentMap *map, JTFolderTree *folderTree) override;
};

// Attaches the image as a disk of the back end ("imageN"), mounted or not,
// and tells the log to open it for the controller.
QString attachImage(const std::string &path, bool mounted, DiskControllerMessageLog *log);
bool diskIsMounted(const QString &name);
// Runs one job to its end: queued, then waited for until the worker is idle.
void runRead(QVDiskController &controller, const QString &name);
void runDefragment(QVDiskController &controller, const QString &name, bool fromScript = false);
// The bench class set (its rules name paths: compiled for every volume), or
// one whose rules look at names only.
std::shared_ptr<QVClassificationEngine> benchClassSet();
std::shared_ptr<QVClassificationEngine> nameOnlyClassSet();
// The messages without the per-extent and progress lines.
QStringList mainMessages(const DiskControllerMessageLog &log);

} // namespace engine_test
