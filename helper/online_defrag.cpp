// The helper's "online_defrag" and "ohkc_is_in_use": one file of a volume in
// our mount table rewritten into new runs through the HFS+ library, and the
// on-line helper extension's in-use answer.
#include "online_defrag.h"

#include "JTApp/helper/helper.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"
#include "platform/iokit/online_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_hook_lock;
std::function<void(HFSVolume *)> g_chunk_hook;

void run_chunk_hook(HFSVolume *volume) {
    std::function<void(HFSVolume *)> hook;
    {
        std::lock_guard<std::mutex> hold(g_hook_lock);
        hook = g_chunk_hook;
    }
    if (hook) hook(volume);
}

// Steps of the relocation, as the failure line names them.
enum : unsigned {
    kStepLookup = 1,
    kStepOpen = 2,
    kStepAllocate = 3,
    kStepRead = 4,
    kStepWrite = 5,
    kStepAbort = 6,
    kStepDurable = 7,
    kStepRecheck = 8,
    kStepClaim = 9,
    kStepSplit = 10,
    kStepUpdate = 11,
    kStepCollapse = 12,
    kStepRelease = 13,
    kStepSync = 14,
    kStepMount = 15,
    kStepFlags = 16,
};

struct fork_plan {
    int fork;
    uint64_t size;   // logical bytes
    uint32_t blocks; // allocated blocks
    std::vector<HFSPlusExtentDescriptor> runs;
};

int fork_extents(HFSFile *file, int fork, std::vector<HFSPlusExtentDescriptor> *out) {
    uint32_t count = 0;
    if (hfs_extents(file, fork, nullptr, &count) < 0) return -1;
    out->assign(count, HFSPlusExtentDescriptor{0, 0});
    uint32_t capacity = count;
    if (hfs_extents(file, fork, out->data(), &capacity) < 0 || capacity != count) return -1;
    return 0;
}

void give_back(HFSVolume *volume, std::vector<fork_plan> &plans) {
    for (auto &p : plans) {
        for (const auto &run : p.runs) (void)hfs_release(volume, &run);
        p.runs.clear();
    }
}

// All the fork's blocks in one run, else (without `contiguous`) in as many
// as the free space takes. The runs are marked; -1 leaves those already
// taken in the plan for give_back.
int allocate(HFSVolume *volume, fork_plan &p, bool contiguous) {
    HFSPlusExtentDescriptor run{0, p.blocks};
    if (hfs_allocate_extent(volume, &run) == 0) {
        p.runs.push_back(run);
        return 0;
    }
    if (contiguous) return -1;
    hfs_error_clear();
    for (uint32_t left = p.blocks; left > 0;) {
        run = {0, left};
        if (hfs_allocate_contiguous(volume, &run, true) < 0 || run.blockCount == 0 ||
            run.blockCount > left || hfs_mark_allocated(volume, &run) < 0)
            return -1;
        p.runs.push_back(run);
        left -= run.blockCount;
    }
    return 0;
}

// Writes `length` bytes at byte `offset` of the fork's new runs.
int write_runs(HFSVolume *volume, const fork_plan &p, uint64_t offset, const uint8_t *bytes,
               uint64_t length) {
    const uint64_t block = hfs_block_size(volume);
    cache_ref cache = hfs_volume_cache(volume);
    uint64_t run_at = 0;
    for (const auto &run : p.runs) {
        const uint64_t run_bytes = uint64_t(run.blockCount) * block;
        if (length == 0) break;
        if (offset < run_at + run_bytes) {
            const uint64_t inside = offset - run_at;
            const uint64_t n = std::min(length, run_bytes - inside);
            const uint64_t where =
                hfs_volume_offset(volume) + uint64_t(run.startBlock) * block + inside;
            if (cache_write(cache, where, bytes, n) < 0) return -1;
            offset += n;
            bytes += n;
            length -= n;
        }
        run_at += run_bytes;
    }
    return length == 0 ? 0 : -1;
}

struct relocation {
    HFSVolume *volume;
    const online_defrag_calls &calls;
    unsigned step = 0;
    std::vector<fork_plan> plans;

