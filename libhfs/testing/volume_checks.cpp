/*
 * Checks a volume in two ways: check_allocation rebuilds block ownership from the extents and
 * compares it with the bitmap, and check_with_tools compares the tree, the bytes and the block
 * lists with what outside readers report. Both start from read_tree, which walks the catalog
 * folder by folder and gives a hard link the CNID of its inode. It leaves out the private link
 * folders, so check_allocation visits the file inodes separately. Problems are collected as text,
 * and an empty string means that none were found. The tools open the image by its path, so what
 * they are to see must already be written to it.
 */
#include "volume_checks.h"

#include "fixture_support.h"

#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace hfs_test {

// The message is a heap string that the caller owns, hence the free; no message gives "".
std::string last_message() {
    char *m = hfs_error_message();
    std::string s = m ? m : "";
    std::free(m);
    return s;
}

// Gives the same bytes for the same seed, so a test can rebuild the expected content instead of
// keeping it. The state wraps at 32 bits, and bits 16 to 23 are taken because the low bits of such
// a generator repeat quickly. Seed 0 starts from state 1, and its first byte is 0xC6. A longer
// pattern begins with the shorter one of the same seed.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// The first call, without a buffer, asks for the count, and the second fills the list. A failure
// gives an empty list as well, so callers cannot tell it from a fork without blocks.
std::vector<HFSPlusExtentDescriptor> extents_of(HFSFile *file, int fork) {
    uint32_t n = 0;
    if (hfs_extents(file, fork, nullptr, &n) < 0) return {};
    std::vector<HFSPlusExtentDescriptor> e(n);
    if (n && hfs_extents(file, fork, e.data(), &n) < 0) return {};
    e.resize(n);
    return e;
}

namespace {

// Passed to visit through the context pointer. `prefix` is the path of the folder being listed,
// and `folders` is the queue that visit extends while read_tree works through it.
struct Walk {
    HFSVolume *volume;
    std::string prefix;
    std::vector<std::pair<std::string, uint32_t>> folders;
    std::map<std::string, TreeItem> *items;
};

int visit(const char *name, const hfs_catalog_record *r, void *context) {
    auto *w = static_cast<Walk *>(context);
    std::string path = w->prefix + "/" + name;
    if (r->recordType == kHFSPlusFolderRecord) {
        uint32_t id = r->folder.folderID;
        // The private link folders are neither recorded nor queued, so nothing inside them is
        // listed.
        if (id == hfs_file_link_folder(w->volume) || id == hfs_dir_link_folder(w->volume)) return 0;
        (*w->items)[path] = {'D', id};
        w->folders.push_back({path, id});
    } else if (r->recordType == kHFSPlusFileRecord) {
        // A file hard link stands for its inode, as the outside readers show it.
        TreeItem item{'F', r->file.fileID};
        // A value of 0 means the volume has no file link folder, so no record is treated as a
        // link. Otherwise type and creator must both match.
        const uint32_t links = hfs_file_link_folder(w->volume);
        if (links && r->file.userInfo.fileType == kHardLinkFileType &&
            r->file.userInfo.fileCreator == kHFSPlusCreator) {
            // The link stores the number of its inode, and the inode's name is made from it: 25
            // gives "iNode25". If that record is not found, the item keeps the link's own CNID and
            // counts as an ordinary file.
            const std::string inode = "iNode" + std::to_string(r->file.permissions.special);
            hfs_catalog_record node;
            if (hfs_catalog_get_record(w->volume, links, inode.c_str(), &node, true) == 0 &&
                node.recordType == kHFSPlusFileRecord) {
                // The CNID leads later reads to the inode's bytes. The inode number is kept too,
                // because it marks the item as a link for check_allocation and names the file that
                // 7-Zip extracts.
                item.cnid = node.file.fileID;
                item.inode = r->file.permissions.special;
            }
        }
        (*w->items)[path] = item;
    }
    return 0;
}

// Used on the tools' listings, which do show the private folders. It matches anywhere in the path,
// so it covers the folders and what lies inside them.
bool private_path(const std::string &p) {
    return p.find("HFS+ Private") != std::string::npos;
}

std::string fork_blocks_error(const char *what, uint32_t cnid, uint32_t block) {
    std::ostringstream s;
    s << what << " (cnid " << cnid << ", block " << block << ")\n";
    return s.str();
}

void add_run(std::vector<uint8_t> &owned, uint32_t start, uint32_t count, uint32_t cnid,
             std::string *problems) {
    // The 64-bit counter keeps start + count from wrapping on a damaged extent. The run stops at
    // the first block outside: start 2046 and count 4 in a volume of 2048 blocks marks 2046 and
    // 2047 and reports 2048. A count of 0 marks nothing.
    for (uint64_t b = start; b < uint64_t(start) + count; b++) {
        if (b >= owned.size()) {
            *problems += fork_blocks_error("extent beyond the volume", cnid, uint32_t(b));
            return;
        }
        if (owned[b]) *problems += fork_blocks_error("block owned twice", cnid, uint32_t(b));
        owned[b] = 1;
    }
}

void add_file(HFSVolume *v, HFSFile *f, std::vector<uint8_t> &owned, std::string *problems) {
    for (int fork : {HFSDataFork, HFSRsrcFork}) {
        uint32_t n = 0;
        if (hfs_extents(f, fork, nullptr, &n) < 0) {
            *problems += fork_blocks_error("extents unreadable", hfs_file_cnid(f), 0);
            continue;
        }
        std::vector<HFSPlusExtentDescriptor> e(n);
        if (n && hfs_extents(f, fork, e.data(), &n) < 0) continue;
        uint64_t sum = 0;
        for (const auto &x : e) {
            add_run(owned, x.startBlock, x.blockCount, hfs_file_cnid(f), problems);
            sum += x.blockCount;
        }
        // The total comes from the fork record and the sum from the extents found, so a lost
        // overflow record shows here: a fork of eleven two-block runs would add up to 16 instead
        // of 22.
        if (sum != hfs_file_fork(f, fork)->totalBlocks)
            *problems +=
                fork_blocks_error("extents do not add up to the total", hfs_file_cnid(f), 0);
        if (hfs_file_fork(f, fork)->logicalSize > sum * hfs_block_size(v))
            *problems += fork_blocks_error("logical size beyond the blocks", hfs_file_cnid(f), 0);
    }
}

} // namespace

