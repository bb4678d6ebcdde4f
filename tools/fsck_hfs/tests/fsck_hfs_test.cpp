// The checker program on the project's images, on damaged copies of one, on
// other file systems and on bad command lines: exit statuses, what a repair
// leaves (judged by a second run and by sleuthkit), and that every line of
// its -g output parses.
#include "damage_corpus.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "resize_images.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

const std::string kChecker = KORVANE_FSCK_HFS;

ToolResult fsck(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kChecker);
    return run_tool(arguments);
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What a reader of the -g form makes of the output.
struct Parsed {
    std::vector<std::string> status;   // expanded S messages
    std::vector<std::string> problems; // E arguments
    std::vector<int> progress;
    std::vector<std::string> other;
    bool ok = true; // every "(" line was a message or a progress value, every argument came
};

bool scan_int(const std::string &s, size_t *at, int *value) {
    size_t p = *at;
    while (p < s.size() && s[p] == ' ') ++p;
    const size_t begin = p;
    while (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (p == begin) return false;
    *value = std::stoi(s.substr(begin, p - begin));
    *at = p;
    return true;
}

Parsed parse_machine_output(const std::string &text) {
    Parsed out;
    std::string type, format;
    std::vector<std::string> arguments;
    int awaited = 0;
    auto finish = [&] {
        std::string expanded;
        size_t next = 0;
        for (size_t i = 0; i < format.size(); ++i) {
            if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
                expanded += next < arguments.size() ? arguments[next++] : "@";
                ++i;
            } else {
                expanded += format[i];
            }
        }
        (type == "E" ? out.problems : out.status).push_back(type == "E" ? arguments[0] : expanded);
    };
    for (const std::string &line : split_lines(text)) {
        if (awaited > 0) {
            arguments.push_back(line);
            if (--awaited == 0) finish();
            continue;
        }
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] != '(') {
            out.other.push_back(line);
            continue;
        }
        ++p;
        int number;
        if (scan_int(line, &p, &number)) {
            out.progress.push_back(number);
            out.ok = out.ok && line.substr(p) == ")";
            continue;
        }
        const size_t comma = line.find(',', p);
        const size_t open = line.find('"', comma);
        const size_t close = line.find('"', open + 1);
        size_t after = close + 1;
        if (comma == std::string::npos || open == std::string::npos || close == std::string::npos ||
            line.compare(after, 2, ", ") != 0) {
            out.ok = false;
            continue;
        }
        after += 1;
        type = line.substr(p, comma - p);
        format = line.substr(open + 1, close - open - 1);
        arguments.clear();
        if (!scan_int(line, &after, &awaited) || line.substr(after) != ")") {
            out.ok = false;
            awaited = 0;
            continue;
        }
        if (awaited == 0) finish();
    }
    out.ok = out.ok && awaited == 0;
    return out;
}

