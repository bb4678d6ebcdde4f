// Extent moves: the three-call road (mark, move, release) and the one call
// that makes it for file, attribute and system-file extents, failures that leave the source named,
// the journal, the whole-volume move and relocation below a limit.
#include "fault_volume.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "libfsutils/testing/memory_device.h"
#include "resize_images.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_alloc.h"
#include "libhfs/hfs_attributes.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_extent_moves.h"
#include "libhfs/hfs_extents.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_used_blocks.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using fsu_testing::memory_device;

namespace hfs_test {
namespace {

constexpr uint32_t kBlock = 4096;

struct Event {
    int kind;
    HFSPlusExtentDescriptor now, before;
    uint32_t cnid;
    int fork;
    uint32_t file_block;
    bool operator==(const Event &o) const {
        return kind == o.kind && now.startBlock == o.now.startBlock &&
               now.blockCount == o.now.blockCount && before.startBlock == o.before.startBlock &&
               before.blockCount == o.before.blockCount && cnid == o.cnid && fork == o.fork &&
               file_block == o.file_block;
    }
};

std::ostream &operator<<(std::ostream &os, const Event &e) {
    return os << "{kind " << e.kind << ", now " << e.now.startBlock << "+" << e.now.blockCount
              << ", before " << e.before.startBlock << "+" << e.before.blockCount << ", cnid "
              << e.cnid << ", fork " << e.fork << ", block " << e.file_block << "}";
}

void on_update(HFSVolume *, extent_op_t kind, HFSPlusExtentDescriptor now,
               HFSPlusExtentDescriptor before, uint32_t cnid, int fork, uint32_t file_block,
               void *context) {
    static_cast<std::vector<Event> *>(context)->push_back(
        {kind, now, before, cnid, fork, file_block});
}

// A free run of `count` blocks, not yet marked.
HFSPlusExtentDescriptor free_run(HFSVolume *v, uint32_t count) {
    HFSPlusExtentDescriptor e{0, count};
    EXPECT_EQ(hfs_allocate_contiguous(v, &e, false), 0);
    return e;
}

// Log lines, to see which errors were logged.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture_log(const char *line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}
bool logged(const std::string &text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const std::string &l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The bytes of an attribute's fork, and its extents if asked.
std::string attr_fork_bytes(HFSVolume *v, uint32_t cnid, const char *name,
                            std::vector<HFSPlusExtentDescriptor> *extents = nullptr) {
    if (extents) {
        uint64_t size = 0;
        *extents = attribute_extents(v, cnid, name, &size, nullptr);
    }
    return attribute_bytes(v, cnid, name);
}

// ---------------------------------------------------------------------------
// A built volume on an image file.

class ExtentMoves : public ::testing::Test {
  protected:
    void SetUp() override {
        BuilderOptions o;
        o.size = 8 << 20;
        ImageBuilder b(o);
        // Ten fragments of two blocks: eight in the fork data, two in an
        // overflow record.
        frag_data_ = pattern(20 * kBlock - 100, 1);
        frag_ = b.add_file(ImageBuilder::kRoot, "frag", frag_data_, std::vector<uint32_t>(10, 2));
        other_data_ = pattern(3 * kBlock, 2);
        other_ = b.add_file(ImageBuilder::kRoot, "other", other_data_);
        // An attribute fork of ten one-block fragments. The independent
        // tools do not read a file with such a fork (sleuthkit loses the
        // data fork, 7-Zip fails to list), so only some fixtures have it.
        if (with_attribute_fork_) {
            attr_data_ = pattern(10 * kBlock - 7, 3);
            b.add_attribute(frag_, "big", attr_data_, true, std::vector<uint32_t>(10, 1));
        }
        path_ = dir_.path() + "/v.img";
        std::string error;
        ASSERT_TRUE(b.write(path_, &error)) << error;
        open("r+");
    }
    void TearDown() override {
        close();
        hfs_error_clear();
    }
    void open(const char *mode) {
        fd_ = jt_fd_open(nullptr, path_.c_str(), O_RDWR);
        ASSERT_NE(fd_, nullptr);
        struct stat st {};
        stat(path_.c_str(), &st);
        v_ = hfs_open(fd_, 0, 0, uint64_t(st.st_size), mode);
        ASSERT_NE(v_, nullptr) << last_message();
        hfs_set_extent_update_callback(v_, on_update, &events_);
    }
    void close() {
        if (v_) {
            EXPECT_EQ(hfs_fs_close(v_), 0);
        }
        v_ = nullptr;
        if (fd_) cache_release(fd_);
        fd_ = nullptr;
    }
    void reopen(const char *mode = "r+") {
        close();
        open(mode);
    }
    // Our reader, the allocation bitmap, the consistency check.
    void expect_sound() {
        EXPECT_EQ(read_data(v_, frag_), frag_data_);
        EXPECT_EQ(read_data(v_, other_), other_data_);
        if (with_attribute_fork_) {
            EXPECT_EQ(attr_fork_bytes(v_, frag_, "big"), attr_data_);
        }
        EXPECT_EQ(check_allocation(v_), "");
        EXPECT_EQ(hfs_check_volume(v_, 0, 0), 0) << last_message();
    }
    // Mark, move, release; true when the move succeeded.
    bool three_calls(HFSFile *f, int fork, const char *attribute,
                     const HFSPlusExtentDescriptor &from, HFSPlusExtentDescriptor *to,
                     cache_progress_callback progress = nullptr, void *context = nullptr) {
        *to = free_run(v_, from.blockCount);
        EXPECT_EQ(hfs_mark_allocated(v_, to), 0);
        if (hfs_move_extent(f, fork, attribute, &from, to, 0, progress, context) < 0) {
            EXPECT_EQ(hfs_release(v_, to), 0);
            return false;
        }
        EXPECT_EQ(hfs_release(v_, &from), 0);
        return true;
    }

    bool with_attribute_fork_ = false;
    TempDir dir_;
    std::string path_;
    cache_ref fd_ = nullptr;
    HFSVolume *v_ = nullptr;
    uint32_t frag_ = 0, other_ = 0;
    std::string frag_data_, other_data_, attr_data_;
    std::vector<Event> events_;
};

struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int answer = 0;
};
int record_progress(uint64_t total, uint64_t done, void *context) {
    auto *p = static_cast<Progress *>(context);
    p->calls.push_back({total, done});
    return p->answer;
}

TEST_F(ExtentMoves, ThreeCallRoadMovesEveryExtentIncludingTheOverflowOne) {
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    ASSERT_EQ(before.size(), 10u);
    const uint32_t free_before = hfs_free_blocks(v_);
    std::vector<HFSPlusExtentDescriptor> after;
    std::vector<Event> expected;
    Progress progress;
    uint32_t file_block = 0;
    for (size_t i = 0; i < before.size(); i++) {
        HFSPlusExtentDescriptor to{};
        ASSERT_TRUE(three_calls(f, HFSDataFork, nullptr, before[i], &to,
                                i == 8 ? record_progress : nullptr, &progress))
            << i << ": " << last_message();
        after.push_back(to);
        expected.push_back({kExtentMoved, to, before[i], frag_, HFSDataFork, file_block});
        file_block += before[i].blockCount;
    }
    EXPECT_EQ(events_, expected);
    // Progress in allocation blocks, ending complete.
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back().first, 2u);
    EXPECT_EQ(progress.calls.back().second, 2u);
    // The records name the new places: the fork data and the overflow record.
    const std::vector<HFSPlusExtentDescriptor> now = extents_of(f, HFSDataFork);
    ASSERT_EQ(now.size(), after.size());
    for (size_t i = 0; i < now.size(); i++) {
        EXPECT_EQ(now[i].startBlock, after[i].startBlock) << i;
        EXPECT_EQ(now[i].blockCount, after[i].blockCount) << i;
    }
    EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->extents[7].startBlock, after[7].startBlock);
    EXPECT_EQ(hfs_free_blocks(v_), free_before);
    hfs_close(f);
    expect_sound();

