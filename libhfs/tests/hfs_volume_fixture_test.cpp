// Every shared image opens read-only; the catalog walk, the file contents,
// the attributes and the extent lookup agree with the manifests and with
// sleuthkit.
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
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace hfs_test {
namespace {

// Takes over the malloc'd message, copies it and frees it. A null message becomes an empty string,
// so the result can be streamed into any assertion.
std::string last_error() {
    char *m = hfs_error_message();
    std::string s = m ? m : "";
    std::free(m);
    return s;
}

// HFS+ keeps names decomposed; the manifests were written composed. Enough
// of the canonical decomposition for the names in the shared images.
std::string decompose(const std::string &nfc) {
    // Each pair maps one composed UTF-8 letter to its base letter plus a combining mark, so C3 A9
    // becomes 65 CC 81. A letter that is not in this table stays composed and then fails to match
    // the name on the volume, so a new fixture name with another accent needs a new row.
    static const std::pair<const char *, const char *> table[] = {
        {"\xC3\xA9", "e\xCC\x81"}, {"\xC3\xB6", "o\xCC\x88"}, {"\xC3\x85", "A\xCC\x8A"},
        {"\xC3\xA8", "e\xCC\x80"}, {"\xC3\xBC", "u\xCC\x88"}, {"\xC3\xA4", "a\xCC\x88"},
    };
    std::string out = nfc;
    for (const auto &[from, to] : table) {
        // The search resumes at the place just replaced. That cannot loop forever, because no
        // replacement contains the composed bytes it stands for.
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at))
            out.replace(at, std::strlen(from), to);
    }
    return out;
}

// Owns both the descriptor and the volume for one scope. The descriptor is opened O_RDONLY
// whatever the mode string says, and volume stays null when either open fails, so callers must
// assert on it before use.
struct OpenImage {
    cache_ref fd = nullptr;
    HFSVolume *volume = nullptr;
    OpenImage(const std::string &path, const char *mode) {
        fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        if (!fd) return;
        struct stat st {};
        stat(path.c_str(), &st);
        volume = hfs_open(fd, 0, 0, uint64_t(st.st_size), mode);
    }
    ~OpenImage() {
        // The volume goes before the descriptor it reads through. EXPECT rather than ASSERT,
        // because gtest's fatal assertions cannot be used in a destructor.
        if (volume) {
            EXPECT_EQ(hfs_fs_close(volume), 0);
        }
        cache_release(fd);
    }
};

// The kind letters are those of the manifest ('D', 'F', 'L'), so the walk's result can be compared
// with the manifest entries directly.
struct Item {
    char kind;
    uint32_t cnid;
    bool hard_link;
    uint32_t inode_parent_lookup; // unused for folders
};

// Context handed through the catalog enumeration. walk_folder makes a fresh one for each folder,
// holding that folder's path as prefix, and merges its items into the caller's map.
struct Walk {
    HFSVolume *volume;
    std::map<std::string, Item> items;
    std::string prefix;
};

int walk_folder(HFSVolume *v, uint32_t folder, const std::string &prefix, Walk *walk,
                unsigned depth);

// Enumeration callback: files each record under its full path. With the root's empty prefix a name
// "a" becomes "/a", and that leading slash is what open_path and the manifest paths rely on.
// Records that are neither folder nor file add nothing.
int visit(const char *name, const hfs_catalog_record *r, void *context) {
    auto *walk = static_cast<Walk *>(context);
    HFSVolume *v = walk->volume;
    std::string path = walk->prefix + "/" + name;
    if (r->recordType == kHFSPlusFolderRecord) {
        // Leaving out the hard-link folders here also keeps walk_folder out of them, since it
        // descends only into items that were collected.
        if (r->folder.folderID == hfs_file_link_folder(v) ||
            r->folder.folderID == hfs_dir_link_folder(v))
            return 0;
        walk->items[path] = {'D', r->folder.folderID, false, 0};
    } else if (r->recordType == kHFSPlusFileRecord) {
        // Type and creator must both match before a file counts as a symbolic link. A hard link
        // keeps kind 'F' and stores the CNID of its own catalog record, which need not be that of
        // the file it leads to.
        bool symlink = r->file.userInfo.fileType == kSymLinkFileType &&
                       r->file.userInfo.fileCreator == kSymLinkCreator;
        bool hard = r->file.userInfo.fileType == kHardLinkFileType &&
                    r->file.userInfo.fileCreator == kHFSPlusCreator;
        walk->items[path] = {symlink ? 'L' : 'F', r->file.fileID, hard, 0};
    }
    return 0;
}