uint32_t be32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
    return uint16_t(p[0] << 8 | p[1]);
}
void put32(std::string *s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (24 - 8 * i));
}
void put16(std::string *s, size_t at, uint16_t v) {
    (*s)[at] = char(v >> 8);
    (*s)[at + 1] = char(v);
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(FsckHfs, EveryFixtureVerifiesClean) {
    for (const std::string &name : fixture_names()) {
        SCOPED_TRACE(name);
        FixtureImage image(name);
        ASSERT_TRUE(image.ok()) << image.error();
        const ToolResult plain = fsck({"-fn", image.path()});
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_NE(plain.out.find("appears to be OK"), std::string::npos) << plain.out;
        const ToolResult machine = fsck({"-fgn", "-d", image.path()});
        EXPECT_EQ(machine.status, 0) << machine.out << machine.err;
        const Parsed parsed = parse_machine_output(machine.out);
        EXPECT_TRUE(parsed.ok) << machine.out;
        EXPECT_TRUE(parsed.problems.empty()) << machine.out;
        ASSERT_FALSE(parsed.progress.empty());
        EXPECT_EQ(parsed.progress.back(), 100);
        ASSERT_FALSE(parsed.status.empty());
        EXPECT_NE(parsed.status.back().find("appears to be OK"), std::string::npos);
    }
}

// Where things lie in the small-frag image: offsets of the allocation file,
// the extents overflow file and the catalog, read from the volume header.
struct Layout {
    uint32_t bs = 0, blocks = 0;
    uint64_t alloc = 0, extents = 0, catalog = 0;
    size_t cat_header(size_t field) const { return catalog + 14 + field; }
    size_t ext_header(size_t field) const { return extents + 14 + field; }
};

class FsckDamage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new FixtureImage("small-frag");
        if (!image_->ok() || !read_file(image_->path(), &pristine_)) return;
        layout_.bs = be32(pristine_, 1024 + 40);
        layout_.blocks = be32(pristine_, 1024 + 44);
        layout_.alloc = uint64_t(be32(pristine_, 1024 + 112 + 16)) * layout_.bs;
        layout_.extents = uint64_t(be32(pristine_, 1024 + 192 + 16)) * layout_.bs;
        layout_.catalog = uint64_t(be32(pristine_, 1024 + 272 + 16)) * layout_.bs;
    }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(image_ && image_->ok()); }

    std::string damaged(const std::function<void(std::string *, const Layout &)> &damage) {
        std::string bytes = pristine_;
        damage(&bytes, layout_);
        const std::string path = dir_.path() + "/damaged.img";
        write_file(path, bytes);
        return path;
    }

    static FixtureImage *image_;
    static std::string pristine_;
    static Layout layout_;
    TempDir dir_;
};

FixtureImage *FsckDamage::image_ = nullptr;
std::string FsckDamage::pristine_;
Layout FsckDamage::layout_;

uint32_t first_free_block(const std::string &s, const Layout &l) {
    for (uint32_t b = l.blocks / 2; b < l.blocks; b++)
        if (!(uint8_t(s[l.alloc + b / 8]) & (0x80 >> (b % 8)))) return b;
    return 0;
}

// A verification of the damaged image at `path` (which must write
// nothing), then a repair. A refused repair ends with `refused` and leaves
// the image as it was; one that mends it ends with 1 and a second
// verification finds nothing. Answers the verification's output, and in
// *mended whether the repair mended the volume.
std::string verify_then_repair(const std::string &path, bool repairable, int refused,
                               bool *mended) {
    *mended = false;
    std::string before, after;
    EXPECT_TRUE(read_file(path, &before));
    const ToolResult verify = fsck({"-fgn", path});
    EXPECT_EQ(verify.status, refused) << verify.out << verify.err;
    EXPECT_TRUE(parse_machine_output(verify.out).ok) << verify.out;
    EXPECT_TRUE(read_file(path, &after));
    EXPECT_TRUE(after == before) << "a verification changed the image";

    const ToolResult repair = fsck({"-fgy", path});
    EXPECT_TRUE(parse_machine_output(repair.out).ok) << repair.out;
    if (!repairable) {
        EXPECT_EQ(repair.status, refused) << repair.out << repair.err;
        // A volume the repair cannot mend whole is not written to.
        EXPECT_TRUE(read_file(path, &after));
        EXPECT_TRUE(after == before) << "a refused repair changed the image";
        return verify.out;
    }
    EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
    const ToolResult again = fsck({"-fn", path});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    *mended = repair.status == 1 && again.status == 0;
    return verify.out;
}

// The parent of 14 thread records of one catalog leaf moved on by one: the
// repair must make 14 threads again, more than the catalog's free nodes
// allow, and finds that out only after the writable open.
void misname_threads(std::string *s, const Layout &l) {
    const uint32_t node_size = be16(*s, l.cat_header(18));
    for (uint32_t node = be32(*s, l.cat_header(10)); node != 0;) {
        const size_t at = l.catalog + size_t(node) * node_size;
        std::vector<size_t> parents;
        for (uint32_t i = 0; i < be16(*s, at + 10); i++) {
            const size_t record = at + be16(*s, at + node_size - 2 - 2 * i);
            const size_t data = record + 2 + be16(*s, record);
            const uint16_t type = be16(*s, data);
            if (type == 3 || type == 4) parents.push_back(data + 4);
        }
        if (parents.size() >= 14) {
            for (size_t i = 0; i < 14; i++) put32(s, parents[i], be32(*s, parents[i]) + 1);
            return;
        }
        node = be32(*s, at);
    }
    ADD_FAILURE() << "no catalog leaf holds 14 thread records";
}

