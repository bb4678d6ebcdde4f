#include "volume_verifier.h"

#include "bench_volumes.h"
#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/btree/bt_check.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace engine_bench {

OpenImage::OpenImage(const std::string &path, const char *mode) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error_ = "no image at " + path;
        return;
    }
    bool writable = std::strchr(mode, '+') || std::strchr(mode, 'w');
    fd_ = jt_fd_open(nullptr, path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (!fd_) {
        error_ = "cannot open " + path;
        return;
    }
    volume_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), mode);
    if (!volume_) error_ = "hfs_open failed: " + hfs_test::last_message();
}

OpenImage::~OpenImage() {
    close();
    if (fd_) cache_release(fd_);
}

int OpenImage::close() {
    int rc = volume_ ? hfs_fs_close(volume_) : 0;
    volume_ = nullptr;
    return rc;
}

namespace {

std::set<uint32_t> sample_of(const VolumeManifest &m, size_t n) {
    std::vector<std::pair<size_t, uint32_t>> by_extents;
    for (const auto &[cnid, item] : m.items)
        if (item.kind == 'F' && item.data.size)
            by_extents.push_back({item.data.extents.size(), cnid});
    std::sort(by_extents.begin(), by_extents.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::set<uint32_t> out;
    for (size_t i = 0; i < std::min(n, by_extents.size()); i++) out.insert(by_extents[i].second);
    return out;
}

std::vector<uint8_t> read_bitmap(HFSVolume *v) {
    std::vector<uint8_t> bitmap((hfs_total_blocks(v) + 7) / 8);
    HFSFile *af = hfs_system_file(v, HFS_SYS_ALLOCATION);
    if (!af || hfs_read(af, HFSDataFork, 0, bitmap.data(), bitmap.size()) != int64_t(bitmap.size()))
        bitmap.clear();
    return bitmap;
}

bool used(const std::vector<uint8_t> &bitmap, uint32_t b) {
    return (bitmap[b / 8] >> (7 - b % 8)) & 1;
}

// Every path of the manifest, folders and files.
std::map<std::string, const ItemManifest *> paths_of(const VolumeManifest &m) {
    std::map<std::string, const ItemManifest *> out;
    for (const auto &[cnid, item] : m.items)
        for (const auto &p : item.paths) out[p] = &item;
    return out;
}

std::string hash_of(const std::string &file) {
    std::string hex;
    return hfs_test::sha256_file(file, &hex) ? hex : "<unreadable>";
}

// 7-Zip's extraction hashed against the manifest, by path: the bytes another
// reader finds where the manifest says the volume holds them. 7-Zip gives
// compressed files their uncompressed bytes (the manifest hashes the empty
// data fork), extracts symbolic links as links and hard links as their
// link records, so those are passed over.
std::string seven_zip_opinion(const std::string &image, const VolumeManifest &m) {
    if (hfs_test::find_tool("7zz").empty()) return "";
    hfs_test::TempDir out;
    hfs_test::ToolResult x = hfs_test::run_tool({"7zz", "x", "-y", "-o" + out.path(), image});
    std::string root;
    for (const auto &e : std::filesystem::directory_iterator(out.path())) root = e.path().string();
    const auto ours = paths_of(m);
    std::string opinion;
    std::set<std::string> seen;
    // Its own complaints, by path. A "Data Error" comes and goes with the
    // layout (fragmented forks with blocks past what their size needs, a
    // lone extent far longer than its bytes): the data fork's bytes still
    // come out whole and are hashed, an attribute's do not and are passed
    // over. Other complaints are findings.
    std::set<std::string> refused;
    std::istringstream lines(x.out + x.err);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.rfind(" : "), slash = line.find('/', colon + 3);
        if (line.rfind("ERROR: ", 0) != 0 || colon == std::string::npos ||
            slash == std::string::npos) {
            continue;
        }
        const std::string kind = line.substr(7, colon - 7), path = line.substr(slash);
        if (kind == "Data Error")
            refused.insert(path);
        else
            opinion += "7zz x: " + kind + " for " + path + "\n";
    }
    if (!root.empty()) {
        for (auto it = std::filesystem::recursive_directory_iterator(root);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            // Other forks come out as "name:rsrc" and "name:attribute".
            std::string rel = it->path().string().substr(root.size()), stream;
            const size_t colon = rel.find(':', rel.rfind('/') + 1);
            if (colon != std::string::npos) {
                stream = rel.substr(colon + 1);
                rel.resize(colon);
            }
            auto o = ours.find(rel);
            if (o == ours.end()) continue; // private folders, other streams
            const ItemManifest &item = *o->second;
            if (stream.empty()) seen.insert(rel);
            // A hard link comes out as its own link record, not the file.
            // The journal's bytes are its transactions, not a file's, and our
            // manifest hashes the info block without its journal offset (see
            // compare_manifests), nor the hot-files tree's by its records:
            // none is compared by bytes here.
            if (item.kind != 'F' || (item.owner_flags & 0x20) || item.link_count > 1 ||
                it->is_symlink() || !it->is_regular_file() || rel == "/.journal" ||
                rel == "/.journal_info_block" || rel == "/.hotfiles.btree")
                continue;
            const ForkManifest *fork = stream.empty()     ? &item.data
                                       : stream == "rsrc" ? &item.rsrc
                                                          : nullptr;
            auto attribute = item.attributes.find(stream);
            if (!fork && attribute != item.attributes.end()) fork = &attribute->second;
            if (!fork)
                opinion += "7zz x: " + rel + ":" + stream + " is not in the manifest\n";
            else if ((stream.empty() || !refused.count(rel + ":" + stream)) &&
                     hash_of(it->path().string()) != fork->sha256)
                opinion +=
                    "7zz x: other bytes for " + rel + (stream.empty() ? "" : ":") + stream + "\n";
        }
    }
    for (const auto &[p, item] : ours)
        if (!seen.count(p)) opinion += "7zz x: " + p + " not extracted\n";
    return opinion;
}

// hfsutils, the one independent reader of legacy HFS here: its listing and
// every file's bytes against the manifest. It works on a copy, since
// mounting may write the volume.
std::string hfsutils_opinion(const std::string &image, const VolumeManifest &m) {
    for (const char *tool : {"hmount", "hls", "hcopy", "humount"})
        if (hfs_test::find_tool(tool).empty()) return std::string("missing tool ") + tool + "\n";
    hfs_test::TempDir home;
    const std::string copy = home.path() + "/copy.img";
    if (!copy_image(image, copy)) return "hfsutils: cannot copy the image\n";
    const std::string env = "export HOME='" + home.path() + "'\n";
    hfs_test::ToolResult ls = hfs_test::run_tool(
        {"sh", "-c", env + "hmount '" + copy + "' >/dev/null && hls -R -1 -F -a && humount"});
    if (ls.status != 0) return "hls failed\n";
    // Sections ":A:B:" name a folder; "name:" is a folder entry.
    std::map<std::string, std::vector<std::string>> files; // hfs folder -> names
    std::set<std::string> listed;
    std::istringstream lines(ls.out);
    std::string line, folder = ":";
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.front() == ':' && line.back() == ':') {
            folder = line;
            continue;
        }
        std::string path = folder + line;
        const bool is_folder = path.back() == ':';
        if (is_folder) path.pop_back();
        std::replace(path.begin(), path.end(), ':', '/');
        listed.insert(path);
        if (!is_folder) files[folder].push_back(line);
    }
    std::string opinion;
    const auto ours = paths_of(m);
    std::set<std::string> our_paths;
    for (const auto &[p, item] : ours) our_paths.insert(p);
    if (listed != our_paths) opinion += "hls lists another tree\n";
    std::string copy_script = env + "hmount '" + copy + "' >/dev/null\n";
    unsigned n = 0;
    std::map<std::string, std::string> local; // volume path -> copied file
    for (const auto &[f, names] : files) {
        const std::string dir = home.path() + "/" + std::to_string(n++);
        std::filesystem::create_directories(dir);
        copy_script += "hcopy -r";
        for (const auto &name : names) {
            copy_script += " '" + f + name + "'";
            std::string path = f + name;
            std::replace(path.begin(), path.end(), ':', '/');
            local[path] = dir + "/" + name;
        }
        copy_script += " '" + dir + "/'\n";
    }
    copy_script += "humount\n";
    if (hfs_test::run_tool({"sh", "-c", copy_script}).status != 0) opinion += "hcopy failed\n";
    for (const auto &[path, file] : local) {
        auto o = ours.find(path);
        if (o != ours.end() && hash_of(file) != o->second->data.sha256)
            opinion += "hcopy: other bytes for " + path + "\n";
    }
    return opinion;
}

} // namespace