    // Reopened: the catalog and the overflow record on disk agree, and so do
    // the independent tools.
    reopen("r");
    f = hfs_open_with_cnid(v_, frag_, "r");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> stored = extents_of(f, HFSDataFork);
    hfs_close(f);
    ASSERT_EQ(stored.size(), after.size());
    for (size_t i = 0; i < stored.size(); i++)
        EXPECT_EQ(stored[i].startBlock, after[i].startBlock) << i;
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

TEST_F(ExtentMoves, FailedOrCancelledMovesLeaveTheSourceNamed) {
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    const uint32_t free_before = hfs_free_blocks(v_);
    hfs_log_handler previous = hfs_set_log_handler(capture_log);

    // Cancelled from the progress function: HFS_ERR_BLOCK_MOVE_CANCELLED, not logged.
    Progress cancel;
    cancel.answer = 1;
    HFSPlusExtentDescriptor to{};
    hfs_error_clear();
    EXPECT_FALSE(three_calls(f, HFSDataFork, nullptr, before[3], &to, record_progress, &cancel));
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_BLOCK_MOVE_CANCELLED));
    EXPECT_EQ(last_message(), "Disk block move cancelled by user");
    ASSERT_NE(hfs_error_entry(0), nullptr);
    EXPECT_TRUE(hfs_error_entry(0)->flags & HFS_ERROR_FLAG_NOLOG);
    EXPECT_FALSE(logged("cancelled by user"));
    EXPECT_FALSE(cancel.calls.empty());
    hfs_set_log_handler(previous);

    // The 9th extent: its overflow record still names the source.
    Progress stop;
    stop.answer = 1;
    EXPECT_FALSE(three_calls(f, HFSDataFork, nullptr, before[8], &to, record_progress, &stop));
    EXPECT_TRUE(events_.empty());
    const std::vector<HFSPlusExtentDescriptor> now = extents_of(f, HFSDataFork);
    ASSERT_EQ(now.size(), before.size());
    for (size_t i = 0; i < now.size(); i++) EXPECT_EQ(now[i].startBlock, before[i].startBlock);
    EXPECT_EQ(hfs_free_blocks(v_), free_before);
    // Answers other than 1 go on.
    Progress go;
    go.answer = 2;
    EXPECT_TRUE(three_calls(f, HFSDataFork, nullptr, before[8], &to, record_progress, &go));
    EXPECT_EQ(events_.size(), 1u);
    hfs_close(f);
    expect_sound();
}

