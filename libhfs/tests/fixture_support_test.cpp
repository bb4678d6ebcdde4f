// The fixture support itself, and what the independent tools see in every
// shared image: the same files, folders and bytes as the manifest, and the
// same volume header as our decoder.
#include "fixture_support.h"

#include "libhfs/hfs_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace hfs_test {
namespace {

TEST(FixtureSupport, ManifestLinesAreCheckedFieldByField) {
    const std::string header = "# manifest v1: KIND\tPATH\tSIZE\tSHA256\tEXTRA\n";
    const std::string sha(64, 'a');
    std::vector<ManifestEntry> entries;
    std::string error;
    ASSERT_TRUE(parse_manifest(header + "D\t/d\t-\t-\t-\n" + "F\t/d/f\t12\t" + sha + "\t2\n" +
                                   "L\t/l\t-\t-\td/f\n" + "X\t/d/f\t3\t-\tuser.n=616263\n" +
                                   "R\t/d/f/rsrc\t17\t" + sha + "\t-\n",
                               &entries, &error))
        << error;
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].kind, 'F');
    EXPECT_EQ(entries[1].path, "/d/f");
    EXPECT_EQ(entries[1].size, 12);
    EXPECT_EQ(entries[1].sha256, sha);
    EXPECT_EQ(entries[1].extra, "2");
    EXPECT_EQ(entries[0].size, -1);
    EXPECT_EQ(entries[0].extra, "");
    EXPECT_EQ(entries[2].extra, "d/f");

    struct {
        const char *why;
        std::string text;
    } bad[] = {
        {"no header", "D\t/d\t-\t-\t-\n"},
        {"empty", ""},
        {"bad kind", header + "Q\t/d\t-\t-\t-\n"},
        {"four fields", header + "D\t/d\t-\t-\n"},
        {"relative path", header + "D\td\t-\t-\t-\n"},
        {"bad size", header + "F\t/f\t1x\t" + sha + "\t1\n"},
        {"short hash", header + "F\t/f\t1\tabc\t1\n"},
        {"file without hash", header + "F\t/f\t1\t-\t1\n"},
        {"attribute without value", header + "X\t/f\t1\t-\tuser.n\n"},
        {"link without target", header + "L\t/l\t-\t-\t-\n"},
    };
    for (const auto &c : bad) {
        error.clear();
        EXPECT_FALSE(parse_manifest(c.text, &entries, &error)) << c.why;
        EXPECT_FALSE(error.empty()) << c.why;
    }
}