std::string tool_opinion(const std::string &image, HFSVolume *v, const VolumeManifest &m,
                         size_t sample) {
    // sleuthkit, 7-Zip and libfshfs read HFS+ only.
    if (!hfs_is_hfs_plus(v)) return hfsutils_opinion(image, m);
    const std::set<uint32_t> chosen = sample_of(m, sample);
    // libfshfs 20201104 aborts ("malloc(): invalid size") on an attribute
    // fork of more than eight extents, which our check, sleuthkit and the
    // format accept: on such a volume it is passed over, silently, so that
    // a run that gathers the fork does not change the opinion. Its listing
    // is what 7-Zip's extraction (every path) and fls check as well.
    bool overflowing = false;
    for (const auto &[cnid, item] : m.items)
        for (const auto &[name, fork] : item.attributes)
            overflowing = overflowing || fork.extents.size() > 8;
    // It also fails to open a volume whose extents, catalog or attributes
    // file has blocks past byte 4 GiB (an offset kept in 32 bits), where
    // any make-space may put them on a big volume; the same rule applies.
    for (int which : {HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES})
        if (HFSFile *f = hfs_system_file(v, which))
            for (const HFSPlusExtentDescriptor &e : hfs_test::extents_of(f, HFSDataFork))
                overflowing =
                    overflowing || (uint64_t(e.startBlock) + e.blockCount) * hfs_block_size(v) >
                                       (uint64_t(1) << 32);
    std::istringstream lines(hfs_test::check_with_tools(image, v, &chosen, !overflowing));
    std::string line, out;
    static const char *const kinds[] = {"fls ", "icat ",      "istat ",
                                        "7zz ", "fshfsinfo ", "missing tool"};
    while (std::getline(lines, line)) {
        bool finding = false;
        for (const char *k : kinds) finding = finding || line.rfind(k, 0) == 0;
        if (!finding) continue;
        // Block lists change with every move; the finding stays.
        if (line.rfind("istat ", 0) == 0) line = line.substr(0, line.find(": "));
        out += line + "\n";
    }
    return out + seven_zip_opinion(image, m);
}