// The one call: the claim, the move, the source released and kept busy
// until the durable flush, also when the target overlaps the source.
TEST_F(ExtentMoves, OneCallClaimsMovesAndReleasesTheSourceBusyUntilTheSync) {
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    const uint32_t free_before = hfs_free_blocks(v_);
    // Room for the extent and a slide of one block each way.
    const HFSPlusExtentDescriptor room = free_run(v_, before[4].blockCount + 1);
    const uint32_t r = room.startBlock, n = before[4].blockCount;
    struct Step {
        HFSPlusExtentDescriptor to, claimed, released;
    };
    const Step steps[] = {
        {{r, n}, {r, n}, before[4]},                    // apart
        {{r + 1, n}, {r + n, 1}, {r, 1}},               // slid up over itself
        {{r, n}, {r, 1}, {r + n, 1}},                   // and back down
        {{before[4].startBlock, n}, before[4], {r, n}}, // home again
    };
    HFSPlusExtentDescriptor at = before[4];
    for (const Step &step : steps) {
        SCOPED_TRACE(step.to.startBlock);
        ASSERT_EQ(hfs_extent_is_free(v_, &step.claimed), 0);
        events_.clear();
        ASSERT_EQ(hfs_claim_and_move_extent(v_, f, frag_, HFSDataFork, nullptr, &at, &step.to, 0,
                                            nullptr, nullptr),
                  HFS_MOVED)
            << last_message();
        EXPECT_EQ(events_,
                  (std::vector<Event>{{kExtentMoved, step.to, at, frag_, HFSDataFork, 8}}));
        EXPECT_EQ(extents_of(f, HFSDataFork)[4].startBlock, step.to.startBlock);
        // Counted free at once, but busy: not handed out before the sync.
        EXPECT_EQ(hfs_free_blocks(v_), free_before);
        EXPECT_EQ(hfs_busy_block_count(v_), step.released.blockCount);
        EXPECT_NE(hfs_extent_is_free(v_, &step.released), 0);
        EXPECT_NE(hfs_extent_is_free(v_, &step.to), 0);
        ASSERT_EQ(hfs_fs_sync(v_), 0) << last_message();
        EXPECT_EQ(hfs_busy_block_count(v_), 0u);
        EXPECT_EQ(hfs_extent_is_free(v_, &step.released), 0);
        EXPECT_NE(hfs_extent_is_free(v_, &step.to), 0);
        at = step.to;
    }
    // A target that is not free is refused before anything changes.
    events_.clear();
    hfs_error_clear();
    EXPECT_EQ(hfs_claim_and_move_extent(v_, f, frag_, HFSDataFork, nullptr, &before[4], &before[5],
                                        0, nullptr, nullptr),
              HFS_MOVE_CLAIM_REFUSED);
    EXPECT_NE(hfs_error_code(), 0u);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(hfs_busy_block_count(v_), 0u);
    hfs_error_clear();
    // The last extent (in the overflow record) apart, then reopened.
    const HFSPlusExtentDescriptor to = free_run(v_, before[9].blockCount);
    ASSERT_EQ(hfs_claim_and_move_extent(v_, f, frag_, HFSDataFork, nullptr, &before[9], &to, 0,
                                        nullptr, nullptr),
              HFS_MOVED)
        << last_message();
    hfs_close(f);
    EXPECT_EQ(hfs_free_blocks(v_), free_before);
    expect_sound();
    reopen("r");
    f = hfs_open_with_cnid(v_, frag_, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(extents_of(f, HFSDataFork)[9].startBlock, to.startBlock);
    EXPECT_EQ(extents_of(f, HFSDataFork)[4].startBlock, before[4].startBlock);
    hfs_close(f);
    EXPECT_EQ(hfs_free_blocks(v_), free_before);
    expect_sound();
    // sleuthkit's icat and block list, and 7-Zip, read the moved file.
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// The device's syncs, counted through the descriptor's hooks.
int g_device_syncs = 0;
int count_fsync(int fd) {
    g_device_syncs++;
    return ::fsync(fd);
}
int count_fdatasync(int fd) {
    g_device_syncs++;
    return ::fdatasync(fd);
}

// In place, the durable flush after a batch of moves frees their sources
// with the flush's own header: once it returns, the bitmap on the disk has
// their bits cleared and the free count has them, with no second flush.
// The order stays: the records are durable before the bits are cleared, the
// primary header before the alternate one.
TEST_F(ExtentMoves, ADurableFlushFreesTheMovedSourcesOnTheDiskAtOnce) {
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    const uint32_t free_before = hfs_free_blocks(v_);
    for (size_t i : {2u, 4u, 9u}) {
        const HFSPlusExtentDescriptor to = free_run(v_, before[i].blockCount);
        ASSERT_EQ(hfs_claim_and_move_extent(v_, f, frag_, HFSDataFork, nullptr, &before[i], &to, 0,
                                            nullptr, nullptr),
                  HFS_MOVED)
            << i << ": " << last_message();
    }
    ASSERT_GT(hfs_busy_block_count(v_), 0u);
    jt_fd_set_sync_calls(count_fsync, count_fdatasync);
    g_device_syncs = 0;
    const int synced = hfs_fs_sync(v_);
    const int first = g_device_syncs;
    const int again = hfs_fs_sync(v_);
    const int second = g_device_syncs - first;
    jt_fd_set_sync_calls(nullptr, nullptr);
    ASSERT_EQ(synced, 0) << last_message();
    ASSERT_EQ(again, 0) << last_message();
    EXPECT_EQ(hfs_busy_block_count(v_), 0u);
    EXPECT_EQ(hfs_free_blocks(v_), free_before);
    // The trees' nodes (a barrier after each group: here two), the primary
    // header with the cleared bits, the alternate header; then nothing is
    // left to write. Freeing in a flush of its own cost two more.
    EXPECT_EQ(first, 4);
    EXPECT_EQ(second, 0);
    // What the disk holds now, read by another open while this one stays
    // open: each source free in the bitmap, and the counts agree.
    {
        cache_ref fd = jt_fd_open(nullptr, path_.c_str(), O_RDONLY);
        ASSERT_NE(fd, nullptr);
        struct stat st {};
        stat(path_.c_str(), &st);
        HFSVolume *disk = hfs_open(fd, 0, 0, uint64_t(st.st_size), "r");
        ASSERT_NE(disk, nullptr) << last_message();
        EXPECT_EQ(hfs_free_blocks(disk), free_before);
        for (size_t i : {2u, 4u, 9u}) EXPECT_EQ(hfs_extent_is_free(disk, &before[i]), 0) << i;
        EXPECT_EQ(check_allocation(disk), "");
        EXPECT_EQ(hfs_check_volume(disk, 0, 0), 0) << last_message();
        EXPECT_EQ(hfs_fs_close(disk), 0);
        cache_release(fd);
    }
    hfs_close(f);
    expect_sound();
    reopen("r");
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// The bytes of a 4 MiB volume holding one file "f" of `data` in three
// fragments of two blocks; its CNID in `cnid`. Empty when it cannot be made.
std::string three_fragment_volume(const std::string &data, uint32_t *cnid) {
    BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    *cnid = b.add_file(ImageBuilder::kRoot, "f", data, std::vector<uint32_t>{2, 2, 2});
    TempDir dir;
    const std::string path = dir.path() + "/f.img";
    std::string error, bytes;
    if (!b.write(path, &error) || !read_file(path, &bytes)) return {};
    bytes.resize(size_t(o.size));
    return bytes;
}

// Writes fail: HFS_ERR_BLOCK_MOVE_FAILED with its text, nothing changes.
TEST(ExtentMovesOnMemory, WriteFailureGivesError54AndChangesNothing) {
    const std::string data = pattern(6 * kBlock, 7);
    uint32_t cnid = 0;
    std::string bytes = three_fragment_volume(data, &cnid);
    ASSERT_FALSE(bytes.empty());
    cache_ref dev = memory_device(&bytes);
    fsu_testing::memory_state &m = fsu_testing::state_of(dev);
    HFSVolume *v = hfs_open(dev, 0, 0, bytes.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    std::vector<Event> events;
    hfs_set_extent_update_callback(v, on_update, &events);
    HFSFile *f = hfs_open_with_cnid(v, cnid, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    HFSPlusExtentDescriptor to = free_run(v, before[1].blockCount);
    ASSERT_EQ(hfs_mark_allocated(v, &to), 0);
    ASSERT_EQ(hfs_fs_flush(v), 0);
    const std::string snapshot = bytes;
    {
        std::lock_guard hold(m.mutex);
        m.writes_left = 0;
    }
    hfs_error_clear();
    EXPECT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &before[1], &to, 0, nullptr, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_BLOCK_MOVE_FAILED));
    EXPECT_EQ(last_message().rfind("Disk block move failed (errno 5, from ", 0), 0u)
        << last_message();
    EXPECT_TRUE(bytes == snapshot);
    {
        std::lock_guard hold(m.mutex);
        m.writes_left = -1;
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(extents_of(f, HFSDataFork)[1].startBlock, before[1].startBlock);
    // The caller frees the destination.
    EXPECT_EQ(hfs_release(v, &to), 0);
    hfs_close(f);
    EXPECT_EQ(read_data(v, cnid), data);
    EXPECT_EQ(check_allocation(v), "");
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
    hfs_error_clear();
}

// A device without a move of its own: the block mover's copy ends with one
// sync, before anything can write the record that names the new place; a
// sync that fails fails the move and leaves the source named.
TEST(ExtentMovesOnFaultDevice, TheCopyIsSyncedOnceBeforeItsRecord) {
    const std::string data = pattern(6 * kBlock, 9);
    uint32_t cnid = 0;
    const std::string bytes = three_fragment_volume(data, &cnid);
    ASSERT_FALSE(bytes.empty());
    for (const bool syncFails : {false, true}) {
        SCOPED_TRACE(syncFails);
        FaultVolume fv(bytes);
        HFSVolume *v = fv.volume;
        ASSERT_NE(v, nullptr) << last_message();
        HFSFile *f = hfs_open_with_cnid(v, cnid, "+");
        ASSERT_NE(f, nullptr);
        const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
        HFSPlusExtentDescriptor to = free_run(v, before[1].blockCount);
        ASSERT_EQ(hfs_mark_allocated(v, &to), 0);
        ASSERT_EQ(hfs_fs_flush(v), 0);
        {
            std::lock_guard hold(fv.medium.mutex);
            fv.medium.log.clear();
            fv.medium.sync_errno = syncFails ? EIO : 0;
        }
        const int rc =
            hfs_move_extent(f, HFSDataFork, nullptr, &before[1], &to, 0, nullptr, nullptr);
        std::vector<fault_device::op> log;
        {
            std::lock_guard hold(fv.medium.mutex);
            log = fv.medium.log;
            fv.medium.sync_errno = 0;
        }
        const auto firstSync = std::find_if(
            log.begin(), log.end(), [](const fault_device::op &op) { return op.kind == 's'; });
        ASSERT_NE(firstSync, log.end());
        const uint64_t destination = uint64_t(to.startBlock) * kBlock;
        EXPECT_TRUE(std::any_of(log.begin(), firstSync, [&](const fault_device::op &op) {
            return (op.kind == 'w' || op.kind == 'v') && op.offset == destination;
        }));
        if (!syncFails) {
            ASSERT_EQ(rc, 0) << last_message();
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [](const fault_device::op &op) { return op.kind == 's'; }),
                      1);
            EXPECT_EQ(extents_of(f, HFSDataFork)[1].startBlock, to.startBlock);
            EXPECT_EQ(hfs_release(v, &before[1]), 0); // the caller frees the source
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(extents_of(f, HFSDataFork)[1].startBlock, before[1].startBlock);
            EXPECT_EQ(hfs_release(v, &to), 0);
        }
        hfs_close(f);
        ASSERT_EQ(hfs_fs_flush(v), 0) << last_message();
        v = fv.reopen("r");
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_EQ(read_data(v, cnid), data);
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
        hfs_error_clear();
    }
}

// The one call on a device that fails the copy: the claim goes back (busy
// until the sync, as the copy may have written into it), the records still
// name the source, and the file reads its bytes before and after a reopen.
TEST(ExtentMovesOnFaultDevice, AFailedCopyGivesTheClaimBack) {
    const std::string data = pattern(6 * kBlock, 11);
    uint32_t cnid = 0;
    const std::string bytes = three_fragment_volume(data, &cnid);
    ASSERT_FALSE(bytes.empty());
    FaultVolume fv(bytes);
    HFSVolume *v = fv.volume;
    ASSERT_NE(v, nullptr) << last_message();
    std::vector<Event> events;
    hfs_set_extent_update_callback(v, on_update, &events);
    HFSFile *f = hfs_open_with_cnid(v, cnid, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    const HFSPlusExtentDescriptor to = free_run(v, before[1].blockCount);
    const uint32_t free_before = hfs_free_blocks(v);
    const uint64_t start = uint64_t(to.startBlock) * kBlock, end = start + to.blockCount * kBlock;
    {
        std::lock_guard hold(fv.medium.mutex);
        fv.medium.fail_call = [=](char kind, uint64_t offset, uint64_t length) {
            return (kind == 'w' || kind == 'v') && offset < end && offset + length > start;
        };
    }
    hfs_error_clear();
    EXPECT_EQ(hfs_claim_and_move_extent(v, f, cnid, HFSDataFork, nullptr, &before[1], &to, 0,
                                        nullptr, nullptr),
              HFS_MOVE_FAILED);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_BLOCK_MOVE_FAILED));
    {
        std::lock_guard hold(fv.medium.mutex);
        fv.medium.fail_call = nullptr;
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(extents_of(f, HFSDataFork)[1].startBlock, before[1].startBlock);
    EXPECT_EQ(hfs_free_blocks(v), free_before);
    EXPECT_EQ(hfs_busy_block_count(v), to.blockCount);
    hfs_close(f);
    EXPECT_EQ(read_data(v, cnid), data);
    ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
    EXPECT_EQ(hfs_extent_is_free(v, &to), 0);
    EXPECT_EQ(check_allocation(v), "");
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
    v = fv.reopen("r");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(read_data(v, cnid), data);
    EXPECT_EQ(hfs_free_blocks(v), free_before);
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
    hfs_error_clear();
}

// The mended fault: an allocation block of 4096 bytes on a device of
// 8192-byte sectors is half a mover block. Such a move is refused before
// anything changes (it used to copy nothing, rewrite the record and divide
// by zero in the progress adapter).
TEST(ExtentMovesOnMemory, AllocationBlockSmallerThanTheDiskBlockIsRefused) {
    BuilderOptions o;
    o.size = 4 << 20;
    ImageBuilder b(o);
    const std::string data = pattern(4 * kBlock, 9);
    const uint32_t cnid = b.add_file(ImageBuilder::kRoot, "f", data, std::vector<uint32_t>{1, 3});
    TempDir dir;
    const std::string path = dir.path() + "/big-sector.img";
    std::string error;
    ASSERT_TRUE(b.write(path, &error)) << error;
    std::string bytes;
    ASSERT_TRUE(read_file(path, &bytes));
    bytes.resize(size_t(o.size));
    cache_ref dev = memory_device(&bytes, 8192);
    HFSVolume *v = hfs_open(dev, 0, 0, bytes.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    ASSERT_EQ(cache_block_size(hfs_volume_cache(v)), 8192u);
    std::vector<Event> events;
    hfs_set_extent_update_callback(v, on_update, &events);
    HFSFile *f = hfs_open_with_cnid(v, cnid, "+");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> before = extents_of(f, HFSDataFork);
    ASSERT_EQ(before.size(), 2u);
    for (const HFSPlusExtentDescriptor &from : before) {
        HFSPlusExtentDescriptor to = free_run(v, from.blockCount);
        ASSERT_EQ(hfs_mark_allocated(v, &to), 0);
        // The first flush frees the run the last round released, which
        // dirties the bitmap again; the second writes that too, so that the
        // cache's writer has nothing left to change under the snapshot.
        ASSERT_EQ(hfs_fs_flush(v), 0);
        ASSERT_EQ(hfs_fs_flush(v), 0);
        const std::string snapshot = bytes;
        Progress progress;
        hfs_error_clear();
        EXPECT_EQ(
            hfs_move_extent(f, HFSDataFork, nullptr, &from, &to, 0, record_progress, &progress),
            -1);
        EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_INVALID_ARGUMENTS));
        EXPECT_NE(last_message().find("not a multiple of the disk block size 8192"),
                  std::string::npos)
            << last_message();
        EXPECT_TRUE(progress.calls.empty());
        EXPECT_TRUE(bytes == snapshot);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(hfs_release(v, &to), 0);
    }
    const std::vector<HFSPlusExtentDescriptor> now = extents_of(f, HFSDataFork);
    for (size_t i = 0; i < now.size(); i++) EXPECT_EQ(now[i].startBlock, before[i].startBlock);
    hfs_close(f);
    EXPECT_EQ(read_data(v, cnid), data);
    EXPECT_EQ(check_allocation(v), "");
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
    hfs_error_clear();
}

TEST_F(ExtentMoves, UnequalCountsStopAtTheAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const HFSPlusExtentDescriptor from = extents_of(f, HFSDataFork)[0];
    const HFSPlusExtentDescriptor longer{hfs_total_blocks(v_) - 10, from.blockCount + 1};
    const HFSPlusExtentDescriptor past_end{hfs_total_blocks(v_) - 1, from.blockCount};
    EXPECT_DEATH(
        (void)hfs_move_extent(f, HFSDataFork, nullptr, &from, &longer, 0, nullptr, nullptr),
        "Assertion extent && newExtent && extent->blockCount && extent->blockCount == "
        "newExtent->blockCount && .* failed in plan_copy");
    EXPECT_DEATH(
        (void)hfs_move_extent(f, HFSDataFork, nullptr, &from, &past_end, 0, nullptr, nullptr),
        "volume->info.num_blks - newExtent->startBlock >= newExtent->blockCount");
    hfs_close(f);
}

class AttributeMoves : public ExtentMoves {
  protected:
    void SetUp() override {
        with_attribute_fork_ = true;
        ExtentMoves::SetUp();
    }
};

TEST_F(AttributeMoves, AttributeExtentsMoveLikeFileExtentsWithFork2) {
    std::vector<HFSPlusExtentDescriptor> before;
    ASSERT_EQ(attr_fork_bytes(v_, frag_, "big", &before), attr_data_);
    ASSERT_EQ(before.size(), 10u);
    std::vector<Event> expected;
    // The first extent through hfs_move_extent with the attribute's name,
    // the 9th (in the extents record) and the last through
    // hfs_move_attr_extent, which needs no file handle.
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    HFSPlusExtentDescriptor to{};
    ASSERT_TRUE(three_calls(f, HFSRsrcFork, "big", before[0], &to)) << last_message();
    expected.push_back({kExtentMoved, to, before[0], frag_, 2, 0});
    hfs_close(f);
    for (size_t i : {size_t(8), size_t(9)}) {
        to = free_run(v_, 1);
        ASSERT_EQ(hfs_mark_allocated(v_, &to), 0);
        ASSERT_EQ(hfs_move_attr_extent(v_, frag_, "big", &before[i], &to, CACHE_MOVE_VERIFY,
                                       nullptr, nullptr),
                  0)
            << last_message();
        ASSERT_EQ(hfs_release(v_, &before[i]), 0);
        expected.push_back({kExtentMoved, to, before[i], frag_, 2, uint32_t(i)});
    }
    EXPECT_EQ(events_, expected);
    // A missing attribute or extent: error 175, the caller frees the run.
    to = free_run(v_, 1);
    ASSERT_EQ(hfs_mark_allocated(v_, &to), 0);
    hfs_error_clear();
    EXPECT_EQ(hfs_move_attr_extent(v_, frag_, "nothere", &before[1], &to, 0, nullptr, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_ATTRIBUTE_NOT_FOUND));
    EXPECT_EQ(last_message(), "Unable to find attribute");
    EXPECT_EQ(hfs_move_attr_extent(v_, frag_, "big", &before[0], &to, 0, nullptr, nullptr), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_ATTRIBUTE_NOT_FOUND));
    ASSERT_EQ(hfs_release(v_, &to), 0);
    EXPECT_EQ(events_.size(), expected.size());

    std::vector<HFSPlusExtentDescriptor> now;
    EXPECT_EQ(attr_fork_bytes(v_, frag_, "big", &now), attr_data_);
    ASSERT_EQ(now.size(), 10u);
    EXPECT_EQ(now[0].startBlock, expected[0].now.startBlock);
    EXPECT_EQ(now[8].startBlock, expected[1].now.startBlock);
    EXPECT_EQ(now[9].startBlock, expected[2].now.startBlock);
    expect_sound();
    reopen("r");
    EXPECT_EQ(attr_fork_bytes(v_, frag_, "big", &now), attr_data_);
    EXPECT_EQ(now[8].startBlock, expected[1].now.startBlock);
    expect_sound();
    // No tools check: see with_attribute_fork_.
}

