// Which folder is the parent of which, for the folders of one HFS+ volume.
// A fixed-size hash table with coalesced chains inside the table and a free
// list threaded through the free slots in random order, so that adding
// links never allocates. Slot 0 heads the free list and ends every chain.
// Misses are answered from the catalog and stored. Not locked: callers keep
// their calls on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

class QVVolumeHolder;
class JTFolderTree;

// Called with (tree, parent, child, context) for every new link, and with
// parent 0 and child 0 at the end of the scan.
typedef void (*JTFolderTreeCallbackFunction)(JTFolderTree *tree, uint32_t parent, uint32_t child,
                                             void *context);

class JTFolderTree {
  public:
    // Null without a volume.
    static std::shared_ptr<JTFolderTree>
    folderTreeWithVolume(const std::shared_ptr<QVVolumeHolder> &volumeHolder);
    ~JTFolderTree();
    JTFolderTree(const JTFolderTree &) = delete;
    JTFolderTree &operator=(const JTFolderTree &) = delete;

    // The slot count for a volume of `folderCount` folders.
    static uint32_t tableSizeForFolderCount(uint32_t folderCount);

    // Stores a link; NO only when the child already has another parent.
    bool addParentForChild(uint32_t parent, uint32_t child);
    // The parent CNID; 0 when the catalog has no record for the child.
    uint32_t parentOf(uint32_t child);
    // The newest callback runs first.
    void addCallbackContext(JTFolderTreeCallbackFunction function, void *context);
    void removeCallbackWithContext(void *context);
    // Tells every callback that the scan is over.
    void setComplete();

    uint32_t entryCount() const { return entryCount_; }
    uint32_t hits() const { return hits_; }
    uint32_t misses() const { return misses_; }

  private:
    struct Entry {
        int32_t next;
        union {
            int32_t prev;    // while free
            uint32_t parent; // while in use
        };
        uint32_t child; // 0: free
    };
    struct Callback {
        JTFolderTreeCallbackFunction function;
        Callback *next;
        void *context;
    };
    static_assert(sizeof(Entry) == 12);

    explicit JTFolderTree(std::shared_ptr<QVVolumeHolder> volumeHolder);
    bool build(uint32_t count);
    uint32_t home(uint32_t child) const { return child % (entryCount_ - 1) + 1; }
    int32_t takeFreeSlot();
    void unlinkFree(uint32_t slot);
    void notify(uint32_t parent, uint32_t child);

    std::shared_ptr<QVVolumeHolder> volumeHolder_;
    uint32_t entryCount_ = 0;
    uint32_t hits_ = 0;
    uint32_t misses_ = 0;
    Entry *entries_ = nullptr;
    Callback *callbacks_ = nullptr;
};
