// fsck_hfs: checks an HFS+ volume on a device or image file with the HFS+
// library's consistency check, and repairs what that check can repair.
//
//   fsck_hfs [-dfglnpqy] [-m mode] device
//
// -n verifies, -y repairs (the last of the two wins); -f checks even a
// cleanly unmounted volume under -p; -l checks a mounted volume without
// writing; -q only tells whether the volume was unmounted cleanly; -g writes
// machine-readable lines; -d adds the library's log lines; -m's value is
// accepted and ignored.
//
// The -g form, one message at a time:
//   (S, "format", N)   a status message; N argument lines follow, each an
//                      argument for a "%@" of the format
//   (E, "%@", 1)       a problem; the next line is its text, so that no "%"
//                      of the text is ever read as a placeholder
//   (NN)               progress in percent
// Any other line is a message of its own ("ERROR: ..." for a failure).
//
// Exit status: 0 clean, 1 repaired, 3 dirty (-q), 4 problems left,
// 8 operational error, 16 usage error.
#include "libfsutils/btree/bt_check.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"
#include "platform/diskarb/mount_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

const char hfs_error_module[] = "tools/fsck_hfs";

enum : int {
    kExitClean = 0,
    kExitRepaired = 1,
    kExitDirty = 3,
    kExitProblemsLeft = 4,
    kExitOperational = 8,
    kExitUsage = 16,
};

struct Options {
    bool detail = false, force = false, machine = false, live = false;
    bool preen = false, quick = false, repair = false;
    const char *device = nullptr;
};

constexpr uint64_t kCacheChunks = 64;

Options g_options;
// The library's log lines of the current check.
std::vector<std::string> g_log;

// A library line without the source place it begins with
// ("file:line (from 0x...): "), and a tree's tag "(:/Catalog File/:) " as
// "Catalog File: ".
std::string without_place(const std::string &line) {
    std::string text = line;
    const size_t from = text.find(" (from 0x");
    const size_t end = from == std::string::npos ? from : text.find("): ", from);
    if (end != std::string::npos && text.find(' ') == from) text.erase(0, end + 3);
    if (text.rfind("(:/", 0) == 0) {
        const size_t close = text.find("/:) ");
        if (close != std::string::npos)
            text = text.substr(3, close - 3) + ": " + text.substr(close + 4);
    }
    return text;
}

void collect_log(const char *line) {
    g_log.push_back(without_place(line));
}

// An argument or problem text is one line of output: line breaks and other
// control characters would start a message of their own.
std::string one_line(const std::string &text) {
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void put_line(const std::string &line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// A status message: the format's "%@" take the arguments in order.
void status(const char *format, std::initializer_list<std::string> arguments = {}) {
    if (g_options.machine) {
        put_line("(S, \"" + std::string(format) + "\", " + std::to_string(arguments.size()) + ")");
        for (const std::string &a : arguments) put_line(one_line(a));
        return;
    }
    std::string text = "** ";
    auto next = arguments.begin();
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == '@' && next != arguments.end()) {
            text += one_line(*next++);
            ++p;
        } else {
            text += *p;
        }
    }
    put_line(text);
}

void problem(const std::string &text) {
    if (g_options.machine) {
        put_line("(E, \"%@\", 1)");
        put_line(one_line(text));
    } else {
        put_line("   " + one_line(text));
    }
}

void progress(unsigned percent) {
    if (g_options.machine) put_line("(" + std::to_string(percent) + ")");
}

int operational_error(const std::string &text) {
    put_line("ERROR: " + one_line(text));
    return kExitOperational;
}

// The library's lines under -d, marked so that none reads as a message.
void flush_log() {
    if (g_options.detail)
        for (const std::string &line : g_log) put_line("HFS: " + one_line(line));
    g_log.clear();
}

int usage() {
    fprintf(stderr, "usage: fsck_hfs [-dfglnpqy] [-m mode] device\n"
                    "  -d  show the checker's detail\n"
                    "  -f  check even a cleanly unmounted volume with -p\n"
                    "  -g  machine-readable output\n"
                    "  -l  check a mounted volume without writing\n"
                    "  -m  accepted and ignored\n"
                    "  -n  verify only\n"
                    "  -p  check only a volume that was not unmounted cleanly\n"
                    "  -q  only tell whether the volume was unmounted cleanly\n"
                    "  -y  repair what the check finds\n");
    return kExitUsage;
}

