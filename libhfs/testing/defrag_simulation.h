// A defragmenter's work at random on an open volume, for tests and
// benches: extents moved (mark, move, release), whole forks gathered into
// one run, extents split and merged. The driver follows chosen forks (their
// bytes' SHA-256 and their extents) and the B-tree and allocation files
// (their extents), and replays the stream of extent-change events onto a
// model of every followed fork's extent list, which must end where the
// records end.
#pragma once

#include "libfsutils/cache.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_volume.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct HFSFile;

namespace hfs_test {

// One extent; the library's descriptor is a C struct without comparison.
struct Span {
    uint32_t start = 0, count = 0;
    bool operator==(const Span &) const = default;
};
Span span_of(const HFSPlusExtentDescriptor &e);
HFSPlusExtentDescriptor descriptor(const Span &r);
std::string text(const std::vector<Span> &list);

// One call of the extent-change callback.
struct Change {
    int kind;
    Span first, second;
    uint32_t cnid;
    int fork;
    uint32_t file_block;
};
std::string text(const Change &c);

// The extent-change callback that appends to a std::vector<Change>.
void record_change(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor first,
                   HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t file_block,
                   void *context);

using ForkKey = std::pair<uint32_t, int>; // CNID, fork

// Each fork's extent list as the callback stream tells it, the way the
// volume model's extent map has to follow it.
class ExtentModel {
  public:
    void start(ForkKey fork, std::vector<Span> list) { lists_[fork] = std::move(list); }
    const std::vector<Span> &list(ForkKey fork) { return lists_[fork]; }
    // "" when the change fits the list it names; else what does not.
    std::string apply(const Change &c);

  private:
    std::map<ForkKey, std::vector<Span>> lists_;
    // The fork of the last change when that was a hand-over (kind 5): a run
    // of them replaces the fork's record.
    std::optional<ForkKey> last_handed_;
};

// A fork's extents, its bytes ("<unreadable>" when they cannot be read),
// and the SHA-256 of a fork of a CNID.
std::vector<Span> fork_spans(HFSFile *f, int fork);
std::string fork_bytes(HFSFile *f, int fork);
std::string fork_sha(HFSVolume *v, uint32_t cnid, int fork);

// The driver. Each call answers "" or the first problem it met.
class DefragSimulator {
  public:
    ~DefragSimulator() { close(); }

    // Opens the image file (descriptor cache) and records the change stream.
    bool open(const std::string &path, const char *mode);
    // Closes the volume: hfs_fs_close's result (0 when none is open).
    int close();
    HFSVolume *volume() const { return v_; }
    const std::string &path() const { return path_; }
    const std::vector<Change> &changes() const { return changes_; }
    // Passes every change on to `next` after recording it (the volume
    // model's map follows the same stream); installs the recording callback
    // again, since whoever installed theirs replaced it.
    void chain(hfs_extent_update_callback next, void *context);
    // Another owner closes the volume from now on (the volume model's
    // holder); close() then only lets the descriptor go.
    void disown() { owned_ = false; }

    // Follows the fork from now on (nothing for an empty fork).
    std::string follow(uint32_t cnid, int fork);
    // The B-tree files and the allocation file, which a defragmenter moves
    // too; only their extents are followed (their bytes change).
    void follow_system_files();
    // `steps` changes, the checks every `check_every` steps; then every kind
    // of change a defragmenter causes must have been seen.
    std::string simulate(unsigned steps, unsigned check_every);
    // One change to a followed fork picked at random.
    std::string step();
    // Every B-tree the volume has (but the hot-files tree) rebuilt, or
    // compacted, as the metadata engine does, each followed by check().
    std::string rebuild_trees();
    std::string compact_trees();
    // The stream so far onto the model; every followed fork's records must
    // equal it.
    std::string replay();
    // The volume is sound, every followed fork holds its bytes, and the
    // stream replays.
    std::string check();
    // Closed and opened again with the same mode: the records on disk are
    // the stream's.
    std::string reopen_and_check();
    // The changed files with the most data-fork extents.
    std::set<uint32_t> tool_sample(size_t n);

  private:
    uint32_t below(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }
    std::string move(HFSFile *f, int fork, const Span &from, const Span &to, bool cancel,
                     bool *moved);
    bool free_run(uint32_t count, Span *out);
    std::string move_one(HFSFile *f, int fork, const std::vector<Span> &list);
    std::string gather(HFSFile *f, int fork, const std::vector<Span> &list);
    std::string split(HFSFile *f, int fork, const std::vector<Span> &list);
    std::string collapse(HFSFile *f, int fork);

    struct Stats {
        unsigned moves = 0, splits = 0, merges = 0;
    };
    std::mt19937 rng_{20240611};
    std::string path_;
    std::string mode_ = "r+";
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    std::vector<Change> changes_;
    bool owned_ = true;
    hfs_extent_update_callback next_ = nullptr;
    void *next_context_ = nullptr;
    size_t replayed_ = 0;
    ExtentModel model_;
    std::vector<ForkKey> forks_, system_;
    std::map<ForkKey, std::string> sha_;
    Stats stats_;
};

} // namespace hfs_test
