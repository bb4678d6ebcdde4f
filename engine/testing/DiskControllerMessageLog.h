// A disk controller delegate that writes down every message it receives,
// one line each ("name arguments"), with the thread it came on; it opens
// devices through a table of raw device names to files, and hands each line
// to an optional printer as it comes (the headless driver prints them).
#pragma once

#include "engine/controller/QVDiskControllerDelegate.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class DiskControllerMessageLog : public QVDiskControllerDelegate {
  public:
    struct Line {
        QString text;       // "diskControllerWillReadBitmap:" and any arguments
        std::string thread; // the thread's name
    };

    // Raw device name → file opened in its place; a name missing from the
    // table is opened by the controller itself (the delegate does not answer).
    std::map<QString, std::string> devices;
    // Opening for writing fails with this errno when not 0.
    int refuseWritingWith = 0;
    using Printer = std::function<void(const Line &)>;
    // Told each line as it is added, on the sending thread. Lines come on
    // several threads (the worker, the compression scan), so the printer is
    // set and read under the log's lock.
    void setPrinter(Printer p);
    Printer printer() const;
    // Whether the per-extent messages are written down (they are counted
    // either way).
    bool keepExtentLines = true;

    // The message names in order (text up to the first space).
    QStringList names() const;
    std::vector<Line> lines() const;
    int count(const QString &name) const;
    int extentCount() const { return extents_; }
    void clear();
    // Waits up to `seconds` for a message; false on timeout.
    bool waitFor(const QString &name, double seconds = 30) const;

    bool respondsToDiskControllerGotExtentForObjectFromExtentMap() const override { return true; }
    bool respondsToDiskControllerRemovedExtentFromExtentMap() const override { return true; }
    bool respondsToDiskControllerDidLogWithLevel() const override { return true; }

    std::optional<int> openFileDescriptorForDiskControllerWithNameForWriting(QVDiskController *,
                                                                             const QString &name,
                                                                             bool writing) override;
    void diskControllerDidStartDefragmentJob(QVDiskController *) override;
    void diskControllerWillUnmountDisk(QVDiskController *) override;
    void diskControllerDidUnmountDisk(QVDiskController *) override;
    void diskControllerFailedToUnmountDisk(QVDiskController *) override;
    void diskControllerWillOpenDisk(QVDiskController *) override;
    void diskControllerDidOpenDisk(QVDiskController *) override;
    void diskControllerFailedToOpenDisk(QVDiskController *) override;
    void diskControllerDidAbortJob(QVDiskController *, uint32_t job) override;
    void diskControllerWillDeleteFiles(QVDiskController *) override;
    void diskControllerDidDeleteFiles(QVDiskController *) override;
    void diskControllerFailedToDeleteFiles(QVDiskController *) override;
    void diskControllerWillReadBitmap(QVDiskController *) override;
    void diskControllerDidReadBitmap(QVDiskController *) override;
    void diskControllerFailedToReadBitmap(QVDiskController *) override;
    void diskControllerWillCompileClassifier(QVDiskController *) override;
    void diskControllerDidCompileClassifier(QVDiskController *) override;
    void diskControllerFailedToCompileClassifier(QVDiskController *) override;
    void diskControllerWillReadExtents(QVDiskController *) override;
    void diskControllerDidReadExtents(QVDiskController *) override;
    void diskControllerFailedToReadExtents(QVDiskController *) override;
    void diskControllerGotExtentForObjectFromExtentMap(QVDiskController *, QVHFSExtentMapObject *,
                                                       const QVCatalogObjectRef &,
                                                       QVHFSExtentMap *) override;
    void diskControllerRemovedExtentFromExtentMap(QVDiskController *, QVHFSExtentMapObject *,
                                                  QVHFSExtentMap *) override;
    void diskControllerWillFindMostFragmented(QVDiskController *) override;
    void diskControllerDidFindMostFragmented(QVDiskController *) override;
    void diskControllerWillDefragment(QVDiskController *) override;
    void diskControllerDidDefragment(QVDiskController *) override;
    void diskControllerFailedToDefragment(QVDiskController *) override;
    void diskControllerDefragMovedExtentFromBlock(QVDiskController *, QVHFSExtentMapObject *,
                                                  uint32_t) override;
    void diskControllerDefragCollapsedExtent(QVDiskController *, QVHFSExtentMapObject *) override;
    void diskControllerDefragUpdatedExtentAtOfLength(QVDiskController *, uint32_t,
                                                     uint32_t) override;
    void diskControllerWillMountDisk(QVDiskController *) override;
    void diskControllerDidMountDisk(QVDiskController *) override;
    void diskControllerFailedToMountDisk(QVDiskController *) override;
    void diskControllerUpdatedStatistics(QVDiskController *) override;
    void diskControllerOperationText(QVDiskController *, const QString &) override;
    void diskControllerProgress(QVDiskController *, double) override;
    void diskControllerProgressIsLinear(QVDiskController *, bool) override;
    void diskControllerWillFinish(QVDiskController *) override;
    void diskControllerDidFinish(QVDiskController *) override;
    void diskControllerWillReadAt(uint32_t) override;
    void diskControllerWillWriteAt(uint32_t) override;
    void diskControllerWillDefragAt(uint32_t) override;
    void diskControllerAboutToEject(QVDiskController *, const JTDiskPtr &) override;
    void diskControllerDidPause(QVDiskController *) override;
    void diskControllerDidResume(QVDiskController *) override;
    void diskControllerWillMoveBlocks(QVDiskController *) override;
    void diskControllerDidMoveBlocks(QVDiskController *) override;
    void diskControllerDidDefragmentFileWithID(uint32_t) override;
    void diskControllerDefragmentationDidFail(QVDiskController *) override;
    void diskControllerDidLogWithLevel(QVDiskController *, const QString &, int) override;

  private:
    Printer printer_;
    void add(const QString &text);

    mutable std::mutex lock_;
    std::vector<Line> lines_;
    std::atomic<int> extents_{0};
};