bool parse_options(int argc, char **argv) {
    opterr = 0;
    int c;
    // "+": options end at the first operand, as the helper reads them when it
    // decides which rights a run needs; a -y after the device is no option.
    while ((c = getopt(argc, argv, "+dfglm:npqruy")) != -1) {
        switch (c) {
        case 'd':
            g_options.detail = true;
            break;
        case 'f':
            g_options.force = true;
            break;
        case 'g':
            g_options.machine = true;
            break;
        case 'l':
            g_options.live = true;
            break;
        case 'm':
            break;
        case 'n':
            g_options.repair = false;
            break;
        case 'p':
            g_options.preen = true;
            break;
        case 'q':
            g_options.quick = true;
            break;
        case 'y':
            g_options.repair = true;
            break;
        default:
            // -r and -u rebuild trees and scan for free space: not offered.
            if (c == 'r' || c == 'u')
                fprintf(stderr, "fsck_hfs: -%c is not supported\n", c);
            else
                fprintf(stderr, "fsck_hfs: unknown option -%c\n", optopt);
            return false;
        }
    }
    if (optind != argc - 1) return false;
    g_options.device = argv[optind];
    // A check of a mounted volume never writes.
    if (g_options.live) g_options.repair = false;
    return true;
}

// The device's length in bytes: a block device's size, a file's length.
bool device_length(int fd, uint64_t *length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) return ioctl(fd, BLKGETSIZE64, length) == 0;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return false;
    }
    *length = static_cast<uint64_t>(st.st_size);
    return true;
}

// Whether the kernel has the block device mounted: a repair then refuses.
bool kernel_mounted(const char *device) {
    struct stat st;
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    std::vector<diskarb::MountInfo> mounts;
    if (diskarb::mountinfo_read(mounts) != 0) return false;
    for (const auto &m : mounts)
        if (m.major == major(st.st_rdev) && m.minor == minor(st.st_rdev)) return true;
    return false;
}

std::string error_text() {
    char *m = hfs_error_message();
    std::string text = m ? m : "unknown error";
    free(m);
    return text;
}

