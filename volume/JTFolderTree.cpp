/*
 * Keeps folder parents in a hash table whose collisions go into free slots of the same array.
 * folderTreeWithVolume sizes the table from the folder count and build threads the free list. Then
 * addParentForChild stores links handed to it, while parentOf answers from the table or asks the
 * catalog and stores the answer. Both walk a chain from the child's home slot and append at its
 * end, so entries with different homes can share a chain. Links stored by parentOf are not
 * announced to the callbacks.
 */
#include "volume/JTFolderTree.h"

#include "JTApp/JTException.h"
#include "JTApp/JTLog.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVVolumeHolder.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Primes just below the powers of two from 2^10 to 2^21.
constexpr uint32_t kTableSizes[] = {1021,  2039,   4093,   8191,   16381,   32749,
                                    65521, 131071, 262139, 524287, 1048571, 2097143};
constexpr uint32_t kDefaultSize = 1048571;

uint32_t folderCount(HFSVolume *volume) {
    const hfs_volume_info *info = hfs_get_volume_info(volume);
    if (!info) return 0;
    // A legacy volume counts folders in its master directory block; the
    // library answers them in the same field.
    return info->folderCount;
}

} // namespace

// Asks for 1024 slots more than folders and takes the first prime above that: 1000 folders want
// 2024 and get 2039. The sum is 64-bit, so a count near 2^32 can't wrap to a small table.
uint32_t JTFolderTree::tableSizeForFolderCount(uint32_t count) {
    if (count == 0) return kDefaultSize;
    const uint64_t wanted = uint64_t(count) + 1024;
    if (wanted > kDefaultSize) return kDefaultSize;
    for (uint32_t size : kTableSizes)
        if (size > wanted) return size;
    return kDefaultSize;
}

std::shared_ptr<JTFolderTree>
JTFolderTree::folderTreeWithVolume(const std::shared_ptr<QVVolumeHolder> &volumeHolder) {
    if (!volumeHolder) return nullptr;
    QVHFSVolumeBorrow volume(volumeHolder.get());
    if (!volume) return nullptr;
    // The borrowed volume serves only for the count; the tree keeps the holder and borrows again
    // on a miss.
    std::shared_ptr<JTFolderTree> tree(new JTFolderTree(volumeHolder));
    if (!tree->build(folderCount(volume.get()))) return nullptr;
    return tree;
}

JTFolderTree::JTFolderTree(std::shared_ptr<QVVolumeHolder> volumeHolder)
    : volumeHolder_(std::move(volumeHolder)) {}

JTFolderTree::~JTFolderTree() {
    free(entries_);
    while (callbacks_) {
        Callback *next = callbacks_->next;
        delete callbacks_;
        callbacks_ = next;
    }
}

bool JTFolderTree::build(uint32_t count) {
    entryCount_ = tableSizeForFolderCount(count);
    entries_ = static_cast<Entry *>(malloc(sizeof(Entry) * entryCount_));
    if (!entries_) return false;
    // A random permutation of the slots 1 .. entryCount - 1, bounded by 0
    // at both ends, threads the free list.
    std::vector<uint32_t> p(entryCount_ + 1);
    p[0] = 0;
    p[1] = 1;
    p[entryCount_] = 0;
    // Step i puts i at a random position j from 1 to i and moves the value found there to position
    // i, so each slot occurs exactly once.
    for (uint32_t i = 2; i < entryCount_; i++) {
        const uint32_t j = uint32_t(random() % i) + 1;
        p[i] = p[j];
        p[j] = i;
    }
    for (uint32_t k = 1; k < entryCount_; k++) {
        Entry &e = entries_[p[k]];
        e.next = int32_t(p[k + 1]);
        e.prev = int32_t(p[k - 1]);
        e.child = 0;
    }
    entries_[0].next = int32_t(p[1]);
    entries_[0].prev = int32_t(p[entryCount_ - 1]);
    entries_[0].child = 0;
    return true;
}

