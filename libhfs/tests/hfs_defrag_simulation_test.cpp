// A defragmenter's work at random: extents moved (mark, move, release),
// whole forks gathered into one run, extents split and merged, on a built
// volume of 2000 fragmented files and on copies of the fragmented shared
// images. The data, the allocation bitmap and the consistency check must
// stay sound throughout, and the stream of extent-change events, replayed
// onto the extent lists read before the first change, must end where the
// records end.
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace hfs_test {
namespace {

// One extent; the library's descriptor is a C struct without comparison.
struct Span {
    uint32_t start = 0, count = 0;
    bool operator==(const Span &) const = default;
};
Span span_of(const HFSPlusExtentDescriptor &e) {
    return {e.startBlock, e.blockCount};
}
HFSPlusExtentDescriptor descriptor(const Span &r) {
    return {r.start, r.count};
}
std::string text(const std::vector<Span> &list) {
    std::ostringstream s;
    for (const Span &r : list) s << " " << r.start << "+" << r.count;
    return s.str();
}

// One call of the extent-change callback.
struct Change {
    int kind;
    Span first, second;
    uint32_t cnid;
    int fork;
    uint32_t file_block;
};
std::string text(const Change &c) {
    std::ostringstream s;
    s << "kind " << c.kind << " (" << c.first.start << "+" << c.first.count << ", "
      << c.second.start << "+" << c.second.count << ") cnid " << c.cnid << " fork " << c.fork
      << " block " << c.file_block;
    return s.str();
}

void record_change(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor first,
                   HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t file_block,
                   void *context) {
    static_cast<std::vector<Change> *>(context)->push_back(
        {kind, span_of(first), span_of(second), cnid, fork, file_block});
}

using ForkKey = std::pair<uint32_t, int>; // CNID, fork

// Each fork's extent list as the callback stream tells it, the way the
// volume model's extent map has to follow it.
class ExtentModel {
  public:
    void start(ForkKey fork, std::vector<Span> list) { lists_[fork] = std::move(list); }
    const std::vector<Span> &list(ForkKey fork) { return lists_[fork]; }

    // "" when the change fits the list it names; else what does not.
    std::string apply(const Change &c) {
        auto found = lists_.find({c.cnid, c.fork});
        if (found == lists_.end()) return "a fork nobody follows: " + text(c);
        std::vector<Span> &l = found->second;
        const std::string bad = text(c) + " does not fit" + text(l);
        switch (c.kind) {
        case kExtentInserted: {
            const size_t i = starting_at(l, c.file_block);
            if (i == kNone || !(c.first == c.second) || !c.first.count) return bad;
            l.insert(l.begin() + ptrdiff_t(i), c.first);
            return "";
        }
        case kExtentMoved: {
            const size_t i = starting_at(l, c.file_block);
            if (i >= l.size() || !(l[i] == c.second)) return bad;
            if (c.first.count)
                l[i] = c.first;
            else
                l.erase(l.begin() + ptrdiff_t(i));
            return "";
        }
        case kExtentMerged:
        case kExtentMergedIntoOne: {
            // The first extent before it grows, and the one it absorbs.
            const size_t i = starting_at(l, c.file_block);
            if (i == kNone || i + 1 >= l.size() || !(l[i] == c.first) || !(l[i + 1] == c.second) ||
                c.first.start + c.first.count != c.second.start)
                return bad;
            l[i].count += l[i + 1].count;
            l.erase(l.begin() + ptrdiff_t(i) + 1);
            if ((c.kind == kExtentMergedIntoOne) != (l.size() == 1)) return bad + " (kind)";
            return "";
        }
        case kExtentSplit: {
            // Head and tail; the file block is where the tail starts.
            if (!c.first.count || !c.second.count ||
                c.second.start != c.first.start + c.first.count || c.file_block < c.first.count)
                return bad;
            const size_t i = starting_at(l, c.file_block - c.first.count);
            if (i >= l.size() || !(l[i] == Span{c.first.start, c.first.count + c.second.count}))
                return bad;
            l[i] = c.first;
            l.insert(l.begin() + ptrdiff_t(i) + 1, c.second);
            return "";
        }
        default:
            return "unexpected " + text(c);
        }
    }

  private:
    static constexpr size_t kNone = size_t(-1);
    // Index of the extent starting at `block` (the list's size at its end).
    static size_t starting_at(const std::vector<Span> &l, uint64_t block) {
        uint64_t sum = 0;
        for (size_t i = 0; i <= l.size() && sum <= block; i++) {
            if (sum == block) return i;
            if (i < l.size()) sum += l[i].count;
        }
        return kNone;
    }
    std::map<ForkKey, std::vector<Span>> lists_;
};

std::vector<Span> fork_spans(HFSFile *f, int fork) {
    uint32_t n = 0;
    std::vector<Span> out;
    if (hfs_extents(f, fork, nullptr, &n) < 0) return out;
    std::vector<HFSPlusExtentDescriptor> e(n);
    if (n && hfs_extents(f, fork, e.data(), &n) < 0) return out;
    for (const auto &x : e) out.push_back(span_of(x));
    return out;
}

std::string fork_bytes(HFSFile *f, int fork) {
    std::string bytes(hfs_file_fork(f, fork)->logicalSize, '\0');
    if (!bytes.empty() && hfs_read(f, fork, 0, bytes.data(), bytes.size()) != int64_t(bytes.size()))
        return "<unreadable>";
    return bytes;
}

std::string fork_sha(HFSVolume *v, uint32_t cnid, int fork) {
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
    if (!f) return "<unopenable>";
    const std::string bytes = fork_bytes(f, fork);
    hfs_close(f);
    return sha256_hex(bytes.data(), bytes.size());
}

int cancel_copy(uint64_t, uint64_t, void *) {
    return 1;
}

// The simulation on one open image; the tests below say which image and
// how many steps.
class DefragSimulation : public ::testing::Test {
  protected:
    void TearDown() override {
        close();
        hfs_error_clear();
    }
    bool open(const std::string &path, const char *mode) {
        path_ = path;
        fd_ = jt_fd_open(nullptr, path.c_str(), O_RDWR);
        if (!fd_) return false;
        struct stat st {};
        stat(path.c_str(), &st);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), mode);
        if (!v_) return false;
        hfs_set_extent_update_callback(v_, record_change, &changes_);
        return true;
    }
    void close() {
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0) << last_message();
        }
        v_ = nullptr;
        if (fd_) cache_release(fd_);
        fd_ = nullptr;
    }

    // Follows the fork from now on: its bytes' SHA-256 and its extents.
    void follow(uint32_t cnid, int fork) {
        HFSFile *f = hfs_open_with_cnid(v_, cnid, "r");
        ASSERT_NE(f, nullptr) << cnid << ": " << last_message();
        if (hfs_file_fork(f, fork)->totalBlocks) {
            const std::string bytes = fork_bytes(f, fork);
            forks_.push_back({cnid, fork});
            sha_[{cnid, fork}] = sha256_hex(bytes.data(), bytes.size());
            model_.start({cnid, fork}, fork_spans(f, fork));
        }
        hfs_close(f);
    }

    // The B-tree files and the allocation file, which a defragmenter moves
    // too; only their extents are followed (their bytes change).
    void follow_system_files() {
        for (unsigned i :
             {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES}) {
            HFSFile *f = hfs_system_file(v_, i);
            if (!f || !hfs_file_fork(f, HFSDataFork)->totalBlocks) continue;
            system_.push_back({hfs_file_cnid(f), HFSDataFork});
            model_.start({hfs_file_cnid(f), HFSDataFork}, fork_spans(f, HFSDataFork));
        }
    }

    uint32_t below(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }

    // Mark, move, release; on failure the destination is freed instead.
    // `cancel` stops the copy from the progress function.
    bool move(HFSFile *f, int fork, const Span &from, const Span &to, bool cancel = false) {
        const HFSPlusExtentDescriptor a = descriptor(from), b = descriptor(to);
        EXPECT_EQ(hfs_mark_allocated(v_, &b), 0) << last_message();
        if (hfs_move_extent(f, fork, nullptr, &a, &b, 0, cancel ? cancel_copy : nullptr, nullptr) <
            0) {
            EXPECT_TRUE(cancel) << last_message();
            EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_BLOCK_MOVE_CANCELLED));
            EXPECT_EQ(hfs_release(v_, &b), 0);
            hfs_error_clear();
            return false;
        }
        EXPECT_FALSE(cancel);
        EXPECT_EQ(hfs_release(v_, &a), 0) << last_message();
        stats_.moves++;
        return true;
    }

    // A free run of `count` blocks, not marked; false when there is none.
    bool free_run(uint32_t count, Span *out) {
        HFSPlusExtentDescriptor e{0, count};
        if (hfs_allocate_contiguous(v_, &e, false) < 0) {
            hfs_error_clear();
            return false;
        }
        *out = span_of(e);
        return true;
    }

    // One extent to a free run: next to its neighbour in the file when that
    // place is free (so that a collapse can merge them), else anywhere.
    void move_one(HFSFile *f, int fork, const std::vector<Span> &list) {
        const size_t i = below(uint32_t(list.size()));
        const Span from = list[i];
        Span to{};
        if (i > 0) to = {list[i - 1].start + list[i - 1].count, from.count};
        HFSPlusExtentDescriptor d = descriptor(to);
        const bool beside =
            i > 0 && to.start + to.count <= hfs_total_blocks(v_) && hfs_extent_is_free(v_, &d) == 0;
        if (!beside && !free_run(from.count, &to)) return;
        const bool cancel = below(20) == 0;
        const bool moved = move(f, fork, from, to, cancel);
        std::vector<Span> now = fork_spans(f, fork);
        if (moved) {
            std::vector<Span> want = list;
            want[i] = to;
            EXPECT_EQ(text(now), text(want));
            if (beside && below(2)) collapse(f, fork);
        } else {
            EXPECT_EQ(text(now), text(list)) << "a failed move changed the records";
        }
    }

    // A stretch of the fork's extents, or all of them, into one run, extent
    // by extent, then merged. A whole fork ends as one extent; a stretch
    // merges as far as the records let it (the stream tells how far).
    void gather(HFSFile *f, int fork, const std::vector<Span> &list) {
        const bool whole = below(2);
        const size_t first = whole ? 0 : below(uint32_t(list.size()));
        const size_t end = whole ? list.size() : first + 1 + below(uint32_t(list.size() - first));
        uint32_t total = 0;
        for (size_t i = first; i < end; i++) total += list[i].count;
        Span to{};
        if (!free_run(total, &to)) return;
        uint32_t at = to.start;
        for (size_t i = first; i < end; i++) {
            move(f, fork, list[i], {at, list[i].count});
            at += list[i].count;
        }
        collapse(f, fork);
        if (whole) {
            EXPECT_EQ(text(fork_spans(f, fork)), text({to}));
        }
    }

    void split(HFSFile *f, int fork, const std::vector<Span> &list) {
        const size_t i = below(uint32_t(list.size()));
        if (list[i].count < 2) return;
        uint32_t block = 1 + below(list[i].count - 1);
        for (size_t j = 0; j < i; j++) block += list[j].count;
        // B-tree files are cut at node boundaries only and the extents file
        // not beyond its one record: `made` tells where the cut went.
        const bool system = hfs_file_cnid(f) < kHFSFirstUserCatalogNodeID;
        const bool report = system || below(2);
        uint32_t made = 0;
        ASSERT_EQ(hfs_split_extent(f, fork, block, report ? &made : nullptr), 0) << last_message();
        if (report && !system) {
            EXPECT_EQ(made, block);
        }
        bool cut = true;
        for (size_t j = 0, at = 0; report && j < list.size(); at += list[j++].count)
            if (made == at) cut = false;
        EXPECT_EQ(fork_spans(f, fork).size(), list.size() + cut);
        stats_.splits += cut;
    }

    void collapse(HFSFile *f, int fork) {
        const size_t before = changes_.size();
        ASSERT_EQ(hfs_collapse_extents(f, fork), 0) << last_message();
        stats_.merges += changes_.size() - before;
    }

    // One change to a fork picked at random.
    void step() {
        const bool system = below(20) == 0;
        const std::vector<ForkKey> &from = system ? system_ : forks_;
        const ForkKey k = from[below(uint32_t(from.size()))];
        HFSFile *f = hfs_open_with_cnid(v_, k.first, "+");
        ASSERT_NE(f, nullptr) << k.first << ": " << last_message();
        const std::vector<Span> list = fork_spans(f, k.second);
        ASSERT_FALSE(list.empty()) << k.first;
        const uint32_t what = below(100);
        if (what < 50)
            move_one(f, k.second, list);
        else if (what < 65)
            gather(f, k.second, list);
        else if (what < 85)
            split(f, k.second, list);
        else
            collapse(f, k.second);
        hfs_close(f);
    }

    // The stream so far, onto the model; every followed fork's records must
    // equal it. "" or the first disagreement.
    std::string replay() {
        for (; replayed_ < changes_.size(); replayed_++) {
            const std::string problem = model_.apply(changes_[replayed_]);
            if (!problem.empty()) return "change " + std::to_string(replayed_) + ": " + problem;
        }
        std::vector<ForkKey> all = forks_;
        all.insert(all.end(), system_.begin(), system_.end());
        for (const ForkKey &k : all) {
            HFSFile *f = hfs_open_with_cnid(v_, k.first, "r");
            if (!f) return "cannot open " + std::to_string(k.first);
            const std::vector<Span> records = fork_spans(f, k.second);
            hfs_close(f);
            if (!(records == model_.list(k)))
                return "cnid " + std::to_string(k.first) + " fork " + std::to_string(k.second) +
                       ": records" + text(records) + ", stream" + text(model_.list(k));
        }
        return "";
    }

    // The volume is sound and every followed fork holds its bytes.
    void check() {
        hfs_error_clear();
        EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << last_message();
        EXPECT_EQ(check_allocation(v_), "");
        for (const ForkKey &k : forks_)
            EXPECT_EQ(fork_sha(v_, k.first, k.second), sha_[k])
                << "cnid " << k.first << " fork " << k.second;
        EXPECT_EQ(replay(), "");
    }

    void simulate(unsigned steps, unsigned check_every) {
        ASSERT_EQ(check_allocation(v_), "");
        follow_system_files();
        for (unsigned s = 1; s <= steps && !HasFailure(); s++) {
            step();
            if (s % check_every == 0) check();
        }
        // Every kind the defragmenter causes was seen.
        EXPECT_GT(stats_.moves, steps / 3);
        EXPECT_GT(stats_.splits, steps / 20);
        EXPECT_GT(stats_.merges, steps / 10);
        bool two = false, three = false;
        for (const Change &c : changes_) {
            two |= c.kind == kExtentMerged;
            three |= c.kind == kExtentMergedIntoOne;
        }
        EXPECT_TRUE(two && three);
    }

    // Closed and opened again: the records on disk are the stream's.
    void reopen_and_check() {
        close();
        ASSERT_TRUE(open(path_, mode_)) << last_message();
        check();
    }

    // The changed files with the most data-fork extents: those whose
    // records the per-file tool runs should read.
    std::set<uint32_t> tool_sample(size_t n) {
        std::set<uint32_t> changed;
        for (const Change &c : changes_)
            if (c.fork == HFSDataFork && c.cnid >= kHFSFirstUserCatalogNodeID)
                changed.insert(c.cnid);
        std::vector<std::pair<size_t, uint32_t>> by_size;
        for (uint32_t cnid : changed)
            by_size.push_back({model_.list({cnid, HFSDataFork}).size(), cnid});
        std::sort(by_size.rbegin(), by_size.rend());
        std::set<uint32_t> sample;
        for (size_t i = 0; i < by_size.size() && i < n; i++) sample.insert(by_size[i].second);
        return sample;
    }

    struct Stats {
        unsigned moves = 0, splits = 0, merges = 0;
    };
    std::mt19937 rng_{20240611};
    std::string path_;
    const char *mode_ = "r+";
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    std::vector<Change> changes_;
    size_t replayed_ = 0;
    ExtentModel model_;
    std::vector<ForkKey> forks_, system_;
    std::map<ForkKey, std::string> sha_;
    Stats stats_;
};