    int fail(unsigned at, int error) {
        step = at;
        return error;
    }
};

// Copies every fork into its runs. 0 or an errno.
int copy_forks(relocation &r, HFSFile *file, bool link) {
    const uint64_t block = hfs_block_size(r.volume);
    const uint64_t data_size = r.plans[0].size, rsrc_size = r.plans[1].size;
    uint64_t largest = 0;
    for (const auto &p : r.plans) largest = std::max(largest, uint64_t(p.blocks) * block);
    std::vector<uint8_t> buffer(size_t(std::min(largest, kOnlineDefragChunk)));
    for (const auto &p : r.plans) {
        const uint64_t total = uint64_t(p.blocks) * block;
        for (uint64_t at = 0; at < total;) {
            const uint64_t n = std::min(total - at, kOnlineDefragChunk);
            const uint64_t logical = at < p.size ? std::min(n, p.size - at) : 0;
            if (logical) {
                const int64_t got = hfs_read(file, p.fork, int64_t(at), buffer.data(), logical);
                // A fork that ends early was changed under the copy.
                if (got < 0) return r.fail(kStepRead, EIO);
                if (uint64_t(got) != logical) return r.fail(kStepRead, EBUSY);
            }
            std::memset(buffer.data() + logical, 0, size_t(n - logical));
            if (write_runs(r.volume, p, at, buffer.data(), n) < 0) return r.fail(kStepWrite, EIO);
            at += n;
            if (logical && !link && r.calls.progress) {
                if (p.fork == HFSDataFork)
                    r.calls.progress(at < p.size ? at : p.size, data_size, 0, rsrc_size);
                else
                    r.calls.progress(data_size, data_size, at < p.size ? at : p.size, rsrc_size);
            }
            if (r.calls.aborted && r.calls.aborted()) return r.fail(kStepAbort, ECANCELED);
            run_chunk_hook(r.volume);
        }
    }
    if (link && r.calls.progress) r.calls.progress(data_size, data_size, 0, 0);
    // The copy is on the disk before any record names it.
    cache_ref cache = hfs_volume_cache(r.volume);
    for (const auto &p : r.plans)
        for (const auto &run : p.runs)
            if (cache_flush_region(cache, hfs_volume_offset(r.volume) + run.startBlock * block,
                                   uint64_t(run.blockCount) * block) < 0)
                return r.fail(kStepDurable, EIO);
    if (cache_sync(cache) < 0) return r.fail(kStepDurable, EIO);
    return 0;
}

// Makes the fork's extents end where its runs end, so that every extent
// lies inside one run.
int split_at_runs(HFSFile *file, const fork_plan &p) {
    uint32_t boundary = 0;
    for (size_t i = 0; i + 1 < p.runs.size(); i++) {
        boundary += p.runs[i].blockCount;
        HFSPlusExtentDescriptor extent;
        uint32_t offset = 0;
        if (hfs_extent_for_block(file, p.fork, boundary, &extent, &offset) < 0) return -1;
        if (offset == 0) continue;
        uint32_t made = 0;
        if (hfs_split_extent(file, p.fork, boundary, &made) < 0 || made != boundary) return -1;
    }
    return 0;
}

// Points the fork's extents at the copy and releases the old runs. Once the
// first record changed there is no way back: a failure after it keeps both
// copies allocated (a leak the check repairs). The merge of the extents
// waits until these records are durable: on a journaled volume a merge
// that rewrites overflow records is a transaction of its own, which must
// not carry the new runs' bits while the old runs' are still set.
int switch_fork(relocation &r, HFSFile *file, const fork_plan &p, bool *changed) {
    if (p.blocks == 0) return 0;
    if (split_at_runs(file, p) < 0) return r.fail(kStepSplit, EIO);
    std::vector<HFSPlusExtentDescriptor> old;
    if (fork_extents(file, p.fork, &old) < 0) return r.fail(kStepSplit, EIO);
    uint64_t file_block = 0;
    size_t run = 0;
    uint64_t run_at = 0;
    for (const auto &e : old) {
        while (run < p.runs.size() && file_block >= run_at + p.runs[run].blockCount)
            run_at += p.runs[run++].blockCount;
        if (run == p.runs.size()) return r.fail(kStepUpdate, EIO);
        const HFSPlusExtentDescriptor to{uint32_t(p.runs[run].startBlock + (file_block - run_at)),
                                         e.blockCount};
        if (hfs_update_extent(file, p.fork, &e, &to) < 0) return r.fail(kStepUpdate, EIO);
        *changed = true;
        file_block += e.blockCount;
    }
    for (const auto &e : old)
        if (hfs_release(r.volume, &e) < 0) return r.fail(kStepRelease, EIO);
    return 0;
}