TEST_F(ExtentMoves, UpdateOfAnExtentTheForkDoesNotHaveIsError64Or65) {
    HFSFile *f = hfs_open_with_cnid(v_, frag_, "+");
    ASSERT_NE(f, nullptr);
    const HFSPlusExtentDescriptor nowhere{1000, 2}, elsewhere{1002, 2};
    hfs_error_clear();
    EXPECT_EQ(hfs_update_extent(f, HFSDataFork, &nowhere, &elsewhere), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_EXTENT_LOCATE_RECORD));
    EXPECT_EQ(last_message().rfind("Unable to locate extent for file " + std::to_string(frag_) +
                                       " (resource fork? 0, start block 1000, length 2, iterator "
                                       "error ",
                                   0),
              0u)
        << last_message();
    // An empty resource fork: error 64.
    EXPECT_EQ(hfs_update_extent(f, HFSRsrcFork, &nowhere, &elsewhere), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_EXTENT_LOCATE));
    EXPECT_EQ(last_message(), "Unable to locate extent for file " + std::to_string(frag_) +
                                  " (resource fork? 1, start block 1000, length 2)");
    EXPECT_TRUE(events_.empty());
    hfs_close(f);
}

TEST_F(ExtentMoves, SystemFilesMoveAndTheVolumeHeaderFollows) {
    struct Case {
        unsigned index;
        uint32_t cnid;
    };
    const Case cases[] = {{HFS_SYS_CATALOG, kHFSCatalogFileID},
                          {HFS_SYS_EXTENTS, kHFSExtentsFileID},
                          {HFS_SYS_ATTRIBUTES, kHFSAttributesFileID},
                          {HFS_SYS_ALLOCATION, kHFSAllocationFileID}};
    std::vector<HFSPlusExtentDescriptor> moved_to;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cnid);
        HFSFile *f = hfs_system_file(v_, c.index);
        const HFSPlusExtentDescriptor from = hfs_file_fork(f, HFSDataFork)->extents[0];
        ASSERT_EQ(from.blockCount, hfs_file_fork(f, HFSDataFork)->totalBlocks);
        HFSPlusExtentDescriptor to{};
        events_.clear();
        ASSERT_TRUE(three_calls(f, HFSDataFork, nullptr, from, &to)) << last_message();
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0], (Event{kExtentMoved, to, from, c.cnid, 0, 0}));
        EXPECT_EQ(hfs_file_fork(f, HFSDataFork)->extents[0].startBlock, to.startBlock);
        moved_to.push_back(to);
        expect_sound();
    }
    // The volume header names the new places after a reopen.
    reopen("r");
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(
            hfs_file_fork(hfs_system_file(v_, cases[i].index), HFSDataFork)->extents[0].startBlock,
            moved_to[i].startBlock);
        uint8_t header[512];
        ASSERT_EQ(cache_read(hfs_volume_cache(v_), 1024, header, sizeof header), 0);
        HFSPlusForkData fd;
        const uint32_t offsets[] = {112, 192, 272, 352};
        hfs_decode_fork_data(header + offsets[cases[i].index], &fd);
        EXPECT_EQ(fd.extents[0].startBlock, moved_to[i].startBlock);
    }
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// ---------------------------------------------------------------------------
// The journal and its info block, on the journaled fixture.

