#include "libhfs/hfs_rebuild.h"

#include "hfs_file_internal.h"
#include "hfs_holders.h"
#include "hfs_journal_internal.h"
#include "hfs_volume_internal.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_records.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_fork_size.h"
#include "libhfs/hfs_time.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

static const char hfs_error_module[] = "libhfs/hfs_rebuild";

namespace {

// Blocks of the fork's own record, up to its first empty extent.
uint32_t record_blocks(const HFSVolume *v, const HFSPlusForkData &fork) {
    uint32_t blocks = 0;
    for (uint32_t i = 0; i < v->extents_per_record && fork.extents[i].blockCount; i++)
        blocks += fork.extents[i].blockCount;
    return blocks;
}

// Each extent of the fork's record, told as now belonging to `cnid`.
void raise_owner(HFSVolume *v, const HFSPlusForkData &fork, uint32_t cnid) {
    for (uint32_t i = 0; i < v->extents_per_record && fork.extents[i].blockCount; i++)
        hfs_raise_extent_update(v, kExtentOwnerChanged, fork.extents[i], fork.extents[i], cnid,
                                HFSDataFork, 0);
}

// What the temporary file carries besides its name: a Finder type and
// creator of its own ('KoTm', 'Korv') and a creation date within seconds of
// the time its name gives. Only a file that carries all of them is ever
// taken for a leftover: a user's file of that name is never touched.
constexpr uint32_t kTemporaryType = 0x4B6F546D;
constexpr uint32_t kTemporaryCreator = 0x4B6F7276;
constexpr uint32_t kNamingSlack = 2; // seconds from the name's time to the record's

// "Ko<UTC time>-<cnid>.tmp" from the library's clock, which also dates the
// file's record: two rebuilds of different files in one second differ by
// CNID.
void temporary_name(uint32_t cnid, char *out, size_t size) {
    char stamp[80];
    const time_t now = time_t(hfs_to_unix_time(hfs_current_time()));
    struct tm utc {};
    gmtime_r(&now, &utc);
    if (strftime(stamp, sizeof stamp, "Ko%Y%m%d%H%M%S", &utc) == 0) stamp[0] = 0;
    std::snprintf(out, size, "%.79s-%u.tmp", stamp, cnid);
}

// The temporary file is not zeroed when it grows: the clone writes every
// node it takes, and the nodes it leaves free are written as zeros here,
// before the tree is closed. Scanned from the top, where they lie.
int zero_free_nodes(bt_tree *tree) {
    const BTHeaderRec *h = bt_header(tree);
    if (!h) return -1;
    uint32_t zeroed = 0;
    for (uint32_t n = h->totalNodes; n-- > 1 && zeroed < h->freeNodes;) {
        const int allocated = bt_node_is_allocated(tree, n);
        if (allocated < 0) return -1;
        if (allocated) continue;
        uint8_t *bytes = bt_new_buffer(tree, n);
        if (!bytes) return -1;
        std::memset(bytes, 0, h->nodeSize);
        bt_mark_buffer_dirty(tree, bytes);
        bt_release_buffer(tree, bytes);
        zeroed++;
    }
    return 0;
}

// The new tree's node writes, gathered and sent to the temporary file in
// long writes. One node at a time, each write went through the volume's
// cache on its own and woke its background writer, and the header node,
// rewritten at every node allocation, went out each time: most of a
// rebuild's cost. A long write passes the cache's chunks by. The clone takes
// nodes in ascending order, so a window of nodes moves forward with it; the
// nodes behind it that are written again (the index nodes above the leaves
// being filled) wait beside it. Nothing names the new tree until the swap,
// and closing the tree writes what is left, so nothing reaches the disk
// later than it did.
class GatheredWrites {
  public:
    GatheredWrites(HFSFile *file, uint32_t node_size)
        : file_(file), node_size_(node_size), header_(node_size),
          present_(std::max<size_t>(kWindowBytes / node_size, 1)),
          window_(present_.size() * node_size) {
        std::lock_guard lock(registry_mutex());
        registry().push_back(this);
    }
    ~GatheredWrites() {
        std::lock_guard lock(registry_mutex());
        auto &all = registry();
        all.erase(std::find(all.begin(), all.end(), this));
    }
    GatheredWrites(const GatheredWrites &) = delete;
    GatheredWrites &operator=(const GatheredWrites &) = delete;

