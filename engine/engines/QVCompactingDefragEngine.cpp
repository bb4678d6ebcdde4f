// The current compaction: each hole, from the start of the volume on, is
// filled with the extents that lie highest on the volume and fit in it, so
// that the used blocks end below a boundary and the free space is one run
// at the end.
#include "engine/engines/QVCompactingDefragEngine.h"

#include "JTApp/JTUserDefaults.h"
#include "engine/controller/QVDiskController.h"
#include "libfsutils/tree_bitmap.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_volume.h"
#include "volume/QVHFSExtentMap.h"
#include "volume/QVVolumeHolder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// The extents a hole may take, by start block: the walk back from the end
// of the volume for the highest extents that fit a hole would otherwise step
// over every extent above the hole that is too long, at every hole. A
// segment tree keeps the shortest length under each node, so that the next
// extent that fits is found in logarithmic time. Entries are taken out as
// their extents move below the holes; lengths the map has changed since are
// put right when an entry comes up. An extent that moved aside comes in on
// its own: building the index again walks the whole map.
class MovableExtents {
  public:
    static constexpr size_t npos = SIZE_MAX;

    void assign(std::vector<std::pair<uint32_t, uint32_t>> extents) {
        // The map gives them in block order.
        entries_ = std::move(extents);
        std::vector<uint32_t> lengths(entries_.size());
        for (size_t i = 0; i < entries_.size(); i++) lengths[i] = entries_[i].second;
        build(lengths);
        byLength_.clear();
        for (const auto &[start, length] : entries_) byLength_[length].insert(start);
    }
    // Adds the extent at `start`, or sets the length of the entry there.
    void insert(uint32_t start, uint32_t length) {
        const size_t at = firstAbove(start);
        if (at > 0 && entries_[at - 1].first == start) {
            setLength(at - 1, length);
            return;
        }
        entries_.insert(entries_.begin() + ptrdiff_t(at), {start, length});
        byLength_[length].insert(start);
        const size_t n = entries_.size();
        if (n > leaves_ || shortest_.empty()) {
            std::vector<uint32_t> lengths(n - 1);
            for (size_t i = 0; i + 1 < n; i++) lengths[i] = this->length(i);
            lengths.insert(lengths.begin() + ptrdiff_t(at), length);
            build(lengths);
            return;
        }
        uint32_t *leaf = shortest_.data() + leaves_;
        // The entries from `at` on move up one leaf: only their ancestors
        // change, not the whole tree.
        std::memmove(leaf + at + 1, leaf + at, (n - 1 - at) * sizeof(uint32_t));
        leaf[at] = length;
        for (size_t lo = (leaves_ + at) / 2, hi = (leaves_ + n - 1) / 2; lo >= 1; lo /= 2, hi /= 2)
            for (size_t k = lo; k <= hi; k++)
                shortest_[k] = std::min(shortest_[2 * k], shortest_[2 * k + 1]);
    }
    size_t size() const { return entries_.size(); }
    uint32_t start(size_t i) const { return entries_[i].first; }
    uint32_t length(size_t i) const { return shortest_[leaves_ + i]; }
    // The first entry that starts above `block`.
    size_t firstAbove(uint32_t block) const {
        return size_t(std::upper_bound(entries_.begin(), entries_.end(),
                                       std::pair<uint32_t, uint32_t>{block, UINT32_MAX}) -
                      entries_.begin());
    }
    // The live entry that starts at `block`, or npos.
    size_t at(uint32_t block) const {
        const size_t i = firstAbove(block);
        return i > 0 && entries_[i - 1].first == block && length(i - 1) != kGone ? i - 1 : npos;
    }
    // The highest live entry in [lo, hi) no longer than `room`, or npos.
    size_t highestFitting(size_t lo, size_t hi, uint32_t room) const {
        return lo < hi ? search(1, 0, leaves_, lo, hi, room) : npos;
    }
    // The highest live entry in [lo, hi) exactly `length` long, or npos.
    size_t highestOfLength(size_t lo, size_t hi, uint32_t length) const {
        const auto it = byLength_.find(length);
        if (it == byLength_.end() || lo >= hi) return npos;
        auto j =
            hi < entries_.size() ? it->second.lower_bound(entries_[hi].first) : it->second.end();
        if (j == it->second.begin()) return npos;
        --j;
        return *j >= entries_[lo].first ? firstAbove(*j) - 1 : npos;
    }
    void setLength(size_t i, uint32_t length) {
        const uint32_t was = shortest_[leaves_ + i];
        const uint32_t start = entries_[i].first;
        if (was != kGone) {
            const auto it = byLength_.find(was);
            it->second.erase(start);
            if (it->second.empty()) byLength_.erase(it);
        }
        if (length != kGone) byLength_[length].insert(start);
        size_t n = leaves_ + i;
        shortest_[n] = length;
        for (n /= 2; n >= 1; n /= 2)
            shortest_[n] = std::min(shortest_[2 * n], shortest_[2 * n + 1]);
    }
    void remove(size_t i) {
        if (i != npos) setLength(i, kGone);
    }