// The (parent, name) of a volume path; false for the root.
bool split_path(const std::string &path, std::string *folder, std::string *name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return false;
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return true;
}

} // namespace

void online_defrag_set_chunk_hook(std::function<void(HFSVolume *)> hook) {
    std::lock_guard<std::mutex> hold(g_hook_lock);
    g_chunk_hook = std::move(hook);
}

int online_defrag_relocate(HFSVolume *volume, const char *path, bool contiguous,
                           const online_defrag_calls &calls, unsigned *failed_step) {
    relocation r{volume, calls, 0, {}};
    const int status = [&]() -> int {
        if (!hfs_is_hfs_plus(volume) || !hfs_is_writable(volume))
            return r.fail(kStepOpen, EOPNOTSUPP);
        std::string folder, name;
        if (!split_path(path, &folder, &name)) return r.fail(kStepLookup, EOPNOTSUPP);
        const uint32_t parent = hfs_cnid_for_path(volume, folder.c_str());
        hfs_catalog_record record;
        if (!parent || hfs_catalog_get_record(volume, parent, name.c_str(), &record, true) < 0) {
            hfs_error_clear();
            return r.fail(kStepLookup, ENOENT);
        }
        if (record.recordType != kHFSPlusFileRecord) return r.fail(kStepLookup, EOPNOTSUPP);
        const uint32_t record_id = record.file.fileID;
        const bool link = (record.file.permissions.fileMode & S_IFMT) == S_IFLNK;
        HFSFile *file = hfs_open_with_name(volume, parent, name.c_str(), "+&");
        if (!file) return r.fail(kStepOpen, EIO);
        struct closer {
            HFSFile *f;
            ~closer() { hfs_close(f); }
        } close_file{file};
        // The inode's own record for a hard link.
        uint8_t raw[HFS_CATALOG_RECORD_MAX];
        hfs_catalog_record inode;
        bt_iterator *it = hfs_catalog_lookup_cnid(volume, hfs_file_cnid(file), raw, true);
        if (!it || !hfs_catalog_record_to_host(raw, sizeof raw, &inode) ||
            inode.recordType != kHFSPlusFileRecord) {
            if (it) bti_release(it);
            return r.fail(kStepLookup, EIO);
        }
        bti_release(it);
        const uint32_t modified = inode.file.contentModDate;
        for (int fork : {int(HFSDataFork), int(HFSRsrcFork)}) {
            const HFSPlusForkData *fd = hfs_file_fork(file, fork);
            r.plans.push_back({fork, fd->logicalSize, fd->totalBlocks, {}});
        }
        for (auto &p : r.plans)
            if (p.blocks && allocate(volume, p, contiguous) < 0) {
                hfs_error_clear();
                give_back(volume, r.plans);
                return r.fail(kStepAllocate, ENOSPC);
            }
        if (const int error = copy_forks(r, file, link)) {
            give_back(volume, r.plans);
            return error;
        }
        // Another file at the path: nothing to switch. A changed file: busy.
        hfs_catalog_record now;
        if (hfs_catalog_get_record(volume, parent, name.c_str(), &now, true) < 0 ||
            now.recordType != kHFSPlusFileRecord || now.file.fileID != record_id) {
            hfs_error_clear();
            give_back(volume, r.plans);
            return 0;
        }
        it = hfs_catalog_lookup_cnid(volume, hfs_file_cnid(file), raw, true);
        const bool read = it && hfs_catalog_record_to_host(raw, sizeof raw, &inode) &&
                          inode.recordType == kHFSPlusFileRecord;
        if (it) bti_release(it);
        bool same = read && inode.file.contentModDate == modified;
        for (const auto &p : r.plans) {
            const HFSPlusForkData *fd = hfs_file_fork(file, p.fork);
            const HFSPlusForkData &on_disk =
                p.fork == HFSDataFork ? inode.file.dataFork : inode.file.resourceFork;
            same = same && fd->logicalSize == p.size && fd->totalBlocks == p.blocks &&
                   on_disk.logicalSize == p.size && on_disk.totalBlocks == p.blocks;
        }
        if (!same) {
            hfs_error_clear();
            give_back(volume, r.plans);
            return r.fail(kStepRecheck, EBUSY);
        }
        if (calls.before_switch)
            if (const int error = calls.before_switch()) {
                give_back(volume, r.plans);
                return r.fail(kStepClaim, error);
            }
        bool changed = false;
        for (const auto &p : r.plans)
            if (const int error = switch_fork(r, file, p, &changed)) {
                if (!changed) give_back(volume, r.plans);
                return error;
            }
        if (hfs_fs_sync(volume) < 0) return r.fail(kStepSync, EIO);
        for (const auto &p : r.plans)
            if (p.blocks && hfs_collapse_extents(file, p.fork) < 0)
                return r.fail(kStepCollapse, EIO);
        if (hfs_fs_sync(volume) < 0) return r.fail(kStepSync, EIO);
        return 0;
    }();
    if (failed_step) *failed_step = r.step;
    return status;
}

