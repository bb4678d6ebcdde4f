/*
 * Runs a workload on a volume over a recording device, rebuilds the disk as it stood at chosen cut
 * points, and judges each rebuilt image by opening, checking and reading it. Writes, flushes and
 * syncs are placed against each other by sequence number, so a cut is just a number. Data flows
 * from record to a Recording, from there through crash_states to images built on demand, and on to
 * the judges, which compare them with hashes taken from the starting image. Each judge answers an
 * empty string for success or a text whose prefix tells the stage that failed.
 */
#include "crash_recording.h"

#include "defrag_simulation.h"
#include "fixture_support.h"
#include "image_headers.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

namespace hfs_test {

std::vector<uint8_t> Recording::image_at(uint64_t seq) const {
    // The last sync before the cut; it stays 0 when there was none, and then no write to a listed
    // range counts as synced. With syncs at 10 and 20 and a cut at 15 it is 10: a write to such a
    // range at 8 survives, one at 12 is lost.
    uint64_t synced = 0;
    for (const uint64_t s : syncs)
        if (s < seq) synced = s;
    auto lost = [&](const recorded_io &w) {
        if (w.seq < synced) return false;
        // Half-open ranges: a write that only touches the edge of a range is kept, and one that
        // overlaps it by a single byte is dropped whole.
        for (const auto &[at, length] : lost_unless_synced)
            if (w.offset < at + length && at < w.offset + w.length) return true;
        return false;
    };
    std::vector<uint8_t> out = initial;
    // Applied in recorded order, so that a later write covers an earlier one at the same place.
    // The write numbered seq itself stays out.
    for (const recorded_io &w : writes)
        if (w.seq < seq && !lost(w))
            std::copy(w.data.begin(), w.data.end(), out.begin() + long(w.offset));
    return out;
}

RecordingDisk::RecordingDisk(const std::vector<uint8_t> &initial, uint64_t chunks)
    : initial_(initial) {
    provider_ = recording_provider_create(initial.size());
    recording_provider_state &rec = recording_provider(provider_);
    rec.image = initial;
    // image_at copies the bytes of each write, so the device has to keep them and not just offsets
    // and lengths.
    rec.keep_write_data = true;
    simple_cache_options options{true, chunks};
    cache_ = simple_cache_create_with_options(provider_, &options);
}

RecordingDisk::~RecordingDisk() {
    if (cache_) cache_release(cache_);
    if (provider_) cache_release(provider_);
}

Recording RecordingDisk::finish() {
    Recording out;
    out.initial = initial_;
    // Released before the log is read, so that anything the cache still writes on its way out is
    // recorded too. The null afterwards keeps the destructor from releasing it again.
    if (cache_) cache_release(cache_);
    cache_ = nullptr;
    recording_provider_state &rec = recording_provider(provider_);
    for (recorded_io &io : rec.snapshot_log())
        if (io.write) out.writes.push_back(std::move(io));
    out.flushes = rec.flush_points;
    out.syncs = rec.sync_points;
    out.final_image = rec.snapshot_image();
    return out;
}

Recording record(const std::vector<uint8_t> &initial, uint64_t chunks,
                 const std::function<std::string(HFSVolume *)> &work, std::string *failed) {
    RecordingDisk disk(initial, chunks);
    HFSVolume *v = hfs_open(disk.cache(), 0, 0, initial.size(), "r+");
    if (!v) {
        *failed = "open: " + last_message();
    } else {
        *failed = work(v);
        // The volume is closed even when the work failed, since finish needs it closed; the
        // earlier message is kept because it is nearer the cause.
        if (hfs_fs_close(v) < 0 && failed->empty()) *failed = "close: " + last_message();
    }
    return disk.finish();
}

std::map<std::string, std::string> files_of(HFSVolume *v) {
    std::map<std::string, std::string> out;
    // rfind with position 0 is a prefix test, so every path that begins with "/.journal" is left
    // out. Journal contents change with each transaction and could not match a baseline.
    for (const auto &[path, item] : read_tree(v))
        if (item.kind == 'F' && path.rfind("/.journal", 0) != 0)
            out[path] = fork_sha(v, item.cnid, HFSDataFork);
    return out;
}

Baseline baseline_of(const std::vector<uint8_t> &image) {
    Baseline out;
    MemoryVolume m(image, "r");
    if (!m.v) return out;
    out.expected = files_of(m.v);
    for (const auto &[path, item] : read_tree(m.v)) out.cnids[path] = item.cnid;
    return out;
}

std::string judge(const std::vector<uint8_t> &state,
                  const std::map<std::string, std::string> &expected,
                  const std::set<std::string> &may_vanish, std::vector<uint8_t> *after) {
    MemoryVolume m(state, "r+");
    // judge_or_repair recognises this case by the "refused:" prefix, so the two texts must change
    // together.
    if (!m.v) return "refused: " + last_message();
    if (hfs_check_volume(m.v, 0, 0) != 0) return "check: " + last_message();
    // Files that are empty need only be there.
    static const std::string nothing = sha256_hex("", 0);
    const auto now = read_tree(m.v);
    for (const auto &[path, sha] : expected) {
        auto it = now.find(path);
        // Only absence is forgiven: a file in may_vanish that is still there must read its
        // expected bytes.
        if (it == now.end() && may_vanish.count(path)) continue;
        if (it == now.end()) return path + " is missing";
        if (sha != nothing && fork_sha(m.v, it->second.cnid, HFSDataFork) != sha)
            return path + " reads other bytes";
    }
    // Closed before the image is copied, so that `after` includes what the close writes. On any
    // fault `after` is left untouched.
    if (m.close() != 0) return "close: " + last_message();
    if (after) *after = m.image;
    return "";
}

std::string judge_with_sleuthkit(const std::vector<uint8_t> &image,
                                 const std::map<std::string, std::string> &expected,
                                 const std::set<std::string> &may_vanish,
                                 const std::vector<std::string> &sample, const std::string &dir) {
    const std::string path = write_image(dir, image);
    if (path.empty()) return "cannot write an image into " + dir;
    const ToolResult r = run_tool({"fls", "-r", "-p", path});
    if (r.status != 0) return "fls failed: " + r.err;
    MemoryVolume m(image, "r");
    if (!m.v) return "unreadable: " + last_message();
    const auto tree = read_tree(m.v);
    for (const auto &[path_in, sha] : expected) {
        if (may_vanish.count(path_in)) continue;
        // at throws for a path the tree lacks, so every expected file outside may_vanish has to be
        // in the image already, as judge establishes.
        const uint32_t cnid = tree.at(path_in).cnid;
        if (r.out.find(std::to_string(cnid) + ":\t" + path_in.substr(1) + "\n") ==
            std::string::npos)
            return "fls does not list " + path_in;
    }
    if (sample.empty()) return "";
    // One recovery of every allocated file reads them all (a reader per file
    // costs a second or more a state); an empty file may not be written.
    const std::string out = dir + "/recovered";
    std::error_code ignored;
    // Files left by an earlier state would otherwise pass for recovered ones. If the removal
    // fails, create_directory answers false for the existing directory and the run stops there.
    std::filesystem::remove_all(out, ignored);
    if (!std::filesystem::create_directory(out, ignored)) return "cannot make " + out;
    const ToolResult c = run_tool({"tsk_recover", "-a", path, out});
    if (c.status != 0) return "tsk_recover failed: " + c.err;
    static const std::string nothing = sha256_hex("", 0);
    for (const std::string &p : sample) {
        std::string data;
        const bool read = read_file(out + p, &data);
        if (!read && expected.at(p) == nothing) continue;
        if (!read || sha256_hex(data.data(), data.size()) != expected.at(p))
            return "tsk_recover reads other bytes of " + p;
    }
    std::filesystem::remove_all(out, ignored);
    return "";
}

std::string judge_or_repair(const std::vector<uint8_t> &state,
                            const std::map<std::string, std::string> &expected, bool journaled,
                            std::vector<uint8_t> *after, int *repaired) {
    std::string fault = judge(state, expected, {}, after);
    // Only a refused open on a volume without a journal goes on to the repair; success and all
    // other faults are answered as they are.
    if (journaled || fault.rfind("refused:", 0) != 0) return fault;
    {
        MemoryVolume m(state, "r");
        if (!m.v) return "unreadable: " + last_message();
        const auto now = files_of(m.v);
        for (const auto &[path, sha] : expected)
            if (!now.count(path) || now.at(path) != sha)
                return "before the repair, " + path + " reads other bytes";
    }
    std::vector<uint8_t> marked = state;
    HFSPlusVolumeHeader h = image_volume_header(marked.data());
    // An unjournaled volume not cleanly unmounted is checked by the writable open, which would
    // refuse this state again. Marking it clean lets the open succeed, so that the check with fix
    // can run below.
    h.attributes =
        (h.attributes & ~uint32_t(kHFSBootVolumeInconsistentMask)) | kHFSVolumeUnmountedMask;
    put_image_volume_header(marked.data(), h);
    MemoryVolume fix(marked, "r+");
    if (!fix.v || hfs_check_volume(fix.v, 1, 0) != 0 || fix.close() != 0)
        return "the repair failed: " + last_message();
    // Counted before the second judgement, so a repair whose result is then faulted counts as
    // well.
    if (repaired) ++*repaired;
    fault = judge(fix.image, expected, {}, after);
    return fault.empty() ? "" : "after the repair, " + fault;
}

std::vector<CrashState> crash_states(const Recording &r, int wanted, uint32_t seed) {
    std::vector<CrashState> out;
    std::mt19937 rng(seed);
    const size_t nf = r.flushes.size();
    // At least one of each kind, even when wanted is below 3.
    const int perKind = std::max(1, wanted / 3);
    // At flushes: every one, or an even sample.
    for (int i = 0; i < perKind && size_t(i) < nf; i++) {
        // Spreads the sample from the first flush to the last: 10 flushes with perKind 4 give k =
        // 0, 3, 6, 9. The inner max avoids a division by zero when perKind is 1, which picks the
        // first flush.
        const size_t k = nf <= size_t(perKind)
                             ? size_t(i)
                             : size_t(i) * (nf - 1) / size_t(std::max(1, perKind - 1));
        out.push_back({"at flush " + std::to_string(k + 1) + " of " + std::to_string(nf),
                       [&r, k] { return r.image_at(r.flushes[k]); }});
    }
    if (r.writes.empty()) return out;
    // Inside the writes between two flushes.
    const uint64_t first = r.writes.front().seq, last = r.writes.back().seq + 1;
    // Both ends can be drawn: first gives the disk before any write, last the disk with every
    // write issued.
    for (int i = 0; i < perKind; i++) {
        const uint64_t seq = std::uniform_int_distribution<uint64_t>(first, last)(rng);
        out.push_back({"cut at " + std::to_string(seq), [&r, seq] { return r.image_at(seq); }});
    }
    // A random subset of the writes since a flush, each landed or not; where
    // two land on one place the newer wins.
    for (int i = 0; i < perKind && nf; i++) {
        const size_t k = std::uniform_int_distribution<size_t>(0, nf - 1)(rng);
        // After the last flush the window ends one past the final write, so that the exclusive
        // comparison below still takes that write in.
        const uint64_t from = r.flushes[k], to = k + 1 < nf ? r.flushes[k + 1] : last;
        std::vector<size_t> between;
        for (size_t w = 0; w < r.writes.size(); w++)
            if (r.writes[w].seq > from && r.writes[w].seq < to) between.push_back(w);
        // Shuffling and then cutting to a random length, from none to all, picks the subset;
        // sorting the indexes puts it back into recorded order, which the overlay needs for the
        // newer write to win.
        std::shuffle(between.begin(), between.end(), rng);
        between.resize(std::uniform_int_distribution<size_t>(0, between.size())(rng));
        std::sort(between.begin(), between.end());
        out.push_back({"after flush " + std::to_string(k + 1) + ", " +
                           std::to_string(between.size()) + " writes landed",
                       [&r, from, between] {
                           std::vector<uint8_t> state = r.image_at(from);
                           for (size_t w : between)
                               std::copy(r.writes[w].data.begin(), r.writes[w].data.end(),
                                         state.begin() + long(r.writes[w].offset));
                           return state;
                       }});
    }
    return out;
}

} // namespace hfs_test