  private:
    static constexpr uint32_t kGone = UINT32_MAX;
    void build(const std::vector<uint32_t> &lengths) {
        leaves_ = 1;
        while (leaves_ < lengths.size()) leaves_ *= 2;
        shortest_.assign(2 * leaves_, kGone);
        std::copy(lengths.begin(), lengths.end(), shortest_.begin() + ptrdiff_t(leaves_));
        for (size_t n = leaves_ - 1; n >= 1; n--)
            shortest_[n] = std::min(shortest_[2 * n], shortest_[2 * n + 1]);
    }
    size_t search(size_t node, size_t from, size_t to, size_t lo, size_t hi, uint32_t room) const {
        if (to <= lo || from >= hi || shortest_[node] > room) return npos;
        if (to - from == 1) return from;
        const size_t mid = (from + to) / 2;
        const size_t right = search(2 * node + 1, mid, to, lo, hi, room);
        return right != npos ? right : search(2 * node, from, mid, lo, hi, room);
    }
    std::vector<std::pair<uint32_t, uint32_t>> entries_; // start, length at the build
    std::vector<uint32_t> shortest_;
    size_t leaves_ = 1;
    // The live entries' starts by length: a hole's last room is filled
    // exactly. Starts, not positions, which an insertion shifts.
    std::map<uint32_t, std::set<uint32_t>> byLength_;
};

// Blocks of {start, count} at or above the boundary.
uint64_t blocksAbove(uint64_t start, uint64_t count, uint64_t boundary) {
    const uint64_t end = start + count;
    return end > boundary ? end - std::max(start, boundary) : 0;
}

} // namespace

std::optional<uint32_t> QVCompactingDefragEngine::compactLimit(const QVariantMap &options,
                                                               uint32_t totalBlocks) {
    const QVariant value = options.value(QString::fromLatin1(kCompactLimit));
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || number < 0) {
        diskController()->warn("kCompactLimit \"%s\" is not a block number; it is ignored.",
                               qUtf8Printable(value.toString()));
        return std::nullopt;
    }
    const uint32_t last = totalBlocks ? totalBlocks - 1 : 0;
    if (uint64_t(number) > last) {
        // {limit, total - limit - 1} would wrap.
        diskController()->warn("kCompactLimit %lld is beyond the volume; the last block, %u, is "
                               "used instead.",
                               number, last);
        return last;
    }
    return uint32_t(number);
}

bool QVCompactingDefragEngine::run() {
    QVDiskController *controller = diskController();
    const bool oldEngine =
        JTUserDefaults::standardUserDefaults().boolForKey(QStringLiteral("compactUseOldEngine"));
    // Any value under the key, true or false, asks for the order to be kept.
    if (oldEngine || (controller->isRunningFromScript() &&
                      scriptingParameters().contains(QString::fromLatin1(kCompactMaintainOrder))))
        return QVSimpleCompactingDefragEngine::run();
    const bool result = runDefragWithOptions(compactOptions());
    controller->defragProgress(100.0);
    return result;
}

