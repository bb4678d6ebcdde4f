// Runners of the independent FAT tools (dosfstools, mtools, blkid) for the
// tests: scratch folders, image making and the checks made after a change.
#pragma once

#include <cstdint>
#include <string>

namespace fat_test {

struct CommandResult {
    int status;         // exit status, -1 when the command did not run
    std::string output; // standard output and standard error together
};

// Runs `command` through the shell.
CommandResult run(const std::string &command);
std::string quoted(const std::string &text);
// Whether mkfs.fat, fsck.fat, mcopy, mtype, mdir, minfo, mattrib and blkid are found.
bool tools_available();

// A scratch folder, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The mtools drive of a volume at a byte offset of an image.
std::string mtools_image(const std::string &image, uint64_t offset);
// Runs an mtools command ("mdir", "mcopy -s", ...) with `-i` for the image.
CommandResult mtools(const std::string &tool, const std::string &image, uint64_t offset,
                     const std::string &arguments);
// fsck.fat -n (and -v when asked) on the volume at [offset, offset + length)
// of the image; a volume not at offset 0 is checked as a copied slice.
CommandResult fsck(const std::string &image, uint64_t offset, uint64_t length,
                   bool verbose = false);
// The "used/total clusters" figures of fsck.fat's last line.
bool fsck_cluster_counts(const std::string &output, uint64_t *used, uint64_t *total);
// blkid -p of the volume at a byte offset.
CommandResult blkid(const std::string &image, uint64_t offset);
// One value of blkid's KEY="value" output, "" when absent.
std::string blkid_value(const std::string &output, const std::string &key);

} // namespace fat_test
