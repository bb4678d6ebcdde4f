/*
 * Builds volumes on image files, hashes the file forks and listed attributes in them, and judges
 * the volume after an operation against those hashes. The recipe carries the data through: the
 * constructor runs its fill function, which appends the attributes it creates, and snapshot and
 * judge later read back that same list. Opening, patching and judging share one device handle,
 * which a change of the file size replaces. push_high prepares a volume by moving extents towards
 * its end, and leaves the lowest block it reached in a variable that lowest_pushed_block returns.
 */
#include "resize_images.h"

#include "defrag_simulation.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_resize.h"
#include "libhfs/hfs_volume.h"

#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace hfs_test {

namespace {

// Most sizes stop a few bytes short of a block boundary, so the last block has slack that a copy
// must not mistake for content. The run lists give the blocks of each fragment and add up to the
// blocks of the fork: {1, 1, 2} holds the 4 * bs - 9 bytes of the resource fork.
void fill_small(ImageBuilder &b, VolumeRecipe &recipe) {
    const uint32_t bs = recipe.options.block_size;
    const uint32_t docs = b.add_folder(ImageBuilder::kRoot, "Docs");
    b.add_file(ImageBuilder::kRoot, "one", pattern(5 * bs - 17, 1));
    // Eleven fragments: three in an overflow record.
    const uint32_t many =
        b.add_file(docs, "many", pattern(11 * 2 * bs - 5, 2), std::vector<uint32_t>(11, 2));
    const uint32_t rsrc = b.add_file(docs, "with-rsrc", pattern(3 * bs, 3), {1, 2});
    b.set_resource_fork(rsrc, pattern(4 * bs - 9, 4), {1, 1, 2});
    b.add_file(ImageBuilder::kRoot, "empty", "");
    b.add_attribute(many, "inline", "a small value");
    // An attribute has to be listed here as well as built, because snapshots look up just the
    // attributes named in the recipe.
    recipe.attributes.push_back({many, "inline"});
    if (recipe.attribute_forks) {
        b.add_attribute(rsrc, "big", pattern(3 * bs - 3, 5), true);
        recipe.attributes.push_back({rsrc, "big"});
        // Ten runs of one block: the fork-data record holds eight extents, so the last two need an
        // extents record, which makes attribute_extents step past the first record.
        b.add_attribute(many, "frag", pattern(10 * bs - 7, 6), true, std::vector<uint32_t>(10, 1));
        recipe.attributes.push_back({many, "frag"});
    }
}

// Shared by all volumes in the process and overwritten at the end of each push_high, so read it
// before pushing another volume. It is 0 until the first push.
uint32_t g_lowest_pushed = 0;

} // namespace