TEST(FixtureSupport, Sha256) {
    EXPECT_EQ(sha256_hex("", 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/x";
    std::ofstream(path) << "abc";
    std::string hex;
    ASSERT_TRUE(sha256_file(path, &hex));
    EXPECT_EQ(hex, sha256_hex("abc", 3));
    EXPECT_FALSE(sha256_file(dir.path() + "/missing", &hex));
}

TEST(FixtureSupport, RunToolCapturesBothOutputsAndTheStatus) {
    ToolResult r = run_tool({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // Large outputs on both streams at once do not stall.
    r = run_tool({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
    r = run_tool({"no-such-tool-korvane"});
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(find_tool("no-such-tool-korvane").empty());
    EXPECT_FALSE(find_tool("sh").empty());
}

TEST(FixtureSupport, EveryImageOfTheFixtureFolderIsListed) {
    // The list and the folder must agree: an image added without a listing
    // would go untested, and a listed image lost from the folder fails here
    // by name before its suites fail one by one.
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(fixture_dir())) {
        std::string n = e.path().filename().string();
        const std::string suffix = ".img.zst";
        if (n.size() > suffix.size() && n.ends_with(suffix))
            found.push_back(n.substr(0, n.size() - suffix.size()));
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, fixture_names()) << "in " << fixture_dir();
    for (const std::string &name : fixture_names()) {
        for (const char *ext : {".manifest.tsv", ".stat.txt", ".fsck.txt"})
            EXPECT_EQ(access((fixture_dir() + "/" + name + ext).c_str(), R_OK), 0)
                << "missing " << name << ext;
    }
}

TEST(FixtureSupport, TempDirIsRemovedWithItsContents) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        std::filesystem::create_directories(path + "/a/b");
        std::ofstream(path + "/a/b/f") << "x";
        std::filesystem::permissions(path + "/a", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- every shared image -------------------------------------------------

// Names under which the tools show the hidden hard-link folders, which the
// manifests (but for macos-made) leave out.
bool is_private_path(const std::string &path) {
    static const char *prefixes[] = {
        "/\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80HFS+ Private Data", // U+2400 x 4
        "/[HFS+ Private Data]",
        "/^^^^HFS+ Private Data",
        "/.HFS+ Private Directory Data",
    };
    for (const char *p : prefixes)
        if (path.rfind(p, 0) == 0) return true;
    return false;
}

// HFS+ keeps names decomposed; the manifests were written with composed
// ones. Paths are compared by a key without accents: combining marks are
// dropped and the accented Latin-1 letters become their base letters.
std::string comparison_key(const std::string &path) {
    static const char latin1[] =
        "AAAAAA\0CEEEEIIII\0NOOOOO\0\0UUUUY\0\0aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0y";
    std::string key;
    for (size_t i = 0; i < path.size();) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        unsigned cp = c, n = 1;
        if (c >= 0xC0 && c < 0xE0 && i + 1 < path.size()) {
            cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(path[i + 1]) & 0x3Fu);
            n = 2;
        }
        if (cp >= 0x300 && cp <= 0x36F) {
            i += n;
            continue;
        }
        if (cp >= 0xC0 && cp <= 0xFF && latin1[cp - 0xC0]) {
            key += latin1[cp - 0xC0];
            i += n;
            continue;
        }
        key.append(path, i, n);
        i += n;
    }
    return key;
}

// Comparison key -> the path as spelled by its source.
typedef std::map<std::string, std::string> path_set;

void add_path(path_set &set, const std::string &path) {
    set[comparison_key(path)] = path;
}

path_set manifest_paths(const std::vector<ManifestEntry> &entries) {
    path_set paths;
    for (const auto &e : entries)
        if (e.kind == 'D' || e.kind == 'F' || e.kind == 'L') add_path(paths, e.path);
    return paths;
}

// Compares a tool's listing with the manifest, leaving out the private
// folders, which the manifests (but for macos-made) do not list.
void expect_same_paths(const std::string &tool, path_set listed, path_set expected) {
    std::erase_if(listed, [](const auto &kv) { return is_private_path(kv.second); });
    std::erase_if(expected, [](const auto &kv) { return is_private_path(kv.second); });
    std::vector<std::string> missing, extra;
    for (const auto &kv : expected)
        if (!listed.count(kv.first)) missing.push_back(kv.second);
    for (const auto &kv : listed)
        if (!expected.count(kv.first)) extra.push_back(kv.second);
    EXPECT_TRUE(missing.empty()) << tool << " does not list " << missing.size()
                                 << " manifest paths, first " << missing.front();
    EXPECT_TRUE(extra.empty()) << tool << " lists " << extra.size()
                               << " paths not in the manifest, first " << extra.front();
}

struct VolumeInfo {
    uint64_t offset = 0; // byte offset of the HFS+ volume in the image
    HFSPlusVolumeHeader header{};
    bool wrapped = false;
};

bool read_at(const std::string &path, uint64_t offset, void *buf, size_t n) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(static_cast<char *>(buf), std::streamsize(n));
    return bool(f);
}

// Finds the HFS+ volume (inside its wrapper, if any) with our own decoder.
bool read_volume(const std::string &image, VolumeInfo *info) {
    uint8_t buf[512];
    if (!read_at(image, 1024, buf, sizeof buf)) return false;
    if (hfs_read_volume_signature(buf, sizeof buf) == kHFSSigWord) {
        HFSMasterDirectoryBlock mdb;
        hfs_decode_mdb(buf, &mdb);
        if (mdb.drEmbedSigWord != kHFSPlusSigWord) return false;
        info->wrapped = true;
        info->offset =
            uint64_t(mdb.drAlBlSt) * 512 + uint64_t(mdb.drEmbedExtent.startBlock) * mdb.drAlBlkSiz;
        if (!read_at(image, info->offset + 1024, buf, sizeof buf)) return false;
    }
    hfs_decode_plus_volume_header(buf, &info->header);
    return true;
}

class SharedImage : public ::testing::TestWithParam<std::string> {};

TEST_P(SharedImage, ManifestHeaderAndToolsAgree) {
    const std::string name = GetParam();
    std::vector<ManifestEntry> manifest;
    std::string error;
    ASSERT_TRUE(load_manifest(name, &manifest, &error)) << error;
    ASSERT_FALSE(manifest.empty());

    FixtureImage image(name);
    ASSERT_TRUE(image.ok()) << image.error();
    uint64_t image_size = std::filesystem::file_size(image.path());

    // Our decoder against the independent counts of NAME.stat.txt.
    VolumeInfo vol;
    ASSERT_TRUE(read_volume(image.path(), &vol));
    const HFSPlusVolumeHeader &h = vol.header;
    std::vector<std::pair<std::string, std::string>> stat;
    ASSERT_TRUE(load_stat(name, &stat, &error)) << error;
    std::map<std::string, std::string> st(stat.begin(), stat.end());
    EXPECT_EQ(st["signature"], h.signature == kHFSXSigWord ? "HX" : "H+");
    EXPECT_EQ(h.version, h.signature == kHFSXSigWord ? kHFSXVersion : kHFSPlusVersion);
    EXPECT_EQ(st["wrapped"], vol.wrapped ? "yes" : "no");
    EXPECT_EQ(st["journaled"], (h.attributes & kHFSVolumeJournaledMask) ? "yes" : "no");
    EXPECT_EQ(st["blocksize"], std::to_string(h.blockSize));
    EXPECT_EQ(st["total_blocks"], std::to_string(h.totalBlocks));
    EXPECT_EQ(st["free_blocks"], std::to_string(h.freeBlocks));
    EXPECT_EQ(st["files"], std::to_string(h.fileCount));
    EXPECT_EQ(st["folders"], std::to_string(h.folderCount));
    EXPECT_LE(vol.offset + uint64_t(h.blockSize) * h.totalBlocks, image_size);
    EXPECT_TRUE(h.attributes & kHFSVolumeUnmountedMask);
    // The alternate header, 1024 bytes before the volume's end, matches.
    uint8_t primary[512], alternate[512];
    uint64_t volume_end = vol.offset + uint64_t(h.blockSize) * h.totalBlocks;
    ASSERT_TRUE(read_at(image.path(), vol.offset + 1024, primary, 512));
    ASSERT_TRUE(read_at(image.path(), volume_end - 1024, alternate, 512));
    HFSPlusVolumeHeader alt;
    hfs_decode_plus_volume_header(alternate, &alt);
    EXPECT_EQ(alt.signature, h.signature);
    EXPECT_EQ(alt.blockSize, h.blockSize);
    EXPECT_EQ(alt.totalBlocks, h.totalBlocks);
    // Every fork of the volume's own files lies inside the volume.
    for (const HFSPlusForkData *fork :
         {&h.allocationFile, &h.extentsFile, &h.catalogFile, &h.attributesFile, &h.startupFile}) {
        uint64_t blocks = 0;
        for (const HFSPlusExtentDescriptor &e : fork->extents) {
            EXPECT_LE(uint64_t(e.startBlock) + e.blockCount, h.totalBlocks);
            blocks += e.blockCount;
        }
        EXPECT_EQ(blocks, fork->totalBlocks); // no system file here uses overflow records
        EXPECT_LE(fork->logicalSize, uint64_t(fork->totalBlocks) * h.blockSize);
    }

    const path_set expected = manifest_paths(manifest);
    const std::string offset_bytes = std::to_string(vol.offset);
    const std::string offset_sectors = std::to_string(vol.offset / 512);

    // libfshfs: the hierarchy.
    if (find_tool("fshfsinfo").empty()) {
        ASSERT_FALSE(tools_required()) << "missing tool: fshfsinfo";
    } else {
        ToolResult r = run_tool({"fshfsinfo", "-H", "-o", offset_bytes, image.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        path_set listed;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            if (line.size() > 1 && line[0] == '/') add_path(listed, line);
        expect_same_paths("fshfsinfo -H", listed, expected);
    }

    // sleuthkit: `fls -r -p`. It follows a hard link's iNodeNum as a CNID,
    // which the Linux driver does not make it, and then gives up on the
    // whole volume; such images are left to the other tools.
    if (find_tool("fls").empty()) {
        ASSERT_FALSE(tools_required()) << "missing tool: fls";
    } else {
        ToolResult r = run_tool({"fls", "-r", "-p", "-o", offset_sectors, image.path()});
        if (r.status != 0 && r.err.find("Error finding thread node") != std::string::npos) {
            std::cout << "[ NOTE     ] fls cannot walk " << name << ": " << r.err;
        } else {
            ASSERT_EQ(r.status, 0) << r.err;
            path_set listed;
            std::istringstream in(r.out);
            std::string line;
            while (std::getline(in, line)) {
                size_t tab = line.find('\t');
                if (tab == std::string::npos || line.find('*') < tab) continue; // deleted
                std::string path = "/" + line.substr(tab + 1);
                if (path.rfind("/$", 0) == 0) continue; // the volume's own files
                add_path(listed, path);
            }
            expect_same_paths("fls -r", listed, expected);
        }
    }

    // 7-Zip: the listing and every file's bytes.
    if (find_tool("7zz").empty()) {
        ASSERT_FALSE(tools_required()) << "missing tool: 7zz";
        return;
    }
    TempDir out;
    ToolResult x = run_tool({"7zz", "x", "-y", "-o" + out.path(), image.path()});
    // 7-Zip extracts under a folder named after the volume.
    std::string root;
    for (const auto &e : std::filesystem::directory_iterator(out.path())) root = e.path().string();
    ASSERT_FALSE(root.empty()) << x.out << x.err;
    path_set listed;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().string().substr(root.size());
        if (rel.find(':') == std::string::npos) add_path(listed, rel); // not a fork or attribute
    }
    expect_same_paths("7zz x", listed, expected);

    // Files that 7-Zip cannot read, by its own report, are read by CNID
    // with icat; hard-linked files it extracts empty, so their bytes are
    // looked for among the link targets in the private folder.
    std::set<std::string> inode_hashes;
    for (const auto &e : std::filesystem::directory_iterator(root)) {
        if (!is_private_path("/" + e.path().filename().string()) || !e.is_directory()) continue;
        for (const auto &f : std::filesystem::directory_iterator(e.path())) {
            std::string hex;
            if (f.is_regular_file() && sha256_file(f.path().string(), &hex))
                inode_hashes.insert(hex);
        }
    }
    // On a large image every fragmented file is read and a tenth of the rest,
    // to keep the test quick under the sanitizers.
    const bool sample = manifest.size() > 5000;
    unsigned checked = 0, by_icat = 0, seen = 0;
    for (const ManifestEntry &e : manifest) {
        std::string hex;
        if (e.kind == 'F' && sample && e.path.rfind("/media/", 0) != 0 && seen++ % 10 != 0)
            continue;
        if (e.kind == 'F') {
            if (e.extra != "1" && !e.extra.empty()) {
                EXPECT_TRUE(inode_hashes.count(e.sha256)) << name << e.path << ": no link target";
                continue;
            }
            auto on_disk = listed.find(comparison_key(e.path));
            ASSERT_NE(on_disk, listed.end()) << name << e.path;
            std::string file = root + on_disk->second;
            if (x.err.find("Data Error : " + std::filesystem::path(root).filename().string() +
                           e.path) != std::string::npos) {
                ToolResult f =
                    run_tool({"fshfsinfo", "-F", e.path, "-o", offset_bytes, image.path()});
                size_t at = f.out.find("Identifier");
                ASSERT_NE(at, std::string::npos) << f.out << f.err;
                std::string cnid = f.out.substr(f.out.find(':', at) + 1);
                cnid = std::to_string(std::stoul(cnid));
                ToolResult c = run_tool({"icat", "-o", offset_sectors, image.path(), cnid});
                ASSERT_EQ(c.status, 0) << c.err;
                EXPECT_EQ(sha256_hex(c.out.data(), c.out.size()), e.sha256) << name << e.path;
                ++by_icat;
                continue;
            }
            ASSERT_TRUE(sha256_file(file, &hex)) << name << e.path;
            EXPECT_EQ(int64_t(std::filesystem::file_size(file)), e.size) << name << e.path;
            EXPECT_EQ(hex, e.sha256) << name << e.path;
            ++checked;
        } else if (e.kind == 'R') {
            std::string base = e.path.substr(0, e.path.size() - 5); // without "/rsrc"
            ASSERT_TRUE(sha256_file(root + base + ":rsrc", &hex)) << name << e.path;
            EXPECT_EQ(hex, e.sha256) << name << e.path;
        } else if (e.kind == 'L') {
            std::filesystem::path link = root + e.path;
            EXPECT_TRUE(std::filesystem::is_symlink(link)) << name << e.path;
            // 7-Zip rewrites absolute targets under its output folder.
            std::string target = std::filesystem::read_symlink(link).string();
            if (e.extra[0] == '/')
                EXPECT_EQ(target, out.path() + e.extra) << name << e.path;
            else
                EXPECT_EQ(target, e.extra) << name << e.path;
        }
    }
    EXPECT_GT(checked, 0u);
    std::cout << "[ NOTE     ] " << name << ": " << checked << " files by 7zz, " << by_icat
              << " by icat\n";
}

std::string param_name(const ::testing::TestParamInfo<std::string> &info) {
    std::string s = info.param;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SharedImage, ::testing::ValuesIn(fixture_names()), param_name);

} // namespace
} // namespace hfs_test