std::string unerased_tree_nodes(HFSVolume *volume) {
    std::string out;
    for (const auto &[tree, name] :
         {std::pair{HFS_BTREE_EXTENTS, "extents"}, std::pair{HFS_BTREE_CATALOG, "catalog"},
          std::pair{HFS_BTREE_ATTRIBUTES, "attributes"},
          std::pair{HFS_BTREE_HOT_FILES, "hot files"}}) {
        bt_tree *t = hfs_volume_btree(volume, tree);
        const int found = t ? bt_unerased_free_nodes(t) : 0;
        if (found) out += std::string(name) + ": " + std::to_string(found) + "\n";
    }
    return out;
}

std::string allocation_problems(HFSVolume *v, const VolumeManifest &m) {
    if (hfs_is_hfs_plus(v)) return hfs_test::check_allocation(v);
    // Legacy: the extents and catalog files and every fork of the manifest,
    // none twice, against the volume bitmap (which covers allocation blocks
    // only: the boot blocks, headers and the bitmap lie outside them).
    hfs_used_bitmap_result disk{};
    if (hfs_used_bitmap(v, &disk, 0) != 0) return "volume bitmap unreadable\n";
    auto bit = [&](uint32_t b) { return (disk.bitmap[b / 8] >> (7 - b % 8)) & 1; };
    std::string problems;
    std::vector<uint8_t> owned(disk.blocks);
    auto own = [&](const std::string &path, const std::vector<HFSPlusExtentDescriptor> &extents) {
        for (const auto &e : extents)
            for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; b++) {
                if (b >= disk.blocks) {
                    problems += path + ": block " + std::to_string(b) + " past the volume\n";
                    return;
                }
                if (owned[b]++)
                    problems += path + ": block " + std::to_string(b) + " owned twice\n";
            }
    };
    for (int which : {HFS_SYS_EXTENTS, HFS_SYS_CATALOG}) {
        HFSFile *f = hfs_system_file(v, which);
        if (f)
            own(which == HFS_SYS_CATALOG ? "catalog file" : "extents file",
                hfs_test::extents_of(f, HFSDataFork));
    }
    for (const auto &[cnid, item] : m.items) {
        own(item.paths.front(), item.data.extents);
        own(item.paths.front(), item.rsrc.extents);
    }
    unsigned mismatches = 0;
    uint32_t used = 0;
    for (uint32_t b = 0; b < disk.blocks; b++) used += bit(b);
    if (disk.blocks - used != hfs_free_blocks(v))
        problems += "free blocks " + std::to_string(hfs_free_blocks(v)) + ", bitmap says " +
                    std::to_string(disk.blocks - used) + "\n";
    for (uint32_t b = 0; b < disk.blocks; b++)
        if (bool(bit(b)) != bool(owned[b]) && mismatches++ < 10)
            problems +=
                "block " + std::to_string(b) +
                (owned[b] ? " owned but free in the bitmap\n" : " allocated but owned by nobody\n");
    hfs_used_bitmap_free(&disk);
    return problems;
}