// The extents of an attribute fork: its fork-data record and the extents
// records after it. Inline attributes have none.
std::vector<HFSPlusExtentDescriptor> attribute_extents(HFSVolume *v, uint32_t cnid,
                                                       const std::string &name, uint64_t *size,
                                                       std::string *inline_value) {
    std::vector<HFSPlusExtentDescriptor> list;
    bt_iterator *it = nullptr;
    // When the lookup finds nothing, `size` and `inline_value` stay untouched; attribute_bytes
    // relies on this to keep its "<missing>" default.
    if (hfs_attr_lookup(v, cnid, name.c_str(), &it) != 1) return list;
    uint32_t dl = 0;
    const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
    // The value of an inline attribute follows its fixed header in the same record. The list stays
    // empty and `size` is not set, so callers tell the inline case by the empty list.
    if (hfs_read_attr_record_type(d, dl) == kHFSPlusAttrInlineData) {
        HFSPlusAttrInlineData head;
        if (inline_value && hfs_decode_attr_inline_data(d, dl, &head))
            inline_value->assign(
                reinterpret_cast<const char *>(d + kHFSPlusAttrInlineDataHeaderSize),
                head.attrSize);
        bti_release(it);
        return list;
    }
    HFSPlusAttrForkData fork;
    if (!hfs_decode_attr_fork_data(d, dl, &fork)) {
        bti_release(it);
        return list;
    }
    *size = fork.theFork.logicalSize;
    const uint32_t total = fork.theFork.totalBlocks;
    HFSPlusAttrExtents more;
    const HFSPlusExtentDescriptor *e = fork.theFork.extents;
    // Blocks gathered so far, across records. For ten one-block extents the first round adds
    // eight, the next record adds two, and the loop ends on reaching `total`.
    uint64_t sum = 0;
    for (;;) {
        for (int i = 0; i < 8 && sum < total; i++) {
            const HFSPlusExtentDescriptor x = e[i];
            if (!x.blockCount) break;
            list.push_back(x);
            sum += x.blockCount;
        }
        if (sum >= total) break;
        hfs_fs_lock(v);
        const int rc = bti_next_unsafe(it);
        hfs_fs_unlock(v);
        if (rc < 0) break;
        d = static_cast<const uint8_t *>(bti_data(it, &dl));
        // The step forward can run past this attribute or meet a record of another type. If it
        // does not decode as an extents record, the walk ends with the extents gathered until
        // then.
        if (!hfs_decode_attr_extents(d, dl, &more)) break;
        // Points into a local that each round decodes into again, which is why the extents go into
        // the list as copies.
        e = more.extents;
    }
    bti_release(it);
    return list;
}

std::string attribute_bytes(HFSVolume *v, uint32_t cnid, const std::string &name) {
    uint64_t size = 0;
    std::string value = "<missing>";
    const auto list = attribute_extents(v, cnid, name, &size, &value);
    if (list.empty()) return value;
    std::string out;
    for (const auto &x : list) {
        // Each extent is read whole, straight through the device cache and not through a file. The
        // volume's own offset is added to the position, so this also works for a volume embedded
        // in a wrapper.
        std::string b(size_t(x.blockCount) * hfs_block_size(v), '\0');
        if (cache_read(hfs_volume_cache(v),
                       hfs_volume_offset(v) + uint64_t(x.startBlock) * hfs_block_size(v), b.data(),
                       b.size()) != 0)
            return "<unreadable>";
        out += b;
    }
    // Drops the slack of the last block. With 512-byte blocks, "big" reads three blocks, 1536
    // bytes, and keeps 1533.
    out.resize(size);
    return out;
}

VolumeRecipe small_volume(uint32_t block_size, bool attribute_forks) {
    VolumeRecipe recipe;
    recipe.options.block_size = block_size;
    recipe.options.size = block_size == 512 ? 4 << 20 : 8 << 20;
    // With 512-byte blocks the three trees get nodes of 4096 bytes, eight blocks each; for other
    // block sizes the defaults of the builder options stand.
    if (block_size == 512) {
        recipe.options.catalog_node_size = recipe.options.extents_node_size =
            recipe.options.attributes_node_size = 4096;
    }
    recipe.attribute_forks = attribute_forks;
    // Only stored here. The attribute list is still empty in the returned recipe and fills up when
    // ResizeImage runs the function on its own copy.
    recipe.fill = fill_small;
    return recipe;
}

// Rounds up twice, first to bytes and then to blocks. 8193 blocks of 512 bytes need 1025 bytes,
// which take three blocks, 1536 bytes. The count is widened before the addition, so one near the
// 32-bit limit does not wrap.
uint64_t bitmap_bytes(uint32_t blocks, uint32_t block_size) {
    const uint64_t bytes = (uint64_t(blocks) + 7) / 8;
    return (bytes + block_size - 1) / block_size * block_size;
}

std::ostream &operator<<(std::ostream &os, const ProgressCall &c) {
    return os << "(" << c.stage << ", " << c.value << ")";
}

// Matches the progress callback's shape; `context` must point to a ProgressLog that outlives the
// operation.
void record_progress(uint32_t stage, uint32_t value, void *context) {
    static_cast<ProgressLog *>(context)->calls.push_back({stage, value});
}

