// The test image builder, judged by the independent readers (sleuthkit,
// 7-Zip, libfshfs, hfsutils for the wrapper) and by our own reader.
#include "image_builder.h"
#include "volume_checks.h"

#include "fixture_support.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace hfs_test {
namespace {

// What a built image holds, path by path (from the root, no leading '/').
struct Entry {
    char kind = 'F';                          // 'D' folder, 'F' file
    uint32_t cnid = 0;                        // the CNID sleuthkit reports (the inode's for links)
    std::string data;                         // the data fork as a reader resolves it
    std::string rsrc;                         // resource fork
    bool link = false;                        // a link record: raw readers see an empty file
    bool compressed = false;                  // data kept in com.apple.decmpfs
    bool under_link = false;                  // reached through a folder link only
    std::map<std::string, std::string> attrs; // inline extended attributes

    // Declaring the other constructor removes the implicit default one, which the map's operator[]
    // needs to create an entry before it is assigned.
    Entry() = default;
    Entry(char k, uint32_t c, std::string d, std::string r, bool l = false)
        : kind(k), cnid(c), data(std::move(d)), rsrc(std::move(r)), link(l) {}
};

struct Model {
    std::map<std::string, Entry> paths;
    uint32_t frag = 0; // the file of 20 one-block extents
    uint32_t rsrc = 0; // the file whose resource fork has 9 extents
};

// The same content for every configuration: folders, an empty file, a file
// of 20 extents, a resource fork of 9, attributes, hard links of files and
// folders, a compressed file and (on HFSX) names differing only in case.
void populate(ImageBuilder &b, Model *m) {
    // Content sizes are given in blocks, so the number of blocks and extents stays the same from
    // 512-byte to 64 KiB blocks.
    const uint32_t bs = b.options().block_size;
    const uint32_t root = ImageBuilder::kRoot;
    auto &p = m->paths;
    uint32_t docs = b.add_folder(root, "docs");
    p["docs"] = {'D', docs, "", ""};
    uint32_t nested = b.add_folder(docs, "nested");
    p["docs/nested"] = {'D', nested, "", ""};
    uint32_t deep = b.add_folder(nested, "deep");
    p["docs/nested/deep"] = {'D', deep, "", ""};
    // Three full blocks and 17 bytes of a fourth: a reader that returns whole blocks instead of
    // stopping at the logical size fails here.
    std::string deep_data = pattern(3 * bs + 17, 1);
    p["docs/nested/deep/file.bin"] = {'F', b.add_file(deep, "file.bin", deep_data), deep_data, ""};
    uint32_t a = b.add_file(docs, "a.txt", "hello\n");
    // The builder and the model are filled side by side by hand. The tests compare whole listings,
    // so content added to one and not to the other shows up as a failure.
    b.add_attribute(a, "user.comment", "a comment");
    p["docs/a.txt"] = {'F', a, "hello\n", ""};
    p["docs/a.txt"].attrs["user.comment"] = "a comment";
    p["empty.txt"] = {'F', b.add_file(root, "empty.txt", ""), "", ""};
    std::string cafe = "cafe\xCC\x81.txt"; // decomposed, as HFS+ keeps names
    p[cafe] = {'F', b.add_file(root, cafe, "accent"), "accent", ""};

    // The last block is partly empty: with 512-byte blocks the file has 10140 bytes, 412 of them
    // in block 20. A catalog record holds eight extents, so the other twelve go to the extents
    // overflow tree, in records of eight and four.
    std::string frag = pattern(20 * bs - 100, 2);
    m->frag = b.add_file(root, "frag.bin", frag, std::vector<uint32_t>(20, 1));
    p["frag.bin"] = {'F', m->frag, frag, ""};
    // Nine extents are one more than the catalog record holds, so a single extent of the resource
    // fork goes to the overflow tree.
    std::string rsrc = pattern(9 * bs, 3);
    m->rsrc = b.add_file(root, "rsrc.txt", "data fork");
    b.set_resource_fork(m->rsrc, rsrc, std::vector<uint32_t>(9, 1));
    p["rsrc.txt"] = {'F', m->rsrc, "data fork", rsrc};

    p["Case.txt"] = {'F', b.add_file(root, "Case.txt", "upper"), "upper", ""};
    // HFS+ folds case when it compares names, so there this second name would be a duplicate key
    // and the image could not be written.
    if (b.options().hfsx) p["case.txt"] = {'F', b.add_file(root, "case.txt", "lower"), "lower", ""};

    // Both names lead to one inode that owns the data, so their model entries carry the same CNID,
    // that of the inode and not those of the link records.
    std::string linked = pattern(bs + 5, 4);
    uint32_t inode = b.add_hard_linked_file(linked, {{docs, "link1"}, {root, "link2"}});
    p["docs/link1"] = {'F', inode, linked, "", true};
    p["link2"] = {'F', inode, linked, "", true};

    uint32_t dir = b.add_hard_linked_folder({{docs, "dirlink1"}, {root, "dirlink2"}});
    // The file is added once, to the shared folder, but a reader that follows folder links meets
    // it under both names. That is why the loop below enters it twice, with the same CNID.
    uint32_t inside = b.add_file(dir, "inside.txt", "inside\n");
    for (std::string l : {"docs/dirlink1", "dirlink2"}) {
        // The entry records the resolved kind, a folder. raw_listing turns it into 'F', since the
        // link itself is a file record in the catalog.
        p[l] = {'D', dir, "", "", true};
        p[l + "/inside.txt"] = {'F', inside, "inside\n", ""};
        p[l + "/inside.txt"].under_link = true;
    }

    std::string text = std::string(1000, 'z') + "end\n";
    p["compressed.txt"] = {'F', b.add_compressed_file(root, "compressed.txt", text), text, ""};
    p["compressed.txt"].compressed = true;
    // 70000 bytes do not fit in one 64 KiB chunk of the compressed format: they make 65536 and
    // 4464. The entry's rsrc stays empty although this file keeps its chunks in a resource fork,
    // because readers that decompress do not present that fork as content.
    std::string chunks = pattern(70000, 5);
    p["chunks.bin"] = {'F', b.add_compressed_file(root, "chunks.bin", chunks, true), chunks, ""};
    p["chunks.bin"].compressed = true;
}

// Expands extents to single block numbers in file order: {10, 2}, {20, 1} becomes 10, 11, 20.
// Since the order is kept, a comparison also catches extents that come back swapped.
std::vector<uint32_t> blocks_of(const std::vector<BuilderExtent> &extents) {
    std::vector<uint32_t> out;
    for (const auto &e : extents)
        for (uint32_t i = 0; i < e.count; i++) out.push_back(e.start + i);
    return out;
}

// Blocks listed by istat under `heading` ("Data Fork Blocks:").
std::vector<uint32_t> istat_blocks(const std::string &out, const std::string &heading) {
    std::vector<uint32_t> blocks;
    size_t at = out.find(heading);
    // A missing heading gives an empty list, which then fails against the layout the builder
    // reports.
    if (at == std::string::npos) return blocks;
    std::istringstream lines(out.substr(at + heading.size()));
    std::string line;
    // Drops what is left of the heading's own line, so that the loop starts at the first row of
    // numbers.
    std::getline(lines, line);
    // The list ends at a blank line or at the end of the output. Without that stop the data fork's
    // list would run on into whatever istat prints next.
    while (std::getline(lines, line) && !line.empty()) {
        std::istringstream words(line);
        std::string w;
        while (words >> w) blocks.push_back(uint32_t(std::stoul(w)));
    }
    return blocks;
}

// The folders that hold the targets of links belong to the format and not to the model. A match
// anywhere in the path also drops what lies below them, whatever prefix the tool prints.
bool is_private(const std::string &path) {
    return path.find("HFS+ Private") != std::string::npos;
}

// The raw view: what readers that do not follow links list (links are
// empty files; nothing under a folder link).
std::map<std::string, char> raw_listing(const Model &m) {
    std::map<std::string, char> out;
    for (const auto &[path, e] : m.paths) {
        // To a raw reader the folder link is a file, so there is nothing below it to list.
        if (e.under_link) continue;
        out[path] = e.link ? 'F' : e.kind;
    }
    return out;
}

struct BuilderConfig {
    const char *name;
    uint32_t block_size;
    bool hfsx;
    bool wrapped;
    uint64_t size;
};

// GoogleTest finds this overload through the parameter's namespace and prints the name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const BuilderConfig &c, std::ostream *out) {
    *out << c.name;
}