std::string Verdict::text() const {
    std::string s;
    for (const auto &p : problems) s += p + "\n";
    return s;
}

Baseline take_baseline(const std::string &image, const VerifyOptions &options) {
    Baseline b;
    OpenImage open(image, "r");
    if (!open.volume()) {
        b.error = open.error();
        return b;
    }
    b.manifest = take_manifest(open.volume());
    if (options.tools)
        b.tools = tool_opinion(image, open.volume(), b.manifest, options.tool_sample);
    return b;
}

// An opinion's lines naming a path a run moved, naming it where it is now.
// A path ends each line; another stream follows it after a colon.
static std::string with_moved_paths(const std::string &opinion,
                                    const std::map<std::string, std::string> &moved) {
    if (moved.empty()) return opinion;
    std::istringstream lines(opinion);
    std::string out, line;
    while (std::getline(lines, line)) {
        const size_t start = line.find(" /");
        if (start != std::string::npos) {
            std::string path = line.substr(start + 1), stream;
            const size_t colon = path.find(':', path.rfind('/') + 1);
            if (colon != std::string::npos) {
                stream = path.substr(colon);
                path.resize(colon);
            }
            auto m = moved.find(path);
            if (m != moved.end()) line = line.substr(0, start + 1) + m->second + stream;
        }
        out += line + "\n";
    }
    return out;
}

Verdict verify_image(const std::string &image, const VolumeManifest &before,
                     const std::string &tools_before, const VerifyOptions &options) {
    Verdict v;
    OpenImage open(image, "r");
    if (!open.volume()) {
        v.problems.push_back(open.error());
        return v;
    }
    HFSVolume *volume = open.volume();
    if (hfs_check_volume(volume, 0, 0) != 0)
        v.problems.push_back("check: " + hfs_test::last_message());
    v.manifest = take_manifest(volume);
    std::string allocation = allocation_problems(volume, v.manifest);
    if (!allocation.empty()) v.problems.push_back("allocation: " + allocation);
    for (const auto &p : v.manifest.problems) v.problems.push_back("unreadable: " + p);
    for (const auto &d : compare_manifests(before, v.manifest)) v.problems.push_back(d);
    if (options.tools) {
        // Hashed against the manifest before the run: 7-Zip and hfsutils
        // must find the bytes the volume held then, where the files are now.
        // Items lost or moved are findings of the comparison above already.
        VolumeManifest kept = before;
        std::map<std::string, std::string> moved;
        for (auto item = kept.items.begin(); item != kept.items.end();) {
            auto now = v.manifest.items.find(item->first);
            if (now == v.manifest.items.end()) {
                item = kept.items.erase(item);
                continue;
            }
            const auto &was = item->second.paths, &is = now->second.paths;
            for (size_t i = 0; i < std::min(was.size(), is.size()); i++)
                if (was[i] != is[i]) moved[was[i]] = is[i];
            item->second.paths = is;
            ++item;
        }
        std::string now = tool_opinion(image, volume, kept, options.tool_sample);
        if (now != with_moved_paths(tools_before, moved))
            v.problems.push_back("the tools changed their mind:\nbefore:\n" + tools_before +
                                 "after:\n" + now);
    }
    return v;
}

VolumeStats volume_stats(HFSVolume *v, const VolumeManifest &m) {
    VolumeStats s;
    auto fork = [&s](const ForkManifest &f) {
        if (f.extents.empty()) return;
        s.forks++;
        s.total_extents += f.extents.size();
        if (f.extents.size() > 1) s.fragmented_forks++;
    };
    for (const auto &[cnid, item] : m.items) {
        fork(item.data);
        fork(item.rsrc);
        for (const auto &[name, a] : item.attributes) fork(a);
    }
    const std::vector<uint8_t> bitmap = read_bitmap(v);
    if (bitmap.empty()) return s;
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    const bool has_zone = zone[HFS_ZONE_START] || zone[HFS_ZONE_END];
    uint32_t run = 0;
    for (uint32_t b = 0; b <= hfs_total_blocks(v); b++) {
        if (b < hfs_total_blocks(v) && !used(bitmap, b)) {
            run++;
            s.free_blocks++;
            if (has_zone && b >= zone[HFS_ZONE_START] && b <= zone[HFS_ZONE_END])
                s.free_in_zone++;
            else
                s.free_outside_zone++;
            continue;
        }
        if (run) {
            s.free_runs++;
            s.largest_free_run = std::max(s.largest_free_run, run);
        }
        run = 0;
    }
    return s;
}

