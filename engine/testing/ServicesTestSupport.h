// What the tests of the engine services and the controller's deletion and
// move-blocks jobs share: the in-process disk arbitration back end with the
// disk they select, and a writable builder volume handed to a controller.
#pragma once

#include "engine/controller/QVDiskController.h"
#include "engine/engines/QVDefragEngine.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct HFSVolume;

namespace services_test {

// The name of an HFS+ partition of the in-process back end, which is made
// once per process before the first controller makes its client.
QString hfsDiskName();
void useMemoryBackend();
// A first member of a fixture, so that the back end is in place before a
// controller member makes its client.
struct MemoryBackendFirst {
    MemoryBackendFirst() { useMemoryBackend(); }
};

// Opens the image for writing and gives it to the controller's holder
// (selecting the disk first); null on failure.
HFSVolume *openInController(QVDiskController *controller, const std::string &image, uint64_t size,
                            const char *mode = "r+");
// Closes the controller's volume (flushed and marked clean).
void closeInController(QVDiskController *controller);
// Gives the controller the free-block set read from the open volume's
// allocation file and a fresh extent map; false on failure.
bool loadFreeSetAndMap(QVDiskController *controller);
// The free blocks of the open volume's allocation file as a bitmap of
// clear bits (1 = allocated), one byte per 8 blocks.
std::vector<uint8_t> allocationBits(HFSVolume *volume);

// While it lives, assertion reports are counted, and for each one another
// thread tries the volume lock: a failure raised inside the library's frames
// would find it still held by the raising thread.
class VolumeLockProbe {
  public:
    explicit VolumeLockProbe(HFSVolume *volume);
    ~VolumeLockProbe();
    VolumeLockProbe(const VolumeLockProbe &) = delete;
    VolumeLockProbe &operator=(const VolumeLockProbe &) = delete;
    int reports() const;
    int reportsWithTheLockFree() const;
};

// Whether another thread can take the volume lock now.
bool volumeLockIsFree(HFSVolume *volume);

// A controller whose disk-reading job runs what the test gives it, on the
// worker, as a run does; a job that raises fails the test.
class WorkerController : public QVDiskController {
  public:
    ~WorkerController() override { stopWorker(); }
    // Returns once the job is done and the worker idle.
    void runOnWorker(std::function<void()> work);

  protected:
    bool readDiskWithName(const QString *) override;

  private:
    std::function<void()> job_;
    std::atomic<int> done_{0};
};

// An engine with no run of its own: the tests call its services directly.
class TestEngine : public QVDefragEngine {
  public:
    explicit TestEngine(QVDiskController *controller) : QVDefragEngine(controller) {}
    QString identifier() const override { return QStringLiteral("Test"); }
    QString name() const override { return QStringLiteral("Test"); }
    bool run() override { return true; }
};

} // namespace services_test