TEST(ExtentMovesJournal, JournalAndInfoBlockMovesAreFollowedOnDisk) {
    FixtureImage image("small-frag-journaled");
    ASSERT_TRUE(image.ok()) << image.error();
    std::string bytes;
    ASSERT_TRUE(read_file(image.path(), &bytes));
    // The formatter leaves the journal to be initialised: write an empty
    // journal header, in the file system.
    const uint32_t bs = image_volume_header(bytes.data()).blockSize;
    JournalInfoBlock info = image_journal_info(bytes.data());
    info.flags = kJIJournalInFSMask;
    put_image_journal_info(bytes.data(), info);
    const uint64_t joffset = info.offset, jsize = info.size;
    auto *jh = reinterpret_cast<uint8_t *>(bytes.data() + joffset);
    uint32_t words32[] = {0x4a4e4c78, 0x12345678};
    std::memcpy(jh, words32, 8);
    const uint64_t start = 512;
    std::memcpy(jh + 8, &start, 8);
    std::memcpy(jh + 16, &start, 8);
    std::memcpy(jh + 24, &jsize, 8);
    uint32_t blhdr = 4096, zero = 0, jhdr = 512;
    std::memcpy(jh + 32, &blhdr, 4);
    std::memcpy(jh + 36, &zero, 4);
    std::memcpy(jh + 40, &jhdr, 4);
    const uint32_t sum = hfs_journal_checksum(jh, 44);
    std::memcpy(jh + 36, &sum, 4);
    {
        FILE *out = std::fopen(image.path().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        std::fclose(out);
    }

    cache_ref fd = jt_fd_open(nullptr, image.path().c_str(), O_RDWR);
    HFSVolume *v = hfs_open(fd, 0, 0, bytes.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    ASSERT_TRUE(hfs_has_journal(v));
    // The fixture is not spotless (sleuthkit's fls fails on it, and a few
    // blocks are allocated that our walk gives no owner): the moves must
    // leave that as it was.
    const std::string allocation_before = check_allocation(v);
    std::vector<Event> events;
    hfs_set_extent_update_callback(v, on_update, &events);

    HFSFile *journal = hfs_open_with_name(v, kHFSRootFolderID, ".journal", "r+");
    ASSERT_NE(journal, nullptr);
    EXPECT_TRUE(hfs_is_journal_file(journal));
    const uint32_t journal_cnid = hfs_file_cnid(journal);
    const HFSPlusExtentDescriptor jfrom = hfs_file_fork(journal, HFSDataFork)->extents[0];
    ASSERT_EQ(uint64_t(jfrom.startBlock) * bs, joffset);
    HFSPlusExtentDescriptor jto{0, jfrom.blockCount};
    ASSERT_EQ(hfs_allocate_contiguous(v, &jto, false), 0);
    ASSERT_EQ(hfs_mark_allocated(v, &jto), 0);
    ASSERT_EQ(hfs_move_extent(journal, HFSDataFork, nullptr, &jfrom, &jto, 0, nullptr, nullptr), 0)
        << last_message();
    ASSERT_EQ(hfs_release(v, &jfrom), 0);
    // Logging at its new place; the info block on disk says so once the
    // journal transaction that carries the move is durable.
    ASSERT_TRUE(hfs_has_journal(v));
    EXPECT_EQ(hfs_journal_offset(v), uint64_t(jto.startBlock) * bs);
    ASSERT_EQ(hfs_fs_sync(v), 0) << last_message();
    uint8_t disk_info[kJournalInfoBlockSize];
    ASSERT_EQ(cache_read(hfs_volume_cache(v),
                         uint64_t(hfs_get_volume_info(v)->journalInfoBlock) * bs, disk_info,
                         sizeof disk_info),
              0);
    JournalInfoBlock on_disk;
    hfs_decode_journal_info_block(disk_info, &on_disk);
    EXPECT_EQ(on_disk.offset, uint64_t(jto.startBlock) * bs);
    EXPECT_EQ(on_disk.size, jsize);
    EXPECT_EQ(on_disk.flags, uint32_t(kJIJournalInFSMask));
    hfs_close(journal);

    HFSFile *info_file = hfs_open_with_name(v, kHFSRootFolderID, ".journal_info_block", "r+");
    ASSERT_NE(info_file, nullptr);
    EXPECT_FALSE(hfs_is_journal_file(info_file));
    const uint32_t info_cnid = hfs_file_cnid(info_file);
    const HFSPlusExtentDescriptor ifrom = hfs_file_fork(info_file, HFSDataFork)->extents[0];
    ASSERT_EQ(ifrom.startBlock, hfs_get_volume_info(v)->journalInfoBlock);
    HFSPlusExtentDescriptor ito{0, ifrom.blockCount};
    ASSERT_EQ(hfs_allocate_contiguous(v, &ito, false), 0);
    ASSERT_EQ(hfs_mark_allocated(v, &ito), 0);
    ASSERT_EQ(hfs_move_extent(info_file, HFSDataFork, nullptr, &ifrom, &ito, 0, nullptr, nullptr),
              0)
        << last_message();
    ASSERT_EQ(hfs_release(v, &ifrom), 0);
    EXPECT_EQ(hfs_get_volume_info(v)->journalInfoBlock, ito.startBlock);
    hfs_close(info_file);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].now.startBlock, jto.startBlock);
    EXPECT_EQ(events[1].now.startBlock, ito.startBlock);
    EXPECT_EQ(check_allocation(v), allocation_before);
    EXPECT_EQ(hfs_fs_close(v), 0);

    // Reopened: the header names the new info block, which names the new
    // journal, whose header is intact.
    v = hfs_open(fd, 0, 0, bytes.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(hfs_get_volume_info(v)->journalInfoBlock, ito.startBlock);
    ASSERT_TRUE(hfs_has_journal(v));
    EXPECT_EQ(hfs_journal_offset(v), uint64_t(jto.startBlock) * bs);
    EXPECT_EQ(hfs_testing::journal_header_of(v).size, jsize);
    EXPECT_EQ(check_allocation(v), allocation_before);
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
    // sleuthkit follows the records to the new places.
    if (!find_tool("icat").empty()) {
        for (uint32_t cnid : {journal_cnid, info_cnid}) {
            ToolResult r = run_tool({"icat", image.path(), std::to_string(cnid)});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == read_data(v, cnid)) << cnid;
        }
    }
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(fd);
    hfs_error_clear();
}