    // The tree's host: the library's own, but for reads, writes and close.
    static const bt_callbacks &callbacks() {
        static const bt_callbacks table = [] {
            bt_callbacks c = hfs_btree_callbacks;
            c.read = [](uint64_t offset, void *buffer, uint64_t length, void *context) {
                return of(context)->read(offset, static_cast<uint8_t *>(buffer), length);
            };
            c.write = [](uint64_t offset, const void *buffer, uint64_t length, void *context) {
                return of(context)->write(offset, static_cast<const uint8_t *>(buffer), length);
            };
            c.close = [](void *context) { return of(context)->drain(); };
            return c;
        }();
        return table;
    }

    // Writes what is gathered, each run of adjacent nodes at once; -1 when
    // this or an earlier write failed.
    int drain() {
        const size_t count = present_.size();
        for (size_t i = 0; i < count;) {
            if (!present_[i]) {
                i++;
                continue;
            }
            size_t end = i;
            while (end < count && present_[end]) present_[end++] = false;
            put(first_ + i, window_.data() + i * node_size_, end - i);
            i = end;
        }
        in_window_ = 0;
        for (auto at = aside_.begin(); at != aside_.end();) {
            // Adjacent nodes aside go together.
            auto end = std::next(at);
            while (end != aside_.end() && end->first == std::prev(end)->first + 1) end++;
            const size_t n = size_t(std::distance(at, end));
            if (n == 1) {
                put(at->first, at->second.data(), 1);
            } else {
                std::vector<uint8_t> run;
                run.reserve(n * node_size_);
                for (auto it = at; it != end; ++it)
                    run.insert(run.end(), it->second.begin(), it->second.end());
                put(at->first, run.data(), n);
            }
            at = end;
        }
        aside_.clear();
        if (header_dirty_) put(0, header_.data(), 1);
        header_dirty_ = false;
        return failed_ ? -1 : 0;
    }

  private:
    static constexpr size_t kWindowBytes = 1 << 20;
    static constexpr size_t kAsideNodes = 64;

    static std::mutex &registry_mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<GatheredWrites *> &registry() {
        static std::vector<GatheredWrites *> all;
        return all;
    }
    // The tree's context is the temporary file, as for any other tree.
    static GatheredWrites *of(void *context) {
        std::lock_guard lock(registry_mutex());
        for (GatheredWrites *g : registry())
            if (g->file_ == context) return g;
        return nullptr;
    }

    void put(uint64_t node, const uint8_t *bytes, size_t nodes) {
        const uint64_t length = uint64_t(nodes) * node_size_;
        if (hfs_write(file_, HFSDataFork, int64_t(node * node_size_), bytes, length) !=
            int64_t(length))
            failed_ = true;
    }

    // The node a whole-node access names, or -1.
    int64_t node_of(uint64_t offset, uint64_t length) const {
        return length == node_size_ && offset % node_size_ == 0 ? int64_t(offset / node_size_) : -1;
    }
    bool in_window(uint64_t node) const {
        return node >= first_ && node - first_ < present_.size();
    }

