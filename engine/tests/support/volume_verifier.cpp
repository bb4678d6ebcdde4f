/*
 * Compares an HFS volume image before and after a job and reports what changed or broke.
 * take_baseline records the manifest and the tools' findings; verify_image opens the image again
 * later and compares both, gathering problems in a Verdict instead of stopping at the first. The
 * remaining checks work on manifests or on the allocation bitmap and ask about placement:
 * fragments, order, free space and the metadata zone. Checks that return text leave it empty when
 * they have nothing to report.
 */
#include "volume_verifier.h"

#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_metadata_zone.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>

namespace engine_bench {

// A failure leaves the volume null and the reason in error_, so callers have to test volume()
// before using it. The file is measured first because its size is an argument of hfs_open.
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
    // The volume was opened on this descriptor, so it has to be closed before the descriptor is
    // released.
    close();
    if (fd_) cache_release(fd_);
}

// The destructor comes through here too, so the pointer is cleared: a second call returns 0 and
// does not close the volume twice.
int OpenImage::close() {
    int rc = volume_ ? hfs_fs_close(volume_) : 0;
    volume_ = nullptr;
    return rc;
}

namespace {

// Picks the n files with the most data extents, ties going to the lower CNID so that equal
// manifests give equal samples. With 3, 1 and 3 extents for CNIDs 20, 18 and 17 and n of 2, the
// result is 17 and 20.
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
    // A short read counts as a failure, and the empty vector is how callers learn of it.
    if (!af || hfs_read(af, HFSDataFork, 0, bitmap.data(), bitmap.size()) != int64_t(bitmap.size()))
        bitmap.clear();
    return bitmap;
}

// The highest bit of a byte is its lowest block: block 10 is in byte 1, bit 5. The caller keeps b
// below the number of blocks.
bool used(const std::vector<uint8_t> &bitmap, uint32_t b) {
    return (bitmap[b / 8] >> (7 - b % 8)) & 1;
}

} // namespace

std::string tool_opinion(const std::string &image, HFSVolume *v, const VolumeManifest &m,
                         size_t sample) {
    const std::set<uint32_t> chosen = sample_of(m, sample);
    std::istringstream lines(hfs_test::check_with_tools(image, v, &chosen));
    std::string line, out;
    static const char *const kinds[] = {"fls ", "icat ",      "istat ",
                                        "7zz ", "fshfsinfo ", "missing tool"};
    while (std::getline(lines, line)) {
        bool finding = false;
        for (const char *k : kinds) finding = finding || line.rfind(k, 0) == 0;
        // Lines are kept by their prefix; other output of the check does not enter the comparison.
        if (!finding) continue;
        // Block lists change with every move; the finding stays.
        if (line.rfind("istat ", 0) == 0) line = line.substr(0, line.find(": "));
        out += line + "\n";
    }
    return out;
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
    std::string allocation = hfs_test::check_allocation(volume);
    if (!allocation.empty()) v.problems.push_back("allocation: " + allocation);
    v.manifest = take_manifest(volume);
    for (const auto &p : v.manifest.problems) v.problems.push_back("unreadable: " + p);
    for (const auto &d : compare_manifests(before, v.manifest)) v.problems.push_back(d);
    if (options.tools) {
        std::string now = tool_opinion(image, volume, v.manifest, options.tool_sample);
        // Compared as text with the earlier opinion, so a finding that was there before the job is
        // no problem in itself.
        if (now != tools_before)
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
    // Without a bitmap the fork counts are still returned; the free-space figures are left
    // untouched.
    if (bitmap.empty()) return s;
    uint32_t zone[6];
    hfs_get_metadata_zone(v, zone);
    const bool has_zone = zone[HFS_ZONE_START] || zone[HFS_ZONE_END];
    uint32_t run = 0;
    // Runs one step past the last block, so a free run that reaches the end is closed too. With
    // blocks 5 to 7 free of 8, step 8 records a run of 3.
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

// The first file has to begin at start and the next where the one before it ends; files without
// data take no room. From 100, with lengths 4, 0 and 6, the third has to begin at 104.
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
        // Walks the earlier attributes, so one that was lost is reported and one that was added is
        // not.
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
    // The extent's end is exclusive and the zone's end inclusive. For a zone of 100 to 199, extent
    // 90+10 stops at 99 and is outside, while 90+11 touches it. The sum is taken in 64 bits so
    // that it cannot wrap.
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
        // A hard-linked item has several paths, and one of them on the list is enough.
        for (const auto &p : item.paths) listed = listed || allowed.count(p);
        if (!listed) out += item.paths.front() + ": in the metadata zone\n";
    }
    return out;
}

std::string free_from(HFSVolume *v, uint32_t block) {
    const std::vector<uint8_t> bitmap = read_bitmap(v);
    if (bitmap.empty()) return "allocation file unreadable";
    const uint64_t bs = hfs_block_size(v), num = hfs_total_blocks(v);
    // The alternate volume header lies 1024 bytes before the end, so the search stops at its
    // block: with 100 blocks of 4096 bytes that is block 99, with 800 of 512 it is 798.
    const uint32_t alternate = uint32_t((num * bs - 1024) / bs);
    for (uint32_t b = block; b < alternate; b++)
        if (used(bitmap, b)) return "block " + std::to_string(b) + " is in use";
    return "";
}

} // namespace engine_bench
