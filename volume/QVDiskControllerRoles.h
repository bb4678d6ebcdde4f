// The roles the disk controller plays for the volume model: owner of the
// free-block set, delegate of the extent map, abort object of long walks,
// sink of operation texts and delegate of the compression summary. Each
// method's default is what a caller does when the role "does not answer"
// it; the respondsTo...() answers say whether an optional method is there.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

struct tree_bitmap;
class QVCatalogObject;
class QVCompressionInfoComputer;
class QVHFSExtentMap;
class QVHFSExtentMapObject;

// Gives the extent map's build the free-block set of the open volume, from
// which the map removes every extent it inserts.
class QVBitmapOwner {
  public:
    virtual ~QVBitmapOwner() = default;
    virtual tree_bitmap *bitmap() { return nullptr; }
    // The allocation file's bytes the set was read from (a set bit is a
    // block in use, the first block the top bit of byte 0) while the set
    // holds exactly their clear bits, else null; *blocks gets the count of
    // blocks they cover. A build tests its extents against these bits, far
    // cheaper than the set, and marks in them the blocks it takes out of
    // the set. Good for one build on the thread that reads the set.
    virtual uint8_t *allocationBits(uint32_t * /*blocks*/) { return nullptr; }
};

// Asked between folders of a subfolder walk and between classes of a
// compilation; YES abandons the work.
class QVAbortObject {
  public:
    virtual ~QVAbortObject() = default;
    virtual bool shouldAbort() { return false; }
};

class QVExtentMapDelegate {
  public:
    virtual ~QVExtentMapDelegate() = default;

    virtual bool respondsToExtentMapShouldAbortConstruction() const { return false; }
    virtual bool extentMapShouldAbortConstruction(QVHFSExtentMap *) { return false; }

    virtual bool respondsToExtentMapConstructionProgress() const { return false; }
    // percent from 0 to 100.
    virtual void extentMapConstructionProgress(QVHFSExtentMap *, double) {}

    // A new or changed entry. `object` is the catalog object of the file the
    // extent was read from, or null for changes reported while extents move
    // (the entry's classes are then left as they are). The entry object is
    // valid for the call only.
    virtual bool respondsToExtentMapGotExtentForObject() const { return false; }
    virtual void extentMapGotExtentForObject(QVHFSExtentMap *, QVHFSExtentMapObject *,
                                             const std::shared_ptr<QVCatalogObject> &) {}

    virtual bool respondsToExtentMapRemovedExtent() const { return false; }
    virtual void extentMapRemovedExtent(QVHFSExtentMap *, QVHFSExtentMapObject *) {}
};

class QVOperationTextSink {
  public:
    virtual ~QVOperationTextSink() = default;
    virtual void defragOperationText(const QString &) {}
};

class QVCompressionInfoComputerDelegate {
  public:
    virtual ~QVCompressionInfoComputerDelegate() = default;
    // Runs on the compression scan's thread.
    virtual void didFinishComputingCompressionInfo(QVCompressionInfoComputer *) {}
};