// ---------------------------------------------------------------------------
// The whole-volume move on a device that counts the writes to each sector.

TEST(ExtentMovesVolume, WholeVolumeMovesByOneMebibyteEachWayWritingOnlyUsedSectors) {
    constexpr uint64_t MiB = 1 << 20;
    BuilderOptions o;
    o.size = 6 * MiB;
    ImageBuilder b(o);
    const std::string a = pattern(40 * kBlock, 11), c = pattern(5 * kBlock + 3, 12);
    const uint32_t ca = b.add_file(ImageBuilder::kRoot, "a", a, std::vector<uint32_t>(10, 4));
    const uint32_t cc = b.add_file(ImageBuilder::kRoot, "c", c);
    TempDir dir;
    const std::string built = dir.path() + "/vol.img";
    std::string error;
    ASSERT_TRUE(b.write(built, &error)) << error;
    std::string volume_bytes;
    ASSERT_TRUE(read_file(built, &volume_bytes));
    volume_bytes.resize(size_t(o.size));
    // The device: 1 MiB, the volume, 2 MiB.
    std::string device(size_t(9 * MiB), '\xEE');
    device.replace(size_t(MiB), volume_bytes.size(), volume_bytes);
    std::vector<uint32_t> writes(device.size() / 512);
    cache_ref dev = memory_device(&device, 512, -1, &writes);

    uint64_t at = MiB;
    for (int64_t shift : {int64_t(MiB), -int64_t(MiB)}) {
        SCOPED_TRACE(shift);
        const uint64_t to = uint64_t(int64_t(at) + shift);
        // Read-only: closing writes nothing, so every write is the mover's.
        HFSVolume *v = hfs_open(dev, at, 0, o.size, "r");
        ASSERT_NE(v, nullptr) << last_message();
        std::set<uint64_t> used;
        hfs_used_run_map *map = hfs_used_run_map_create(v);
        ASSERT_NE(map, nullptr);
        hfs_used_run_map_rewind(map);
        for (;;) {
            uint64_t s = 0, n = 0;
            hfs_used_run_map_next(map, &s, &n);
            if (n == 0) break;
            for (uint64_t i = 0; i < n; i++) used.insert(s + i);
        }
        const uint64_t free_sectors = hfs_used_run_map_free_sectors(map);
        hfs_used_run_map_free(map);
        ASSERT_LT(used.size(), o.size / 512 / 2) << "most of the volume is free";
        EXPECT_EQ(used.size() + free_sectors, o.size / 512);

        std::fill(writes.begin(), writes.end(), 0);
        Progress progress;
        ASSERT_EQ(hfs_move_volume(v, to, 0, record_progress, &progress), 0) << last_message();
        // Each used sector written once at its new place, nothing else.
        std::set<uint64_t> written;
        for (uint64_t s = 0; s < writes.size(); s++) {
            if (!writes[s]) continue;
            EXPECT_EQ(writes[s], 1u) << s;
            written.insert(s - to / 512);
        }
        EXPECT_EQ(written, used);
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.front().first, used.size());
        EXPECT_EQ(progress.calls.back().second, used.size());

        v = hfs_open(dev, to, 0, o.size, "r+");
        ASSERT_NE(v, nullptr) << last_message();
        EXPECT_EQ(read_data(v, ca), a);
        EXPECT_EQ(read_data(v, cc), c);
        EXPECT_EQ(check_allocation(v), "");
        EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
        EXPECT_EQ(hfs_fs_close(v), 0);
        // The tools read the volume from its new place.
        const std::string moved = dir.path() + "/moved.img";
        {
            FILE *out = std::fopen(moved.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(device.data() + to, 1, size_t(o.size), out), size_t(o.size));
            std::fclose(out);
        }
        cache_ref mfd = jt_fd_open(nullptr, moved.c_str(), O_RDONLY);
        HFSVolume *mv = hfs_open(mfd, 0, 0, o.size, "r");
        ASSERT_NE(mv, nullptr);
        EXPECT_EQ(check_with_tools(moved, mv), "");
        EXPECT_EQ(hfs_fs_close(mv), 0);
        cache_release(mfd);
        at = to;
    }
    cache_release(dev);
    hfs_error_clear();
}