// ---------------------------------------------------------------------------
// 2000 built files: 20 folders of 100, one to six fragments mostly, one in
// ten with 9 to 20 (one or two overflow records); one in ten has a
// fragmented resource fork, some of those with overflow records too.

TEST_F(DefragSimulation, TwoThousandBuiltFilesStaySoundAndTheStreamFollowsTheRecords) {
    constexpr uint32_t kBlock = 2048;
    BuilderOptions o;
    o.block_size = kBlock;
    o.size = 160 << 20;
    // Every overflow record in one leaf node: 7-Zip misreads a fork whose
    // records go on into the next leaf, and its verdict is wanted here.
    o.extents_node_size = 32768;
    ImageBuilder b(o);
    std::mt19937 layout(7);
    auto fragments = [&](bool long_list) {
        const uint32_t n = long_list ? 9 + layout() % 12 : 1 + layout() % 6;
        std::vector<uint32_t> f(n);
        for (uint32_t &c : f) c = 1 + layout() % 3;
        return f;
    };
    // Bytes that end inside the last block, so that every block holds data.
    auto bytes_for = [&](const std::vector<uint32_t> &f) {
        uint32_t blocks = 0;
        for (uint32_t c : f) blocks += c;
        std::string s(size_t(blocks - 1) * kBlock + 1 + layout() % kBlock, '\0');
        uint32_t x = layout();
        for (char &c : s) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 16);
        }
        return s;
    };
    std::vector<uint32_t> files;
    unsigned with_overflow = 0, with_rsrc = 0;
    for (unsigned d = 0; d < 20; d++) {
        const uint32_t folder = b.add_folder(ImageBuilder::kRoot, "d" + std::to_string(d));
        for (unsigned i = 0; i < 100; i++) {
            const std::vector<uint32_t> f = fragments(layout() % 10 == 0);
            with_overflow += f.size() > 8;
            const uint32_t cnid = b.add_file(folder, "f" + std::to_string(i), bytes_for(f), f);
            if (layout() % 10 == 0) {
                const std::vector<uint32_t> r = fragments(layout() % 4 == 0);
                b.set_resource_fork(cnid, bytes_for(r), r);
                with_rsrc++;
            }
            files.push_back(cnid);
        }
    }
    ASSERT_GT(with_overflow, 150u);
    ASSERT_GT(with_rsrc, 100u);
    TempDir dir;
    std::string error;
    ASSERT_TRUE(b.write(dir.path() + "/sim.img", &error)) << error;
    ASSERT_TRUE(open(dir.path() + "/sim.img", "r+")) << last_message();
    for (uint32_t cnid : files)
        for (int fork : {HFSDataFork, HFSRsrcFork}) ASSERT_NO_FATAL_FAILURE(follow(cnid, fork));

    simulate(1000, 100);
    ASSERT_FALSE(HasFailure());
    reopen_and_check();
    const std::set<uint32_t> sample = tool_sample(50);
    EXPECT_EQ(check_with_tools(path_, v_, &sample), "");
}