namespace {

// What a request needs of the helper: abort, progress and the extension.
struct request_state {
    invocation *inv;
    std::string path;
    bool check;
    unsigned line = 0;

    int fail(unsigned at, int error) {
        line = at;
        return error;
    }
};

// A decimal number; false for anything else.
bool decimal_flag(const std::string &word, bool *value) {
    if (word.empty() || word.size() > 9 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *value = std::strtoul(word.c_str(), nullptr, 10) != 0;
    return true;
}

int in_use_errno(request_state &s) {
    const int status = ohkc_in_use(s.path.c_str());
    switch (status) {
    case OHKC_NOT_IN_USE:
        return 0;
    case OHKC_NOT_FOUND:
        fprintf(stderr, "online_defrag: `%s' not found\n", s.path.c_str());
        return ENOENT;
    case OHKC_BUSY:
        return EBUSY;
    case OHKC_CANCELLED:
        return ECANCELED;
    default:
        fprintf(stderr, "online_defrag: ohkc_is_in_use returned %d\n", status);
        return EINVAL;
    }
}

// The claim and the second look of the extension before the switch.
int claim_errno(request_state &s) {
    const int claim = ohkc_claim(s.path.c_str());
    if (claim == OHKC_BUSY) return EBUSY;
    if (claim != OHKC_NOT_IN_USE) return EINVAL;
    switch (ohkc_in_use(s.path.c_str())) {
    case OHKC_NOT_IN_USE:
        return 0;
    case OHKC_BUSY:
        return EBUSY;
    case OHKC_CANCELLED:
        return ECANCELED;
    default:
        return EINVAL;
    }
}

int open_device(const std::string &device, cache_ref *cache) {
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    if (!descriptor) {
        close(fd);
        return -1;
    }
    *cache = simple_cache_create(descriptor, 512);
    cache_release(descriptor);
    return *cache ? 0 : -1;
}

enum class file_kind { missing, regular, link, other, unreadable };

file_kind kind_of(cache_ref cache, const std::string &path) {
    HFSVolume *volume = hfs_open(cache, 0, 0, cache_size(cache), "r{");
    if (!volume) return file_kind::unreadable;
    file_kind kind = file_kind::missing;
    std::string folder, name;
    hfs_catalog_record record;
    if (!split_path(path, &folder, &name)) {
        kind = file_kind::other;
    } else if (const uint32_t parent = hfs_cnid_for_path(volume, folder.c_str());
               parent && hfs_catalog_get_record(volume, parent, name.c_str(), &record, true) == 0) {
        kind = record.recordType != kHFSPlusFileRecord                  ? file_kind::other
               : (record.file.permissions.fileMode & S_IFMT) == S_IFLNK ? file_kind::link
                                                                        : file_kind::regular;
    }
    hfs_error_clear();
    (void)hfs_fs_close(volume);
    return kind;
}

int defragment(request_state &s, const std::vector<std::string> &words) {
    bool contiguous = false;
    if (!decimal_flag(words[2], &s.check) || !decimal_flag(words[3], &contiguous))
        return s.fail(kStepFlags, EINVAL);
    s.path = words[1];
    if (s.path.find('/') == std::string::npos) {
        char here[4096];
        if (!getcwd(here, sizeof here)) return s.fail(kStepLookup, ENOTDIR);
        s.path = std::string(here) + "/" + s.path;
    }
    ohkc_simulated_file where;
    const int found = ohkc_find_simulated_file(s.path, diskarb::mt_default_state_dir(), &where);
    if (found < 0) return s.fail(kStepLookup, EINVAL);
    // A real file system, or a volume the kernel mounted: never written here.
    if (found == 0) return s.fail(kStepMount, EOPNOTSUPP);
    // One request at a time writes a volume: two opens of one device would
    // each keep a cache of their own and overwrite each other's changes.
    static std::mutex writing;
    std::lock_guard<std::mutex> one_at_a_time(writing);
    cache_ref cache = nullptr;
    if (open_device(where.device, &cache) < 0) return s.fail(kStepOpen, errno ? errno : EIO);
    hfs_error_clear();
    // What the path names, seen without writing: only regular files are
    // asked about, folders are refused before that.
    file_kind kind = kind_of(cache, where.volume_path);
    int status = 0;
    if (kind == file_kind::unreadable) status = s.fail(kStepOpen, EIO);
    if (kind == file_kind::other) status = s.fail(kStepLookup, EOPNOTSUPP);
    if (!status && s.check && kind != file_kind::link) {
        status = in_use_errno(s);
        if (status) s.line = kStepLookup;
    }
    if (!status && kind == file_kind::missing) status = s.fail(kStepLookup, ENOENT);
    HFSVolume *volume = nullptr;
    if (!status && !(volume = hfs_open(cache, 0, 0, cache_size(cache), "w{")))
        status = s.fail(kStepOpen, EIO);
    if (volume) {
        online_defrag_calls calls;
        calls.progress = [](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
            send_progress("%llu %llu %llu %zd", (unsigned long long)a, (unsigned long long)b,
                          (unsigned long long)c, ssize_t(d));
        };
        calls.aborted = [] { return invocation_aborted(); };
        if (s.check) calls.before_switch = [&s] { return claim_errno(s); };
        unsigned step = 0;
        status =
            online_defrag_relocate(volume, where.volume_path.c_str(), contiguous, calls, &step);
        if (status) s.line = step;
        if (hfs_fs_close(volume) < 0 && status == 0) status = s.fail(kStepSync, EIO);
    }
    if (s.check) ohkc_release();
    hfs_error_clear();
    cache_release(cache);
    return status;
}

void online_defrag_handler(invocation *inv) {
    if (const int status = authorise_right(nullptr, 1)) {
        (void)status; // refused or forwarded: the request gets no reply of its own
        return;
    }
    request_state s{inv, "", false, 0};
    const int status = defragment(s, inv->words);
    // A file in use or changed is an expected outcome and logs nothing.
    if (status != 0 && status != EBUSY) {
        fprintf(stderr, "online_defrag: failed (line %u, %d)\n", s.line, status);
        fprintf(stderr, "online_defrag: failed to defragment %s, error %d\n", inv->words[1].c_str(),
                status);
    }
    send_reply(inv, status);
}

void ohkc_is_in_use_handler(invocation *inv) {
    // It may load the extension and looks at the path as root.
    if (const int status = authorise_right(nullptr, 1)) return send_reply(inv, status);
    send_reply(inv, ohkc_in_use(inv->words[1].c_str()));
}

helper_command_registration g_online_defrag{
    {nullptr, "online_defrag", online_defrag_handler, 4, 4}};
helper_command_registration g_ohkc_is_in_use{
    {nullptr, "ohkc_is_in_use", ohkc_is_in_use_handler, 2, 2}};

} // namespace