    int64_t write(uint64_t offset, const uint8_t *bytes, uint64_t length) {
        const int64_t found = node_of(offset, length);
        if (found < 0) {
            // Not a node: whatever is gathered goes first.
            if (drain() < 0) return -1;
            return hfs_write(file_, HFSDataFork, int64_t(offset), bytes, length);
        }
        const uint64_t node = uint64_t(found);
        if (node == 0) {
            std::memcpy(header_.data(), bytes, length);
            header_dirty_ = true;
            return int64_t(length);
        }
        if (!in_window(node) && node < first_) {
            auto at = aside_.find(node);
            if (at == aside_.end() && aside_.size() == kAsideNodes) {
                if (drain() < 0) return -1;
                at = aside_.end();
            }
            if (at == aside_.end()) at = aside_.emplace(node, std::vector<uint8_t>(length)).first;
            std::memcpy(at->second.data(), bytes, length);
            return int64_t(length);
        }
        if (!in_window(node)) {
            // Past the window: it moves on to the node.
            if ((in_window_ || !aside_.empty() || header_dirty_) && drain() < 0) return -1;
            first_ = node;
        }
        const size_t at = size_t(node - first_);
        std::memcpy(window_.data() + at * node_size_, bytes, length);
        if (!present_[at]) in_window_++;
        present_[at] = true;
        return int64_t(length);
    }

    int64_t read(uint64_t offset, uint8_t *bytes, uint64_t length) {
        const int64_t found = node_of(offset, length);
        const uint8_t *gathered = nullptr;
        if (found == 0 && header_dirty_) {
            gathered = header_.data();
        } else if (found > 0 && in_window(uint64_t(found)) &&
                   present_[size_t(uint64_t(found) - first_)]) {
            gathered = window_.data() + (uint64_t(found) - first_) * node_size_;
        } else if (found > 0) {
            auto at = aside_.find(uint64_t(found));
            if (at != aside_.end()) gathered = at->second.data();
        } else if (found < 0 && (in_window_ || !aside_.empty() || header_dirty_) && drain() < 0) {
            return -1; // not a node: read from the file, with everything in it
        }
        if (gathered) {
            std::memcpy(bytes, gathered, length);
            return int64_t(length);
        }
        return hfs_read(file_, HFSDataFork, int64_t(offset), bytes, length);
    }

