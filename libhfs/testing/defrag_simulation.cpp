/*
 * Moves, gathers, splits and merges the extents of real files on an open HFS+ volume at random,
 * and checks that no followed fork's bytes change and that the reported extent changes describe
 * what happened. The library calls back for extent changes and record_change queues them in
 * changes_. A simulated step edits forks through the library, and check() then tests the volume,
 * the allocation and the hashes, and lets replay() feed the queue to ExtentModel. The model's
 * lists must then equal the extent records read from the volume. follow() has to register at least
 * one fork that has blocks before simulate() runs, and open() has to come before both.
 */
#include "defrag_simulation.h"

#include "fixture_support.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_rebuild.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>

namespace hfs_test {

Span span_of(const HFSPlusExtentDescriptor &e) {
    return {e.startBlock, e.blockCount};
}

HFSPlusExtentDescriptor descriptor(const Span &r) {
    return {r.start, r.count};
}

// Each span brings its own leading space, so 10+4 and 30+2 read " 10+4 30+2" and an empty list
// gives "". The messages built from it therefore add no space before a list.
std::string text(const std::vector<Span> &list) {
    std::ostringstream s;
    for (const Span &r : list) s << " " << r.start << "+" << r.count;
    return s.str();
}

std::string text(const Change &c) {
    std::ostringstream s;
    s << "kind " << c.kind << " (" << c.first.start << "+" << c.first.count << ", "
      << c.second.start << "+" << c.second.count << ") cnid " << c.cnid << " fork " << c.fork
      << " block " << c.file_block;
    return s.str();
}

// `context` must be the address of a std::vector<Change>, because it is cast back without a check.
// Changes are only queued here, in the order they arrive; replay() judges them later.
void record_change(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor first,
                   HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t file_block,
                   void *context) {
    static_cast<std::vector<Change> *>(context)->push_back(
        {kind, span_of(first), span_of(second), cnid, fork, file_block});
}

namespace {

// Larger than any list's size, so a test `i >= size` refuses it together with the end position.
// Adding 1 to it wraps to 0, though, so code that looks at i + 1 must test for it first.
constexpr size_t kNone = size_t(-1);

// Index of the extent starting at `block` (the list's size at its end).
size_t starting_at(const std::vector<Span> &l, uint64_t block) {
    uint64_t sum = 0;
    // Adds up block counts until they reach `block`. With 10+4 and 30+2, block 4 gives index 1 and
    // block 6 gives 2, the place to append. Block 5 lies inside the second extent and gives kNone.
    for (size_t i = 0; i <= l.size() && sum <= block; i++) {
        if (sum == block) return i;
        if (i < l.size()) sum += l[i].count;
    }
    return kNone;
}

// A nonzero answer from the progress function stops the copy, which move() uses to provoke a
// cancelled move.
int cancel_copy(uint64_t, uint64_t, void *) {
    return 1;
}

// "" when `got` equals `want`, else what differs.
std::string differs(const std::string &what, const std::string &got, const std::string &want) {
    return got == want ? "" : what + ":" + got + ", wanted" + want;
}

} // namespace

std::string ExtentModel::apply(const Change &c) {
    const ForkKey key{c.cnid, c.fork};
    const bool handed = c.kind == kExtentOwnerChanged;
    // A new file's fork starts empty; a fork handed another's extents
    // starts anew.
    auto found = lists_.find(key);
    // Only these two changes may introduce a fork the model has not met. Any other kind for an
    // unknown key is reported, since there is no list to apply it to.
    if (found == lists_.end() && (handed || (c.kind == kExtentInserted && c.file_block == 0)))
        found = lists_.emplace(key, std::vector<Span>{}).first;
    if (found == lists_.end()) return "a fork nobody follows: " + text(c);
    std::vector<Span> &l = found->second;
    // Consecutive owner changes for one fork form a batch, one change per extent, and only the
    // first of them may empty the old list. Any other change, or another fork's, ends the batch,
    // because last_handed_ is reset on every call.
    const bool first_handed = handed && !(last_handed_ && *last_handed_ == key);
    last_handed_.reset();
    if (handed) last_handed_ = key;
    // Built before the list is edited, so the message shows the extents as they were even when a
    // case fails after its edit.
    const std::string bad = text(c) + " does not fit" + text(l);
    switch (c.kind) {
    case kExtentInserted: {
        // The end position is accepted here, so an insertion may append to the fork as well as
        // land between two extents.
        const size_t i = starting_at(l, c.file_block);
        if (i == kNone || !(c.first == c.second) || !c.first.count) return bad;
        l.insert(l.begin() + ptrdiff_t(i), c.first);
        return "";
    }
    case kExtentMoved: {
        const size_t i = starting_at(l, c.file_block);
        if (i >= l.size() || !(l[i] == c.second)) return bad;
        // `first` is the new place and `second` the old one, which must match the list. A new
        // place of zero blocks means that the extent is dropped.
        if (c.first.count)
            l[i] = c.first;
        else
            l.erase(l.begin() + ptrdiff_t(i));
        return "";
    }
    case kExtentMerged:
    case kExtentMergedIntoOne: {
        // The first extent before it grows, and the one it absorbs.
        const size_t i = starting_at(l, c.file_block);
        // kNone is tested first because kNone + 1 is 0 and would pass the size test. The two
        // extents must also touch on disk: 100+4 can absorb 104+2, but not 105+2.
        if (i == kNone || i + 1 >= l.size() || !(l[i] == c.first) || !(l[i + 1] == c.second) ||
            c.first.start + c.first.count != c.second.start)
            return bad;
        l[i].count += l[i + 1].count;
        l.erase(l.begin() + ptrdiff_t(i) + 1);
        // Tested after the merge, because the kind tells whether one extent is left. A plain merge
        // that leaves one extent is refused, and so is a merge into one that leaves several.
        if ((c.kind == kExtentMergedIntoOne) != (l.size() == 1)) return bad + " (kind)";
        return "";
    }
    case kExtentSplit: {
        // Head and tail; the file block is where the tail starts.
        if (!c.first.count || !c.second.count || c.second.start != c.first.start + c.first.count ||
            c.file_block < c.first.count)
            return bad;
        // Steps back from the tail to the start of the extent that was cut. Cutting 100+8 at the
        // fork's start after 3 blocks reports 100+3, 103+5 and file block 3, so the lookup is for
        // block 0. The test above keeps this unsigned subtraction from wrapping.
        const size_t i = starting_at(l, c.file_block - c.first.count);
        if (i >= l.size() || !(l[i] == Span{c.first.start, c.first.count + c.second.count}))
            return bad;
        l[i] = c.first;
        l.insert(l.begin() + ptrdiff_t(i) + 1, c.second);
        return "";
    }
    case kExtentOwnerChanged: {
        // The fork's record now holds these extents, in order.
        if (!(c.first == c.second) || !c.first.count || c.file_block != 0) return bad;
        if (first_handed) l.clear();
        l.push_back(c.first);
        return "";
    }
    default:
        return "unexpected " + text(c);
    }
}

// Asks for the count first, then fills a buffer of that size. A failed read gives an empty list,
// which a caller cannot tell from a fork without extents.
std::vector<Span> fork_spans(HFSFile *f, int fork) {
    uint32_t n = 0;
    std::vector<Span> out;
    if (hfs_extents(f, fork, nullptr, &n) < 0) return out;
    std::vector<HFSPlusExtentDescriptor> e(n);
    if (n && hfs_extents(f, fork, e.data(), &n) < 0) return out;
    for (const auto &x : e) out.push_back(span_of(x));
    return out;
}

// Holds the fork's whole logical size in memory. A failed or short read gives a marker text in
// place of the bytes.
std::string fork_bytes(HFSFile *f, int fork) {
    std::string bytes(hfs_file_fork(f, fork)->logicalSize, '\0');
    if (!bytes.empty() && hfs_read(f, fork, 0, bytes.data(), bytes.size()) != int64_t(bytes.size()))
        return "<unreadable>";
    return bytes;
}

// Opens the file anew by its CNID for each hash. The marker for a file that does not open is no
// hex digest, so it cannot equal a hash recorded by follow().
std::string fork_sha(HFSVolume *v, uint32_t cnid, int fork) {
    HFSFile *f = hfs_open_with_cnid(v, cnid, "r");
    if (!f) return "<unopenable>";
    const std::string bytes = fork_bytes(f, fork);
    hfs_close(f);
    return sha256_hex(bytes.data(), bytes.size());
}

// The path and mode are kept for reopen_and_check(). The callback holds the address of changes_,
// so the object must stay where it is while the volume is open. After a failure fd_ may still be
// set, and close() releases it.
bool DefragSimulator::open(const std::string &path, const char *mode) {
    path_ = path;
    mode_ = mode;
    fd_ = jt_fd_open(nullptr, path.c_str(), O_RDWR);
    if (!fd_) return false;
    struct stat st {};
    stat(path.c_str(), &st);
    v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), mode);
    if (!v_) return false;
    hfs_set_extent_update_callback(v_, record_change, &changes_);
    return true;
}

