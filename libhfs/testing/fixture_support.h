// Test support: the real HFS+ images of testdata/hfsplus, their manifests, SHA-256, and the
// independent tools (sleuthkit, 7-Zip, libfshfs) that judge our reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hfs_test {

// The repository root, and the project's fixture folder (testdata/hfsplus).
std::string source_dir();
std::string fixture_dir();
// NAME of every image the project keeps in testdata/hfsplus, sorted.
std::vector<std::string> fixture_names();

// A fresh folder under `base` (by default $TMPDIR, or /tmp), removed with
// its contents.
class TempDir {
  public:
    explicit TempDir(const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// One line of NAME.manifest.tsv.
struct ManifestEntry {
    char kind;          // 'D' folder, 'F' file, 'R' resource fork, 'L' symbolic link, 'X' attribute
    std::string path;   // from the volume root, starting with '/'
    int64_t size;       // -1 for '-'
    std::string sha256; // lower-case hex, or empty for '-'
    std::string extra;  // link count, link target, "name=hex", or empty for '-'
};

// Parses a manifest; false with a message naming the line on bad input.
bool parse_manifest(const std::string &text, std::vector<ManifestEntry> *entries,
                    std::string *error);
bool load_manifest(const std::string &name, std::vector<ManifestEntry> *entries,
                   std::string *error);

// "key=value" words of NAME.stat.txt.
bool load_stat(const std::string &name, std::vector<std::pair<std::string, std::string>> *pairs,
               std::string *error);

// Decompresses fixture NAME into `dir`; answers the image path, or "" with
// a message.
std::string decompress_fixture(const std::string &name, const std::string &dir, std::string *error);

// A fixture decompressed into its own temporary folder.
class FixtureImage {
  public:
    explicit FixtureImage(const std::string &name);
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

  private:
    TempDir dir_;
    std::string path_;
    std::string error_;
};

std::string sha256_hex(const void *data, size_t length);
// False when the file cannot be read.
bool sha256_file(const std::string &path, std::string *hex);
bool read_file(const std::string &path, std::string *contents);
// An image held in memory written to `name` in `dir` (replaced when there),
// for the independent tools to read; its path, or "" when it could not be
// written.
std::string write_image(const std::string &dir, const std::vector<uint8_t> &image,
                        const std::string &name = "state.img");

// Full path of a program found on PATH, or "".
std::string find_tool(const std::string &name);

struct ToolResult {
    int status = -1; // exit status; -1 when it could not run or died by a signal
    std::string out; // standard output
    std::string err; // standard error
};
// Runs argv[0] (looked up on PATH) and captures both outputs.
ToolResult run_tool(const std::vector<std::string> &argv);

// True when a missing tool should fail the test rather than skip it (on CI).
bool tools_required();

} // namespace hfs_test

// Skips the test (or fails it on CI) when a program is not installed.
#define HFS_REQUIRE_TOOL(name)                                                                     \
    do {                                                                                           \
        if (::hfs_test::find_tool(name).empty()) {                                                 \
            if (::hfs_test::tools_required()) FAIL() << "missing tool: " << (name);                \
            GTEST_SKIP() << "missing tool: " << (name);                                            \
        }                                                                                          \
    } while (0)