// ---------------------------------------------------------------------------
// The fragmented shared images, made by other systems: the same simulation,
// then every file of the manifest by its path.

class DefragSimulationOnImages : public DefragSimulation,
                                 public ::testing::WithParamInterface<const char *> {};

// Opens a manifest path; a hard link opens its inode.
HFSFile *open_path(HFSVolume *v, const std::map<std::string, TreeItem> &tree,
                   const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string parent = path.substr(0, slash);
    uint32_t folder = kHFSRootFolderID;
    if (!parent.empty()) {
        auto found = tree.find(parent);
        if (found == tree.end()) return nullptr;
        folder = found->second.cnid;
    }
    return hfs_open_with_name(v, folder, path.substr(slash + 1).c_str(), "r&");
}

TEST_P(DefragSimulationOnImages, EveryFileOfTheManifestKeepsItsBytes) {
    const std::string name = GetParam();
    FixtureImage image(name);
    ASSERT_TRUE(image.ok()) << image.error();
    std::vector<ManifestEntry> manifest;
    std::string error;
    ASSERT_TRUE(load_manifest(name, &manifest, &error)) << error;
    mode_ = "r+{";
    ASSERT_TRUE(open(image.path(), mode_)) << last_message();
    // What the independent tools say of the image as it came (sleuthkit's
    // listing stops at its hard link, 7-Zip extracts symbolic links as
    // links, fshfsinfo does not open the wrapped one), without the per-file
    // runs: afterwards those may add nothing.
    const std::set<uint32_t> none;
    const std::string verdict = check_with_tools(image.path(), v_, &none);

    // Every file and symbolic link, and the inodes of hard links; the
    // journal stays where it is.
    std::vector<uint32_t> files;
    for (const auto &[path, item] : read_tree(v_))
        if (item.kind == 'F' && path.rfind("/.journal", 0) != 0) files.push_back(item.cnid);
    if (hfs_file_link_folder(v_))
        hfs_catalog_enumerate_folder_content(
            v_, hfs_file_link_folder(v_),
            [](const char *, const hfs_catalog_record *r, void *c) {
                if (r->recordType == kHFSPlusFileRecord)
                    static_cast<std::vector<uint32_t> *>(c)->push_back(r->file.fileID);
                return 0;
            },
            &files);
    for (uint32_t cnid : files)
        for (int fork : {HFSDataFork, HFSRsrcFork}) ASSERT_NO_FATAL_FAILURE(follow(cnid, fork));

    simulate(300, 100);
    ASSERT_FALSE(HasFailure());
    reopen_and_check();
    const std::map<std::string, TreeItem> tree = read_tree(v_);
    unsigned checked = 0;
    for (const ManifestEntry &e : manifest) {
        if (e.kind != 'F') continue;
        HFSFile *f = open_path(v_, tree, e.path);
        ASSERT_NE(f, nullptr) << e.path << ": " << last_message();
        const std::string bytes = fork_bytes(f, HFSDataFork);
        hfs_close(f);
        EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), e.sha256) << e.path;
        checked++;
    }
    EXPECT_GT(checked, 200u);

    const std::set<uint32_t> sample = tool_sample(20);
    EXPECT_EQ(check_with_tools(image.path(), v_, &sample), verdict);
}

INSTANTIATE_TEST_SUITE_P(Images, DefragSimulationOnImages,
                         ::testing::Values("small-frag", "small-frag-512", "small-frag-2k",
                                           "small-frag-journaled", "small-frag-wrapped"),
                         [](const auto &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

} // namespace
} // namespace hfs_test