// Replaces the callback that open() installed, so it must come after open(), and again after a
// reopen, which puts the plain recorder back. The change is queued before `next` runs, so `next`
// already finds it in changes_.
void DefragSimulator::chain(hfs_extent_update_callback next, void *context) {
    next_ = next;
    next_context_ = context;
    hfs_set_extent_update_callback(
        v_,
        [](HFSVolume *v, extent_op_t kind, HFSPlusExtentDescriptor first,
           HFSPlusExtentDescriptor second, uint32_t cnid, int fork, uint32_t file_block,
           void *context) {
            auto *self = static_cast<DefragSimulator *>(context);
            record_change(v, kind, first, second, cnid, fork, file_block, &self->changes_);
            if (self->next_)
                self->next_(v, kind, first, second, cnid, fork, file_block, self->next_context_);
        },
        this);
}

int DefragSimulator::close() {
    int rc = 0;
    // A volume that is not owned is forgotten here without being closed. The descriptor is
    // released after the volume, even when closing the volume failed, and the answer is the
    // volume's result.
    if (v_ && owned_) rc = hfs_fs_close(v_);
    v_ = nullptr;
    if (fd_) cache_release(fd_);
    fd_ = nullptr;
    return rc;
}

// Takes the baseline for later checks: the hash of the bytes and the current extents. Changes of
// this fork that are queued but not yet replayed would be applied on top of a list that already
// includes them, so follow a fork before changing it. A fork without blocks is passed over,
// because step() reports an empty fork as a problem.
std::string DefragSimulator::follow(uint32_t cnid, int fork) {
    HFSFile *f = hfs_open_with_cnid(v_, cnid, "r");
    if (!f) return std::to_string(cnid) + ": " + last_message();
    if (hfs_file_fork(f, fork)->totalBlocks) {
        const std::string bytes = fork_bytes(f, fork);
        forks_.push_back({cnid, fork});
        sha_[{cnid, fork}] = sha256_hex(bytes.data(), bytes.size());
        model_.start({cnid, fork}, fork_spans(f, fork));
    }
    hfs_close(f);
    return "";
}