// Collects one whole folder into a local level before descending, so no enumeration is started
// from inside another one's callback. A failure at any depth comes back as -1.
int walk_folder(HFSVolume *v, uint32_t folder, const std::string &prefix, Walk *walk,
                unsigned depth) {
    // Turns a loop in the folder structure into a failure instead of endless recursion. The root
    // is depth 0, so 65 levels are accepted.
    if (depth > 64) return -1;
    Walk level{v, {}, prefix};
    if (hfs_catalog_enumerate_folder_content(v, folder, visit, &level) < 0) return -1;
    for (const auto &[path, item] : level.items) {
        walk->items[path] = item;
        if (item.kind == 'D' && walk_folder(v, item.cnid, path, walk, depth + 1) < 0) return -1;
    }
    return 0;
}

// Reads the whole fork in one call, sized by its logical size. An empty fork succeeds without a
// read, and a short read counts as a failure.
bool read_fork(HFSFile *f, int fork, std::string *out) {
    uint64_t size = hfs_file_fork(f, fork)->logicalSize;
    out->assign(size, '\0');
    if (size == 0) return true;
    return hfs_read(f, fork, 0, out->data(), size) == int64_t(size);
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Opens the file at a manifest path by walking its folders by name.
HFSFile *open_path(HFSVolume *v, const std::string &path) {
    // The path must start with a slash, which pos = 1 skips. For "/a/b.txt" the first round looks
    // up folder "a" in the root and moves pos to 3; the second finds no further slash and opens
    // "b.txt" inside "a". A component that is missing or not a folder gives null.
    uint32_t parent = kHFSRootFolderID;
    size_t pos = 1;
    for (;;) {
        size_t slash = path.find('/', pos);
        std::string part =
            path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (slash == std::string::npos) return hfs_open_with_name(v, parent, part.c_str(), "r&");
        hfs_catalog_record r;
        if (hfs_catalog_get_record(v, parent, part.c_str(), &r, false) < 0 ||
            r.recordType != kHFSPlusFolderRecord)
            return nullptr;
        parent = r.folder.folderID;
        pos = slash + 1;
    }
}

class EveryFixture : public ::testing::TestWithParam<std::string> {};

// The walk gives names and CNIDs, which the later parts use to find each file and attribute. The
// image is declared before the volume, so on every return, including a failed ASSERT, the volume
// closes before the image goes away.
TEST_P(EveryFixture, CatalogFilesAndAttributesMatchTheManifest) {
    const std::string name = GetParam();
    FixtureImage image(name);
    ASSERT_TRUE(image.ok()) << image.error();
    std::vector<ManifestEntry> manifest;
    std::string error;
    ASSERT_TRUE(load_manifest(name, &manifest, &error)) << error;

    // The brace in the mode selects the embedded volume of a wrapped image, so the HFS+ check
    // below holds for wrapped and bare images alike.
    OpenImage open(image.path(), "r{");
    ASSERT_NE(open.volume, nullptr) << last_error();
    HFSVolume *v = open.volume;
    EXPECT_TRUE(hfs_is_hfs_plus(v));
    EXPECT_FALSE(hfs_is_writable(v));

    Walk walk{v, {}, ""};
    ASSERT_EQ(walk_folder(v, kHFSRootFolderID, "", &walk, 0), 0) << last_error();

    std::map<std::string, char> expected;
    for (const auto &e : manifest) {
        // A starts-with test, so it drops the folder and everything beneath it. The walk leaves
        // that folder out too, and the two maps must agree on it.
        if (e.path.rfind("/.HFS+ Private Directory Data", 0) == 0) continue;
        // The other kinds describe resource forks and attributes, which have no catalog name of
        // their own and would show up as missing paths.
        if (e.kind == 'D' || e.kind == 'F' || e.kind == 'L') expected[decompose(e.path)] = e.kind;
    }
    std::map<std::string, char> seen;
    for (const auto &[path, item] : walk.items) seen[path] = item.kind;
    EXPECT_EQ(seen, expected);

    // Data and resource forks by SHA-256; on the big image a sample.
    const bool sample = manifest.size() > 5000;
    // count moves only when sampling, because of the short circuit below. On a big image the data
    // and resource entries numbered 0, 40, 80 and so on are read, plus everything under /media/.
    unsigned count = 0, checked = 0;
    for (const auto &e : manifest) {
        if (e.kind != 'F' && e.kind != 'R') continue;
        if (sample && count++ % 40 != 0 && e.path.rfind("/media/", 0) != 0) continue;
        // A resource fork entry carries five extra characters after the path of the file it
        // belongs to.
        std::string path = decompose(e.kind == 'R' ? e.path.substr(0, e.path.size() - 5) : e.path);
        HFSFile *f = open_path(v, path);
        ASSERT_NE(f, nullptr) << path << ": " << last_error();
        std::string bytes;
        EXPECT_TRUE(read_fork(f, e.kind == 'R' ? HFSRsrcFork : HFSDataFork, &bytes)) << path;
        EXPECT_EQ(int64_t(bytes.size()), e.size) << path;
        EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), e.sha256) << path;
        // The path of the record by CNID is the manifest's.
        char built[1024];
        // Compares paths only if the opened file is the very record found at this path. For a hard
        // link the opened file can have another CNID, whose path is not the manifest's.
        if (e.kind == 'F' && walk.items[path].cnid == hfs_file_cnid(f)) {
            ASSERT_EQ(hfs_get_filesystem_path(v, hfs_file_cnid(f), built, sizeof built), 0) << path;
            EXPECT_EQ(std::string(built), path);
        }
        hfs_close(f);
        checked++;
    }
    EXPECT_GT(checked, 0u);

    // Extended attributes: "osx.NAME" is NAME in the tree; Finder info is
    // not an attribute.
    for (const auto &e : manifest) {
        if (e.kind != 'X') continue;
        // The extra field is NAME=HEX, split at the first equals sign. The hex part covers at most
        // the first 64 bytes of the value.
        size_t eq = e.extra.find('=');
        std::string attr = e.extra.substr(0, eq), first = e.extra.substr(eq + 1);
        if (attr == "osx.com.apple.FinderInfo") continue;
        if (attr.rfind("osx.", 0) == 0) attr = attr.substr(4);
        auto item = walk.items.find(decompose(e.path));
        ASSERT_NE(item, walk.items.end()) << e.path;
        bt_iterator *it = nullptr;
        // A result of 1 means found, and the iterator handed back is positioned on the record. It
        // is released at the end of this round, after the last use of d, which points at its data.
        ASSERT_EQ(hfs_attr_lookup(v, item->second.cnid, attr.c_str(), &it), 1)
            << e.path << " " << attr;
        uint32_t dl = 0;
        const auto *d = static_cast<const uint8_t *>(bti_data(it, &dl));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(hfs_read_attr_record_type(d, dl), kHFSPlusAttrInlineData)
            << e.path << " " << attr;
        HFSPlusAttrInlineData inline_data;
        ASSERT_TRUE(hfs_decode_attr_inline_data(d, dl, &inline_data));
        EXPECT_EQ(int64_t(inline_data.attrSize), e.size) << e.path << " " << attr;
        // The value follows a 16-byte head in the record: a 4-byte type, 8 reserved bytes and the
        // 4-byte size.
        EXPECT_EQ(hex(d + 16, std::min<size_t>(64, inline_data.attrSize)), first)
            << e.path << " " << attr;
        bti_release(it);

        // Iteration over the CNID finds the same attribute.
        hfs_attr_iterator *ai = nullptr;
        ASSERT_EQ(hfs_attr_iter(v, item->second.cnid, &ai), 0);
        bool found = false;
        // Ends on an error as well as on a null iterator, and runs through all attributes of the
        // CNID even after a match. A key whose name cannot be read is passed over.
        for (bt_iterator *bi = nullptr; hfs_attr_iter_next(ai, &bi) == 0 && bi;) {
            uint32_t kl = 0;
            const void *k = bti_key(bi, &kl);
            char attr_name[512];
            if (hfs_attr_key_name(k, kl, attr_name, sizeof attr_name) >= 0 && attr == attr_name)
                found = true;
        }
        hfs_attr_iter_release(ai);
        EXPECT_TRUE(found) << e.path << " " << attr;
    }
    hfs_error_clear();
}