class EveryConfig : public ::testing::TestWithParam<BuilderConfig> {
  protected:
    // Builds a fresh image for each test. The content must be in the builder before write is
    // called, and populate fills in the CNIDs that the tests look up later. A failed assertion
    // here keeps the test body from running on a missing image.
    void SetUp() override {
        const BuilderConfig &c = GetParam();
        BuilderOptions o;
        o.block_size = c.block_size;
        o.hfsx = c.hfsx;
        o.wrapped = c.wrapped;
        o.size = c.size;
        builder_ = std::make_unique<ImageBuilder>(o);
        populate(*builder_, &model_);
        path_ = dir_.path() + "/volume.img";
        std::string error;
        ASSERT_TRUE(builder_->write(path_, &error)) << error;
    }
    TempDir dir_;
    std::string path_;
    std::unique_ptr<ImageBuilder> builder_;
    Model model_;
};

TEST_P(EveryConfig, SleuthkitListsEveryPathAndReadsEveryFork) {
    HFS_REQUIRE_TOOL("fls");
    HFS_REQUIRE_TOOL("icat");
    HFS_REQUIRE_TOOL("istat");
    // The image is passed without an offset for wrapped volumes too, so finding the embedded
    // volume is left to sleuthkit.
    ToolResult r = run_tool({"fls", "-r", "-p", path_});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::pair<char, uint32_t>> seen, expected;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // A line looks like "r/r 24:", a tab and "docs/a.txt". The path follows the first colon
        // and tab, so a colon inside a name does no harm.
        size_t colon = line.find(":\t");
        ASSERT_NE(colon, std::string::npos) << line;
        std::string path = line.substr(colon + 2);
        // Names that start with '$' are sleuthkit's own entries for the system files.
        if (path[0] == '$' || is_private(path)) continue;
        // Character 2 is the type taken from the file's metadata, and the number begins at
        // character 4. stoul stops at the colon, so the example line yields 'F' and 24.
        seen[path] = {line[2] == 'd' ? 'D' : 'F', uint32_t(std::stoul(line.substr(4)))};
    }
    // sleuthkit resolves links, so the model's kind and inode CNID are expected as they stand,
    // paths below folder links included. Comparing whole maps also catches entries that should not
    // be there.
    for (const auto &[path, e] : model_.paths) expected[path] = {e.kind, e.cnid};
    EXPECT_EQ(seen, expected);

    for (const auto &[path, e] : model_.paths) {
        if (e.kind != 'F') continue;
        r = run_tool({"icat", path_, std::to_string(e.cnid)});
        EXPECT_EQ(r.status, 0) << path << ": " << r.err;
        // Digests are compared instead of contents, so that a mismatch does not print megabytes of
        // data. For compressed files the model holds the plain text, so icat has to decompress.
        EXPECT_EQ(sha256_hex(r.out.data(), r.out.size()), sha256_hex(e.data.data(), e.data.size()))
            << path;
        if (!e.rsrc.empty()) {
            // The address has the form inode-type-id and selects the resource fork instead of the
            // default data fork.
            r = run_tool({"icat", path_, std::to_string(e.cnid) + "-4353-1"});
            EXPECT_EQ(r.out, e.rsrc) << path;
        }
    }

    // The forks' blocks, overflow records included, are the layout asked for.
    r = run_tool({"istat", path_, std::to_string(model_.frag)});
    // The layout test is twofold: the blocks istat reports must be the builder's, in order, and
    // the builder must have kept the twenty extents requested. Without the second check, a builder
    // that merged the extents would pass without any overflow record.
    EXPECT_EQ(istat_blocks(r.out, "Data Fork Blocks:"), blocks_of(builder_->extents(model_.frag)));
    EXPECT_EQ(builder_->extents(model_.frag).size(), 20u);
    r = run_tool({"istat", path_, std::to_string(model_.rsrc)});
    EXPECT_EQ(istat_blocks(r.out, "Resource Fork Blocks:"),
              blocks_of(builder_->extents(model_.rsrc, true)));
    EXPECT_EQ(builder_->extents(model_.rsrc, true).size(), 9u);
}