// No hash is taken for these files, so check() compares only their extents with the stream.
void DefragSimulator::follow_system_files() {
    for (unsigned i : {HFS_SYS_ALLOCATION, HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES}) {
        HFSFile *f = hfs_system_file(v_, i);
        if (!f || !hfs_file_fork(f, HFSDataFork)->totalBlocks) continue;
        system_.push_back({hfs_file_cnid(f), HFSDataFork});
        model_.start({hfs_file_cnid(f), HFSDataFork}, fork_spans(f, HFSDataFork));
    }
}

// Claim, move, release in one call; on failure the claim goes back.
// `cancel` stops the copy from the progress function.
std::string DefragSimulator::move(HFSFile *f, int fork, const Span &from, const Span &to,
                                  bool cancel, bool *moved) {
    *moved = false;
    const HFSPlusExtentDescriptor a = descriptor(from), b = descriptor(to);
    const int rc = hfs_claim_and_move_extent(v_, f, hfs_file_cnid(f), fork, nullptr, &a, &b, 0,
                                             cancel ? cancel_copy : nullptr, nullptr);
    if (rc == HFS_MOVE_CLAIM_REFUSED) return "mark: " + last_message();
    if (rc == HFS_MOVE_FAILED) {
        // A cancelled move has to fail, and with the cancel error exactly. That outcome answers ""
        // with *moved still false, so callers must look at *moved to learn whether the extent has
        // a new place.
        if (!cancel) return "move: " + last_message();
        if (hfs_error_code() != uint32_t(HFS_ERR_BLOCK_MOVE_CANCELLED))
            return "a cancelled move failed otherwise: " + last_message();
        hfs_error_clear();
        return "";
    }
    if (cancel) return "a cancelled move succeeded";
    if (rc != HFS_MOVED) return "release: " + last_message();
    stats_.moves++;
    *moved = true;
    return "";
}