    HFSFile *file_;
    uint32_t node_size_;
    std::vector<uint8_t> header_;
    bool header_dirty_ = false;
    std::vector<bool> present_; // nodes of the window gathered
    std::vector<uint8_t> window_;
    uint64_t first_ = 1; // the window's first node
    size_t in_window_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> aside_; // nodes behind the window
    bool failed_ = false;
};

// For "Ko" + 14 digits + "-<cnid>.tmp", the time the digits give as an HFS
// date; 0 for any other name.
uint32_t temporary_time(const char *name, uint32_t cnid) {
    if (std::strncmp(name, "Ko", 2) != 0) return 0;
    for (int i = 2; i < 16; i++)
        if (name[i] < '0' || name[i] > '9') return 0;
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%u.tmp", cnid);
    if (std::strcmp(name + 16, tail) != 0) return 0;
    auto digits = [&](int at, int n) {
        int value = 0;
        for (int i = at; i < at + n; i++) value = value * 10 + (name[i] - '0');
        return value;
    };
    struct tm utc {};
    utc.tm_year = digits(2, 4) - 1900;
    utc.tm_mon = digits(6, 2) - 1;
    utc.tm_mday = digits(8, 2);
    utc.tm_hour = digits(10, 2);
    utc.tm_min = digits(12, 2);
    utc.tm_sec = digits(14, 2);
    return hfs_unix_to_hfs_time(int64_t(timegm(&utc)));
}

// A temporary file of an earlier rebuild of the same file, which a cut or
// a failed clean-up left in the root folder: its name, our Finder type and
// creator, a creation date that matches the name, a record that never
// shows a size (see HFSFF_UNSIZED) and no resource fork.
bool leftover(HFSVolume *v, const void *key, uint32_t key_length, const uint8_t *data,
              uint32_t data_length, uint32_t cnid, std::string *name) {
    char text[256];
    HFSPlusCatalogFile record;
    if (hfs_catalog_key_name(v, key, key_length, text, sizeof text) <= 0 ||
        !hfs_decode_catalog_file(data, data_length, &record) ||
        record.recordType != kHFSPlusFileRecord)
        return false;
    const uint32_t named = temporary_time(text, cnid);
    if (named == 0 || record.userInfo.fileType != kTemporaryType ||
        record.userInfo.fileCreator != kTemporaryCreator || record.createDate < named ||
        record.createDate - named > kNamingSlack || record.dataFork.logicalSize != 0 ||
        record.resourceFork.totalBlocks != 0)
        return false;
    *name = text;
    return true;
}

// Deletes the leftovers of earlier rebuilds of the file; deleting one frees
// whatever blocks it still holds. Failures leave them for the next rebuild.
void delete_leftovers(HFSVolume *v, uint32_t cnid) {
    std::vector<std::string> names;
    {
        hfs_iterator holder(hfs_catalog_first_in_folder(v, kHFSRootFolderID, true));
        bt_iterator *it = holder.get();
        for (int rc = it ? 0 : -1; rc == 0; rc = bti_next_unsafe(it)) {
            uint32_t kl = 0, dl = 0;
            const void *k = bti_key(it, &kl);
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            if (!k || !d || hfs_catalog_key_parent(v, k, kl) != kHFSRootFolderID) break;
            std::string name;
            if (leftover(v, k, kl, d, dl, cnid, &name)) names.push_back(name);
        }
    }
    for (const std::string &name : names)
        if (hfs_delete_file(v, kHFSRootFolderID, name.c_str()) == 0) // else the next rebuild's
            hfs_log("Removed %s, the temporary file of an earlier b-tree rebuild", name.c_str());
}

int delete_temporary(HFSVolume *v, const char *name) {
    if (hfs_delete_file(v, kHFSRootFolderID, name) < 0)
        return HFS_ERROR(HFS_ERR_REPLACE_DELETE_TEMPORARY, 0,
                         "Unable to delete temporary file during B-Tree replacement");
    return 0;
}

// Makes everything written so far durable: the open files' records, the
// trees and the header, then the device. Unlike the engines' safe point it
// leaves the runs released earlier busy: their owner's own flush frees
// them, and freeing them here would hand their blocks to the next tree the
// caller rebuilds (whose old place the caller may want back).
int make_durable(HFSVolume *v) {
    int rc = 0;
    for (HFSFile *f = v->open_files; f; f = f->next_open)
        if (hfs_flush_file_metadata(f) < 0) rc = -1;
    for (bt_tree *tree : v->btrees)
        if (tree && bt_flush(tree) < 0) rc = -1;
    if (hfs_write_volume_header(v) < 0) rc = -1;
    if (rc < 0 || cache_flush(v->cache) < 0 || cache_sync(v->cache) < 0)
        return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
    return 0;
}

// The extents of the fork beyond its own record (in overflow records).
int overflow_extents(HFSFile *file, std::vector<HFSPlusExtentDescriptor> *out) {
    HFSVolume *v = file->volume;
    uint32_t count = 0;
    if (hfs_extents(file, HFSDataFork, nullptr, &count) < 0) return -1;
    std::vector<HFSPlusExtentDescriptor> all(count);
    if (count && hfs_extents(file, HFSDataFork, all.data(), &count) < 0) return -1;
    out->clear();
    if (count > v->extents_per_record)
        out->assign(all.begin() + v->extents_per_record, all.begin() + count);
    return 0;
}

// The rebuilt file takes the new tree, in one transaction that also opens
// it in the slot; the temporary file takes the old record's extents in
// memory. On failure everything is as before and the old tree stays in its
// slot.
int switch_forks(HFSFile *file, HFSFile *temporary, bt_tree **slot, bt_key_compare comparator,
                 bool write_temporary, uint32_t old_record, uint32_t old_total) {
    HFSVolume *v = file->volume;
    bt_tree *old = *slot;
    hfs_begin_transaction(v); // flushes the old tree
    const HFSPlusForkData file_fork = file->data_fork, temporary_fork = temporary->data_fork;
    // With the records written in the same transaction, the old tree's
    // overflow extents go first, while the file still names them, through
    // the truncation: last extent first, so that each callback names the
    // extent where it still is. The callbacks are held until the commit.
    int rc = 0;
    if (write_temporary && old_record < old_total)
        rc = hfs_truncate_extents(file, HFSDataFork, old_record);
    std::swap(file->data_fork, temporary->data_fork);
    raise_owner(v, file->data_fork, file->cnid);
    // Told only with the record that names them (see swap_trees).
    if (write_temporary) raise_owner(v, temporary->data_fork, temporary->cnid);
    temporary->data_fork.totalBlocks = old_record;
    temporary->data_fork.logicalSize = uint64_t(old_record) * v->info.blk_size;
    file->flags |= HFSFF_DIRTY;
    if (write_temporary) temporary->flags |= HFSFF_DIRTY;
    file->btree = nullptr;
    bt_tree *fresh = nullptr;
    if (rc == 0) rc = hfs_flush_file_metadata(file);
    if (rc == 0) {
        fresh = hfs_btree_open(file, comparator);
        if (!fresh)
            rc = HFS_ERROR(HFS_ERR_REPLACE_REOPEN, 0,
                           "Unable to open replacement B-Tree after B-Tree replacement");
    }
    if (rc == 0) {
        *slot = fresh;
        if (file->cnid == kHFSCatalogFileID) hfs_forget_catalog_hints(v);
        if (write_temporary) rc = hfs_flush_file_metadata(temporary);
        if (rc < 0) *slot = old;
    }
    if (rc < 0) {
        if (fresh) (void)bt_close(fresh); // failing already; the fresh tree is abandoned
        // The hot-files file is no system file: the rollback would not
        // give its fork back.
        file->data_fork = file_fork;
        temporary->data_fork = temporary_fork;
        temporary->flags &= ~uint32_t(HFSFF_DIRTY);
        file->btree = old;
        hfs_rollback_transaction(v);
        if (file->cnid == kHFSCatalogFileID) hfs_forget_catalog_hints(v);
        return -1;
    }
    if (hfs_commit_transaction(v) < 0) {
        // Undone by the volume: the old tree stands again.
        (void)bt_close(fresh); // failing already; the fresh tree is abandoned
        *slot = old;
        file->data_fork = file_fork;
        temporary->data_fork = temporary_fork;
        file->btree = old;
        return -1;
    }
    // Nothing of the old handle is dirty: it was flushed when the
    // transaction began, and it is not used since: its close writes nothing.
    (void)bt_close(old);
    return 0;
}

// The swap of the two data forks. 0: swapped, the temporary file owns the
// old tree's blocks; 1: swapped, but the clean-up did not get done (the
// temporary file owns nothing; the old blocks and overflow records are left
// for the repair); -1: nothing swapped, the old tree in its slot.
//
// With a journal, one transaction swaps both records and deletes the old
// overflow records. Without one, writes between two flushes land in any
// order, so the swap goes in steps, each durable before the next, and no
// state on the disk has two files owning the same blocks:
//  1. the temporary file's record stops naming the new tree (its handle
//     keeps it): the old tree in use, the new blocks owned by nobody;
//  2. the rebuilt file names the new tree: the old blocks owned by nobody;
//  3. the old overflow records go and their blocks are released, and the
//     temporary file's record takes the old record's extents.
// A cut leaves blocks owned by nobody, a temporary file without blocks or
// overflow records no fork reaches: the repair frees and deletes those.
int swap_trees(HFSFile *file, HFSFile *temporary, bt_tree **slot, bt_key_compare comparator) {
    HFSVolume *v = file->volume;
    const uint32_t old_total = file->data_fork.totalBlocks;
    const uint32_t old_record = record_blocks(v, file->data_fork);
    if (hfs_journal_ready(v)) {
        // The new tree's nodes reach the disk before any record that
        // names them: a cut after the swap's commit must find a whole tree
        // there.
        if (cache_flush(v->cache) < 0 || cache_sync(v->cache) < 0)
            return HFS_ERROR(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
        return switch_forks(file, temporary, slot, comparator, true, old_record, old_total);
    }
    std::vector<HFSPlusExtentDescriptor> overflow;
    if (overflow_extents(file, &overflow) < 0) return -1;
    temporary->flags |= HFSFF_DETACHED | HFSFF_DIRTY;
    if (hfs_flush_file_metadata(temporary) < 0 || make_durable(v) < 0) return -1;
    if (switch_forks(file, temporary, slot, comparator, false, old_record, old_total) < 0)
        return -1;
    if (make_durable(v) < 0) return 1;
    hfs_begin_transaction(v);
    int rc = 0;
    if (old_record < old_total)
        rc = hfs_delete_extent_records(file, HFSDataFork, old_record, old_total, nullptr);
    for (const HFSPlusExtentDescriptor &e : overflow)
        if (rc == 0) rc = hfs_release(v, &e);
    // The temporary file takes the old record's extents only now, in the
    // transaction that writes its record: told at its commit, and never
    // when step 2 did not become durable (then nothing names them).
    raise_owner(v, temporary->data_fork, temporary->cnid);
    temporary->flags = (temporary->flags & ~uint32_t(HFSFF_DETACHED)) | HFSFF_DIRTY;
    if (rc == 0) rc = hfs_flush_file_metadata(temporary);
    if (rc < 0) {
        hfs_rollback_transaction(v);
        temporary->flags = (temporary->flags & ~uint32_t(HFSFF_DIRTY)) | HFSFF_DETACHED;
        return 1;
    }
    // Swapped, but the clean-up's records did not reach the disk.
    if (hfs_commit_transaction(v) < 0) return 1;
    return 0;
}

// The temporary file's record in the new catalog, a copy the clone made,
// names the new tree's blocks: written naming none, so that a swap that
// lands without its temporary record finds no block owned twice.
int detach_copy(HFSFile *temporary, bt_tree *catalog) {
    HFSVolume *v = temporary->volume;
    bt_tree *in_use = v->btrees[HFS_BTREE_CATALOG];
    v->btrees[HFS_BTREE_CATALOG] = catalog;
    // Its hint names a node of the tree in use: in the new one that node
    // may be free (zeroed), and reading it would mark the new tree damaged.
    temporary->hint_node = temporary->hint_record = 0;
    temporary->flags |= HFSFF_DETACHED | HFSFF_DIRTY;
    const int rc = hfs_flush_file_metadata(temporary);
    temporary->flags &= ~uint32_t(HFSFF_DETACHED | HFSFF_DIRTY);
    temporary->hint_node = temporary->hint_record = 0;
    v->btrees[HFS_BTREE_CATALOG] = in_use;
    return rc;
}

} // namespace

void hfs_forget_catalog_hints(HFSVolume *v) {
    hfs_lock_guard lock(v);
    for (HFSFile *f = v->open_files; f; f = f->next_open) f->hint_node = f->hint_record = 0;
}

bt_tree **hfs_volume_btree_slot(HFSVolume *v, unsigned index) {
    return v && index < 4 ? &v->btrees[index] : nullptr;
}

int hfs_rebuild_btree(HFSFile *file, bt_tree **slot, void *context, bt_clone_filter filter,
                      bt_clone_duplicate_key duplicate_key, bt_clone_inserted inserted,
                      bt_progress_fn progress, int verify_count) {
    bt_tree *old = slot ? *slot : nullptr;
    const BTHeaderRec *h = old ? bt_header(old) : nullptr;
    if (!h)
        return HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                         old ? int(bt_error(old)) : 0);
    return hfs_replace_btree(file, slot, h->keyCompareType, bt_get_compare(old), context, filter,
                             duplicate_key, inserted, progress, verify_count);
}

