// A defragmenter's work at random: extents moved (mark, move, release),
// whole forks gathered into one run, extents split and merged, on a built
// volume of 2000 fragmented files and on copies of the fragmented shared
// images. The data, the allocation bitmap and the consistency check must
// stay sound throughout, and the stream of extent-change events, replayed
// onto the extent lists read before the first change, must end where the
// records end.
#include "defrag_simulation.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "volume_checks.h"

#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

// The simulation on one open image; the tests below say which image and
// how many steps.
class DefragSimulation : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(sim_.close(), 0) << last_message();
        hfs_error_clear();
    }
    DefragSimulator sim_;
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
    ASSERT_TRUE(sim_.open(dir.path() + "/sim.img", "r+")) << last_message();
    for (uint32_t cnid : files)
        for (int fork : {HFSDataFork, HFSRsrcFork}) ASSERT_EQ(sim_.follow(cnid, fork), "");

    ASSERT_EQ(sim_.simulate(1000, 100), "");
    // The metadata engine's steps: trees rebuilt, then compacted.
    ASSERT_EQ(sim_.rebuild_trees(), "");
    ASSERT_EQ(sim_.compact_trees(), "");
    ASSERT_EQ(sim_.reopen_and_check(), "");
    const std::set<uint32_t> sample = sim_.tool_sample(50);
    EXPECT_EQ(check_with_tools(sim_.path(), sim_.volume(), &sample), "");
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
    ASSERT_TRUE(sim_.open(image.path(), "r+{")) << last_message();
    HFSVolume *v = sim_.volume();
    // What the independent tools say of the image as it came (sleuthkit's
    // listing stops at its hard link, 7-Zip extracts symbolic links as
    // links, fshfsinfo does not open the wrapped one), without the per-file
    // runs: afterwards those may add nothing.
    const std::set<uint32_t> none;
    const std::string verdict = check_with_tools(image.path(), v, &none);

    // Every file and symbolic link, and the inodes of hard links; the
    // journal stays where it is.
    std::vector<uint32_t> files;
    for (const auto &[path, item] : read_tree(v))
        if (item.kind == 'F' && path.rfind("/.journal", 0) != 0) files.push_back(item.cnid);
    if (hfs_file_link_folder(v)) {
        ASSERT_EQ(hfs_catalog_enumerate_folder_content(
                      v, hfs_file_link_folder(v),
                      [](const char *, const hfs_catalog_record *r, void *c) {
                          if (r->recordType == kHFSPlusFileRecord)
                              static_cast<std::vector<uint32_t> *>(c)->push_back(r->file.fileID);
                          return 0;
                      },
                      &files),
                  0);
    }
    for (uint32_t cnid : files)
        for (int fork : {HFSDataFork, HFSRsrcFork}) ASSERT_EQ(sim_.follow(cnid, fork), "");

    ASSERT_EQ(sim_.simulate(300, 100), "");
    ASSERT_EQ(sim_.reopen_and_check(), "");
    v = sim_.volume();
    const std::map<std::string, TreeItem> tree = read_tree(v);
    unsigned checked = 0;
    for (const ManifestEntry &e : manifest) {
        // The journal's files hold its transactions and the info block's
        // mark, which the first change through the journal clears.
        if (e.kind != 'F' || e.path.rfind("/.journal", 0) == 0) continue;
        HFSFile *f = open_path(v, tree, e.path);
        ASSERT_NE(f, nullptr) << e.path << ": " << last_message();
        const std::string bytes = fork_bytes(f, HFSDataFork);
        hfs_close(f);
        EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), e.sha256) << e.path;
        checked++;
    }
    EXPECT_GT(checked, 200u);

    const std::set<uint32_t> sample = sim_.tool_sample(20);
    EXPECT_EQ(check_with_tools(image.path(), v, &sample), verdict);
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