struct DamageCase {
    const char *name;
    std::function<void(std::string *, const Layout &)> damage;
    bool repairable;     // -y ends 1 and a second -fn ends 0; else -y ends 4
    const char *problem; // text one E line holds
};

const DamageCase kCases[] = {
    {"WrongFreeBlockCount",
     [](std::string *s, const Layout &) { put32(s, 1024 + 48, be32(*s, 1024 + 48) + 7); }, true,
     "Volume is inconsistent"},
    {"BitmapBitForNoFile",
     [](std::string *s, const Layout &l) {
         const uint32_t b = first_free_block(*s, l);
         (*s)[l.alloc + b / 8] = char(uint8_t((*s)[l.alloc + b / 8]) | (0x80 >> (b % 8)));
         put32(s, 1024 + 48, be32(*s, 1024 + 48) - 1);
     },
     true, "Volume is inconsistent"},
    {"CatalogMapNodeNotMarked",
     [](std::string *s, const Layout &l) {
         const uint16_t node_size = be16(*s, l.cat_header(18));
         (void)node_size;
         (*s)[l.catalog + 248] = char(uint8_t((*s)[l.catalog + 248]) & 0x7f);
     },
     true, "map node 0 is not marked allocated"},
    // A cut between an extents leaf and the tree's header.
    {"ExtentsLeafCountAhead",
     [](std::string *s, const Layout &l) {
         put32(s, l.ext_header(6), be32(*s, l.ext_header(6)) + 3);
     },
     true, "leafRecords in the b-tree header is"},
    // The same cut on a volume in use, as a power cut leaves it: the repair
    // mends what the writable open's own check would refuse.
    {"ExtentsLeafCountAheadInUse",
     [](std::string *s, const Layout &l) {
         put32(s, l.ext_header(6), be32(*s, l.ext_header(6)) + 3);
         put32(s, 1024 + 4, (be32(*s, 1024 + 4) & ~0x100u) | 0x800u);
     },
     true, "leafRecords in the b-tree header is"},
    // A header whose tree pointers disagree, or a depth no tree has: the
    // tree is rebuilt from its leaves.
    {"CatalogLeafPointersNotAllSet",
     [](std::string *s, const Layout &l) { put32(s, l.cat_header(6), 0); }, true,
     "should be all zero or all non-zero"},
    // Beyond the repair: the allocation file's extent runs past the last block.
    {"ForkPastTheLastBlock",
     [](std::string *s, const Layout &l) { put32(s, 1024 + 112 + 16 + 4, l.blocks); }, false,
     "Volume is inconsistent"},
    {"CatalogTooDeep", [](std::string *s, const Layout &l) { put16(s, l.cat_header(0), 40); }, true,
     "b-tree too deep"},
    // Refused after the writable open marked the volume in use: the
    // header it rewrote goes back, the image is left byte for byte, clean
    // or in use as found.
    {"ThreadsToRemakeOutnumberFreeNodes", misname_threads, false,
     "name another folder or name than their catalog records"},
    {"ThreadsToRemakeOutnumberFreeNodesInUse",
     [](std::string *s, const Layout &l) {
         misname_threads(s, l);
         put32(s, 1024 + 4, (be32(*s, 1024 + 4) & ~0x100u) | 0x800u);
     },
     false, "name another folder or name than their catalog records"},
};