uint32_t used_blocks_from(HFSVolume *v, uint32_t boundary) {
    const std::vector<uint8_t> bitmap = read_bitmap(v);
    uint32_t n = 0;
    for (uint32_t b = boundary; b < hfs_total_blocks(v) && !bitmap.empty(); b++)
        n += used(bitmap, b);
    return n;
}

namespace {

std::string extents_text(const std::vector<HFSPlusExtentDescriptor> &e) {
    std::ostringstream s;
    for (const auto &x : e) s << " " << x.startBlock << "+" << x.blockCount;
    return s.str();
}

} // namespace

std::string fork_contiguous(const VolumeManifest &m, const std::string &path, bool rsrc) {
    const ItemManifest *item = m.find(path);
    if (!item) return path + ": not on the volume";
    const ForkManifest &f = rsrc ? item->rsrc : item->data;
    if (f.extents.size() > 1) return path + ": fragmented:" + extents_text(f.extents);
    return "";
}

std::string files_in_order(const VolumeManifest &m, const std::vector<std::string> &paths,
                           uint32_t start) {
    uint32_t next = start;
    for (const auto &p : paths) {
        const ItemManifest *item = m.find(p);
        if (!item) return p + ": not on the volume";
        if (item->data.extents.empty()) continue;
        if (item->data.extents.size() != 1)
            return p + ": fragmented:" + extents_text(item->data.extents);
        if (item->data.extents[0].startBlock != next)
            return p + ": starts at " + std::to_string(item->data.extents[0].startBlock) +
                   ", expected " + std::to_string(next);
        next += item->data.extents[0].blockCount;
    }
    return "";
}

std::string extents_unmoved(const VolumeManifest &before, const VolumeManifest &after,
                            const std::vector<std::string> &paths) {
    std::string out;
    for (const auto &p : paths) {
        const ItemManifest *a = before.find(p), *b = after.find(p);
        if (!a || !b) {
            out += p + ": missing\n";
            continue;
        }
        auto same = [&](const char *what, const ForkManifest &x, const ForkManifest &y) {
            if (!(x == y))
                out += p + ": " + what + " moved:" + extents_text(x.extents) + " ->" +
                       extents_text(y.extents) + "\n";
        };
        same("data fork", a->data, b->data);
        same("resource fork", a->rsrc, b->rsrc);
        for (const auto &[name, fork] : a->attributes) {
            auto it = b->attributes.find(name);
            if (it == b->attributes.end())
                out += p + ": attribute " + name + " lost\n";
            else
                same(("attribute " + name).c_str(), fork, it->second);
        }
    }
    return out;
}

std::string only_listed_in_zone(HFSVolume *v, const VolumeManifest &m,
                                const std::set<std::string> &allowed) {
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    if (!zone[HFS_ZONE_START] && !zone[HFS_ZONE_END]) return "";
    std::string out;
    auto inside = [&](const ForkManifest &f) {
        for (const auto &e : f.extents)
            if (e.blockCount && e.startBlock <= zone[HFS_ZONE_END] &&
                uint64_t(e.startBlock) + e.blockCount > zone[HFS_ZONE_START])
                return true;
        return false;
    };
    for (const auto &[cnid, item] : m.items) {
        bool in = inside(item.data) || inside(item.rsrc);
        for (const auto &[name, a] : item.attributes) in = in || inside(a);
        if (!in) continue;
        bool listed = false;
        for (const auto &p : item.paths) listed = listed || allowed.count(p);
        if (!listed) out += item.paths.front() + ": in the metadata zone\n";
    }
    return out;
}

std::string free_from(HFSVolume *v, uint32_t block) {
    const std::vector<uint8_t> bitmap = read_bitmap(v);
    if (bitmap.empty()) return "allocation file unreadable";
    const uint64_t bs = hfs_block_size(v), num = hfs_total_blocks(v);
    const uint32_t alternate = uint32_t((num * bs - 1024) / bs);
    for (uint32_t b = block; b < alternate; b++)
        if (used(bitmap, b)) return "block " + std::to_string(b) + " is in use";
    return "";
}

} // namespace engine_bench
