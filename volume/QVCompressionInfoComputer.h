// Adds up, on a thread of its own, how large the file-system-compressed
// files of an HFS+ volume are once uncompressed and how many bytes their
// compression records take, from every record of the attributes B-tree.
// One computer serves one scan.
#pragma once

#include "JTApp/JTNotificationCenter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class QVVolumeHolder;
class QVCompressionInfoComputerDelegate;
struct bt_iterator;

class QVCompressionInfoComputer : public std::enable_shared_from_this<QVCompressionInfoComputer> {
  public:
    // Made through make_shared: the scan's thread keeps the computer alive.
    QVCompressionInfoComputer(std::shared_ptr<QVVolumeHolder> volume,
                              QVCompressionInfoComputerDelegate *delegate);
    ~QVCompressionInfoComputer();

    // A second start while running is the assertion "Compression info
    // computer already running".
    void start();
    // The scan ends at its next record; the delegate is then not told.
    // Called off the scan's thread it also waits until the scan's thread
    // has let go of the computer, so that neither a delegate nor the
    // process's exit can overtake it.
    void stop();
    void volumeWillClose() { stop(); }

    // True until the scan's thread is done with the volume.
    bool running() const { return running_; }
    // Whether stop was called (the scan may still be ending).
    bool stopRequested() const { return stopRequested_; }
    // Valid once the delegate was told.
    bool encounteredError() const { return encounteredError_; }
    uint64_t uncompressedSize() const { return uncompressedSize_; }
    uint64_t overhead() const { return overhead_; }

    // The scan's record callback: 0 goes on, anything else stops the scan
    // with an error.
    int recordCallbackWithIterator(bt_iterator *iterator);

  private:
    void thread();
    void scan();

    std::shared_ptr<QVVolumeHolder> volume_;
    uint64_t uncompressedSize_ = 0, overhead_ = 0;
    QVCompressionInfoComputerDelegate *delegate_;
    // running_ stays set until the scan no longer touches the volume;
    // stopRequested_ asks the scan to end at its next record.
    std::atomic<bool> running_{false}, stopRequested_{false};
    // Held while the delegate is told; stop takes it after setting stopRequested_.
    std::mutex delegateLock_;
    std::atomic<std::thread::id> scanThread_{};
    // Set by the scan's thread once it holds no reference to the computer:
    // shared with that thread, which may outlive the computer.
    struct ScanDone {
        std::mutex lock;
        std::condition_variable changed;
        bool done = true;
    };
    std::shared_ptr<ScanDone> scanDone_ = std::make_shared<ScanDone>();
    bool encounteredError_ = false;
    // The scanned tree's node size, for reading a node ahead of its records.
    uint32_t nodeSize_ = 0;
    JTNotificationCenter::Token observer_ = 0;
};