// Test names, not bytes, in the listing.
void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class FsckDamageCases : public FsckDamage, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FsckDamageCases, VerifyReportsAndRepairMends) {
    const DamageCase &c = GetParam();
    const std::string path = damaged(c.damage);
    bool mended = false;
    const std::string out = verify_then_repair(path, c.repairable, 4, &mended);
    bool named = false;
    for (const std::string &p : parse_machine_output(out).problems)
        named = named || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(named) << out;
    EXPECT_NE(out.find("(E, \"%@\", 1)"), std::string::npos);
    if (!mended) return;
    // Independent readers see the repaired volume whole, with the free
    // count of the undamaged image and cleanly unmounted.
    HFS_REQUIRE_TOOL("7zz");
    HFS_REQUIRE_TOOL("fsstat");
    const ToolResult listing = run_tool({"7zz", "l", path});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("docs/readme.txt"), std::string::npos);
    const ToolResult stat = run_tool({"fsstat", path});
    EXPECT_NE(stat.out.find("Number of Free Blocks: " + std::to_string(be32(pristine_, 1024 + 48))),
              std::string::npos)
        << stat.out;
    EXPECT_NE(stat.out.find("Volume Unmounted Properly"), std::string::npos) << stat.out;
}

INSTANTIATE_TEST_SUITE_P(Damage, FsckDamageCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The damage corpus: every kind is reported by a verification, which
// writes nothing; a repair either leaves a volume that our check, sleuthkit,
// 7-Zip and libfshfs read whole with the manifest's bytes, or refuses and
// leaves the image as it was.
class FsckCorpus : public FsckDamage, public ::testing::WithParamInterface<DamageKind> {
  protected:
    // Our reader and the independent ones on the repaired image. Ours reads
    // every file of the manifest with its bytes (`touched` keeps them as a
    // prefix: its size was cut to its blocks). The others must read it as
    // they read the undamaged image: 7-Zip stops at small-frag's files of
    // more than eight extents and sleuthkit cannot walk its catalog (the
    // hard link stops fls), so what they read there is the measure.
    void expect_whole(const std::string &path, const std::string &touched, bool changes) {
        HFS_REQUIRE_TOOL("7zz");
        HFS_REQUIRE_TOOL("fsstat");
        HFS_REQUIRE_TOOL("fshfsinfo");
        std::vector<ManifestEntry> manifest;
        std::string error;
        ASSERT_TRUE(load_manifest("small-frag", &manifest, &error)) << error;
        const auto sha = [&](const ManifestEntry &e, std::string bytes) {
            if (e.path == touched && bytes.size() >= size_t(e.size)) bytes.resize(size_t(e.size));
            return sha256_hex(bytes.data(), bytes.size());
        };
        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        ASSERT_NE(fd, nullptr);
        HFSVolume *v = hfs_open(fd, 0, 0, pristine_.size(), "r");
        ASSERT_NE(v, nullptr) << last_message();
        TempDir out;
        run_tool({"7zz", "x", "-y", "-o" + out.path(), path});
        for (const ManifestEntry &e : manifest) {
            if (e.kind != 'F') continue;
            if (changes && e.path == touched) {
                const std::string bytes = read_data(v, hfs_cnid_for_path(v, e.path.c_str()));
                EXPECT_EQ(bytes.size(), size_t(e.size)) << e.path;
                continue;
            }
            // Hard links read through their inode, which our path lookup
            // leaves to the others here.
            if (e.extra == "1") {
                EXPECT_EQ(sha(e, read_data(v, hfs_cnid_for_path(v, e.path.c_str()))), e.sha256)
                    << e.path;
            }
            std::string before, after;
            if (read_file(pristine_7zz().path() + "/small-frag" + e.path, &before) &&
                sha(e, before) == e.sha256) {
                EXPECT_TRUE(read_file(out.path() + "/small-frag" + e.path, &after)) << e.path;
                EXPECT_EQ(sha(e, after), e.sha256) << "7zz " << e.path;
            }
        }
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
        const ToolResult listing = run_tool({"fshfsinfo", "-H", path});
        EXPECT_EQ(listing.status, 0) << listing.err;
        EXPECT_EQ(listing.out, run_tool({"fshfsinfo", "-H", image_->path()}).out);
        const ToolResult stat = run_tool({"fsstat", path});
        EXPECT_EQ(stat.status, 0) << stat.err;
        EXPECT_NE(stat.out.find("Volume Unmounted Properly"), std::string::npos) << stat.out;
    }

    // What 7-Zip extracts from the undamaged image, once.
    static const TempDir &pristine_7zz() {
        static TempDir *dir = [] {
            auto *d = new TempDir;
            run_tool({"7zz", "x", "-y", "-o" + d->path(), image_->path()});
            return d;
        }();
        return *dir;
    }
};

TEST_P(FsckCorpus, VerifyReportsRepairMendsOrLeavesAlone) {
    const DamageKind &k = GetParam();
    std::string touched;
    bool applied = false;
    const std::string path =
        damaged([&](std::string *s, const Layout &) { applied = k.damage(s, &touched); });
    ASSERT_TRUE(applied) << "the image lacks what the damage needs";
    const int refused = k.outcome == DamageKind::kUnreadable ? 8 : 4;
    bool mended = false;
    const std::string out =
        verify_then_repair(path, k.outcome == DamageKind::kRepairable, refused, &mended);
    EXPECT_NE(out.find(k.problem), std::string::npos) << out;
    if (!mended) return;
    EXPECT_EQ(fsck({"-q", path}).status, 0);
    expect_whole(path, touched, k.touched_changes);
}

INSTANTIATE_TEST_SUITE_P(Corpus, FsckCorpus, ::testing::ValuesIn(damage_kinds()),
                         [](const auto &info) { return std::string(info.param.name); });

// The counts the repair mends, as outside readers count them: sleuthkit's
// link count of the hard-link inode is the undamaged one's, and 7-Zip lists
// after the repair every attribute it listed on the damaged volume (the
// orphan record named no file it could list under).
TEST_F(FsckDamage, OutsideReadersCountWhatTheRepairLeaves) {
    HFS_REQUIRE_TOOL("istat");
    HFS_REQUIRE_TOOL("7zz");
    const auto kind = [](const std::string &name) {
        for (const DamageKind &k : damage_kinds())
            if (name == k.name) return &k;
        return static_cast<const DamageKind *>(nullptr);
    };
    const auto attributes = [](const std::string &path) {
        std::set<std::string> listed;
        for (const std::string &line :
             split_lines(run_tool({"7zz", "l", "-slt", "-sns", path}).out))
            if (line.rfind("Path = ", 0) == 0 && line.find(':') != std::string::npos)
                listed.insert(line);
        return listed;
    };
    // The inode of /d0/f000.bin, a hard link.
    const uint64_t d0 = catalog_record_offset(pristine_, kHFSRootFolderID, "d0");
    ASSERT_NE(d0, 0u);
    const uint64_t link = catalog_record_offset(pristine_, be32(pristine_, d0 + 8), "f000.bin");
    ASSERT_NE(link, 0u);
    const uint64_t private_folder = catalog_record_offset(
        pristine_, kHFSRootFolderID, std::string(4, '\0') + "HFS+ Private Data");
    ASSERT_NE(private_folder, 0u);
    const uint64_t inode =
        catalog_record_offset(pristine_, be32(pristine_, private_folder + 8),
                              "iNode" + std::to_string(be32(pristine_, link + 44)));
    ASSERT_NE(inode, 0u);
    const std::string inode_cnid = std::to_string(be32(pristine_, inode + 8));
    const auto link_count = [&](const std::string &path) {
        for (const std::string &line : split_lines(run_tool({"istat", path, inode_cnid}).out))
            if (line.rfind("Link count:", 0) == 0) return line;
        return std::string("no link count");
    };
    const std::string counted = link_count(image_->path());
    EXPECT_NE(counted, "no link count");

    for (const char *name : {"HardLinkCountRaised", "AttributeOfNoFile"}) {
        SCOPED_TRACE(name);
        const DamageKind *k = kind(name);
        ASSERT_NE(k, nullptr);
        std::string touched;
        const std::string path =
            damaged([&](std::string *s, const Layout &) { ASSERT_TRUE(k->damage(s, &touched)); });
        const std::set<std::string> listed = attributes(path);
        EXPECT_FALSE(listed.empty());
        // Sleuthkit sees the raised count before the repair.
        EXPECT_EQ(link_count(path) == counted, std::string(name) != "HardLinkCountRaised");
        EXPECT_EQ(fsck({"-fy", path}).status, 1);
        EXPECT_EQ(fsck({"-fn", path}).status, 0);
        EXPECT_EQ(link_count(path), counted);
        EXPECT_EQ(attributes(path), listed);
    }
}

// A repair that marks a dirty volume clean wrote to it: it says so and
// ends with 1, not "appears to be OK" and 0. Preening marks it quietly.
TEST_F(FsckDamage, RepairAndPreenLeaveADirtyVolumeClean) {
    for (const char *mode : {"-fy", "-p"}) {
        SCOPED_TRACE(mode);
        const bool repair = std::string(mode) == "-fy";
        std::string bytes = pristine_;
        put32(&bytes, 1024 + 4, be32(bytes, 1024 + 4) & ~0x100u);
        const std::string path = damaged([&](std::string *s, const Layout &) { *s = bytes; });
        EXPECT_EQ(fsck({"-q", path}).status, 3);
        const ToolResult r = fsck({mode, path});
        EXPECT_EQ(r.status, repair ? 1 : 0) << r.out << r.err;
        EXPECT_NE(r.out.find(repair ? "was repaired successfully" : "appears to be OK"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("not unmounted cleanly") != std::string::npos, repair) << r.out;
        const ToolResult quick = fsck({"-q", path});
        EXPECT_EQ(quick.status, 0) << quick.out;
        EXPECT_EQ(fsck({"-fn", path}).status, 0);
    }
}

TEST_F(FsckDamage, LastOfNAndYDecides) {
    const auto damage = [](std::string *s, const Layout &) {
        put32(s, 1024 + 48, be32(*s, 1024 + 48) + 7);
    };
    const std::string path = damaged(damage);
    std::string before, after;
    ASSERT_TRUE(read_file(path, &before));
    // -y then -n verifies only; -l never writes either.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-f", "-y", "-n", path}, {"-f", "-l", "-y", path}}) {
        const ToolResult r = fsck(args);
        EXPECT_EQ(r.status, 4) << r.out;
        ASSERT_TRUE(read_file(path, &after));
        EXPECT_TRUE(after == before) << "a verification changed the image";
    }
    // -n then -y repairs.
    EXPECT_EQ(fsck({"-f", "-n", "-y", path}).status, 1);
    EXPECT_EQ(fsck({"-fn", path}).status, 0);
}

TEST_F(FsckDamage, QuickAndPreenLookAtTheUnmountedBit) {
    const std::string clean = damaged([](std::string *, const Layout &) {});
    EXPECT_EQ(fsck({"-q", clean}).status, 0);
    EXPECT_NE(fsck({"-q", clean}).out.find("CLEAN"), std::string::npos);
    const ToolResult preen = fsck({"-p", clean});
    EXPECT_EQ(preen.status, 0);
    EXPECT_EQ(preen.out.find("Checking catalog file"), std::string::npos) << preen.out;
    EXPECT_NE(fsck({"-pf", clean}).out.find("Checking catalog file"), std::string::npos);

    // In use: the unmounted bit clear; a damaged one in use is still checked by -p.
    const std::string dirty = dir_.path() + "/dirty.img";
    std::string bytes = pristine_;
    put32(&bytes, 1024 + 4, be32(bytes, 1024 + 4) & ~0x100u);
    put32(&bytes, 1024 + 48, be32(bytes, 1024 + 48) + 1);
    write_file(dirty, bytes);
    const ToolResult quick = fsck({"-q", dirty});
    EXPECT_EQ(quick.status, 3);
    EXPECT_NE(quick.out.find("DIRTY"), std::string::npos);
    EXPECT_EQ(fsck({"-p", "-n", dirty}).status, 4);
}

TEST_F(FsckDamage, CorruptCatalogBytesNeverCrash) {
    // Scattered garbage through the catalog: the checker ends with 4 or 8,
    // never by a signal or the sanitizers.
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        const std::string path = damaged([seed](std::string *s, const Layout &l) {
            uint32_t x = seed * 2654435761u;
            const uint64_t span = uint64_t(be16(*s, l.cat_header(18))) * 16;
            for (int i = 0; i < 64; ++i) {
                x = x * 1664525u + 1013904223u;
                (*s)[l.catalog + x % span] = char(x >> 24);
            }
        });
        for (const char *mode : {"-fgn", "-fgy"}) {
            const ToolResult r = fsck({mode, path});
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 4 || r.status == 8)
                << mode << " " << r.status << r.err;
            EXPECT_TRUE(parse_machine_output(r.out).ok) << r.out;
        }
    }
}