INSTANTIATE_TEST_SUITE_P(Images, EveryFixture, ::testing::ValuesIn(fixture_names()),
                         [](const auto &info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name, so "small-frag-512" becomes small_frag_512. The cast matters
                             // because isalnum is undefined for negative char values.
                             std::string n = info.param;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Blocks of a fork as sleuthkit's istat lists them ("Data Fork Blocks:").
std::vector<uint32_t> istat_blocks(const std::string &image, uint32_t cnid) {
    // A failing tool or an output without the heading gives an empty list, which the caller treats
    // as a failure.
    ToolResult r = run_tool({"istat", image, std::to_string(cnid)});
    std::vector<uint32_t> blocks;
    size_t at = r.out.find("Data Fork Blocks:");
    if (r.status != 0 || at == std::string::npos) return blocks;
    // 17 is the length of the heading text. The first getline then discards the rest of the
    // heading's line, and the list ends at the first blank line.
    std::istringstream lines(r.out.substr(at + 17));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            // A word is a single block or an inclusive range: "120-123" adds 120, 121, 122 and
            // 123, while "77" adds 77.
            size_t dash = w.find('-');
            uint32_t a = uint32_t(std::stoul(w.substr(0, dash)));
            uint32_t b = dash == std::string::npos ? a : uint32_t(std::stoul(w.substr(dash + 1)));
            for (uint32_t x = a; x <= b; x++) blocks.push_back(x);
        }
    }
    return blocks;
}