// A free run of `count` blocks, not marked; false when there is none.
bool DefragSimulator::free_run(uint32_t count, Span *out) {
    HFSPlusExtentDescriptor e{0, count};
    // Nothing is claimed yet; the move itself claims the blocks. Finding no run is an ordinary
    // outcome on a full or fragmented volume, so the error is cleared and callers skip their step.
    if (hfs_allocate_contiguous(v_, &e, false) < 0) {
        hfs_error_clear();
        return false;
    }
    *out = span_of(e);
    return true;
}

// One extent to a free run: next to its neighbour in the file when that
// place is free (so that a collapse can merge them), else anywhere.
std::string DefragSimulator::move_one(HFSFile *f, int fork, const std::vector<Span> &list) {
    const size_t i = below(uint32_t(list.size()));
    const Span from = list[i];
    Span to{};
    // The place right after the previous extent: with 100+4 before it, an extent of 2 blocks aims
    // at 104+2. The first extent has no such neighbour and goes to any free run.
    if (i > 0) to = {list[i - 1].start + list[i - 1].count, from.count};
    HFSPlusExtentDescriptor d = descriptor(to);
    // The bound is tested before the bitmap is asked about the blocks. An answer of 0 counts as
    // free.
    const bool beside =
        i > 0 && to.start + to.count <= hfs_total_blocks(v_) && hfs_extent_is_free(v_, &d) == 0;
    if (!beside && !free_run(from.count, &to)) return "";
    const bool cancel = below(20) == 0;
    bool moved = false;
    std::string problem = move(f, fork, from, to, cancel, &moved);
    if (!problem.empty()) return problem;
    std::vector<Span> now = fork_spans(f, fork);
    // After a cancelled move the records must be just as they were before it.
    if (!moved) return differs("a failed move changed the records", text(now), text(list));
    std::vector<Span> want = list;
    // A move changes where the extent lies, not its position in the file. Even beside its
    // neighbour it stays an extent of its own until a collapse merges them.
    want[i] = to;
    problem = differs("records after a move", text(now), text(want));
    if (!problem.empty()) return problem;
    if (beside && below(2)) return collapse(f, fork);
    return "";
}

// A stretch of the fork's extents, or all of them, into one run, extent by
// extent, then merged. A whole fork ends as one extent; a stretch merges as
// far as the records let it (the stream tells how far).
std::string DefragSimulator::gather(HFSFile *f, int fork, const std::vector<Span> &list) {
    const bool whole = below(2);
    const size_t first = whole ? 0 : below(uint32_t(list.size()));
    // Takes at least one extent and never passes the end: with 5 extents and first 2, end is 3, 4
    // or 5.
    const size_t end = whole ? list.size() : first + 1 + below(uint32_t(list.size() - first));
    uint32_t total = 0;
    for (size_t i = first; i < end; i++) total += list[i].count;
    Span to{};
    if (!free_run(total, &to)) return "";
    // Lays the extents end to end in file order, as merging requires. Lengths 4, 2 and 3 into a
    // run at 500 go to 500, 504 and 506.
    uint32_t at = to.start;
    for (size_t i = first; i < end; i++) {
        bool moved = false;
        std::string problem = move(f, fork, list[i], {at, list[i].count}, false, &moved);
        if (!problem.empty()) return problem;
        at += list[i].count;
    }
    std::string problem = collapse(f, fork);
    if (!problem.empty() || !whole) return problem;
    return differs("a gathered fork", text(fork_spans(f, fork)), text({to}));
}