// A torn attributes tree (its index or its header, as a cut inside one flush
// leaves it) on a volume of many extended attributes: the verification
// reports it and writes nothing, the repair rebuilds the tree from its leaf
// records, a second verification is clean, every attribute reads back its
// bytes through the new index, and the independent readers read the volume.
TEST(FsckHfs, ATornAttributesTreeIsRebuiltFromItsLeaves) {
    // 1 KiB nodes, 64 inline attributes of 150 bytes and one attribute fork:
    // about a dozen leaves under one index node.
    BuilderOptions o;
    o.size = 4 << 20;
    o.attributes_node_size = 1024;
    ImageBuilder builder(o);
    std::vector<std::pair<uint32_t, std::string>> attributes;
    std::map<std::string, std::string> values; // "cnid:name", bytes
    for (uint32_t i = 0; i < 16; i++) {
        const uint32_t f = builder.add_file(ImageBuilder::kRoot, "f" + std::to_string(i),
                                            pattern(3000 + 10 * i, 40 + i));
        for (uint32_t a = 0; a < 4; a++) {
            const std::string name = "org.korvane.a" + std::to_string(a);
            const std::string value = pattern(150, 100 * i + a);
            builder.add_attribute(f, name, value);
            values[std::to_string(f) + ":" + name] = value;
            attributes.push_back({f, name});
        }
        if (i == 5) {
            const std::string value = pattern(3 * 4096 - 10, 77);
            builder.add_attribute(f, "org.korvane.fork", value, true, {1, 2});
            values[std::to_string(f) + ":org.korvane.fork"] = value;
            attributes.push_back({f, "org.korvane.fork"});
        }
    }
    TempDir dir;
    const std::string path = dir.path() + "/a.img";
    std::string error, pristine;
    ASSERT_TRUE(builder.write(path, &error)) << error;
    ASSERT_TRUE(read_file(path, &pristine));
    // The attributes tree, in one extent.
    const uint64_t bs = be32(pristine, 1024 + 40);
    const uint64_t tree = uint64_t(be32(pristine, 1024 + 352 + 16)) * bs;
    const uint32_t node_size = be16(pristine, tree + 14 + 18);
    const uint32_t root = be32(pristine, tree + 14 + 2);
    ASSERT_EQ(node_size, 1024u);
    ASSERT_EQ(be16(pristine, tree + 14), 2u) << "depth: one index node over the leaves";

    struct Tear {
        const char *what;
        std::function<void(std::string *)> apply;
    };
    const Tear tears[] = {
        {"the root zeroed",
         [&](std::string *s) {
             std::memset(s->data() + tree + uint64_t(root) * node_size, 0, node_size);
         }},
        {"the header naming no root", [&](std::string *s) { put32(s, tree + 14 + 2, 0); }},
        {"an index record pointing at the header node",
         [&](std::string *s) {
             const uint64_t node = tree + uint64_t(root) * node_size;
             // Record 1's child pointer: the 4 bytes before record 2.
             put32(s, node + be16(*s, node + node_size - 6) - 4, 0);
         }},
    };
    for (const Tear &t : tears) {
        SCOPED_TRACE(t.what);
        std::string bytes = pristine;
        t.apply(&bytes);
        write_file(path, bytes);
        const ToolResult verify = fsck({"-fn", path});
        EXPECT_EQ(verify.status, 4) << verify.out << verify.err;
        std::string after;
        ASSERT_TRUE(read_file(path, &after));
        EXPECT_TRUE(after == bytes) << "a verification changed the image";
        const ToolResult repair = fsck({"-fy", path});
        EXPECT_EQ(repair.status, 1) << repair.out << repair.err;
        const ToolResult again = fsck({"-fn", path});
        ASSERT_EQ(again.status, 0) << again.out << again.err;

        cache_ref fd = jt_fd_open(nullptr, path.c_str(), O_RDONLY);
        ASSERT_NE(fd, nullptr);
        HFSVolume *v = hfs_open(fd, 0, 0, pristine.size(), "r");
        ASSERT_NE(v, nullptr) << last_message();
        for (const auto &[cnid, name] : attributes)
            EXPECT_TRUE(attribute_bytes(v, cnid, name) == values[std::to_string(cnid) + ":" + name])
                << cnid << ":" << name;
        std::set<uint32_t> sample{attributes.front().first};
        EXPECT_EQ(check_with_tools(path, v, &sample), "");
        EXPECT_EQ(hfs_fs_close(v), 0);
        cache_release(fd);
    }
}

