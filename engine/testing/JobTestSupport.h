// What the read and defragment job tests share: a controller whose extent
// map builds can be made to fail, images attached to the in-process disk
// arbitration back end, and the bench class set.
#pragma once

#include "engine/controller/QVDiskController.h"
#include "engine/testing/DiskControllerMessageLog.h"
#include "engine/testing/EngineTestSupport.h"

#include <QString>

#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QVClassificationEngine;
class QVDefragEngine;

namespace engine_test {

class JobController : public QVDiskController {
  public:
    ~JobController() override { stopWorker(); }
    using QVDiskController::volumeHolder;

    // Hashes the next builds fail with, in order (0: fail without one);
    // builds beyond the list run for real.
    std::vector<uint32_t> failingHashes;
    std::atomic<int> builds{0};
    // Read and defragment jobs the worker has finished (thrown or not).
    std::atomic<int> jobsDone{0};
    // Waits until `count` jobs are done and the worker is idle; false only
    // after kWorkerWaitBound.
    bool waitForJobs(int count);
    // When set, the catalog objects the controller looks up (null: none).
    std::function<QVCatalogObjectRef(uint32_t)> catalogObjects;
    // The disk counts as the snapshot of a restart into a snapshot.
    std::atomic<bool> snapshot{false};

  protected:
    bool buildExtentMap(QVHFSExtentMap *map, JTFolderTree *folderTree) override;
    bool diskIsSnapshotDevice() override {
        return snapshot.load() || QVDiskController::diskIsSnapshotDevice();
    }
    QVCatalogObjectRef catalogObjectForCNID(uint32_t cnid) override {
        return catalogObjects ? catalogObjects(cnid) : QVDiskController::catalogObjectForCNID(cnid);
    }
    bool readDiskWithName(const QString *name) override;
    bool defragmentDiskWithNameFromScript(const QString &name, bool fromScript) override;
};

// A job controller whose disk is the test's device cache (retained for each
// open) in place of the attached image's file.
class DeviceController : public JobController {
  public:
    explicit DeviceController(cache_ref device) : device_(device) {}

  protected:
    cache_ref deviceCacheForDescriptor(int fd, bool forWriting, const JTDiskPtr &disk) override;

  private:
    cache_ref device_;
};

// How a job over a device ended: its main messages and the failure the
// window shows (empty after a finished job).
struct DeviceJob {
    QStringList messages;
    QString failure;
};
// One defragment job over `device` of the engine `engine` makes for the
// controller, with the bench class set and `log` as the delegate; the image
// at `image` is attached unmounted only to name the disk.
DeviceJob runDefragmentOnDevice(
    cache_ref device, const std::string &image, DiskControllerMessageLog &log,
    const std::function<std::shared_ptr<QVDefragEngine>(QVDiskController *)> &engine);

// Attaches the image as a disk of the back end ("imageN"), mounted or not,
// and tells the log to open it for the controller.
QString attachImage(const std::string &path, bool mounted, DiskControllerMessageLog *log);
bool diskIsMounted(const QString &name);
// Runs one job to its end; answers its identifier. A job that does not end
// within kWorkerWaitBound fails the test, saying so.
uint32_t runRead(JobController &controller, const QString &name);
uint32_t runDefragment(JobController &controller, const QString &name, bool fromScript = false);
// The bench class set (its rules name paths: compiled for every volume), or
// one whose rules look at names only.
std::shared_ptr<QVClassificationEngine> benchClassSet();
std::shared_ptr<QVClassificationEngine> nameOnlyClassSet();
// A class set of the given rules (after the built-in ones).
std::shared_ptr<QVClassificationEngine> classSetWithRules(const std::string &rules);
// The name of the compression summary's thread, as the log writes it down.
inline const char *const kCompressionThread = "Compression";
// The messages without the per-extent and progress lines, nor those of the
// compression summary's thread.
QStringList mainMessages(const DiskControllerMessageLog &log);

} // namespace engine_test
