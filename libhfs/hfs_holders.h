// Scope holders inside the library: the volume lock and heap B-tree
// iterators are given back when the scope ends, on every return path.
#pragma once

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_volume.h"

#include <memory>

// Holds the volume's recursive lock from construction to the end of the
// scope (or to unlock()). The source position is that of the caller.
class hfs_lock_guard {
  public:
    explicit hfs_lock_guard(HFSVolume *volume, const char *file = __builtin_FILE(),
                            unsigned line = __builtin_LINE())
        : volume_(volume), file_(file) {
        hfs_fs_lock_real(volume_, file, line);
    }
    // Takes the lock only when `take` is set: for calls whose caller may
    // hold it already and says so.
    hfs_lock_guard(HFSVolume *volume, bool take, const char *file = __builtin_FILE(),
                   unsigned line = __builtin_LINE())
        : volume_(take ? volume : nullptr), file_(file) {
        if (volume_) hfs_fs_lock_real(volume_, file, line);
    }
    ~hfs_lock_guard() { unlock(); }
    hfs_lock_guard(const hfs_lock_guard &) = delete;
    hfs_lock_guard &operator=(const hfs_lock_guard &) = delete;
    // Gives the lock back before the scope ends; the destructor then does
    // nothing.
    void unlock(unsigned line = __builtin_LINE()) {
        if (!volume_) return;
        hfs_fs_unlock_real(volume_, file_, line);
        volume_ = nullptr;
    }

  private:
    HFSVolume *volume_;
    const char *file_;
};

struct hfs_iterator_release {
    void operator()(bt_iterator *iterator) const { bti_release(iterator); }
};

// Owns a heap iterator (bti_create, bti_copy, or a lookup that answers one)
// and releases it at the end of the scope.
using hfs_iterator = std::unique_ptr<bt_iterator, hfs_iterator_release>;