TEST(FsckHfs, OtherFileSystemsAndZerosAreOperationalErrors) {
    TempDir dir;
    const std::string zeros = dir.path() + "/zeros.img";
    write_file(zeros, std::string(4 << 20, '\0'));
    std::vector<std::string> images = {zeros};
    if (!find_tool("mke2fs").empty()) {
        const std::string ext4 = dir.path() + "/ext4.img";
        write_file(ext4, std::string(8 << 20, '\0'));
        ASSERT_EQ(run_tool({"mke2fs", "-q", "-F", "-t", "ext4", ext4}).status, 0);
        images.push_back(ext4);
    }
    images.push_back(dir.path() + "/missing.img");
    for (const std::string &image : images) {
        SCOPED_TRACE(image);
        const ToolResult r = fsck({"-fgn", image});
        EXPECT_EQ(r.status, 8) << r.out;
        EXPECT_EQ(r.out.rfind("ERROR: ", 0), 0u) << r.out;
        const Parsed parsed = parse_machine_output(r.out);
        EXPECT_TRUE(parsed.ok);
        EXPECT_TRUE(parsed.problems.empty());
    }
    // A folder named as the device is told as one.
    const ToolResult folder = fsck({"-fn", dir.path()});
    EXPECT_EQ(folder.status, 8) << folder.out;
    EXPECT_NE(folder.out.find("Is a directory"), std::string::npos) << folder.out;
}