// A volume whose close fails is not moved: what did not reach the disk whole
// stays where it is, and the move fails.
TEST(ExtentMovesVolume, AVolumeWhoseCloseFailsStaysInPlace) {
    constexpr uint64_t MiB = 1 << 20;
    BuilderOptions o;
    o.size = 2 * MiB;
    ImageBuilder b(o);
    const std::string a = pattern(10 * kBlock, 21);
    const uint32_t ca = b.add_file(ImageBuilder::kRoot, "a", a);
    TempDir dir;
    const std::string built = dir.path() + "/vol.img";
    std::string error;
    ASSERT_TRUE(b.write(built, &error)) << error;
    std::string volume_bytes;
    ASSERT_TRUE(read_file(built, &volume_bytes));
    // The device: the volume, then room for it.
    fault_device medium(2 * o.size);
    std::memcpy(medium.medium.data(), volume_bytes.data(), size_t(o.size));
    cache_ref dev = fault_cache_create(&medium);
    HFSVolume *v = hfs_open(dev, 0, 0, o.size, "r+");
    ASSERT_NE(v, nullptr) << last_message();
    {
        // The volume's own writes fail from now on, its close's among them.
        std::lock_guard hold(medium.mutex);
        medium.fail_call = [&](char kind, uint64_t offset, uint64_t) {
            return (kind == 'w' || kind == 'v') && offset < o.size;
        };
        medium.log.clear();
    }
    EXPECT_EQ(hfs_move_volume(v, o.size, 0, nullptr, nullptr), -1);
    {
        std::lock_guard hold(medium.mutex);
        medium.fail_call = nullptr;
        for (const fault_device::op &op : medium.log)
            EXPECT_FALSE((op.kind == 'w' || op.kind == 'v') && op.offset + op.length > o.size)
                << "written at " << op.offset;
    }
    v = hfs_open(dev, 0, 0, o.size, "r");
    ASSERT_NE(v, nullptr) << last_message();
    EXPECT_EQ(read_data(v, ca), a);
    EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << last_message();
    EXPECT_EQ(hfs_fs_close(v), 0);
    cache_release(dev);
    hfs_error_clear();
}

// ---------------------------------------------------------------------------
// Relocation below the allocation limit.

class Relocation : public ExtentMoves {
  protected:
    // Moves "other" (3 blocks) and the whole of "frag" far up, and sets the
    // limit below them.
    void SetUp() override {
        ExtentMoves::SetUp();
        HFSFile *f = hfs_open_with_cnid(v_, other_, "+");
        ASSERT_NE(f, nullptr);
        HFSPlusExtentDescriptor from = hfs_file_fork(f, HFSDataFork)->extents[0];
        high_ = {hfs_total_blocks(v_) - 200, from.blockCount};
        ASSERT_EQ(hfs_mark_allocated(v_, &high_), 0);
        ASSERT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &from, &high_, 0, nullptr, nullptr), 0);
        ASSERT_EQ(hfs_release(v_, &from), 0);
        hfs_close(f);
        limit_ = hfs_total_blocks(v_) - 300;
        hfs_set_alloc_limit(v_, limit_);
        events_.clear();
    }
    HFSPlusForkData catalog_fork(const char *name) {
        hfs_catalog_record r{};
        EXPECT_EQ(hfs_catalog_get_record(v_, kHFSRootFolderID, name, &r, false), 0);
        return r.file.dataFork;
    }
    HFSPlusExtentDescriptor high_{};
    uint32_t limit_ = 0;
};