// Returns 0 when no slot is free. The slot keeps its old links, so the caller must overwrite the
// whole entry.
int32_t JTFolderTree::takeFreeSlot() {
    const int32_t slot = entries_[0].next;
    if (slot == 0) return 0;
    entries_[0].next = entries_[slot].next;
    entries_[entries_[0].next].prev = 0;
    return slot;
}

// The slot must be free: in a used one, prev holds the parent's CNID. Slot 0 is the neighbour at
// both ends, so the ends need no special case.
void JTFolderTree::unlinkFree(uint32_t slot) {
    Entry &e = entries_[slot];
    entries_[e.prev].next = e.next;
    entries_[e.next].prev = e.prev;
}

void JTFolderTree::notify(uint32_t parent, uint32_t child) {
    for (Callback *c = callbacks_; c; c = c->next) c->function(this, parent, child, c->context);
}

bool JTFolderTree::addParentForChild(uint32_t parent, uint32_t child) {
    if (child < 3) return true;
    const uint32_t h = home(child);
    if (entries_[h].child == 0) {
        unlinkFree(h);
        entries_[h] = Entry{0, {}, child};
        entries_[h].parent = parent;
        notify(parent, child);
        return true;
    }
    // The home slot may belong to another chain, which is then walked to its end. With 2039 slots,
    // children 20 and 2058 both have home 21.
    uint32_t last = h;
    for (uint32_t slot = h; slot; slot = uint32_t(entries_[slot].next)) {
        if (entries_[slot].child == child) {
            if (entries_[slot].parent == parent) return true;
            JTLog("JTFolderTree: detected inconsistency (%u != %u)!", entries_[slot].parent,
                  parent);
            return false;
        }
        last = slot;
    }
    const int32_t slot = takeFreeSlot();
    // With no free slot the link is not stored, yet the callbacks still hear of it and the result
    // is true; parentOf then asks the catalog.
    if (slot) {
        if (entries_[0].next == 0) JTLog("JTFolderTree: full");
        entries_[last].next = slot;
        entries_[slot] = Entry{0, {}, child};
        entries_[slot].parent = parent;
    }
    notify(parent, child);
    return true;
}

uint32_t JTFolderTree::parentOf(uint32_t child) {
    const uint32_t h = home(child);
    uint32_t last = 0;
    // A free home slot ends the walk at once, since its next belongs to the free list; last then
    // stays 0.
    for (uint32_t slot = h; slot && entries_[slot].child; slot = uint32_t(entries_[slot].next)) {
        if (entries_[slot].child == child) {
            hits_++;
            return entries_[slot].parent;
        }
        last = slot;
    }
    misses_++;
    QVHFSVolumeBorrow volume(volumeHolder_.get());
    if (!volume) return 0;
    bt_iterator *iterator = hfs_catalog_lookup_cnid(volume.get(), child, nullptr, true);
    if (!iterator) return 0;
    uint32_t keyLength = 0;
    const void *key = bti_key(iterator, &keyLength);
    const uint32_t parent = key ? hfs_catalog_key_parent(volume.get(), key, keyLength) : 0;
    bti_release(iterator);
    if (!key) return 0;
    // Children below 3 are never stored, as in addParentForChild.
    if (child < 3) return parent;
    if (last == 0) { // the home slot is free
        unlinkFree(h);
        entries_[h] = Entry{0, {}, child};
        entries_[h].parent = parent;
    } else if (const int32_t slot = takeFreeSlot()) {
        entries_[last].next = slot;
        entries_[slot] = Entry{0, {}, child};
        entries_[slot].parent = parent;
    }
    return parent;
}

void JTFolderTree::addCallbackContext(JTFolderTreeCallbackFunction function, void *context) {
    callbacks_ = new Callback{function, callbacks_, context};
}

void JTFolderTree::removeCallbackWithContext(void *context) {
    for (Callback **link = &callbacks_; *link; link = &(*link)->next) {
        // Only the context is compared, and only the newest match is removed.
        if ((*link)->context == context) {
            Callback *gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

void JTFolderTree::setComplete() {
    // addParentForChild never announces a child below 3, so child 0 can't be mistaken for a link.
    notify(0, 0);
}