TEST(FsckHfs, BadCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-n"},
        {"-r", "/dev/null"},
        {"-u", "/dev/null"},
        {"-x", "/dev/null"},
        {"-m"},
        {"-n", "a.img", "b.img"},
        // Options end at the device, as the helper reads them when it picks
        // the rights a run needs: a -y after it would repair unasked.
        {"/dev/null", "-y"},
        {"-n", "--", "/dev/null", "-y"},
    };
    for (const auto &args : cases) {
        const ToolResult r = fsck(args);
        EXPECT_EQ(r.status, 16) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
        EXPECT_TRUE(r.out.empty());
    }
    // -m takes a value and ignores it.
    TempDir dir;
    const std::string zeros = dir.path() + "/zeros.img";
    write_file(zeros, std::string(1 << 20, '\0'));
    EXPECT_EQ(fsck({"-m", "0755", "-n", zeros}).status, 8);
}

TEST(FsckHfs, MachineParserTable) {
    // The reader used above, against lines it must and must not accept.
    struct Case {
        const char *text;
        bool ok;
        size_t status, problems, progress;
    } cases[] = {
        {"(S, \"Checking %@ volume.\", 1)\nHFS Plus\n", true, 1, 0, 0},
        {"(E, \"%@\", 1)\n100% of nodes\n", true, 0, 1, 0},
        {"(42)\n", true, 0, 0, 1},
        {"(S, \"x\", 2)\nonly one\n", false, 0, 0, 0},
        {"(S, x, 0)\n", false, 0, 0, 0},
        {"plain line\n", true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const Parsed p = parse_machine_output(c.text);
        EXPECT_EQ(p.ok, c.ok) << c.text;
        EXPECT_EQ(p.status.size(), c.status) << c.text;
        EXPECT_EQ(p.problems.size(), c.problems) << c.text;
        EXPECT_EQ(p.progress.size(), c.progress) << c.text;
    }
}

} // namespace
} // namespace hfs_test