struct OpenVolume {
    cache_ref cache = nullptr;
    HFSVolume *volume = nullptr;
    int open_errno = 0;
    ~OpenVolume() { close(); }
    // `refused`: a refused repair puts back the header sectors the
    // writable open rewrote, when it wrote nothing else; after a write it
    // leaves the volume marked in use (answer 1).
    int close(bool refused = false) {
        int result = 0;
        if (volume) result = refused ? hfs_fs_close_refused(volume) : hfs_fs_close(volume);
        volume = nullptr;
        if (cache) cache_release(cache);
        cache = nullptr;
        return result;
    }
    bool open(const char *device, bool writable, bool for_repair = false) {
        hfs_error_clear();
        const int fd = ::open(device, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        uint64_t length = 0;
        if (fd < 0 || !device_length(fd, &length)) {
            open_errno = errno;
            if (fd >= 0) ::close(fd);
            return false;
        }
        cache_ref device_cache = jt_fd_create_with_fd(fd);
        if (!device_cache) {
            open_errno = errno;
            return false;
        }
        // A small chunk cache of our own: the check reads each node about
        // once, and the library's default pool costs more to set up and
        // clear than the whole walk of a large catalog gains from it.
        cache = simple_cache_create(device_cache, kCacheChunks);
        cache_release(device_cache);
        if (!cache) {
            open_errno = errno;
            return false;
        }
        volume = for_repair ? hfs_open_for_repair(cache, 0, 0, length, "r+{")
                            : hfs_open(cache, 0, 0, length, writable ? "r+{" : "r{");
        return volume != nullptr;
    }
};

std::string kind_of(HFSVolume *v) {
    const bool journaled = hfs_volume_attributes(v) & kHFSVolumeJournaledMask;
    std::string kind = hfs_signature(v) == kHFSXSigWord      ? "HFSX"
                       : hfs_signature(v) == kHFSPlusSigWord ? "HFS Plus"
                                                             : "HFS";
    return journaled && kind != "HFS" ? "Journaled " + kind : kind;
}

std::string name_of(HFSVolume *v) {
    char name[1024];
    return hfs_get_volume_name(v, name, sizeof name) >= 0 ? std::string(name) : std::string();
}

bool cleanly_unmounted(HFSVolume *v) {
    return (hfs_volume_attributes(v) &
            (kHFSVolumeUnmountedMask | kHFSBootVolumeInconsistentMask)) == kHFSVolumeUnmountedMask;
}

// One pass of the check; true when the volume is consistent. Problems are
// reported as they are found. The library walks each tree once and has no
// progress of its own to tell, so progress marks the pass's start and end.
// The last check's summary: the error it pushed, "" when it passed.
std::string g_summary;

// Free nodes of the system trees that still hold bytes: the library's
// check lets them pass (its open must accept them), other checkers do not.
// The repair's map rebuild erases those of the catalog and extents trees,
// the repair's check those of a sound attributes tree.
bool unused_nodes_erased(HFSVolume *v) {
    for (unsigned index : {HFS_BTREE_CATALOG, HFS_BTREE_EXTENTS, HFS_BTREE_ATTRIBUTES}) {
        bt_tree *tree = hfs_volume_btree(v, index);
        if (!tree) continue;
        const int found = bt_unerased_free_nodes(tree);
        if (found == 0) continue;
        hfs_error_clear();
        if (found < 0)
            hfs_log("The %s b-tree's free nodes could not be read",
                    index == HFS_BTREE_CATALOG   ? "catalog"
                    : index == HFS_BTREE_EXTENTS ? "extents overflow"
                                                 : "attributes");
        (void)HFS_ERROR(HFS_ERR_INCONSISTENT, 0, "Unused B-tree nodes are not erased");
        return false;
    }
    return true;
}

bool check(HFSVolume *v, int fix) {
    g_log.clear();
    hfs_error_clear();
    progress(0);
    status(fix ? "Repairing volume bitmap and b-tree maps."
               : "Checking catalog file, extents overflow file and volume bitmap.");
    int result = hfs_check_volume(v, fix, 0);
    if (result == 0 && !fix && !unused_nodes_erased(v)) result = -1;
    const std::vector<std::string> lines = g_log;
    flush_log();
    progress(100);
    g_summary.clear();
    if (result == 0) return true;
    // The pushed error last; the log lines before it tell the detail (the
    // push's own log line is left out).
    const std::string summary = error_text();
    g_summary = summary;
    for (const std::string &line : lines)
        if (line.find(summary) == std::string::npos) problem(line);
    problem(summary);
    return false;
}

// Problems of a tree's node map and header, which the repair rebuilds from
// a walk (a header naming an emptied sole leaf included).
bool map_problem(const std::string &line) {
    for (const char *text :
         {"not marked allocated in b-tree map", "not market allocated in b-tree map",
          "more free nodes than total nodes", "wrong number of nodes for b-tree depth",
          "leafRecords in the b-tree header is", "the b-tree's only leaf"})
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The repair rebuilds the trees' node maps from a walk of their nodes: a
// walk that cannot reach every node in use would mark the others free, and
// a later write would reuse them. So it runs only on trees whose only
// problems lie in the map, every problem counted.
// A torn tree (its index or its header's pointers wrong) is rebuilt from
// its leaf records by the repair instead; the walk of forks below needs
// sound trees, so the repair's own check judges them after the rebuild.
bool repairable(HFSVolume *v) {
    // What the check says its repair cannot mend: the volume is not opened
    // for writing at all. (Items and thread records that do not pair are
    // mended: a thread is made again from its item's key.)
    if (g_summary.find("repair this check cannot make") != std::string::npos) {
        problem("Cannot repair: " + g_summary);
        return false;
    }
    bool torn = false, extents_torn = false;
    for (unsigned index : {HFS_BTREE_CATALOG, HFS_BTREE_EXTENTS, HFS_BTREE_ATTRIBUTES}) {
        bt_tree *tree = hfs_volume_btree(v, index);
        if (!tree) continue;
        if (bt_check_structure(tree) != BT_CHECK_OK) {
            // The library rebuilds no tree behind a journal's back: told
            // before anything is opened for writing.
            if (hfs_volume_attributes(v) & kHFSVolumeJournaledMask) {
                problem("Cannot repair: a b-tree of this journaled volume is damaged; it is not "
                        "rebuilt");
                return false;
            }
            hfs_error_clear();
            if (hfs_tree_rebuild_possible(v, index) != 0) {
                problem("Cannot repair: " + error_text());
                return false;
            }
            torn = true;
            extents_torn = extents_torn || index == HFS_BTREE_EXTENTS;
            continue;
        }
        // The repair rebuilds no map of the attributes tree: a torn one is
        // its business, and free nodes that hold bytes, which it erases
        // only where the map marks exactly the nodes in use.
        if (index == HFS_BTREE_ATTRIBUTES) {
            if (bt_unerased_free_nodes(tree) != 0 && bt_check_strict(tree) != BT_CHECK_OK) {
                problem("Cannot repair: the attributes b-tree's free nodes hold bytes, and its "
                        "map does not tell which nodes are free");
                return false;
            }
            continue;
        }
        const std::vector<std::string> saved = g_log;
        g_log.clear();
        const int result = bt_check(tree, false, nullptr, true);
        bool sound = result != BT_CHECK_UNABLE;
        for (const std::string &line : g_log) sound = sound && map_problem(line);
        if (!sound) {
            for (const std::string &line : g_log)
                if (!map_problem(line)) problem("Cannot repair: " + line);
        }
        g_log = saved;
        if (!sound) return false;
    }
    // With a torn tree the walk of forks may not see every fork before the
    // rebuild; what it does see and cannot mend is refused now, before
    // anything is written. A torn extents tree hides overflow records, so
    // that forks look short: nothing is judged through it. A refusal the
    // rebuild leaves to find closes with the volume marked as needing
    // repair.
    if (torn && extents_torn) return true;
    if (torn) {
        const std::vector<std::string> kept = g_log;
        hfs_error_clear();
        const bool planned = hfs_plan_fork_repair(v) == 0;
        const std::string why = planned ? std::string() : error_text();
        g_log = kept;
        hfs_error_clear();
        if (why.find("repair this check cannot make") != std::string::npos) {
            problem("Cannot repair: " + why);
            return false;
        }
        return true;
    }
    // The repair of the forks is planned here, before the writable open:
    // forks that stop at an empty slot or lack blocks for their bytes, an
    // extent past the end that holds the file's bytes, shared blocks with
    // no free room for a copy, are refused with nothing written.
    hfs_error_clear();
    const std::vector<std::string> saved = g_log;
    g_log.clear();
    const bool marked = hfs_plan_fork_repair(v) == 0;
    const std::vector<std::string> why = g_log;
    g_log = saved;
    if (!marked) {
        const std::string summary = error_text();
        for (const std::string &line : why)
            if (line.find(summary) == std::string::npos) problem("Cannot repair: " + line);
        problem("Cannot repair: " + summary);
        return false;
    }
    return true;
}

// Errors of the open that say the primary volume header is unusable.
bool header_unusable(uint32_t code) {
    return code == HFS_ERR_UNRECOGNISED_VOLUME_HEADER || code == HFS_ERR_UNSUPPORTED_VERSION ||
           code == HFS_ERR_BAD_BLOCK_SIZE || code == HFS_ERR_VOLUME_TOO_SMALL;
}

uint16_t be16_at(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32_at(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A sound HFS Plus or HFSX volume header that fits in `length` bytes.
bool sound_plus_header(const uint8_t *h, uint64_t length) {
    const bool plus = be16_at(h) == kHFSPlusSigWord && be16_at(h + 2) == kHFSPlusVersion;
    const bool hfsx = be16_at(h) == kHFSXSigWord && be16_at(h + 2) == kHFSXVersion;
    const uint32_t block = be32_at(h + 40);
    return (plus || hfsx) && block >= 512 && (block & (block - 1)) == 0 &&
           uint64_t(block) * be32_at(h + 44) <= length;
}

// A wrapper's master directory block that holds an HFS Plus volume whose
// own header, where the block says it lies, is sound.
bool sound_wrapper(int fd, const uint8_t *mdb, uint64_t length) {
    if (be16_at(mdb) != kHFSSigWord || be16_at(mdb + 0x7C) != kHFSPlusSigWord) return false;
    const uint32_t block = be32_at(mdb + 0x14);
    if (block < 512 || block % 512) return false;
    const uint64_t start =
        uint64_t(be16_at(mdb + 0x1C)) * 512 + uint64_t(be16_at(mdb + 0x7E)) * block;
    const uint64_t size = uint64_t(be16_at(mdb + 0x80)) * block;
    uint8_t header[512];
    return size >= 3 * 1024 && start + size <= length &&
           pread(fd, header, sizeof header, off_t(start + 1024)) == ssize_t(sizeof header) &&
           sound_plus_header(header, size);
}

// The alternate volume header (1024 bytes before the end of the device's
// last whole sector) when it is a sound HFS Plus or HFSX header, or the
// alternate master directory block of a sound wrapper (*wrapper set).
bool read_alternate(int fd, uint64_t length, uint8_t *sector, uint64_t *at, bool *wrapper) {
    if (length < 3 * 1024) return false;
    *at = length / 512 * 512 - 1024;
    if (pread(fd, sector, 512, off_t(*at)) != 512) return false;
    *wrapper = be16_at(sector) == kHFSSigWord;
    return *wrapper ? sound_wrapper(fd, sector, length) : sound_plus_header(sector, length);
}

// A primary header that the open refused, with an intact alternate: told
// as a problem; a repair writes the primary back from the alternate (one
// sector, made durable) so that the check can go on. Answers an exit
// status, or -1 when the check goes on.
int restore_primary() {
    const int fd = ::open(g_options.device, (g_options.repair ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    uint64_t length = 0, at = 0;
    uint8_t sector[512];
    bool wrapper = false;
    const bool intact =
        fd >= 0 && device_length(fd, &length) && read_alternate(fd, length, sector, &at, &wrapper);
    if (!intact) {
        if (fd >= 0) ::close(fd);
        return -2;
    }
    if (wrapper)
        problem("Invalid primary master directory block of the HFS wrapper; the alternate at "
                "byte " +
                std::to_string(at) + " is intact");
    else
        problem("Invalid primary volume header; the alternate volume header at byte " +
                std::to_string(at) + " is intact");
    if (!g_options.repair) {
        ::close(fd);
        status("The volume %@ needs to be repaired.", {std::string(g_options.device)});
        return kExitProblemsLeft;
    }
    status(wrapper ? "Restoring the wrapper's primary master directory block from the alternate."
                   : "Restoring the primary volume header from the alternate.");
    const bool written =
        pwrite(fd, sector, sizeof sector, 1024) == ssize_t(sizeof sector) && fdatasync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written)
        return operational_error(std::string("cannot write the primary volume header: ") +
                                 strerror(saved));
    return -1;
}

// A volume marked journaled whose journal info block names no journal at
// all (neither in the volume nor on another device): the bit is wrong, not
// the volume. Told as a problem; a repair clears the bit in the primary
// header (made durable) so that the check can go on. Answers an exit status,
// -1 when the check goes on, -2 when the volume is not such a one.
int clear_journaled_bit() {
    const int fd = ::open(g_options.device, (g_options.repair ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    uint8_t header[512], info[4];
    const auto be32 = [](const uint8_t *p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    bool orphan = fd >= 0 && pread(fd, header, sizeof header, 1024) == ssize_t(sizeof header);
    const uint32_t attributes = orphan ? be32(header + 4) : 0;
    orphan = orphan && (attributes & kHFSVolumeJournaledMask) &&
             pread(fd, info, sizeof info, off_t(uint64_t(be32(header + 12)) * be32(header + 40))) ==
                 ssize_t(sizeof info) &&
             (be32(info) & (kJIJournalInFSMask | kJIJournalOnOtherDeviceMask)) == 0;
    if (!orphan) {
        if (fd >= 0) ::close(fd);
        return -2;
    }
    problem("The volume is marked journaled but has no journal");
    if (!g_options.repair) {
        ::close(fd);
        status("The volume %@ needs to be repaired.", {std::string(g_options.device)});
        return kExitProblemsLeft;
    }
    status("Clearing the volume's journaled bit.");
    const uint32_t cleared = attributes & ~uint32_t(kHFSVolumeJournaledMask);
    const uint8_t bytes[4] = {uint8_t(cleared >> 24), uint8_t(cleared >> 16), uint8_t(cleared >> 8),
                              uint8_t(cleared)};
    const bool written =
        pwrite(fd, bytes, sizeof bytes, 1024 + 4) == ssize_t(sizeof bytes) && fdatasync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written)
        return operational_error(std::string("cannot write the volume header: ") + strerror(saved));
    return -1;
}

// A journal info block the primary header places past the volume's end:
// the journal cannot be found, and the open fails. Where the alternate
// header names a block inside the volume that holds a journal info block
// for a journal inside it, a repair writes that block number into the
// primary header (made durable); else nothing is written. Answers an exit
// status, -1 when the check goes on, -2 when the volume is not such a one.
int restore_journal_info_block() {
    const int fd = ::open(g_options.device, (g_options.repair ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    uint8_t header[512], alternate[512], info[52];
    uint64_t length = 0, at = 0;
    bool wrapper = false;
    bool outside = fd >= 0 && device_length(fd, &length) &&
                   pread(fd, header, sizeof header, 1024) == ssize_t(sizeof header) &&
                   sound_plus_header(header, length) &&
                   (be32_at(header + 4) & kHFSVolumeJournaledMask);
    const uint32_t block_size = outside ? be32_at(header + 40) : 0;
    const uint32_t blocks = outside ? be32_at(header + 44) : 0;
    const uint32_t named = outside ? be32_at(header + 12) : 0;
    outside = outside && named >= blocks;
    if (!outside) {
        if (fd >= 0) ::close(fd);
        return -2;
    }
    problem("The journal info block at block " + std::to_string(named) +
            " lies past the end of the volume (" + std::to_string(blocks) + " blocks)");
    // The alternate's block, when it holds a journal info block naming a
    // journal inside the volume.
    const uint64_t volume_bytes = uint64_t(blocks) * block_size;
    uint32_t other = 0;
    if (read_alternate(fd, length, alternate, &at, &wrapper) && !wrapper &&
        be32_at(alternate + 40) == block_size && be32_at(alternate + 12) < blocks &&
        pread(fd, info, sizeof info, off_t(uint64_t(be32_at(alternate + 12)) * block_size)) ==
            ssize_t(sizeof info)) {
        const uint64_t offset = uint64_t(be32_at(info + 36)) << 32 | be32_at(info + 40);
        const uint64_t size = uint64_t(be32_at(info + 44)) << 32 | be32_at(info + 48);
        if ((be32_at(info) & kJIJournalInFSMask) &&
            !(be32_at(info) & kJIJournalOnOtherDeviceMask) && size > 0 && offset < volume_bytes &&
            size <= volume_bytes - offset)
            other = be32_at(alternate + 12);
    }
    if (!g_options.repair || other == 0) {
        ::close(fd);
        if (g_options.repair)
            problem("Cannot repair: the alternate volume header names no journal info block "
                    "inside the volume either");
        status(g_options.repair ? "The volume %@ could not be repaired."
                                : "The volume %@ needs to be repaired.",
               {std::string(g_options.device)});
        return kExitProblemsLeft;
    }
    status("Restoring the journal info block's place from the alternate volume header.");
    const uint8_t bytes[4] = {uint8_t(other >> 24), uint8_t(other >> 16), uint8_t(other >> 8),
                              uint8_t(other)};
    const bool written =
        pwrite(fd, bytes, sizeof bytes, 1024 + 12) == ssize_t(sizeof bytes) && fdatasync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written)
        return operational_error(std::string("cannot write the volume header: ") + strerror(saved));
    return -1;
}

// A consistent volume left marked in use: a writable open and a clean close
// mark it unmounted cleanly (and leave its journal empty), made durable.
bool mark_clean(std::string *error) {
    OpenVolume writer;
    if (!writer.open(g_options.device, true) || writer.close() != 0) {
        *error = writer.open_errno ? strerror(writer.open_errno) : error_text();
        return false;
    }
    return true;
}

int run() {
    if (g_options.repair && kernel_mounted(g_options.device))
        return operational_error(std::string(g_options.device) +
                                 " is mounted; unmount it before a repair");
    OpenVolume reader;
    bool restored = false;
    if (!reader.open(g_options.device, false) && reader.cache && !reader.open_errno &&
        header_unusable(hfs_error_code()) && !g_options.quick) {
        // The open's error stays on the stack when the alternate is no help.
        const int rc = restore_primary();
        if (rc >= 0) return rc;
        if (rc == -1) {
            reader.close();
            restored = true;
            reader.open(g_options.device, false);
        }
    }
    if (!reader.volume && reader.cache && !reader.open_errno &&
        hfs_error_code() == HFS_ERR_READ_JOURNAL_INFO && !g_options.quick) {
        const int rc = restore_journal_info_block();
        if (rc >= 0) return rc;
        if (rc == -1) {
            reader.close();
            restored = true;
            reader.open(g_options.device, false);
        }
    }
    if (!reader.volume && reader.cache && !reader.open_errno &&
        hfs_error_code() == HFS_ERR_JOURNAL_ON_OTHER_DEVICE && !g_options.quick) {
        const int rc = clear_journaled_bit();
        if (rc >= 0) return rc;
        if (rc == -1) {
            reader.close();
            restored = true;
            reader.open(g_options.device, false);
        }
    }
    if (!reader.volume) {
        if (!reader.cache || reader.open_errno)
            return operational_error(std::string("cannot open ") + g_options.device + ": " +
                                     strerror(reader.open_errno));
        if (hfs_error_code() == HFS_ERR_UNRECOGNISED_VOLUME_HEADER)
            return operational_error(std::string(g_options.device) +
                                     " does not hold an HFS Plus volume");
        return operational_error(std::string("cannot open the volume on ") + g_options.device +
                                 ": " + error_text());
    }
    HFSVolume *v = reader.volume;
    const std::string name = name_of(v);
    if (g_options.quick) {
        const bool clean = cleanly_unmounted(v);
        put_line(clean ? "QUICKCHECK ONLY; FILESYSTEM CLEAN" : "QUICKCHECK ONLY; FILESYSTEM DIRTY");
        return clean ? kExitClean : kExitDirty;
    }
    if (g_options.preen && !g_options.force && cleanly_unmounted(v)) {
        status("The volume %@ was unmounted cleanly; no check needed.", {name});
        return kExitClean;
    }
    status("Checking %@ volume.", {kind_of(v)});
    const bool sound = check(v, 0);
    if (sound) {
        const bool dirty = !cleanly_unmounted(v);
        reader.close();
        bool marked = false;
        if (dirty && (g_options.repair || g_options.preen) && !g_options.live) {
            // A repair that wrote says so: the header it rewrote is a
            // repair, not a volume found OK. Preening marks it quietly.
            if (g_options.repair) problem("The volume was not unmounted cleanly");
            std::string error;
            if (!mark_clean(&error))
                return operational_error("cannot mark the volume unmounted cleanly: " + error);
            marked = g_options.repair;
        }
        if (restored || marked) {
            status("The volume %@ was repaired successfully.", {name});
            return kExitRepaired;
        }
        status("The volume %@ appears to be OK.", {name});
        return kExitClean;
    }
    if (!g_options.repair) {
        status("The volume %@ needs to be repaired.", {name});
        return kExitProblemsLeft;
    }
    if (!sound && !repairable(v)) {
        status("The volume %@ could not be repaired.", {name});
        return kExitProblemsLeft;
    }
    reader.close();

    status("Repairing volume.");
    OpenVolume writer;
    // The repair's own check mends what the open's check would refuse.
    if (!writer.open(g_options.device, true, true)) {
        if (!writer.cache || writer.open_errno)
            return operational_error(std::string("cannot open ") + g_options.device +
                                     " for writing: " + strerror(writer.open_errno));
        problem(error_text());
        status("The volume %@ could not be repaired.", {name});
        return kExitProblemsLeft;
    }
    bool repaired_ok = true;
    const bool repaired = check(writer.volume, 1);
    // What a cut inside a tree rebuild left in the root folder goes too.
    if (repaired) {
        g_log.clear();
        hfs_delete_rebuild_leftovers(writer.volume);
        for (const std::string &line : g_log) problem(line);
        g_log.clear();
    }
    const int closed = writer.close(!repaired);
    if (closed < 0) {
        problem(error_text());
        repaired_ok = false;
    }
    if (closed == 1)
        problem("The repair had written part of its work when it stopped: the volume is left "
                "marked as needing repair");
    if (!repaired || !repaired_ok) {
        status("The volume %@ could not be repaired.", {name});
        return kExitProblemsLeft;
    }
    // What the repair left is judged by a fresh read of the device.
    status("Rechecking volume.");
    OpenVolume again;
    if (!again.open(g_options.device, false))
        return operational_error(std::string("cannot open the volume again: ") + error_text());
    if (check(again.volume, 0)) {
        status("The volume %@ was repaired successfully.", {name});
        return kExitRepaired;
    }
    status("The volume %@ could not be repaired.", {name});
    return kExitProblemsLeft;
}

} // namespace

int main(int argc, char **argv) {
    if (!parse_options(argc, argv)) return usage();
    hfs_set_log_handler(collect_log);
    return run();
}
