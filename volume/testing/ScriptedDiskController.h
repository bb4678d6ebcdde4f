// A stand-in for the disk controller in tests: plays every role the volume
// model calls (bitmap owner, extent-map delegate, abort object, operation
// text sink, compression-summary delegate) with answers a test scripts,
// and records what it was told.
#pragma once

#include "volume/QVCatalogObject.h"
#include "volume/QVDiskControllerRoles.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class ScriptedDiskController : public QVBitmapOwner,
                               public QVAbortObject,
                               public QVExtentMapDelegate,
                               public QVOperationTextSink,
                               public QVCompressionInfoComputerDelegate {
  public:
    // One extent as the map reported it.
    struct GotExtent {
        uint32_t startBlock, blockCount, fileID, fileBlock;
        int fork;
        QString attributeName;
        QVCatalogObjectRef object; // null for change reports
        // The object as it was during the call: the build reuses one
        // object for every file record.
        uint32_t objectCNID = 0;
        int objectKind = -1;
    };
    struct RemovedExtent {
        uint32_t startBlock, blockCount, fileID, fileBlock;
        int fork;
    };

    // --- script ---
    tree_bitmap *freeBlocks = nullptr; // answered by bitmap()
    // Answered by allocationBits() when not empty: bits of this many blocks.
    std::vector<uint8_t> allocationBytes;
    uint32_t allocationBlocks = 0;
    bool answersAbort = true; // respondsTo... of the abort poll
    bool answersProgress = true;
    bool answersGotExtent = true;
    bool answersRemovedExtent = true;
    // shouldAbort / the construction poll answer YES from this call on
    // (counting from 1); 0 never.
    uint64_t abortAtCall = 0;
    // Class numbers to give every reported entry (0: leave).
    uint16_t categoryToSet = 0;

    // --- record ---
    std::vector<double> progress() const;
    std::vector<GotExtent> gotExtents() const;
    std::vector<RemovedExtent> removedExtents() const;
    QStringList operationTexts() const;
    uint64_t abortPolls() const;
    int compressionReports() const;
    void clear();

    tree_bitmap *bitmap() override { return freeBlocks; }
    uint8_t *allocationBits(uint32_t *blocks) override {
        if (allocationBytes.empty()) return nullptr;
        *blocks = allocationBlocks;
        return allocationBytes.data();
    }
    bool shouldAbort() override;

    bool respondsToExtentMapShouldAbortConstruction() const override { return answersAbort; }
    bool extentMapShouldAbortConstruction(QVHFSExtentMap *) override { return shouldAbort(); }
    bool respondsToExtentMapConstructionProgress() const override { return answersProgress; }
    void extentMapConstructionProgress(QVHFSExtentMap *, double percent) override;
    bool respondsToExtentMapGotExtentForObject() const override { return answersGotExtent; }
    void extentMapGotExtentForObject(QVHFSExtentMap *map, QVHFSExtentMapObject *entry,
                                     const QVCatalogObjectRef &object) override;
    bool respondsToExtentMapRemovedExtent() const override { return answersRemovedExtent; }
    void extentMapRemovedExtent(QVHFSExtentMap *map, QVHFSExtentMapObject *entry) override;
    void defragOperationText(const QString &text) override;
    void didFinishComputingCompressionInfo(QVCompressionInfoComputer *) override;

  private:
    mutable std::mutex mutex_;
    std::vector<double> progress_;
    std::vector<GotExtent> got_;
    std::vector<RemovedExtent> removed_;
    QStringList texts_;
    uint64_t polls_ = 0;
    int compressionReports_ = 0;
};