TEST_P(EveryConfig, SevenZipExtractsEveryForkAndAttribute) {
    HFS_REQUIRE_TOOL("7zz");
    TempDir out;
    ToolResult r = run_tool({"7zz", "x", "-y", "-o" + out.path(), path_});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 7-Zip unpacks below a folder named after the volume, which is "Builder" here.
    const std::filesystem::path top = std::filesystem::path(out.path()) / "Builder";
    std::map<std::string, std::string> seen, expected;
    for (const auto &item : std::filesystem::recursive_directory_iterator(top)) {
        std::string rel = std::filesystem::relative(item.path(), top).string();
        if (is_private(rel)) continue;
        // A marker for folders, so that a folder does not compare equal to an empty file, whose
        // content is an empty string.
        std::string bytes = "<folder>";
        if (!item.is_directory()) {
            ASSERT_TRUE(read_file(item.path().string(), &bytes)) << rel;
        }
        seen[rel] = bytes;
    }
    for (const auto &[path, e] : model_.paths) {
        if (e.under_link) continue;
        // 7-Zip does not follow links, so a link to a file or a folder comes out as an empty file.
        // The test for a link has to come first, since a folder link also has kind 'D'.
        expected[path] = e.link ? "" : e.kind == 'D' ? "<folder>" : e.data;
        // Resource forks and attributes are unpacked as files of their own, named after the path
        // with a colon and "rsrc" or the attribute's name: "docs/a.txt:user.comment" holds "a
        // comment".
        if (!e.rsrc.empty()) expected[path + ":rsrc"] = e.rsrc;
        for (const auto &[name, value] : e.attrs) expected[path + ":" + name] = value;
    }
    // Equal counts, and below a match for each expected path, together make the two sets equal, so
    // an extra file is caught as well.
    EXPECT_EQ(seen.size(), expected.size());
    for (const auto &[path, bytes] : expected) {
        auto it = seen.find(path);
        ASSERT_NE(it, seen.end()) << path;
        EXPECT_EQ(it->second.size(), bytes.size()) << path;
        // Compared as a bool, so that a failure does not print the contents.
        EXPECT_TRUE(it->second == bytes) << path;
    }
}