std::string DefragSimulator::split(HFSFile *f, int fork, const std::vector<Span> &list) {
    const size_t i = below(uint32_t(list.size()));
    if (list[i].count < 2) return "";
    // Picks a cut strictly inside the extent, so neither part is empty, then adds the extents
    // before it to get a block of the fork. With 10+4 and 30+6, a cut 3 blocks into the second
    // extent is block 7.
    uint32_t block = 1 + below(list[i].count - 1);
    for (size_t j = 0; j < i; j++) block += list[j].count;
    // B-tree files are cut at node boundaries only and the extents file not
    // beyond its one record: `made` tells where the cut went.
    const bool system = hfs_file_cnid(f) < kHFSFirstUserCatalogNodeID;
    const bool report = system || below(2);
    uint32_t made = 0;
    if (hfs_split_extent(f, fork, block, report ? &made : nullptr) != 0)
        return "split: " + last_message();
    if (report && !system && made != block)
        return "split at " + std::to_string(block) + " made " + std::to_string(made);
    // A reported cut on an existing extent's start adds no extent: with 10+4 and 30+6, `made` of 0
    // or 4 means no cut and 7 means one. Without a report the cut is taken as made, and the extent
    // count below must bear that out.
    bool cut = true;
    for (size_t j = 0, at = 0; report && j < list.size(); at += list[j++].count)
        if (made == at) cut = false;
    const size_t now = fork_spans(f, fork).size();
    if (now != list.size() + cut)
        return "split: " + std::to_string(now) + " extents from " + std::to_string(list.size());
    stats_.splits += cut;
    return "";
}

std::string DefragSimulator::collapse(HFSFile *f, int fork) {
    const size_t before = changes_.size();
    if (hfs_collapse_extents(f, fork) != 0) return "collapse: " + last_message();
    // Counts what the callback queued during the call, so merges are known from the stream and not
    // from the return value.
    stats_.merges += changes_.size() - before;
    return "";
}

std::string DefragSimulator::step() {
    // About one step in twenty works on a system file. The chosen list must not be empty, because
    // an index is drawn from it.
    const bool system = below(20) == 0;
    const std::vector<ForkKey> &from = system ? system_ : forks_;
    const ForkKey k = from[below(uint32_t(from.size()))];
    HFSFile *f = hfs_open_with_cnid(v_, k.first, "+");
    if (!f) return std::to_string(k.first) + ": " + last_message();
    const std::vector<Span> list = fork_spans(f, k.second);
    std::string problem;
    if (list.empty()) {
        problem = std::to_string(k.first) + ": no extents";
    } else {
        // Out of 100 draws, about 50 move one extent, 15 gather, 20 split and 15 collapse.
        // simulate() expects minimum counts of these, so a change of the shares can make it fail.
        const uint32_t what = below(100);
        if (what < 50)
            problem = move_one(f, k.second, list);
        else if (what < 65)
            problem = gather(f, k.second, list);
        else if (what < 85)
            problem = split(f, k.second, list);
        else
            problem = collapse(f, k.second);
    }
    hfs_close(f);
    return problem;
}

std::string DefragSimulator::replay() {
    // replayed_ keeps its value between calls, so a change that was applied is not applied again.
    // A change that does not fit stays the next one to replay.
    for (; replayed_ < changes_.size(); replayed_++) {
        const std::string problem = model_.apply(changes_[replayed_]);
        if (!problem.empty()) return "change " + std::to_string(replayed_) + ": " + problem;
    }
    std::vector<ForkKey> all = forks_;
    all.insert(all.end(), system_.begin(), system_.end());
    for (const ForkKey &k : all) {
        HFSFile *f = hfs_open_with_cnid(v_, k.first, "r");
        if (!f) return "cannot open " + std::to_string(k.first);
        const std::vector<Span> records = fork_spans(f, k.second);
        hfs_close(f);
        // The lists are compared extent by extent, so the same blocks divided differently also
        // count as a difference.
        if (!(records == model_.list(k)))
            return "cnid " + std::to_string(k.first) + " fork " + std::to_string(k.second) +
                   ": records" + text(records) + ", stream" + text(model_.list(k));
    }
    return "";
}

std::string DefragSimulator::rebuild_trees() {
    // Entry t must name the file of the tree in slot t, as both are passed to the same rebuild. An
    // empty slot means there is no such tree, and it is skipped.
    const unsigned files[] = {HFS_SYS_EXTENTS, HFS_SYS_CATALOG, HFS_SYS_ATTRIBUTES};
    for (unsigned t = 0; t < 3; t++) {
        bt_tree **slot = hfs_volume_btree_slot(v_, t);
        if (!*slot) continue;
        hfs_error_clear();
        if (hfs_rebuild_btree(hfs_system_file(v_, files[t]), slot, nullptr, nullptr, nullptr,
                              nullptr, nullptr, 1) < 0)
            return "rebuild of tree " + std::to_string(t) + ": " + last_message();
        // Checked after each tree, so that a failure names the rebuild that caused it.
        const std::string problem = check();
        if (!problem.empty())
            return "after the rebuild of tree " + std::to_string(t) + ": " + problem;
    }
    return "";
}

