// Test support for power-cut tests: a workload runs on a volume over a
// recording device that keeps every write with its data and every flush and
// sync; the disk is then rebuilt as a cut at any point leaves it, and each
// state is judged as the user's next start meets it.
#pragma once

#include "libfsutils/cache.h"
#include "libfsutils/testing/recording_device.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct HFSVolume;

namespace hfs_test {

// What a workload on a recording device wrote, with the flushes and syncs.
struct Recording {
    std::vector<uint8_t> initial, final_image;
    std::vector<recorded_io> writes;
    std::vector<uint64_t> flushes, syncs;
    // Byte ranges (offset, length) whose writes a cut loses when no sync
    // followed them: a disk writes back its cache in any order.
    std::vector<std::pair<uint64_t, uint64_t>> lost_unless_synced;

    // The disk as a cut just before the write or flush numbered `seq`
    // leaves it.
    std::vector<uint8_t> image_at(uint64_t seq) const;
};

// A state a cut can leave, built only when it is judged.
struct CrashState {
    std::string what;
    std::function<std::vector<uint8_t>()> build;
};

// About `wanted` states of `r`, a third of each kind: at flushes (every one
// or an even sample), cut at a random write, and a random subset of the
// writes since a flush landed (a disk writes its cache in any order between
// two flushes; where two land on one place the newer wins). The states
// refer to `r`, which must outlive them.
std::vector<CrashState> crash_states(const Recording &r, int wanted, uint32_t seed);

// A recording device holding a copy of `initial` under a chunk cache of
// `chunks` chunks (0: the cache's default). Open the volume on cache(),
// close it, then take what was recorded.
class RecordingDisk {
  public:
    RecordingDisk(const std::vector<uint8_t> &initial, uint64_t chunks);
    ~RecordingDisk();
    RecordingDisk(const RecordingDisk &) = delete;
    RecordingDisk &operator=(const RecordingDisk &) = delete;
    cache_ref cache() const { return cache_; }
    // Releases the cache (the volume on it must be closed) and answers what
    // the device received.
    Recording finish();

  private:
    std::vector<uint8_t> initial_;
    cache_ref provider_ = nullptr;
    cache_ref cache_ = nullptr;
};

// Runs `work` on the volume of `initial` opened writable over a recording
// device under a chunk cache of `chunks` chunks, then closes it. `failed`
// learns what failed ("" when nothing did).
Recording record(const std::vector<uint8_t> &initial, uint64_t chunks,
                 const std::function<std::string(HFSVolume *)> &work, std::string *failed);

// Every file's data SHA-256 by path (the journal's own files left out).
std::map<std::string, std::string> files_of(HFSVolume *v);

// What the cut states are judged against: every file's bytes and every
// item's CNID by path, as the image stands before the workload. Empty when
// the image does not open.
struct Baseline {
    std::map<std::string, std::string> expected;
    std::map<std::string, uint32_t> cnids;
};
Baseline baseline_of(const std::vector<uint8_t> &image);

// A state as the user's next start meets it: a journal that holds
// transactions is replayed by a writable open; then the writable open
// (which checks a volume not cleanly unmounted) must succeed, our check
// pass, and every file that must be there read its bytes. "" or the fault;
// `after` learns the image as that open left it.
std::string judge(const std::vector<uint8_t> &state,
                  const std::map<std::string, std::string> &expected,
                  const std::set<std::string> &may_vanish, std::vector<uint8_t> *after);

// `judge`, and for a volume without a journal whose writable open refuses
// the state (a cut between the writes of one flush may leave the records and
// the bitmap apart): the state must read every file's bytes as it stands,
// and the repair ("fsck_hfs -fy" as our check runs it) must bring it back
// with them. `repaired` counts the repairs when given.
std::string judge_or_repair(const std::vector<uint8_t> &state,
                            const std::map<std::string, std::string> &expected, bool journaled,
                            std::vector<uint8_t> *after, int *repaired = nullptr);

// sleuthkit lists every file that must be there and reads `sample` alike
// (the image written into `dir`, the files recovered under it in one run).
// "" or what differs.
std::string judge_with_sleuthkit(const std::vector<uint8_t> &image,
                                 const std::map<std::string, std::string> &expected,
                                 const std::set<std::string> &may_vanish,
                                 const std::vector<std::string> &sample, const std::string &dir);

} // namespace hfs_test