int hfs_replace_btree(HFSFile *file, bt_tree **slot, uint8_t key_compare_type,
                      bt_key_compare comparator, void *context, bt_clone_filter filter,
                      bt_clone_duplicate_key duplicate_key, bt_clone_inserted inserted,
                      bt_progress_fn progress, int verify_count) {
    bt_tree *old = slot ? *slot : nullptr;
    const BTHeaderRec *oh = old ? bt_header(old) : nullptr;
    if (!file || !oh)
        return HFS_ERROR(HFS_ERR_BTREE, HFS_ERROR_FLAG_BTREE, "BTree error (%d)",
                         old ? int(bt_error(old)) : 0);
    const BTHeaderRec header = *oh;
    HFSVolume *v = file->volume;
    // The swap needs a transaction of its own.
    if (hfs_in_transaction(v))
        return HFS_ERROR(HFS_ERR_INVALID_ARGUMENTS, 0,
                         "Invalid arguments (B-tree replacement inside a transaction)");
    hfs_lock_guard lock(v);
    // The rebuilt nodes carry the records of moved copies that wait for a
    // sync, and are written outside the tree's own host.
    if (hfs_sync_waiting_copies(v) < 0) return -1;

    if (hfs_is_hfs_plus(v)) delete_leftovers(v, file->cnid);
    // A file already of that name is never touched.
    char name[128];
    temporary_name(file->cnid, name, sizeof name);
    if (hfs_create_file(v, kHFSRootFolderID, name, kTemporaryType, kTemporaryCreator, 0, nullptr) <
        0)
        return HFS_ERROR(HFS_ERR_REPLACE_TEMPORARY_FILE, 0,
                         "Unable to create a temporary file for B-Tree replacement");
    HFSFile *temporary = hfs_open_with_name(v, kHFSRootFolderID, name, "r+");
    if (!temporary) {
        delete_temporary(v, name);
        return HFS_ERROR(HFS_ERR_REPLACE_TEMPORARY_FILE, 0,
                         "Unable to create a temporary file for B-Tree replacement");
    }
    // Its record shows a logical size of 0 to the end: nodes the clone has
    // not written yet hold whatever the blocks held before, other files'
    // bytes among them, and a temporary file that outlives a failure or a
    // cut must show none of them.
    temporary->flags |= HFSFF_ZERO_FILL | HFSFF_UNSIZED;
    if (file->flags & HFSFF_SYSTEM) {
        temporary->flags |= HFSFF_OWN_CLUMP;
        temporary->data_fork.clumpSize = file->data_fork.clumpSize;
    }
    auto give_up = [&](int code, const char *text) {
        if (temporary->btree) (void)bt_close(temporary->btree); // giving up: it is abandoned
        temporary->btree = nullptr;
        // Its record names the blocks it holds, so that the deletion frees
        // them.
        temporary->flags = (temporary->flags & ~uint32_t(HFSFF_DETACHED)) | HFSFF_DIRTY;
        hfs_close(temporary);
        if (code) HFS_ERROR(uint32_t(code), 0, "%s", text);
        delete_temporary(v, name);
        return -1;
    };
    // The new tree must fit its file's own record: overflow records would
    // stay under the temporary file's CNID after the swap. So the file is
    // grown to its full size before the clone and checked after it.
    const uint32_t nodes = bt_compacted_node_count(old);
    auto fits = [&] {
        return record_blocks(v, temporary->data_fork) == temporary->data_fork.totalBlocks;
    };
    // Its record names the blocks at once, so that a rebuild whose clean-up
    // fails leaves a stray file, never blocks that nobody owns; one
    // transaction takes the blocks and writes the record.
    const HFSPlusForkData unsized = temporary->data_fork;
    hfs_begin_transaction(v);
    if (hfs_set_fork_size(temporary, HFSDataFork, uint64_t(nodes) * header.nodeSize, false, true) <
            0 ||
        hfs_flush_file_metadata(temporary) < 0) {
        temporary->data_fork = unsized;
        hfs_rollback_transaction(v);
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    }
    if (hfs_commit_transaction(v) < 0) {
        // Undone by the volume, which takes no more changes: the handle
        // goes, and the empty file stays for the next open to delete.
        temporary->data_fork = unsized;
        temporary->flags &= ~uint32_t(HFSFF_DIRTY);
        hfs_close(temporary);
        return -1;
    }
    if (!fits())
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    // The tree takes every block the clump rounding gave (as the host's
    // growth would), with nothing zeroed yet: see zero_free_nodes.
    temporary->data_fork.logicalSize =
        uint64_t(temporary->data_fork.totalBlocks) * v->info.blk_size;
    GatheredWrites gathered(temporary, header.nodeSize);
    bt_tree *fresh = bt_create(&GatheredWrites::callbacks(), temporary, comparator, header.nodeSize,
                               header.maxKeyLength, header.attributes, nodes);
    if (!fresh)
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    temporary->btree = fresh;
    BTHeaderRec *nh = bt_header(fresh);
    nh->keyCompareType = key_compare_type;
    nh->btreeType = header.btreeType;
    bt_store_header(fresh);

    if (bt_clone(old, fresh, context, filter, duplicate_key, inserted, progress, verify_count) <
        0) {
        const uint32_t old_error = bt_error(old), new_error = bt_error(fresh);
        // The clone changed nothing of the old tree but its error word.
        bt_set_error(old, 0);
        if (old_error == BT_ERR_CLONE_STOPPED) return give_up(0, "");
        HFS_ERROR(HFS_ERR_REPLACE_CLONE, 0,
                  "Unable to clone B-Tree (old tree error %d, new tree error %d)", int(old_error),
                  int(new_error));
        return give_up(0, "");
    }
    // The header covers the whole file before anything names it: a header
    // short of the file would be extended later over nodes nobody zeroed,
    // and a cut after the swap would find a file longer than its tree.
    const uint64_t file_nodes = temporary->data_fork.logicalSize / header.nodeSize;
    if (file_nodes > bt_header(fresh)->totalNodes && file_nodes <= UINT32_MAX &&
        bt_extend_tree(fresh, uint32_t(file_nodes)) < 0)
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    if (zero_free_nodes(fresh) < 0)
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    if (file->cnid == kHFSCatalogFileID && detach_copy(temporary, fresh) < 0)
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");
    temporary->btree = nullptr;
    const bool closed = bt_close(fresh) == 0;
    if (!closed || !fits())
        return give_up(HFS_ERR_REPLACE_NEW_TREE,
                       "Unable to initialise new B-Tree for B-Tree replacement");

    const int swapped = swap_trees(file, temporary, slot, comparator);
    if (swapped < 0) return give_up(0, "");
    hfs_close(temporary);
    // The temporary file now owns the old tree's blocks (or, when the
    // clean-up failed, nothing): its deletion frees them. A failure here
    // leaves a stray file, not a wrong tree.
    if (delete_temporary(v, name) == 0 && swapped > 0)
        HFS_ERROR(HFS_ERR_REPLACE_DELETE_TEMPORARY, 0,
                  "Unable to delete temporary file during B-Tree replacement");
    return 0;
}

void hfs_delete_rebuild_leftovers(HFSVolume *v) {
    if (!v || !v->writable || !hfs_is_hfs_plus(v)) return;
    for (uint32_t cnid :
         {uint32_t(kHFSExtentsFileID), uint32_t(kHFSCatalogFileID), uint32_t(kHFSAttributesFileID)})
        delete_leftovers(v, cnid);
}