std::map<std::string, TreeItem> read_tree(HFSVolume *v) {
    std::map<std::string, TreeItem> items;
    // The root starts the queue with an empty path, so its children become "/name". The root
    // itself gets no entry.
    Walk w{v, "", {{"", kHFSRootFolderID}}, &items};
    // Goes by index because visit appends to the vector during the loop, which would invalidate
    // iterators. For the same reason the entry below is copied and not referenced.
    for (size_t i = 0; i < w.folders.size(); i++) {
        auto [path, id] = w.folders[i];
        w.prefix = path;
        // A folder that cannot be listed shows as an item no tree has.
        if (hfs_catalog_enumerate_folder_content(v, id, visit, &w) != 0)
            items[path + "/<unreadable folder>"] = {'?', id};
    }
    return items;
}

// Failures come back as marker text, so a comparison with the expected bytes fails without a
// separate error path. A short read counts as unreadable.
std::string read_data(HFSVolume *v, uint32_t cnid) {
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
    if (!f) return "<unopenable>";
    std::string bytes(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
    int64_t got = hfs_read(f, HFSDataFork, 0, bytes.data(), bytes.size());
    hfs_close(f);
    if (got != int64_t(bytes.size())) return "<unreadable>";
    return bytes;
}

// Lists single blocks in fork order: extents (10, 2) and (20, 1) give 10, 11, 20. Blocks allocated
// beyond the logical size are included. A file that cannot be opened gives an empty list.
std::vector<uint32_t> data_blocks(HFSVolume *v, uint32_t cnid) {
    std::vector<uint32_t> blocks;
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
    if (!f) return blocks;
    uint32_t n = 0;
    if (hfs_extents(f, HFSDataFork, nullptr, &n) == 0) {
        std::vector<HFSPlusExtentDescriptor> e(n);
        if (n && hfs_extents(f, HFSDataFork, e.data(), &n) == 0)
            for (const auto &x : e)
                for (uint32_t i = 0; i < x.blockCount; i++) blocks.push_back(x.startBlock + i);
    }
    hfs_close(f);
    return blocks;
}

// Walks every record of the attributes tree, so it needs no names or CNIDs. Without an open tree
// it visits nothing, which is why check_allocation calls hfs_attr_open first.
void for_each_attribute_extent(HFSVolume *v,
                               const std::function<void(const HFSPlusExtentDescriptor &)> &visit) {
    bt_tree *attributes = hfs_volume_btree(v, HFS_BTREE_ATTRIBUTES);
    if (!attributes) return;
    bt_iterator *it = bti_create(attributes);
    for (int rc = it ? bti_goto_first_record_unsafe(it) : -1; rc == 0; rc = bti_next_unsafe(it)) {
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        HFSPlusAttrForkData fork;
        HFSPlusAttrExtents more;
        const HFSPlusExtentDescriptor *extents = nullptr;
        const uint32_t type = hfs_read_attr_record_type(d, dl);
        if (type == kHFSPlusAttrForkData && hfs_decode_attr_fork_data(d, dl, &fork))
            extents = fork.theFork.extents;
        else if (type == kHFSPlusAttrExtents && hfs_decode_attr_extents(d, dl, &more))
            extents = more.extents;
        // Inline attributes and records that do not decode own no extents to visit.
        if (!extents) continue;
        // All slots are passed on, unused ones too, so the visitor must accept a block count of 0.
        for (unsigned i = 0; i < kHFSPlusExtentDensity; i++) visit(extents[i]);
    }
    bti_release(it);
}

std::string check_allocation(HFSVolume *v) {
    std::string problems;
    // Released runs stay allocated until the durable flush frees them.
    if (hfs_is_writable(v) && !hfs_in_transaction(v) && hfs_fs_sync(v) < 0)
        problems += "durable flush failed: " + last_message() + "\n";
    const uint32_t num = hfs_total_blocks(v), bs = hfs_block_size(v);
    // One byte for each block, set to 1 once something owns it. Every owner is entered before the
    // comparison with the bitmap, so that a block claimed twice is also found.
    std::vector<uint8_t> owned(num, 0);
    // Boot blocks and header, and the alternate header at the end.
    add_run(owned, 0, uint32_t(1535 / bs + 1), 0, &problems);
    // The alternate header starts 1024 bytes before the end. With 2048 blocks of 4096 bytes this
    // marks block 2047, and with 8192 blocks of 512 bytes it marks 8190 and 8191. The run at the
    // start likewise covers one block or three.
    uint64_t alt = (uint64_t(num) * bs - 1024) / bs;
    for (uint64_t b = alt; b < num; b++) owned[b] = 1;
    for (unsigned i = 0; i < HFS_SYS_BAD_BLOCKS; i++)
        if (hfs_system_file(v, i)) add_file(v, hfs_system_file(v, i), owned, &problems);
    // Links are left out because several can share one inode, whose blocks would then count as
    // owned twice. Each inode is added once, from the link folder.
    std::vector<std::pair<std::string, uint32_t>> files;
    for (const auto &[path, item] : read_tree(v))
        if (item.kind == 'F' && !item.inode) files.push_back({path, item.cnid});
    // Hard-link inodes, which hold the linked files' blocks, live in the
    // private folder that read_tree leaves out.
    if (hfs_file_link_folder(v) &&
        hfs_catalog_enumerate_folder_content(
            v, hfs_file_link_folder(v),
            [](const char *name, const hfs_catalog_record *r, void *c) {
                if (r->recordType == kHFSPlusFileRecord)
                    static_cast<std::vector<std::pair<std::string, uint32_t>> *>(c)->push_back(
                        {name, r->file.fileID});
                return 0;
            },
            &files) != 0)
        problems += "the file link folder cannot be listed\n";
    for (const auto &[path, cnid] : files) {
        HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
        if (!f) {
            problems += "cannot open " + path + "\n";
            continue;
        }
        add_file(v, f, owned, &problems);
        hfs_close(f);
    }
    // Attribute extents are entered with CNID 0, so a message about them does not name the file.
    if (hfs_attr_open(v) == 0)
        for_each_attribute_extent(v, [&](const HFSPlusExtentDescriptor &e) {
            add_run(owned, e.startBlock, e.blockCount, 0, &problems);
        });
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    std::string bitmap((num + 7) / 8, '\0');
    if (hfs_read(af, HFSDataFork, 0, bitmap.data(), bitmap.size()) != int64_t(bitmap.size()))
        return problems + "allocation file unreadable\n";
    uint32_t used = 0, mismatches = 0;
    for (uint32_t b = 0; b < num; b++) {
        // The highest bit of a byte stands for its first block: block 10 is in byte 1, shifted
        // down by 5.
        bool set = (uint8_t(bitmap[b / 8]) >> (7 - b % 8)) & 1;
        used += set;
        // Only the first ten mismatches are written out, while the count of used blocks still
        // covers the whole bitmap.
        if (set != bool(owned[b]) && mismatches++ < 10)
            problems += fork_blocks_error(
                set ? "allocated but owned by nobody" : "owned but free in the bitmap", 0, b);
    }
    // Compared with the bitmap and not with the ownership map, so a wrong counter is reported
    // apart from wrong bits.
    if (num - used != hfs_free_blocks(v))
        problems += "freeBlocks " + std::to_string(hfs_free_blocks(v)) + ", bitmap says " +
                    std::to_string(num - used) + "\n";
    return problems;
}

std::vector<uint32_t> sleuthkit_data_blocks(const std::string &image, uint32_t cnid) {
    ToolResult s = run_tool({"istat", image, std::to_string(cnid)});
    std::vector<uint32_t> listed;
    size_t at = s.out.find("Data Fork Blocks:");
    if (at == std::string::npos) return listed;
    // 17 is the length of the heading. The rest of its line is dropped, and the list runs to the
    // next blank line.
    std::istringstream lines(s.out.substr(at + 17));
    std::string l;
    std::getline(lines, l);
    while (std::getline(lines, l) && !l.empty()) {
        std::istringstream words(l);
        std::string w;
        while (words >> w) {
            // A word is one block or a range with both ends included: "5-7" gives 5, 6, 7. The
            // order is kept, since the caller compares it with the order of the fork.
            size_t dash = w.find('-');
            uint32_t a = uint32_t(std::stoul(w.substr(0, dash)));
            uint32_t b = dash == std::string::npos ? a : uint32_t(std::stoul(w.substr(dash + 1)));
            for (uint32_t x = a; x <= b; x++) listed.push_back(x);
        }
    }
    return listed;
}

std::string check_with_tools(const std::string &image, HFSVolume *v,
                             const std::set<uint32_t> *sample, bool fshfsinfo) {
    std::ostringstream problems;
    const auto ours = read_tree(v);
    std::set<std::string> our_paths;
    for (const auto &[p, item] : ours) our_paths.insert(p);
    // Returns true when the part for that tool must be skipped. This counts as a problem only
    // where the tools are required.
    auto missing = [&](const char *tool) {
        if (find_tool(tool).empty()) {
            if (tools_required()) problems << "missing tool: " << tool << "\n";
            return true;
        }
        return false;
    };
    if (!missing("fls")) {
        ToolResult r = run_tool({"fls", "-r", "-p", image});
        std::map<std::string, TreeItem> seen;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            size_t tab = line.find('\t');
            // A star before the tab marks a deleted entry, which is not part of the tree.
            if (tab == std::string::npos || line.find('*') < tab || line.size() < 5) continue;
            // Appended rather than "/" + substr: GCC 12 at -O3 takes the
            // latter for an overlapping copy (-Wrestrict).
            std::string path = "/";
            path.append(line, tab + 1, std::string::npos);
            // Names starting with "$" in the root are sleuthkit's own entries for special files. A
            // test file must not be named that way, or it would be missing from this list.
            if (path.rfind("/$", 0) == 0 || private_path(path)) continue;
            // In "r/r 21:" followed by a tab and the path, the letter at index 2 is the kind and
            // the CNID starts at index 4; the conversion stops at the colon.
            seen[path] = {line[2] == 'd' ? 'D' : 'F', uint32_t(std::stoul(line.substr(4)))};
        }
        if (r.status != 0) problems << "fls failed: " << r.err << "\n";
        for (const auto &[p, item] : ours) {
            auto it = seen.find(p);
            if (it == seen.end() || it->second.kind != item.kind || it->second.cnid != item.cnid)
                problems << "fls differs at " << p << "\n";
        }
        // The loop above finds items that fls lacks or shows differently; the count catches items
        // that only fls lists.
        if (seen.size() != ours.size()) problems << "fls lists " << seen.size() << " items\n";
        for (const auto &[p, item] : ours) {
            // `sample` limits just this comparison of bytes and blocks; a null pointer means every
            // file. The tree comparisons always cover the whole volume.
            if (item.kind != 'F' || (sample && !sample->count(item.cnid))) continue;
            // Empty files: fls has placed them, 7-Zip compares their bytes.
            const std::string ours_bytes = read_data(v, item.cnid);
            if (ours_bytes.empty()) continue;
            ToolResult c = run_tool({"icat", image, std::to_string(item.cnid)});
            if (c.status != 0 || c.out != ours_bytes) problems << "icat differs for " << p << "\n";
            std::vector<uint32_t> blocks = data_blocks(v, item.cnid);
            if (blocks.empty()) continue;
            const std::vector<uint32_t> listed = sleuthkit_data_blocks(image, item.cnid);
            // sleuthkit shows blocks past the logical size as 0.
            std::vector<uint32_t> cut = blocks;
            // Blocks needed for the bytes, rounded up. 5000 bytes in blocks of 4096 need two, so a
            // fork with four blocks may be listed with its last two as 0. Both forms are accepted.
            const uint64_t needed = (ours_bytes.size() + hfs_block_size(v) - 1) / hfs_block_size(v);
            for (size_t i = needed; i < cut.size(); i++) cut[i] = 0;
            if (listed != blocks && listed != cut) {
                problems << "istat block list differs for " << p << ":";
                for (uint32_t x : listed) problems << " " << x;
                problems << " / ours:";
                for (uint32_t x : blocks) problems << " " << x;
                problems << "\n";
            }
        }
    }
    if (!missing("7zz")) {
        TempDir out;
        ToolResult x = run_tool({"7zz", "x", "-y", "-o" + out.path(), image});
        std::string root;
        // The extracted tree lies in a folder inside the output folder, whose name is found by
        // listing instead of being assumed.
        for (const auto &e : std::filesystem::directory_iterator(out.path()))
            root = e.path().string();
        std::set<std::string> listed;
        if (!root.empty()) {
            for (auto it = std::filesystem::recursive_directory_iterator(root);
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                // Cutting off the root leaves a path with its leading slash, the same form
                // read_tree uses. Names with a colon are skipped below, so the volume's own files
                // must not contain one.
                std::string rel = it->path().string().substr(root.size());
                if (rel.find(':') != std::string::npos || private_path(rel)) continue;
                listed.insert(rel);
                auto o = ours.find(rel);
                if (o != ours.end() && o->second.kind == 'F') {
                    // 7-Zip shows a file hard link as an empty file and its
                    // inode, under the private folder, with the bytes.
                    const std::string read = o->second.inode ? root + "/[HFS+ Private Data]/iNode" +
                                                                   std::to_string(o->second.inode)
                                                             : it->path().string();
                    std::string bytes, link_bytes;
                    if (!read_file(read, &bytes) || bytes != read_data(v, o->second.cnid) ||
                        (o->second.inode &&
                         (!read_file(it->path().string(), &link_bytes) || !link_bytes.empty())))
                        problems << "7zz extracts other bytes for " << rel << "\n";
                }
            }
        }
        // Comparing the sets finds both missing and additional paths, folders included.
        if (listed != our_paths) problems << "7zz x lists another tree\n" << x.out << x.err;
        ToolResult l = run_tool({"7zz", "l", image});
        if (l.status != 0) problems << "7zz l failed\n";
    }
    if (fshfsinfo && !missing("fshfsinfo")) {
        ToolResult r = run_tool({"fshfsinfo", "-H", image});
        std::set<std::string> listed;
        std::istringstream in(r.out);
        std::string line;
        // Keeps the lines that are paths. A lone "/" is the root, which read_tree does not list
        // either.
        while (std::getline(in, line))
            if (line.size() > 1 && line[0] == '/' && !private_path(line)) listed.insert(line);
        if (r.status != 0 || listed != our_paths) problems << "fshfsinfo -H lists another tree\n";
    }
    return problems.str();
}

} // namespace hfs_test