std::string progress_sound(const ProgressLog &log) {
    std::ostringstream problems;
    // Starts below any 32-bit value, so a first value of 0 passes. Equal values pass too, and
    // calls without a measure are skipped without resetting it: 5000, no measure, 4000 is still
    // reported as going down.
    int64_t last_one = -1;
    for (const ProgressCall &c : log.calls) {
        if (c.value > 10000 && c.value != HFS_RESIZE_NO_MEASURE)
            problems << "value out of range: " << c << "\n";
        if (c.stage > HFS_RESIZE_STAGE_SHRINK_DONE) problems << "unknown stage: " << c << "\n";
        if (c.stage == HFS_RESIZE_STAGE_MOVING_FILES && c.value != HFS_RESIZE_NO_MEASURE) {
            if (int64_t(c.value) < last_one) problems << "stage 1 goes down: " << c << "\n";
            last_one = c.value;
        }
    }
    return problems.str();
}

// The fill function gets the stored recipe, not the argument, so the attributes it appends are
// there for later snapshots. If the image cannot be written, the device stays null and open()
// returns null, which is how a test notices the failure.
ResizeImage::ResizeImage(VolumeRecipe recipe, uint64_t file_size) : recipe_(std::move(recipe)) {
    ImageBuilder b(recipe_.options);
    if (recipe_.fill) recipe_.fill(b, recipe_);
    path_ = dir_.path() + "/v.img";
    std::string error;
    if (!b.write(path_, &error)) {
        std::fprintf(stderr, "builder: %s\n", error.c_str());
        return;
    }
    if (file_size > this->file_size()) set_file_size(file_size);
    device_ = jt_fd_open(nullptr, path_.c_str(), O_RDWR);
}

ResizeImage::~ResizeImage() {
    if (device_) cache_release(device_);
}

uint64_t ResizeImage::file_size() const {
    struct stat st {};
    if (stat(path_.c_str(), &st) < 0) return 0;
    return uint64_t(st.st_size);
}

// The old handle is released before the file changes length and a new one opened afterwards, so a
// pointer taken from device() earlier is no longer the current one. A failed truncate is only
// printed; the file then keeps its size and is opened again.
void ResizeImage::set_file_size(uint64_t size) {
    if (device_) cache_release(device_);
    device_ = nullptr;
    if (truncate(path_.c_str(), off_t(size)) < 0) std::perror("truncate");
    device_ = jt_fd_open(nullptr, path_.c_str(), O_RDWR);
}

HFSVolume *ResizeImage::open(const char *mode, uint64_t length) {
    if (!device_) return nullptr;
    return hfs_open(device_, 0, 0, length ? length : file_size(), mode);
}

// High byte first: 0x1234 is stored as 0x12, 0x34. The write goes to the device at a byte offset
// of the image, not through a volume.
void ResizeImage::patch_be16(uint64_t offset, uint16_t value) {
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    (void)cache_write(device_, offset, bytes, 2); // a memory device: no failure
    (void)cache_flush(device_);
}

// Each file adds two entries, even if a fork is empty; folders add none. A hard link is hashed
// through the CNID of its inode, as read_tree reports it.
Snapshot snapshot_of(HFSVolume *v,
                     const std::vector<std::pair<uint32_t, std::string>> &attributes) {
    Snapshot out;
    for (const auto &[path, item] : read_tree(v)) {
        // The journal's bytes are the journal's own: a resize hands it a
        // new, empty one.
        if (item.kind != 'F' || path == "/.journal" || path == "/.journal_info_block") continue;
        out[path] = fork_sha(v, item.cnid, HFSDataFork);
        out[path + "#rsrc"] = fork_sha(v, item.cnid, HFSRsrcFork);
    }
    // A lost attribute still gets an entry, the hash of the text "<missing>", so it later shows as
    // changed rather than lost.
    for (const auto &[cnid, name] : attributes) {
        const std::string bytes = attribute_bytes(v, cnid, name);
        out[std::to_string(cnid) + ":" + name] = sha256_hex(bytes.data(), bytes.size());
    }
    return out;
}

