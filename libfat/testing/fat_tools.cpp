/*
 * Runs the external FAT tools as shell commands and hands back their exit status and output. Each
 * command goes through run, with paths passed through quoted. A volume inside a larger image is
 * addressed in the way each tool allows: a suffix for mtools, an option for blkid and a cut-out
 * copy for fsck.fat. Two small parsers then pick figures out of the text that fsck.fat and blkid
 * print.
 */
#include "fat_tools.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fat_test {

CommandResult run(const std::string &command) {
    CommandResult result{-1, {}};
    // mtools refuses images whose geometry it cannot map to a drive otherwise.
    std::string full = "MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t n;
    // The pipe is read to its end before pclose, so a command with much output cannot block on a
    // full pipe.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    int status = pclose(pipe);
    // A command ended by a signal has no exit status and is reported as -1, like a failed popen.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Inside single quotes the shell treats nothing as special but the quote itself, so each quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool tools_available() {
    return run("command -v mkfs.fat && command -v fsck.fat && command -v mcopy && "
               "command -v mtype && command -v mdir && command -v minfo && command -v mattrib && "
               "command -v blkid")
               .status == 0;
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X letters in place, so pattern holds
    // the real path afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/libfat-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    run("rm -rf " + quoted(path_));
}

std::string mtools_image(const std::string &image, uint64_t offset) {
    // Offset 0 gives the plain path; 1048576 gives the path followed by @@1048576.
    return offset ? image + "@@" + std::to_string(offset) : image;
}

CommandResult mtools(const std::string &tool, const std::string &image, uint64_t offset,
                     const std::string &arguments) {
    return run(tool + " -i " + quoted(mtools_image(image, offset)) + " " + arguments);
}

CommandResult fsck(const std::string &image, uint64_t offset, uint64_t length, bool verbose) {
    std::string target = image;
    if (offset) {
        // The slice lies beside the image and is removed after the check. The byte flags make skip
        // and count mean bytes although the block size is 1 MiB, and conv=sparse keeps runs of
        // zeros as holes. When the copy fails, its own result is returned.
        target = image + ".slice";
        CommandResult cut =
            run("dd if=" + quoted(image) + " of=" + quoted(target) +
                " iflag=skip_bytes,count_bytes conv=sparse status=none bs=1M skip=" +
                std::to_string(offset) + " count=" + std::to_string(length));
        if (cut.status != 0) return cut;
    }
    CommandResult r = run(std::string("fsck.fat -n ") + (verbose ? "-v " : "") + quoted(target));
    if (offset) std::remove(target.c_str());
    return r;
}

bool fsck_cluster_counts(const std::string &output, uint64_t *used, uint64_t *total) {
    // Searches from the end: in "3 files, 12/5000 clusters" this finds the space before
    // "clusters", the next search finds the one before "12", and the scan gives 12 and 5000. The
    // outputs are set only when both numbers were read.
    size_t at = output.rfind(" clusters");
    if (at == std::string::npos) return false;
    size_t start = output.rfind(' ', at - 1);
    if (start == std::string::npos) return false;
    unsigned long long u, t;
    if (std::sscanf(output.c_str() + start + 1, "%llu/%llu", &u, &t) != 2) return false;
    *used = u;
    *total = t;
    return true;
}

CommandResult blkid(const std::string &image, uint64_t offset) {
    return run("blkid -p -O " + std::to_string(offset) + " " + quoted(image));
}

std::string blkid_value(const std::string &output, const std::string &key) {
    // The leading space keeps a key from matching the tail of a longer one: TYPE must not be found
    // inside SEC_TYPE.
    std::string needle = " " + key + "=\"";
    size_t at = output.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    size_t end = output.find('"', at);
    return output.substr(at, end - at);
}

} // namespace fat_test