TEST_P(EveryConfig, LibfshfsListsTheHierarchy) {
    HFS_REQUIRE_TOOL("fshfsinfo");
    std::vector<std::string> argv = {"fshfsinfo", "-H"};
    // Unlike sleuthkit and 7-Zip, this tool is told where the embedded volume starts when the
    // image is wrapped.
    if (builder_->volume_offset()) {
        argv.push_back("-o");
        argv.push_back(std::to_string(builder_->volume_offset()));
    }
    argv.push_back(path_);
    ToolResult r = run_tool(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, char> seen;
    // If the heading is missing, find returns npos and substr throws, which GoogleTest reports as
    // a failure.
    std::istringstream lines(r.out.substr(r.out.find("File system hierarchy:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // Skips lines that are not paths, and the root, which is a lone "/".
        if (line.size() < 2 || line[0] != '/' || is_private(line)) continue;
        seen[line.substr(1)] = 'F';
    }
    std::map<std::string, char> expected = raw_listing(model_);
    // The listing gives paths without types, so the kind is levelled to 'F' on both sides and the
    // comparison is about names alone.
    for (auto &[path, kind] : expected) kind = 'F';
    EXPECT_EQ(seen, expected);
}

// Our reader opens the image (through the wrapper), walks the catalog and
// reads every fork and attribute back.
struct OpenImage {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    // A failure leaves volume null instead of throwing, so a test must check it before use.
    OpenImage(const std::string &path, const char *mode) {
        fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    // The volume goes before the cache it reads through. As a destructor this also runs when an
    // assertion leaves the test early. Files and iterators taken from the volume should be
    // released before the object goes out of scope.
    ~OpenImage() {
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

// State for one folder level, passed through the enumeration's untyped context pointer. items
// pairs the kind with the record's own CNID, which for a link is not the inode's.
struct Walk {
    HFSVolume *volume;
    std::string prefix;
    std::map<std::string, std::pair<char, uint32_t>> items;
};

int visit(const char *name, const hfs_catalog_record *r, void *context) {
    auto *w = static_cast<Walk *>(context);
    std::string path = w->prefix + name;
    if (r->recordType == kHFSPlusFolderRecord) {
        // Returning 0 skips the private link folders and lets the enumeration go on. Leaving them
        // out here also keeps walk from descending into them.
        if (r->folder.folderID == hfs_file_link_folder(w->volume) ||
            r->folder.folderID == hfs_dir_link_folder(w->volume))
            return 0;
        w->items[path] = {'D', r->folder.folderID};
    } else if (r->recordType == kHFSPlusFileRecord) {
        w->items[path] = {'F', r->file.fileID};
    }
    return 0;
}

int walk(HFSVolume *v, uint32_t folder, const std::string &prefix,
         std::map<std::string, std::pair<char, uint32_t>> *all, unsigned depth) {
    // A bound on the recursion, so that a catalog whose folders form a loop gives an error instead
    // of exhausting the stack. The model is far shallower than this.
    if (depth > 32) return -1;
    // One folder is enumerated completely before its subfolders are entered, so no enumeration
    // starts inside the callback of another. Folder links are recorded as 'F' and are therefore
    // not entered.
    Walk level{v, prefix, {}};
    if (hfs_catalog_enumerate_folder_content(v, folder, visit, &level) < 0) return -1;
    for (const auto &[path, item] : level.items) {
        (*all)[path] = item;
        if (item.first == 'D' && walk(v, item.second, path + "/", all, depth + 1) < 0) return -1;
    }
    return 0;
}

std::string read_fork(HFSFile *f, int fork) {
    std::string out(hfs_file_fork(f, fork)->logicalSize, '\0');
    // A short read counts as a failure too. The marker matches no content in the model, so the
    // caller's comparison fails. An empty fork is returned without reading.
    if (!out.empty() && hfs_read(f, fork, 0, out.data(), out.size()) != int64_t(out.size()))
        return "<read failed>";
    return out;
}

TEST_P(EveryConfig, OurReaderReadsEveryForkAndAttribute) {
    OpenImage open(path_, "r{");
    ASSERT_NE(open.volume, nullptr) << last_message();
    HFSVolume *v = open.volume;
    EXPECT_EQ(hfs_get_volume_info(v)->signature, GetParam().hfsx ? kHFSXSigWord : kHFSPlusSigWord);
    EXPECT_EQ(hfs_block_size(v), GetParam().block_size);
    ASSERT_NE(hfs_volume_btree(v, HFS_BTREE_CATALOG), nullptr);
    EXPECT_EQ(bt_header(hfs_volume_btree(v, HFS_BTREE_CATALOG))->keyCompareType,
              GetParam().hfsx ? kHFSBinaryCompare : kHFSCaseFolding);

    std::map<std::string, std::pair<char, uint32_t>> items;
    ASSERT_EQ(walk(v, kHFSRootFolderID, "", &items, 0), 0) << last_message();
    std::map<std::string, char> seen;
    for (const auto &[path, item] : items) seen[path] = item.first;
    // The walk reports catalog records as they are, so the raw view is expected, with links as
    // files.
    EXPECT_EQ(seen, raw_listing(model_));

    for (const auto &[path, e] : model_.paths) {
        // Paths below a folder link were not reached by the walk. Looking them up in items would
        // insert an entry with CNID 0.
        if (e.kind != 'F' || e.under_link) continue;
        uint32_t cnid = items[path].second;
        // For a link the walk found the link record's CNID, but the data belongs to the inode, so
        // the file is opened with the CNID from the model.
        HFSFile *f = e.link ? hfs_open_with_cnid(v, e.cnid, "r") : hfs_open_with_cnid(v, cnid, "r");
        ASSERT_NE(f, nullptr) << path << ": " << last_message();
        if (e.compressed) {
            // The data is the independent readers' to decompress; ours sees
            // an empty data fork, the decmpfs header and (type 4) a resource
            // fork of the compressed chunks.
            EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->logicalSize, 0u) << path;
            bt_iterator *it = nullptr;
            ASSERT_EQ(hfs_attr_lookup(v, cnid, "com.apple.decmpfs", &it), 1) << path;
            uint32_t dl = 0;
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            // 16 bytes of attribute record head and 16 of decmpfs header, the least that the reads
            // at offsets 16 and 20 rely on.
            ASSERT_GE(dl, 32u);
            EXPECT_EQ(std::memcmp(d + 16, "fpmc", 4), 0);
            // The type is stored little-endian, so its low byte is enough to tell the small type
            // numbers apart.
            const uint32_t type = d[20];
            HFSPlusAttrInlineData head;
            ASSERT_TRUE(hfs_decode_attr_inline_data(d, dl, &head)) << path;
            // Ties the type to where the data is kept. With type 4 the attribute ends after the
            // 16-byte header and the resource fork must not be empty; with the other type the data
            // follows the header and there must be no resource fork.
            EXPECT_EQ(head.attrSize == 16, type == 4) << path; // header alone

            EXPECT_EQ(hfs_file_fork(f, HFSRsrcFork)->logicalSize > 0, type == 4) << path;
            bti_release(it);
        } else {
            EXPECT_TRUE(read_fork(f, HFSDataFork) == e.data) << path;
            // This covers files without a resource fork too: their rsrc is empty, so the fork must
            // have length 0.
            EXPECT_TRUE(read_fork(f, HFSRsrcFork) == e.rsrc) << path;
        }
        hfs_close(f);
        for (const auto &[name, value] : e.attrs) {
            bt_iterator *it = nullptr;
            ASSERT_EQ(hfs_attr_lookup(v, cnid, name.c_str(), &it), 1) << path << " " << name;
            uint32_t dl = 0;
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            HFSPlusAttrInlineData head;
            ASSERT_TRUE(hfs_decode_attr_inline_data(d, dl, &head));
            // The value begins after the record's 16-byte head: a 4-byte type, 8 reserved bytes
            // and the 4-byte size.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(d) + 16, head.attrSize), value);
            bti_release(it);
        }
    }

    // Links reach their inode by name too; the 20-extent file maps every
    // block to the extent laid out.
    HFSFile *link = hfs_open_with_name(v, kHFSRootFolderID, "link2", "r&");
    ASSERT_NE(link, nullptr) << last_message();
    EXPECT_TRUE(read_fork(link, HFSDataFork) == model_.paths["link2"].data);
    hfs_close(link);

    HFSFile *f = hfs_open_with_cnid(v, model_.frag, "r");
    ASSERT_NE(f, nullptr) << last_message();
    std::vector<HFSPlusExtentDescriptor> list(32);
    // Passed in as the room in the list and returned as the number of extents filled in. 32 leaves
    // space above the 20 expected, so surplus extents would show.
    uint32_t n = uint32_t(list.size());
    ASSERT_EQ(hfs_extents(f, HFSDataFork, list.data(), &n), 0) << last_message();
    std::vector<BuilderExtent> got;
    for (uint32_t i = 0; i < n; i++) got.push_back({list[i].startBlock, list[i].blockCount});
    EXPECT_EQ(got, builder_->extents(model_.frag));
    uint32_t file_block = 0;
    for (const BuilderExtent &e : builder_->extents(model_.frag)) {
        // file_block runs on across the extents while i restarts in each one, so it is the
        // expected offset. With extents of one block, file block 5 must map to the start of the
        // sixth extent at offset 0.
        for (uint32_t i = 0; i < e.count; i++, file_block++) {
            HFSPlusExtentDescriptor found{};
            // Starts at a value that cannot be right, so an offset the call left unset does not
            // pass for 0.
            uint32_t offset = ~0u;
            ASSERT_EQ(hfs_extent_for_block(f, HFSDataFork, file_block, &found, &offset), 0)
                << file_block << ": " << last_message();
            EXPECT_EQ(found.startBlock, e.start) << file_block;
            EXPECT_EQ(offset, i) << file_block;
        }
    }
    hfs_close(f);

    // HFSX compares names by value, HFS+ by the case fold.
    hfs_catalog_record rec;
    // On HFS+ the folded name finds "Case.txt". On HFSX neither "Case.txt" nor "case.txt" equals
    // it, so the lookup must fail.
    EXPECT_EQ(hfs_catalog_get_record(v, kHFSRootFolderID, "CASE.TXT", &rec, true) == 0,
              !GetParam().hfsx);
    // The lookup is meant to fail on HFSX, so its error is not left behind for a later test to
    // report.
    hfs_error_clear();
}

// sleuthkit's reading of the bitmap: exactly the blocks of the header, the
// alternate header, the system files and every fork are in use, and the
// header's free count agrees.
TEST_P(EveryConfig, BitmapMarksExactlyTheUsedBlocks) {
    HFS_REQUIRE_TOOL("blkls");
    HFS_REQUIRE_TOOL("fsstat");
    std::string raw;
    ASSERT_TRUE(read_file(path_, &raw));
    HFSPlusVolumeHeader vh;
    // The volume header lies 1024 bytes into the volume, which in a wrapped image starts at the
    // builder's offset and not at the start of the file.
    hfs_decode_plus_volume_header(
        reinterpret_cast<const uint8_t *>(raw.data()) + builder_->volume_offset() + 1024, &vh);
    const uint32_t bs = vh.blockSize;
    ASSERT_EQ(bs, GetParam().block_size);
    std::set<uint32_t> expected;
    // Inserting block by block does two jobs: it collects the expected set, and it fails on a
    // block claimed twice, which means two owners overlap.
    auto add = [&](uint32_t start, uint32_t count) {
        for (uint32_t b = start; b < start + count; b++)
            EXPECT_TRUE(expected.insert(b).second) << b;
    };
    // The 1024 reserved bytes and the 512-byte header, rounded up to blocks: three blocks of 512,
    // or one of 4096.
    add(0, (1536 + bs - 1) / bs);
    // The alternate header starts 1024 bytes before the end, and the blocks from there to the end
    // count as used. With 8192 blocks of 512 that is 8190 and 8191; with larger blocks it is the
    // last one.
    const uint32_t tail = uint32_t((uint64_t(vh.totalBlocks) * bs - 1024) / bs);
    add(tail, vh.totalBlocks - tail);
    for (const HFSPlusForkData *f :
         {&vh.allocationFile, &vh.extentsFile, &vh.catalogFile, &vh.attributesFile})
        for (const auto &e : f->extents) add(e.startBlock, e.blockCount);
    // A set, because the names of a linked file share one CNID. Adding its blocks once per name
    // would trip the overlap check in add.
    std::set<uint32_t> files;
    for (const auto &[path, e] : model_.paths)
        if (e.kind == 'F') files.insert(e.cnid);
    // The builder is asked for both forks, so the resource fork of the compressed file is counted
    // although the model does not mention it.
    for (uint32_t cnid : files)
        for (bool rsrc : {false, true})
            for (const auto &e : builder_->extents(cnid, rsrc)) add(e.start, e.count);

    ToolResult r = run_tool({"blkls", "-l", "-a", path_});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<uint32_t> seen;
    std::istringstream lines(r.out);
    // Rows have the form "address|a" for a block in use. Other rows lack that ending and are
    // passed over, and stoul takes the number before the bar.
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && line.compare(line.size() - 2, 2, "|a") == 0)
            seen.insert(uint32_t(std::stoul(line)));
    EXPECT_EQ(seen, expected);
    // The free count is checked against the computed set, so it cannot agree with a bitmap that is
    // wrong in the same way.
    EXPECT_EQ(vh.freeBlocks, vh.totalBlocks - expected.size());
    r = run_tool({"fsstat", path_});
    EXPECT_NE(r.out.find("Number of Free Blocks: " + std::to_string(vh.freeBlocks) + "\n"),
              std::string::npos)
        << r.out;
}

// The flags are hfsx, then wrapped. The content takes about as many blocks at any block size, so
// large blocks need a larger volume: 8 MiB is 128 blocks of 64 KiB, and frag.bin and the
// nine-extent resource fork alone take 29.
const BuilderConfig kConfigs[] = {
    {"hfsplus_512", 512, false, false, 4 << 20},
    {"hfsplus_4096", 4096, false, false, 4 << 20},
    {"hfsplus_65536", 65536, false, false, 8 << 20},
    {"hfsx_512", 512, true, false, 4 << 20},
    {"hfsx_4096", 4096, true, false, 4 << 20},
    {"hfsx_65536", 65536, true, false, 8 << 20},
    {"wrapped_512", 512, false, true, 4 << 20},
    {"wrapped_4096", 4096, false, true, 4 << 20},
    {"wrapped_hfsx_4096", 4096, true, true, 4 << 20},
    {"wrapped_65536", 65536, false, true, 8 << 20},
};

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Builder, EveryConfig, ::testing::ValuesIn(kConfigs),
                         [](const auto &info) { return std::string(info.param.name); });

// Attributes kept in forks of their own, one of them in more than eight
// extents. Neither sleuthkit nor 7-Zip reads such attributes (they report
// the record type as unsupported), so our reader finds the records and the
// bytes are read straight from the blocks they name.
TEST(ImageBuilder, ForkAttributesSpanOverflowRecords) {
    for (uint32_t bs : {512u, 4096u}) {
        TempDir dir;
        BuilderOptions o;
        o.block_size = bs;
        ImageBuilder b(o);
        uint32_t file = b.add_file(ImageBuilder::kRoot, "host.txt", "x");
        // The big value needs ten blocks and is laid out in ten extents: eight fit in the fork
        // record, two go to an extents record. The small one takes two blocks in a single extent.
        const std::string big = pattern(10 * bs - 3, 7), small = pattern(bs + 1, 8);
        b.add_attribute(file, "com.example.big", big, true, std::vector<uint32_t>(10, 1));
        b.add_attribute(file, "com.example.small", small, true);
        b.add_attribute(file, "com.example.inline", "tiny");
        const std::string path = dir.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(b.write(path, &error)) << error;
        std::string raw;
        // These images are not wrapped, so a block number times the block size is directly an
        // offset into this copy of the file.
        ASSERT_TRUE(read_file(path, &raw));

        OpenImage open(path, "r");
        ASSERT_NE(open.volume, nullptr) << last_message();
        HFSVolume *v = open.volume;
        for (const auto &[name, value, extents] : {std::tuple{"com.example.big", big, 10u},
                                                   std::tuple{"com.example.small", small, 1u}}) {
            bt_iterator *it = nullptr;
            ASSERT_EQ(hfs_attr_lookup(v, file, name, &it), 1) << name;
            uint32_t dl = 0;
            const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
            HFSPlusAttrForkData fork;
            ASSERT_TRUE(hfs_decode_attr_fork_data(d, dl, &fork)) << name;
            EXPECT_EQ(fork.recordType, kHFSPlusAttrForkData);
            bti_release(it);
            EXPECT_EQ(fork.theFork.logicalSize, value.size());
            std::vector<HFSPlusExtentDescriptor> list;
            // Unused slots of the eight have a block count of 0 and are left out, so the list
            // holds real extents in file order.
            for (const auto &e : fork.theFork.extents)
                if (e.blockCount) list.push_back(e);

            // The rest of the extents in records keyed by their first block.
            hfs_attr_iterator *ai = nullptr;
            ASSERT_EQ(hfs_attr_iter(v, file, &ai), 0);
            // The iterator passes over the attributes of the file, those of other names included,
            // so the body has to filter. The loop ends on an error or when no record is left.
            for (bt_iterator *bi = nullptr; hfs_attr_iter_next(ai, &bi) == 0 && bi;) {
                uint32_t kl = 0, rl = 0;
                const auto *k = static_cast<const uint8_t *>(bti_key(bi, &kl));
                const auto *rd = static_cast<const uint8_t *>(bti_data(bi, &rl));
                HFSPlusAttrKey key;
                ASSERT_TRUE(hfs_decode_attr_key(k, kl, &key));
                char attr_name[256];
                ASSERT_GE(hfs_attr_key_name(k, kl, attr_name, sizeof attr_name), 0);
                // A start block of 0 marks the attribute's main record, which was read above. Its
                // data has another layout and must not be decoded as extents.
                if (std::string(attr_name) != name || key.startBlock == 0) continue;
                HFSPlusAttrExtents more;
                ASSERT_TRUE(hfs_decode_attr_extents(rd, rl, &more));
                EXPECT_EQ(more.recordType, kHFSPlusAttrExtents);
                uint32_t sum = 0;
                for (const auto &e : list) sum += e.blockCount;
                // The key must continue where the list ends: after eight one-block extents the
                // next record has start block 8. This relies on the records arriving in ascending
                // order of start block.
                EXPECT_EQ(key.startBlock, sum);
                for (const auto &e : more.extents)
                    if (e.blockCount) list.push_back(e);
            }
            hfs_attr_iter_release(ai);
            EXPECT_EQ(list.size(), extents) << name;

            std::string bytes;
            // Blocks are joined whole, so the result is longer than the value until the resize
            // below cuts the unused end: 5120 bytes down to 5117 for the big value with 512-byte
            // blocks.
            for (const auto &e : list)
                bytes += raw.substr(uint64_t(e.startBlock) * bs, uint64_t(e.blockCount) * bs);
            uint32_t blocks = 0;
            for (const auto &e : list) blocks += e.blockCount;
            EXPECT_EQ(blocks, fork.theFork.totalBlocks);
            bytes.resize(value.size());
            EXPECT_TRUE(bytes == value) << name;
        }
        bt_iterator *it = nullptr;
        ASSERT_EQ(hfs_attr_lookup(v, file, "com.example.inline", &it), 1);
        bti_release(it);
    }
    hfs_error_clear();
}

// The same calls give the same bytes; options the builder cannot honour
// are errors, not images.
TEST(ImageBuilder, DeterministicAndRefusesWhatItCannotBuild) {
    TempDir dir;
    // Each call uses a new builder holding one root file "f", whose CNID goes to the optional
    // callback for further content. The add calls are not checked here: bad content shows when
    // write returns false and sets the error.
    auto build = [&](BuilderOptions o, const std::string &name,
                     const std::vector<uint32_t> &fragments, size_t data_size, std::string *error,
                     void (*more)(ImageBuilder &, uint32_t) = nullptr) {
        ImageBuilder b(o);
        uint32_t f = b.add_file(ImageBuilder::kRoot, "f", pattern(data_size, 9), fragments);
        if (more) more(b, f);
        return b.write(dir.path() + "/" + name, error);
    };
    std::string error, one, two;
    ASSERT_TRUE(build({}, "one", {2, 3}, 5000, &error)) << error;
    ASSERT_TRUE(build({}, "two", {2, 3}, 5000, &error)) << error;
    ASSERT_TRUE(read_file(dir.path() + "/one", &one));
    ASSERT_TRUE(read_file(dir.path() + "/two", &two));
    // The images must agree byte for byte, so a random identifier or a time taken from the clock
    // could break this.
    EXPECT_TRUE(one == two);

    struct Case {
        const char *what;
        uint32_t block_size;
        uint64_t size;
        std::vector<uint32_t> fragments;
        size_t data_size;
        bool wrapped;
        const char *message;
    } cases[] = {
        {"block size below 512", 256, 4 << 20, {}, 10, false, "bad block size"},
        {"block size not a power of two", 3072, 4 << 20, {}, 10, false, "bad block size"},
        {"block size above 64 KiB", 131072, 4 << 20, {}, 10, false, "bad block size"},
        {"fragments smaller than the data",
         4096,
         4 << 20,
         {1, 1},
         9000,
         false,
         "fragments smaller than the fork"},
        {"data larger than the volume", 4096, 1 << 20, {}, 2 << 20, false, "volume full"},
        {"a volume below 64 KiB", 512, 32 << 10, {}, 10, false, "bad volume size"},
        {"2^32 blocks", 512, uint64_t(512) << 32, {}, 10, false, "bad volume size"},
        {"wrapper of more than 65535 blocks",
         512,
         40 << 20,
         {},
         10,
         true,
         "too many blocks for a wrapper"},
    };
    // Each case crosses one limit. Two fragments of 4096 hold 8192 bytes, less than 9000; 512
    // shifted by 32 is 2^32 blocks, one more than a 32-bit count can express; 40 MiB is 81920
    // blocks of 512, over the wrapper's 16 bits.
    for (const auto &c : cases) {
        BuilderOptions o;
        o.block_size = c.block_size;
        o.size = c.size;
        o.wrapped = c.wrapped;
        // Cleared, so that the message of the case before cannot satisfy this one. The exact text
        // is compared to make sure the refusal has the intended reason.
        error.clear();
        EXPECT_FALSE(build(o, "bad", c.fragments, c.data_size, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }

    // Content the format cannot hold.
    struct Content {
        const char *what;
        bool hfsx;
        // A plain function pointer, which lambdas without captures convert to. A null one marks
        // the case that changes the catalog node size instead of the content.
        void (*add)(ImageBuilder &, uint32_t file);
        const char *message; // null: builds
    } contents[] = {
        {"a file as a parent", false,
         [](ImageBuilder &b, uint32_t f) { b.add_file(f, "child", "x"); },
         "parent is not a folder"},
        {"an unknown parent", false, [](ImageBuilder &b, uint32_t) { b.add_folder(999, "lost"); },
         "parent is not a folder"},
        {"an empty name", false, [](ImageBuilder &b, uint32_t) { b.add_folder(2, ""); },
         "bad name length"},
        {"a name of 256 units", false,
         [](ImageBuilder &b, uint32_t) { b.add_folder(2, std::string(256, 'n')); },
         "bad name length"},
        {"a name of 255 units", false,
         [](ImageBuilder &b, uint32_t) { b.add_folder(2, std::string(255, 'n')); }, nullptr},
        {"an attribute name of 128 units", false,
         [](ImageBuilder &b, uint32_t f) { b.add_attribute(f, std::string(128, 'a'), "v"); },
         "bad attribute name length"},
        {"an inline attribute of 4000 bytes", false,
         [](ImageBuilder &b, uint32_t f) { b.add_attribute(f, "big", std::string(4000, 'v')); },
         "inline attribute too large for a node"},
        {"names equal but for case on HFS+", false,
         [](ImageBuilder &b, uint32_t) { b.add_file(2, "F", "y"); },
         "cannot insert a record into the catalog tree (a duplicate key?)"},
        {"a catalog node of 256 bytes", false, nullptr, "bad node size"},
        {"names equal but for case on HFSX", true,
         [](ImageBuilder &b, uint32_t) { b.add_file(2, "F", "y"); }, nullptr},
    };
    for (const auto &c : contents) {
        BuilderOptions o;
        o.hfsx = c.hfsx;
        if (!c.add) o.catalog_node_size = 256;
        error.clear();
        // Success is expected exactly when the case has no message, and then the error must still
        // be empty. The cases that add "F" clash with the "f" that build puts in the root, or do
        // not, depending on hfsx.
        EXPECT_EQ(build(o, "content", {}, 10, &error, c.add), c.message == nullptr) << c.what;
        EXPECT_EQ(error, c.message ? c.message : "") << c.what;
    }
}

// hfsutils mounts the wrapper itself: a legacy HFS volume named like the
// embedded one, with no free space (the embedded volume fills it).
TEST(ImageBuilder, HfsutilsMountsTheWrapper) {
    HFS_REQUIRE_TOOL("hmount");
    TempDir dir;
    BuilderOptions o;
    o.wrapped = true;
    ImageBuilder b(o);
    b.add_file(ImageBuilder::kRoot, "f", "data");
    const std::string path = dir.path() + "/w.img";
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    // hfsutils keeps its current volume under $HOME: a private one per test.
    const std::string env = "HOME='" + dir.path() + "' ";
    // An assignment in front of a command holds for that command alone, so HOME is given twice.
    // With && a failed mount gives the shell a non-zero status and skips the unmount.
    ToolResult r = run_tool({"sh", "-c", env + "hmount '" + path + "' && " + env + "humount"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Volume name is \"Builder\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Volume has 0 bytes free"), std::string::npos) << r.out;
}

} // namespace
} // namespace hfs_test