// An empty map means that the volume did not open or held nothing to hash.
Snapshot ResizeImage::snapshot(uint64_t length) {
    HFSVolume *v = open("r{", length);
    if (!v) return {};
    Snapshot s = snapshot_of(v, recipe_.attributes);
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    return s;
}

namespace {

// Two passes, because the first sees just the keys that existed before. A renamed file gives two
// "lost" and two "new" lines, one for each fork. Equal snapshots give "".
std::string differences(const Snapshot &before, const Snapshot &now) {
    std::ostringstream out;
    for (const auto &[key, sha] : before) {
        auto it = now.find(key);
        if (it == now.end())
            out << "lost " << key << "\n";
        else if (it->second != sha)
            out << "changed " << key << "\n";
    }
    for (const auto &[key, sha] : now)
        if (!before.count(key)) out << "new " << key << "\n";
    return out.str();
}

// hfsutils' view of a wrapper, with its state file kept in a folder of
// its own.
std::string check_wrapper_with_hfsutils(const std::string &image) {
    if (find_tool("hmount").empty()) return tools_required() ? "missing tool: hmount\n" : "";
    TempDir home;
    // The value is copied before setenv, which may invalidate the pointer. Afterwards the pointer
    // only tells whether HOME was set at all, so that it is restored or removed accordingly.
    const char *old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    std::string problems;
    ToolResult mount = run_tool({"hmount", image});
    if (mount.status != 0) {
        problems = "hmount refuses the wrapper: " + mount.err;
    } else {
        ToolResult ls = run_tool({"hls", "-a"});
        if (ls.status != 0 || ls.out.find("ReadMe") == std::string::npos)
            problems = "hls does not list the wrapper's ReadMe: " + ls.out + ls.err;
        run_tool({"humount"});
    }
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    return problems;
}

} // namespace