// Every block of each fragmented file maps to the allocation block
// sleuthkit names; on small-frag images (which sleuthkit cannot read) the
// mapping must reproduce the file's bytes read straight from the image.
TEST(ExtentForBlock, FragmentedFilesAgreeWithSleuthkitAndTheBytes) {
    struct Case {
        const char *image;
        bool sleuthkit;
    } cases[] = {{"hfsx-case", true}, {"small-frag", false}, {"small-frag-512", false}};
    for (const auto &c : cases) {
        if (c.sleuthkit) HFS_REQUIRE_TOOL("istat");
        FixtureImage image(c.image);
        ASSERT_TRUE(image.ok()) << image.error();
        std::vector<ManifestEntry> manifest;
        std::string error;
        ASSERT_TRUE(load_manifest(c.image, &manifest, &error)) << error;
        // Plain "r", because the byte check below finds block b at b * bs from the start of the
        // image, which holds only for a volume that begins at byte 0.
        OpenImage open(image.path(), "r");
        ASSERT_NE(open.volume, nullptr) << last_error();
        HFSVolume *v = open.volume;
        const uint32_t bs = hfs_block_size(v);
        std::string raw;
        ASSERT_TRUE(read_file(image.path(), &raw));
        unsigned with_overflow = 0, fragmented = 0;
        for (const auto &m : manifest) {
            if (m.kind != 'F') continue;
            const std::string path = decompose(m.path);
            HFSFile *f = open_path(v, path);
            ASSERT_NE(f, nullptr) << path;
            uint32_t n = 0;
            ASSERT_EQ(hfs_extents(f, HFSDataFork, nullptr, &n), 0);
            // Files in one piece prove nothing about the mapping. This early way out must close
            // the file as well.
            if (n < 2) {
                hfs_close(f);
                continue;
            }
            fragmented++;
            // The catalog record holds eight extents; further ones live in the extents overflow
            // tree.
            if (n > 8) with_overflow++;
            std::vector<HFSPlusExtentDescriptor> list(n);
            uint32_t cap = n;
            ASSERT_EQ(hfs_extents(f, HFSDataFork, list.data(), &cap), 0);
            ASSERT_EQ(cap, n);
            std::vector<uint32_t> mine;
            // Counts file blocks across all extents. With extents {100, 3} and {200, 2}, file
            // block 3 must give the second extent at offset 0, and mine ends as 100, 101, 102,
            // 200, 201.
            uint32_t file_block = 0;
            for (const auto &e : list) {
                for (uint32_t i = 0; i < e.blockCount; i++, file_block++) {
                    HFSPlusExtentDescriptor got{};
                    // Preset to an impossible offset, so a call that leaves it unset fails the
                    // comparison with i.
                    uint32_t off = ~0u;
                    ASSERT_EQ(hfs_extent_for_block(f, HFSDataFork, file_block, &got, &off), 0)
                        << path << " block " << file_block;
                    ASSERT_EQ(got.startBlock, e.startBlock);
                    ASSERT_EQ(got.blockCount, e.blockCount);
                    ASSERT_EQ(off, i);
                    mine.push_back(got.startBlock + off);
                }
            }
            EXPECT_EQ(file_block, hfs_file_fork(f, HFSDataFork)->totalBlocks);
            if (n > 8) {
                // The overflow records, one by one: keyed by the file block
                // where they start, ending at the fork's last record.
                bt_iterator *it = bti_create(hfs_volume_btree(v, HFS_BTREE_EXTENTS));
                ASSERT_NE(it, nullptr);
                uint32_t start = 0;
                // The first overflow record is keyed by the number of file blocks that the eight
                // catalog extents cover.
                for (unsigned i = 0; i < 8; i++) start += list[i].blockCount;
                ASSERT_EQ(hfs_extent_find_record(v, hfs_file_cnid(f), HFSDataFork, start, it), 0);
                unsigned index = 8, records = 0;
                do {
                    records++;
                    EXPECT_TRUE(
                        hfs_extent_key_matches(v, it, hfs_file_cnid(f), kHFSDataForkType, start));
                    EXPECT_FALSE(hfs_extent_key_matches(v, it, hfs_file_cnid(f),
                                                        kHFSResourceForkType, start));
                    const void *data = bti_data(it, nullptr);
                    // start grows by each extent read, so at the next round it is the key the
                    // following record must have. The index test stops at the fork's last extent,
                    // since the last record may be partly filled.
                    for (unsigned e = 0; e < hfs_extents_per_record(v) && index < n; e++, index++) {
                        HFSPlusExtentDescriptor got = hfs_record_extent(v, data, e);
                        EXPECT_EQ(got.startBlock, list[index].startBlock);
                        start += got.blockCount;
                    }
                } while (hfs_extent_next_record(v, it) == 0);
                // The loop stops on any nonzero result; this tells the regular end apart from a
                // read error.
                EXPECT_EQ(bti_error(it), uint32_t(BTI_ERR_END));
                EXPECT_EQ(index, n);
                // Rounded up: 20 extents at 8 per record leave 12 for the tree, and (12 + 7) / 8
                // is 2 records.
                EXPECT_EQ(records,
                          (n - 8 + hfs_extents_per_record(v) - 1) / hfs_extents_per_record(v));
                bti_release(it);
            }
            // file_block is now one past the last block, the first position that must be refused.
            HFSPlusExtentDescriptor none;
            EXPECT_EQ(hfs_extent_for_block(f, HFSDataFork, file_block, &none, nullptr), -1);
            EXPECT_EQ(hfs_error_code(), HFS_ERR_EXTENT_NOT_FOUND);

            if (c.sleuthkit) {
                std::vector<uint32_t> theirs = istat_blocks(image.path(), hfs_file_cnid(f));
                ASSERT_FALSE(theirs.empty()) << path;
                ASSERT_LE(theirs.size(), mine.size());
                // Compared over the length of istat's list, so allocated blocks beyond what it
                // prints are not judged here.
                std::vector<uint32_t> head(mine.begin(), mine.begin() + long(theirs.size()));
                EXPECT_EQ(head, theirs) << path;
            }
            // The blocks, read straight from the image, are the file.
            std::string bytes;
            // The 64-bit cast keeps the product from wrapping: block 1048576 at 4096 bytes is
            // already 4 GiB.
            for (uint32_t b : mine) bytes += raw.substr(uint64_t(b) * bs, bs);
            // Cuts off the unused tail of the last block: a 5000-byte file read as two 4096-byte
            // blocks shrinks from 8192 to 5000.
            bytes.resize(hfs_file_fork(f, HFSDataFork)->logicalSize);
            EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), m.sha256) << path;
            hfs_close(f);
        }
        // Without these floors an image that had lost its fragmentation would pass with nothing
        // tested.
        EXPECT_GE(fragmented, 3u) << c.image;
        EXPECT_GE(with_overflow, 3u) << c.image;
    }
    // The lookups past the end set an error on purpose; it must not be seen by a later test.
    hfs_error_clear();
}

} // namespace
} // namespace hfs_test