bool QVCompactingDefragEngine::runDefragWithOptions(const QVariantMap &options) {
    QVDiskController *controller = diskController();
    RunSetUp setUp(*this, options, true);
    if (!setUp.ready) return false;

    // The boundary below which every used block is to lie.
    const uint32_t freeCount = controller->freeBlocks();
    uint64_t limit = setUp.total > freeCount ? setUp.total - freeCount - 1 : 0;
    if (!setUp.compactMetadata && setUp.zoneLength)
        limit += tb_count_set_bits(setUp.freeSet, tb_range_make(setUp.zoneStart, setUp.zoneLength));
    const std::optional<uint32_t> scriptLimit = compactLimit(options, setUp.total);
    uint64_t skipBudget = 0;
    if (scriptLimit) {
        skipBudget = *scriptLimit > limit ? *scriptLimit - limit : 0;
        limit = *scriptLimit;
    }
    auto usedIn = [&](uint64_t start, uint64_t length) -> uint64_t {
        if (start >= setUp.total || length == 0) return 0;
        length = std::min<uint64_t>(length, setUp.total - start);
        return length -
               tb_count_set_bits(setUp.freeSet, tb_range_make(uint32_t(start), uint32_t(length)));
    };
    int64_t toMove = limit + 1 < setUp.total ? int64_t(usedIn(limit, setUp.total - limit - 1)) : 0;

    // Extents met with a bad block or in a file that cannot be opened stay
    // where they are for the rest of the run, like locked ones; otherwise
    // every later hole would pick them again.
    std::set<uint32_t> stuck;
    // The candidates. The index is built again when the map has gained
    // extents it does not hold, or a file's tail was trimmed; a moved or
    // stuck extent leaves it.
    MovableExtents movable;
    uint32_t knownExtents = 0;
    bool indexStale = true;
    // Where the extents moved in this run lie now. They are no candidates:
    // each extent is written once where it can be. Only a hole right
    // before one that nothing else fills moves it again.
    std::set<uint32_t> placed;
    auto indexMovable = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> extents;
        if (auto it = setUp.map->inOrderIterator())
            while (std::optional<QVHFSExtentMapObject> e = it->nextObject())
                if (e->startBlock() != 0xFFFFFFFF && !isLocked(*e) &&
                    !stuck.count(e->startBlock()) && !placed.count(e->startBlock()))
                    extents.push_back({e->startBlock(), e->blockCount()});
        movable.assign(std::move(extents));
        knownExtents = setUp.map->totalExtents();
        indexStale = false;
    };
    // The map's extent at the entry's start, with the entry's length put
    // right; none (and the entry gone) when no extent starts there now.
    auto current = [&](size_t i) -> std::optional<QVHFSExtentMapObject> {
        std::optional<QVHFSExtentMapObject> e = setUp.map->extentMapEntryForBlock(movable.start(i));
        if (!e || e->startBlock() != movable.start(i)) {
            movable.remove(i);
            return std::nullopt;
        }
        if (isLocked(*e)) {
            movable.remove(i);
            return std::nullopt;
        }
        if (e->blockCount() != movable.length(i)) {
            movable.setLength(i, e->blockCount());
            return std::nullopt; // asked again with its true length
        }
        return e;
    };
    // A free run of exactly `length` blocks from `from` on that lies below
    // the boundary, and out of the zone when its free space stays: the place
    // of an extent that moves out of a hole's way for good. Only an exact
    // fit: a longer run leaves a hole the cursor comes back to, and the
    // extent placed before it is then moved again, aside and back.
    auto finalPlace = [&](uint64_t from, uint32_t length) -> std::optional<uint32_t> {
        const uint64_t to = std::min<uint64_t>(limit, setUp.total);
        std::vector<std::pair<uint64_t, uint64_t>> ranges{{from, to}};
        if (!setUp.compactMetadata && setUp.zoneLength)
            ranges = {{from, std::min<uint64_t>(to, setUp.zoneStart)},
                      {std::max<uint64_t>(from, setUp.zoneEnd), to}};
        for (auto [lo, hi] : ranges) {
            if (lo + length > hi) continue;
            const tb_range run = tb_find_best_fit(
                setUp.freeSet, length, tb_range_make(uint32_t(lo), uint32_t(hi - lo)), false);
            if (tb_range_length(run) >= length &&
                tb_set_run_length(setUp.freeSet, tb_range_start(run)) == length)
                return tb_range_start(run);
        }
        return std::nullopt;
    };
    // An extent that stepped aside, start and length: it sits out the hole
    // it made room in. (Not an optional pair, which GCC 12 at -O2 takes for
    // one that may be read unset.)
    struct {
        bool set = false;
        uint32_t start = 0, length = 0;
    } parked;
    uint64_t moved = 0;
    int64_t credited = 0;
    // A hole met again with nothing done since is left, so that extents
    // that keep failing the same way cannot hold the run in one place.
    uint64_t lastHole = UINT64_MAX, changesAtLastHole = 0, changes = 0;
    double lastPercent = -1.0;
    uint64_t cursor = 0;
    while (!controller->shouldAbort()) {
        if (safePointFailed_) return false;
        const uint32_t used =
            cursor < setUp.total ? tb_clear_run_length(setUp.freeSet, uint32_t(cursor)) : 0;
        if (cursor >= setUp.total || used == 0xFFFFFFFF || cursor + used >= setUp.total) break;
        uint32_t holeStart = uint32_t(cursor + used);
        uint32_t holeLength = tb_set_run_length(setUp.freeSet, holeStart);
        // A source given back since the last safe point reads as used: when
        // it lies in the used run before the hole or right after the hole,
        // the hole is measured again after a safe point.
        if (pendingNear(cursor, uint64_t(holeStart) + holeLength - cursor)) {
            settle();
            continue;
        }
        cursor += used;
        if (holeLength == 0) break;
        const int64_t whole = int64_t(moved) - credited + toMove;
        if (toMove != 0 && whole > 0) {
            const double percent = double(moved) * 100.0 / double(whole);
            if (percent >= lastPercent + 0.1) {
                lastPercent = percent;
                controller->defragProgress(percent);
            }
        }
        if (!setUp.compactMetadata && setUp.zoneLength && holeStart >= setUp.zoneStart &&
            holeStart < setUp.zoneEnd) {
            // The zone's free space stays free.
            const uint64_t holeEnd = uint64_t(holeStart) + holeLength;
            if (holeEnd <= setUp.zoneEnd) {
                cursor = holeEnd;
                continue;
            }
            holeLength = uint32_t(holeEnd - setUp.zoneEnd);
            holeStart = uint32_t(setUp.zoneEnd);
        }
        if (skipBudget) {
            if (skipBudget >= holeLength) {
                skipBudget -= holeLength;
                cursor = uint64_t(holeStart) + holeLength;
                continue;
            }
            skipBudget = 0;
        }

        if (holeStart == lastHole && changes == changesAtLastHole) {
            cursor = uint64_t(holeStart) + holeLength;
            continue;
        }
        lastHole = holeStart;
        changesAtLastHole = changes;

        // The extents highest on the volume that fit, from the end down to
        // the hole; with "kCompactFully" also the one right after the hole.
        // A changed number of extents may mean one the index lacks (a tree
        // that grew, a split). A merge and a new extent within one hole's
        // moves cancel out unseen: that extent then stays where it is.
        if (setUp.map->totalExtents() != knownExtents) indexStale = true;
        if (indexStale) indexMovable();
        size_t parkedAt = MovableExtents::npos;
        if (parked.set) {
            parkedAt = movable.at(parked.start);
            movable.remove(parkedAt);
        }
        const uint64_t holeEnd = uint64_t(holeStart) + holeLength;
        const size_t above = movable.firstAbove(holeStart);
        // Adds to `chosen` the extents highest on the volume that fit what
        // is left of the hole; the chosen ones from `firstTradable` on may
        // be traded for one longer by a sliver left over.
        auto choose = [&](std::vector<QVHFSExtentMapObject> &chosen, std::vector<size_t> &chosenAt,
                          uint64_t &chosenBlocks, size_t firstTradable) {
            size_t below = movable.size();
            while (chosenBlocks < holeLength && !controller->shouldAbort()) {
                // What is left of the room taken by one extent when one fits
                // it exactly: a sliver left over would cost a slide of the
                // extent after the hole, or a move of it out of the way.
                const uint32_t rest = uint32_t(holeLength - chosenBlocks);
                size_t i = movable.highestOfLength(above, below, rest);
                if (i == MovableExtents::npos) i = movable.highestFitting(above, below, rest);
                if (i == MovableExtents::npos) break;
                if (std::optional<QVHFSExtentMapObject> e = current(i)) {
                    chosen.push_back(*e);
                    chosenAt.push_back(i);
                    chosenBlocks += e->blockCount();
                    below = i;
                }
            }
            // Still a sliver left: one of the chosen extents traded for
            // another longer by the sliver, when there is one.
            for (size_t k = chosen.size(); k-- > firstTradable && chosenBlocks < holeLength;) {
                const uint32_t sliver = uint32_t(holeLength - chosenBlocks);
                const uint64_t wanted = uint64_t(chosen[k].blockCount()) + sliver;
                if (wanted > UINT32_MAX) continue;
                size_t hi = movable.size();
                for (;;) {
                    const size_t j = movable.highestOfLength(above, hi, uint32_t(wanted));
                    if (j == MovableExtents::npos) break;
                    hi = j;
                    if (std::find(chosenAt.begin(), chosenAt.end(), j) != chosenAt.end()) continue;
                    std::optional<QVHFSExtentMapObject> e = current(j);
                    if (!e) continue;
                    chosen[k] = *e;
                    chosenAt[k] = j;
                    chosenBlocks += sliver;
                    break;
                }
            }
        };
        std::vector<QVHFSExtentMapObject> chosen;
        std::vector<size_t> chosenAt; // their entries
        uint64_t chosenBlocks = 0;
        choose(chosen, chosenAt, chosenBlocks, 0);
        if (parked.set && parkedAt != MovableExtents::npos && parkedAt >= above &&
            chosenBlocks < holeLength && parked.length <= holeLength) {
            // The others leave room: the extent that stepped aside comes back
            // first when the hole is then filled further. Where nothing else
            // above the hole is left, it would otherwise stay out beyond the
            // free space it made, and the next run would bring it back.
            movable.setLength(parkedAt, parked.length);
            if (std::optional<QVHFSExtentMapObject> e = current(parkedAt)) {
                std::vector<QVHFSExtentMapObject> back{*e};
                std::vector<size_t> backAt{parkedAt};
                uint64_t backBlocks = e->blockCount();
                movable.remove(parkedAt);
                choose(back, backAt, backBlocks, 1);
                if (backBlocks > chosenBlocks) {
                    chosen = std::move(back);
                    chosenAt = std::move(backAt);
                    chosenBlocks = backBlocks;
                }
            }
        }
        if (setUp.fully && chosenBlocks < holeLength && holeEnd < setUp.total) {
            const size_t i = movable.at(uint32_t(holeEnd));
            std::optional<QVHFSExtentMapObject> e;
            if (i != MovableExtents::npos &&
                std::find(chosenAt.begin(), chosenAt.end(), i) == chosenAt.end() &&
                !(e = current(i)) && movable.at(uint32_t(holeEnd)) == i)
                e = current(i); // with its length put right
            if (!e && placed.count(uint32_t(holeEnd)) && !stuck.count(uint32_t(holeEnd))) {
                e = setUp.map->extentMapEntryForBlock(uint32_t(holeEnd));
                if (e && (e->startBlock() != holeEnd || isLocked(*e))) e.reset();
            }
            if (e) {
                // It may have become short enough to fit: the order stays.
                chosen.push_back(*e);
                chosenBlocks += e->blockCount();
            }
        }
        if (parked.set) {
            if (parkedAt != MovableExtents::npos) movable.setLength(parkedAt, parked.length);
            parked.set = false;
        }
        cursor = holeEnd;
        if (chosen.empty()) {
            if (!scriptLimit) {
                toMove = std::max<int64_t>(0, toMove - int64_t(usedIn(limit, holeLength)));
                limit += holeLength;
            }
            continue;
        }

        std::sort(chosen.begin(), chosen.end(),
                  [](const auto &a, const auto &b) { return a.startBlock() < b.startBlock(); });
        uint32_t target = holeStart, room = holeLength;
        bool slid = false;
        for (const QVHFSExtentMapObject &extent : chosen) {
            if (controller->shouldAbort()) break;
            // After a slide straight down the room ahead is partly the slid
            // extent's old place, busy until a safe point. (One that stepped
            // aside first gave that place back before its second move.)
            if (slid) settle();
            if (safePointFailed_) return false;
            slid = false;
            const uint32_t S = extent.startBlock(), N = extent.blockCount();
            const uint32_t fileID = extent.fileID();
            const uint64_t end = uint64_t(target) + room;
            if (S == 0xFFFFFFFF || (S != end && N > room)) {
                controller->error("Unexpected: base=%u, length=%u, len=%u, block=%u", S, N, room,
                                  target);
                cursor = target;
                break;
            }
            FileCloser file{setUp.files->open(fileID)};
            if (!file.file) {
                controller->error("Unable to open file with CNID %u... treating it as locked.\n",
                                  fileID);
                stuck.insert(S);
                movable.remove(movable.at(S));
                cursor = end;
                break;
            }
            if (trimExtra(file.file)) {
                ++changes;
                indexStale = true;
                // The map has changed: the hole is measured again.
                cursor = target;
                break;
            }
            bool staged = !setUp.unsafeMoves && N > room;
            // It would slide over itself: rather than stepping aside and
            // coming back, which writes it twice, it moves once to a place
            // of its own up to the boundary, and the hole with its old place
            // takes extents from the end.
            std::optional<uint32_t> ahead;
            if (staged) ahead = finalPlace(uint64_t(S) + N, N);
            if (ahead) staged = false;
            if (staged) {
                // It would slide over itself: out of the way first.
                const int aside = moveAside(file.file, extent, target);
                if (aside < 0) return false;
                if (aside == 0) {
                    controller->error("Unable to make additional space at block %u.\n", target);
                    cursor = end;
                    break;
                }
                if (extent.blockCount() != N) {
                    controller->error("Unexpected length after moving: %u (should be %u)",
                                      extent.blockCount(), N);
                    cursor = end;
                    break;
                }
                // Its old place is part of the room it moves into.
                safePoint();
                // It does not come straight back: the hole with its old
                // place takes other extents first, which then move once,
                // rather than each in turn stepping aside for the sliver
                // ahead of it. It is a candidate again for the holes after.
                movable.remove(movable.at(S));
                placed.erase(S);
                parked = {true, extent.startBlock(), N};
                // Only its place changed: the index takes it there. A merge
                // there changes the number of extents, which rebuilds it.
                if (!stuck.count(extent.startBlock()) && !placed.count(extent.startBlock()))
                    movable.insert(extent.startBlock(), N);
                ++changes;
                cursor = target;
                break;
            }
            const uint32_t destination = ahead ? *ahead : target;
            controller->notifyDelegateOfDefragAt(destination);
            // The move's error is built from the library's stack: nothing
            // older may stand on it.
            hfs_error_clear();
            std::optional<JTError> error;
            const uint32_t from = extent.startBlock(); // aside, if it stepped aside
            if (!moveFileExtentToBlockError(file.file, extent, destination, &error)) {
                file.close();
                if (failedTargetBlock(error)) {
                    // The destination would not take the data: that block
                    // is out of the free set now, and the hole is measured
                    // again without it. The extent stays a candidate.
                    safePoint();
                    ++changes;
                    cursor = target;
                    break;
                }
                if (error && error->domain() == QLatin1String(kQVDCErrorDomain) &&
                    error->code() == QVDCErrorBlockMoveFailed) {
                    // The destination the failed move gave back is busy until it is
                    // durable; only then is the room there again.
                    safePoint();
                    if (safePointFailed_) return false;
                    controller->logBadBlockWarningForFileWithCNID(fileID);
                    controller->setFailureError(std::nullopt);
                    stuck.insert(S);
                    movable.remove(movable.at(S));
                    continue;
                }
                controller->setFailureError(error);
                return false;
            }
            file.close();
            movedFrom(from, N);
            movable.remove(movable.at(S));
            placed.erase(S);
            placed.insert(destination);
            slid = S == end && !staged;
            ++changes;
            moved += N;
            if (ahead) {
                credited += int64_t(blocksAbove(S, N, limit));
                // The hole is measured again with the old place in it.
                cursor = target;
                break;
            }
            if (target < limit)
                credited +=
                    int64_t(blocksAbove(S, N, limit)) - int64_t(blocksAbove(target, N, limit));
            if (S != end) room -= N;
            target += N;
            cursor = target;
        }
    }
    settle();
    if (safePointFailed_) return false;
    finishCompaction(setUp.volume());
    return true;
}