std::string DefragSimulator::compact_trees() {
    for (unsigned t = 0; t < 3; t++) {
        bt_tree *tree = hfs_volume_btree(v_, t);
        if (!tree) continue;
        // The lock covers the compaction alone and is released before check() runs.
        hfs_fs_lock(v_);
        const int rc = bt_compact(tree, nullptr, nullptr);
        hfs_fs_unlock(v_);
        if (rc < 0)
            return "compaction of tree " + std::to_string(t) + ": B-tree error " +
                   std::to_string(bt_error(tree));
        const std::string problem = check();
        if (!problem.empty())
            return "after the compaction of tree " + std::to_string(t) + ": " + problem;
    }
    return "";
}

std::string DefragSimulator::check() {
    hfs_error_clear();
    if (hfs_check_volume(v_, 0, 0) != 0) return "check: " + last_message();
    std::string problem = check_allocation(v_);
    if (!problem.empty()) return problem;
    // Only forks given to follow() are compared by bytes, against the hash taken there.
    for (const ForkKey &k : forks_)
        if (fork_sha(v_, k.first, k.second) != sha_[k])
            return "cnid " + std::to_string(k.first) + " fork " + std::to_string(k.second) +
                   ": bytes changed";
    return replay();
}

std::string DefragSimulator::simulate(unsigned steps, unsigned check_every) {
    // Tested before the first step, so that a fault already on the volume is not blamed on the
    // simulation.
    std::string problem = check_allocation(v_);
    if (!problem.empty()) return problem;
    follow_system_files();
    for (unsigned s = 1; s <= steps; s++) {
        problem = step();
        // check_every must not be 0. Steps after its last multiple are not checked here: 100 steps
        // with 30 are checked at 30, 60 and 90, which leaves the last ten to a later check().
        if (problem.empty() && s % check_every == 0) problem = check();
        if (!problem.empty()) return "step " + std::to_string(s) + ": " + problem;
    }
    // Every kind the defragmenter causes was seen.
    bool two = false, three = false;
    for (const Change &c : changes_) {
        two |= c.kind == kExtentMerged;
        three |= c.kind == kExtentMergedIntoOne;
    }
    // Guards against a run that passes because it did little. For 300 steps it wants more than 100
    // moves, 15 splits and 30 merges, and both kinds of merge.
    if (stats_.moves <= steps / 3 || stats_.splits <= steps / 20 || stats_.merges <= steps / 10 ||
        !two || !three)
        return "too few changes: " + std::to_string(stats_.moves) + " moves, " +
               std::to_string(stats_.splits) + " splits, " + std::to_string(stats_.merges) +
               " merges" + (two ? "" : ", no merge") + (three ? "" : ", no merge into one");
    return "";
}

std::string DefragSimulator::reopen_and_check() {
    // Copied so that the pointer given to open() does not point into mode_, which open() assigns.
    // The hashes, the model and the queue outlive the close, so check() compares the reopened
    // volume with the same baseline.
    const std::string mode = mode_;
    if (close() != 0) return "close: " + last_message();
    if (!open(path_, mode.c_str())) return "reopen: " + last_message();
    return check();
}

std::set<uint32_t> DefragSimulator::tool_sample(size_t n) {
    std::set<uint32_t> changed;
    for (const Change &c : changes_)
        if (c.fork == HFSDataFork && c.cnid >= kHFSFirstUserCatalogNodeID) changed.insert(c.cnid);
    std::vector<std::pair<size_t, uint32_t>> by_size;
    for (uint32_t cnid : changed)
        by_size.push_back({model_.list({cnid, HFSDataFork}).size(), cnid});
    // Sorts by extent count, highest first, with equal counts ordered by the higher CNID. From 3
    // extents for CNID 20, 7 for 18 and 3 for 25, a sample of two takes 18 and 25. The counts are
    // those of the last replay.
    std::sort(by_size.rbegin(), by_size.rend());
    std::set<uint32_t> sample;
    for (size_t i = 0; i < by_size.size() && i < n; i++) sample.insert(by_size[i].second);
    return sample;
}

} // namespace hfs_test