TEST_F(Relocation, AnExtentBeyondTheLimitMovesBelowIt) {
    HFSPlusForkData fd = catalog_fork("other");
    ASSERT_EQ(fd.extents[0].startBlock, high_.startBlock);
    // The catalog's big-endian form.
    uint8_t raw[80];
    hfs_encode_fork_data(&fd, raw);
    HFSPlusForkData as_stored;
    std::memcpy(&as_stored, raw, sizeof as_stored);
    ASSERT_EQ(hfs_relocate_extents(v_, other_, HFSDataFork, &as_stored, false), 0)
        << last_message();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].before.startBlock, high_.startBlock);
    EXPECT_LE(events_[0].now.startBlock + events_[0].now.blockCount, limit_);
    HFSPlusExtentDescriptor high = high_;
    EXPECT_EQ(hfs_extent_is_free(v_, &high), -1); // busy until the durable flush
    ASSERT_EQ(hfs_fs_sync(v_), 0) << last_message();
    EXPECT_EQ(hfs_extent_is_free(v_, &high), 0);
    // Nothing beyond the limit: nothing to do.
    fd = catalog_fork("other");
    ASSERT_EQ(hfs_relocate_extents(v_, other_, HFSDataFork, &fd, true), 0);
    EXPECT_EQ(events_.size(), 1u);
    expect_sound();
    reopen("r");
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

TEST_F(Relocation, NoFreeRunBelowTheLimitIsError53) {
    // Take every free block below the limit.
    std::vector<HFSPlusExtentDescriptor> taken;
    for (;;) {
        HFSPlusExtentDescriptor e{0, 1};
        if (hfs_allocate_contiguous(v_, &e, true) < 0) break;
        ASSERT_EQ(hfs_mark_allocated(v_, &e), 0);
        taken.push_back(e);
    }
    hfs_error_clear();
    HFSPlusForkData fd = catalog_fork("other");
    EXPECT_EQ(hfs_relocate_extents(v_, other_, HFSDataFork, &fd, true), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_NO_CONTIGUOUS_SPACE));
    EXPECT_TRUE(events_.empty());
    for (const auto &e : taken) ASSERT_EQ(hfs_release(v_, &e), 0);
    expect_sound();
}

// Only one-block holes below the limit: the extent is split into as many
// runs as it needs (hfs_split_extent comes from libhfs/hfs_extent_split.cpp).
TEST_F(Relocation, WithOnlyShorterRunsTheExtentIsSplitIntoSeveral) {
    std::set<uint32_t> taken;
    for (;;) {
        HFSPlusExtentDescriptor e{0, 1};
        if (hfs_allocate_contiguous(v_, &e, true) < 0) break;
        ASSERT_EQ(hfs_mark_allocated(v_, &e), 0);
        for (uint32_t b = 0; b < e.blockCount; b++) taken.insert(e.startBlock + b);
    }
    // Three isolated holes.
    std::vector<uint32_t> holes;
    for (uint32_t b : taken) {
        if (holes.size() == 3) break;
        if (taken.count(b - 1) && taken.count(b + 1) && (holes.empty() || b > holes.back() + 2))
            holes.push_back(b);
    }
    ASSERT_EQ(holes.size(), 3u);
    for (uint32_t b : holes) {
        HFSPlusExtentDescriptor h{b, 1};
        ASSERT_EQ(hfs_release(v_, &h), 0);
        taken.erase(b);
    }
    HFSPlusForkData fd = catalog_fork("other");
    ASSERT_EQ(hfs_relocate_extents(v_, other_, HFSDataFork, &fd, true), 0) << last_message();
    HFSFile *f = hfs_open_with_cnid(v_, other_, "r");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> now = extents_of(f, HFSDataFork);
    hfs_close(f);
    ASSERT_EQ(now.size(), 3u);
    std::set<uint32_t> starts;
    for (const HFSPlusExtentDescriptor &e : now) {
        EXPECT_EQ(e.blockCount, 1u);
        starts.insert(e.startBlock);
    }
    EXPECT_EQ(starts, std::set<uint32_t>(holes.begin(), holes.end()));
    // Two splits and three moves were told.
    int splits = 0, moves = 0;
    for (const Event &e : events_) {
        splits += e.kind == kExtentSplit;
        moves += e.kind == kExtentMoved;
    }
    EXPECT_EQ(splits, 2);
    EXPECT_EQ(moves, 3);
    for (uint32_t b : taken) {
        HFSPlusExtentDescriptor e{b, 1};
        ASSERT_EQ(hfs_release(v_, &e), 0);
    }
    expect_sound();
    reopen("r");
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// An extent across the limit is cut there: the head stays, the tail moves.
TEST_F(Relocation, AnExtentAcrossTheLimitIsCutThereAndOnlyTheTailMoves) {
    HFSFile *f = hfs_open_with_cnid(v_, other_, "+");
    ASSERT_NE(f, nullptr);
    const HFSPlusExtentDescriptor across{limit_ - 1, 3};
    ASSERT_EQ(hfs_mark_allocated(v_, &across), 0);
    ASSERT_EQ(hfs_move_extent(f, HFSDataFork, nullptr, &high_, &across, 0, nullptr, nullptr), 0);
    ASSERT_EQ(hfs_release(v_, &high_), 0);
    hfs_close(f);
    events_.clear();
    HFSPlusForkData fd = catalog_fork("other");
    ASSERT_EQ(hfs_relocate_extents(v_, other_, HFSDataFork, &fd, true), 0) << last_message();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0], (Event{kExtentSplit, {limit_ - 1, 1}, {limit_, 2}, other_, 0, 1}));
    EXPECT_EQ(events_[1].kind, kExtentMoved);
    EXPECT_EQ(events_[1].before.startBlock, limit_);
    EXPECT_EQ(events_[1].file_block, 1u);
    EXPECT_LE(events_[1].now.startBlock + 2, limit_);
    f = hfs_open_with_cnid(v_, other_, "r");
    ASSERT_NE(f, nullptr);
    const std::vector<HFSPlusExtentDescriptor> now = extents_of(f, HFSDataFork);
    hfs_close(f);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].startBlock, limit_ - 1);
    EXPECT_EQ(now[1].startBlock, events_[1].now.startBlock);
    expect_sound();
    reopen("r");
    expect_sound();
    EXPECT_EQ(check_with_tools(path_, v_), "");
}

// A file that cannot be opened is error 152; fork data that the open file
// does not hold is error 29. Nothing moves.
TEST_F(Relocation, UnopenableOrMismatchedForksAreRefused) {
    HFSPlusForkData fd{};
    fd.totalBlocks = 3;
    fd.extents[0] = high_;
    hfs_error_clear();
    EXPECT_EQ(hfs_relocate_extents(v_, 9999, HFSDataFork, &fd, true), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_RESIZE_MOVE_FILE));
    EXPECT_EQ(last_message(), "Unable to move file for resize");
    fd.extents[0].startBlock = high_.startBlock + 10;
    EXPECT_EQ(hfs_relocate_extents(v_, other_, HFSDataFork, &fd, true), -1);
    EXPECT_EQ(hfs_error_code(), uint32_t(HFS_ERR_INCONSISTENT));
    EXPECT_TRUE(events_.empty());
    expect_sound();
}

} // namespace
} // namespace hfs_test