std::string ResizeImage::judge(const Snapshot &before, uint64_t length) {
    std::ostringstream problems;
    HFSVolume *outer = open("r", length);
    if (!outer) return "cannot open the volume: " + last_message();
    // `v` is the volume judged. For a wrapper it is opened through `outer`, so it has to be closed
    // first; otherwise both names mean the same volume, which must be closed once.
    HFSVolume *v = outer;
    const bool wrapped = hfs_is_wrapped(outer);
    if (wrapped) {
        v = hfs_open_embedded(outer, "r");
        if (!v) {
            (void)hfs_fs_close(outer); // read-only: closing writes nothing
            return "cannot open the embedded volume: " + last_message();
        }
    }
    if (hfs_check_volume(v, 0, 0) != 0) problems << "check fails: " << last_message() << "\n";
    const std::string allocation = check_allocation(v);
    if (!allocation.empty()) problems << "allocation: " << allocation << "\n";
    problems << differences(before, snapshot_of(v, recipe_.attributes));
    if (!recipe_.attribute_forks) {
        if (!wrapped) {
            problems << check_with_tools(path_, v);
        } else {
            // The HFS+ readers judge the embedded volume cut out.
            TempDir cut;
            // The slice begins with the first byte of the embedded volume, so its readers find the
            // volume at offset 0 as in a plain image.
            const std::string slice = cut.path() + "/embedded.img";
            std::string bytes(hfs_volume_length(v), '\0');
            if (cache_read(device_, hfs_volume_offset(v), bytes.data(), bytes.size()) != 0)
                problems << "the embedded volume cannot be read\n";
            if (FILE *f = std::fopen(slice.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
            cache_ref d = jt_fd_open(nullptr, slice.c_str(), O_RDONLY);
            // Opened again on the slice, so that the tools and our own reading are compared on the
            // same file.
            HFSVolume *alone = d ? hfs_open(d, 0, 0, bytes.size(), "r") : nullptr;
            if (!alone)
                problems << "the embedded volume does not open alone\n";
            else
                problems << check_with_tools(slice, alone);
            // The volume is closed before the device under it is released.
            if (alone) (void)hfs_fs_close(alone); // read-only: closing writes nothing
            if (d) cache_release(d);
        }
    }
    // Read-only: closing writes nothing.
    if (wrapped) (void)hfs_fs_close(v);
    (void)hfs_fs_close(outer);
    // Runs after both volumes are closed, since hmount opens the image by its path. The limit is
    // 819,200 bytes, and a length of 0 falls below it, so pass the real length of a wrapper.
    if (wrapped && length >= 800 * 1024) problems << check_wrapper_with_hfsutils(path_);
    return problems.str();
}

// `length` must be at least 1024, or the subtraction wraps. For 8 MiB the alternate header is read
// at 8,387,584. Its signature is compared with the primary's first, because the block count means
// nothing if no header lies there.
std::string ResizeImage::alternate_header_at(uint64_t length) {
    uint8_t primary[512], alternate[512];
    if (cache_read(device_, 1024, primary, 512) < 0 ||
        cache_read(device_, length - 1024, alternate, 512) < 0)
        return "unreadable";
    HFSPlusVolumeHeader p, a;
    hfs_decode_plus_volume_header(primary, &p);
    hfs_decode_plus_volume_header(alternate, &a);
    if (a.signature != p.signature) return "no alternate header";
    if (a.totalBlocks != p.totalBlocks)
        return "the alternate header names " + std::to_string(a.totalBlocks) + " blocks";
    return "";
}

uint64_t ResizeImage::fsstat_blocks() {
    ToolResult r = run_tool({"fsstat", path_});
    const std::string key = "Block Range: 0 - ";
    const size_t at = r.out.find(key);
    if (at == std::string::npos) return 0;
    // The tool prints the number of the last block, so "0 - 2047" gives 2048.
    return std::stoull(r.out.substr(at + key.size())) + 1;
}

std::string ResizeImage::journal_owns_its_blocks(uint64_t length) {
    HFSVolume *v = open("r{", length);
    if (!v) return "cannot open";
    std::string problem;
    const auto tree = read_tree(v);
    auto it = tree.find("/.journal");
    HFSFile *f = it == tree.end() ? nullptr : hfs_open_with_cnid(v, it->second.cnid, "r");
    if (!f) {
        problem = "no .journal";
    } else {
        const auto list = extents_of(f, HFSDataFork);
        const uint32_t bs = hfs_block_size(v);
        uint8_t bytes[180] = {};
        // The header gives the block number of the journal info block, counted from the start of
        // the volume, so the volume's offset in the device is added for this raw read.
        const uint64_t at =
            hfs_volume_offset(v) + uint64_t(hfs_get_volume_info(v)->journalInfoBlock) * bs;
        JournalInfoBlock jib;
        // The outcome is tested before any decoded field is used; after a failed read the fields
        // mean nothing. The offset in the record counts bytes from the start of the volume: a
        // journal starting at block 10 of 4096 bytes must name 40960.
        const bool read = cache_read(hfs_volume_cache(v), at, bytes, sizeof bytes) == 0;
        hfs_decode_journal_info_block(bytes, &jib);
        if (!read)
            problem = "the journal info block cannot be read";
        else if (list.size() != 1)
            problem = ".journal has " + std::to_string(list.size()) + " extents";
        else if (jib.offset != uint64_t(list[0].startBlock) * bs)
            problem = "the journal info block names another offset";
        else if (jib.size != hfs_file_fork(f, HFSDataFork)->logicalSize)
            problem = "the journal info block names another size";
        hfs_close(f);
    }
    (void)hfs_fs_close(v); // read-only: closing writes nothing
    return problem;
}

std::string push_high(HFSVolume *v,
                      const std::vector<std::pair<uint32_t, std::string>> &attributes) {
    const uint32_t tail = hfs_boot_blocks(v);
    uint32_t cursor = hfs_total_blocks(v) - tail;
    // Walks down from the tail. With the cursor at 2000 and two blocks wanted, it tries 1997 and
    // 1998, leaves 1999 as the gap, and puts the cursor at 1997 whether or not the run is taken.
    // The loop condition keeps the start above block 0 and the subtraction from wrapping. The
    // cursor does not go back up, so after a failed search, runs as long or longer fail too.
    auto place = [&](uint32_t count, HFSPlusExtentDescriptor *to) {
        while (cursor > count + 1) {
            const HFSPlusExtentDescriptor e{cursor - 1 - count, count};
            cursor = e.startBlock;
            if (hfs_extent_is_free(v, &e) == 0) {
                *to = e;
                return true;
            }
        }
        return false;
    };
    std::ostringstream problems;
    auto move_fork = [&](HFSFile *f, int fork) {
        // The list is a copy taken before the first move, so changing the fork does not disturb
        // the loop. A failure ends this fork, and the caller goes on with the next.
        for (const HFSPlusExtentDescriptor &e : extents_of(f, fork)) {
            HFSPlusExtentDescriptor to{};
            if (!place(e.blockCount, &to)) {
                problems << "no room for " << hfs_file_name(f) << "\n";
                return;
            }
            const int moved = hfs_claim_and_move_extent(v, f, hfs_file_cnid(f), fork, nullptr, &e,
                                                        &to, 0, nullptr, nullptr);
            if (moved != HFS_MOVED) {
                problems << (moved == HFS_MOVED_SOURCE_KEPT ? "release after moving " : "move of ")
                         << hfs_file_name(f) << ": " << last_message() << "\n";
                return;
            }
        }
    };
    // The tree is read in full before anything moves. Hard links to one file carry the same CNID,
    // so its forks are moved once for each link.
    for (const auto &[path, item] : read_tree(v)) {
        if (item.kind != 'F') continue;
        HFSFile *f = hfs_open_with_cnid(v, item.cnid, "r+");
        if (!f) {
            problems << "cannot open " << path << "\n";
            continue;
        }
        move_fork(f, HFSDataFork);
        move_fork(f, HFSRsrcFork);
        hfs_close(f);
    }
    for (const auto &[cnid, name] : attributes) {
        uint64_t size = 0;
        for (const HFSPlusExtentDescriptor &e : attribute_extents(v, cnid, name, &size, nullptr)) {
            HFSPlusExtentDescriptor to{};
            if (!place(e.blockCount, &to)) {
                problems << "no room for attribute " << name << "\n";
                break;
            }
            // An attribute fork has no open file, so the CNID and name identify it. Inline
            // attributes have no extents and never get here.
            const int moved = hfs_claim_and_move_extent(v, nullptr, cnid, kHFSAttributeForkValue,
                                                        name.c_str(), &e, &to, 0, nullptr, nullptr);
            if (moved != HFS_MOVED) {
                problems << (moved == HFS_MOVED_SOURCE_KEPT ? "release after moving attribute "
                                                            : "move of attribute ")
                         << name << ": " << last_message() << "\n";
                break;
            }
        }
    }
    // These files belong to the volume, so they are not closed here. Coming last, they land below
    // the files and attributes already moved.
    for (unsigned index : {HFS_SYS_CATALOG, HFS_SYS_EXTENTS, HFS_SYS_ATTRIBUTES})
        move_fork(hfs_system_file(v, index), HFSDataFork);
    // Runs released by the moves stay allocated until this flush, so the old places become free
    // here and not during the pushing.
    if (hfs_fs_sync(v) < 0) problems << "sync: " << last_message() << "\n";
    // The start of the last run tried: the lowest one used if that search succeeded, possibly
    // lower if it ran out of room.
    g_lowest_pushed = cursor;
    return problems.str();
}

uint32_t lowest_pushed_block() {
    return g_lowest_pushed;
}

} // namespace hfs_test
