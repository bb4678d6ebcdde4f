#include "libfsutils/block_mover.h"
#include "libfsutils/cache.h"
#include "libfsutils/jt_file_descriptor.h"
#include "libfsutils/testing/fault_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>
#include <string>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kSlice = 16 * MiB;

// Every 512-byte unit of the image differs from every other.
uint8_t pattern(uint64_t i) {
    uint64_t u = i / 512;
    return static_cast<uint8_t>((u * 2654435761u >> 7) ^ u ^ (i * 13));
}

struct image {
    fault_device device;
    cache_ref cache;
    std::vector<uint8_t> original;

    explicit image(uint64_t size) : device(size) {
        static std::vector<uint8_t> patterned;
        if (patterned.size() < size) {
            patterned.resize(size);
            for (uint64_t i = 0; i < size; ++i) patterned[i] = pattern(i);
        }
        std::memcpy(device.medium.data(), patterned.data(), size);
        original = device.medium;
        cache = fault_cache_create(&device);
    }
    ~image() { cache_release(cache); }

    // What a correct move leaves on the medium.
    std::vector<uint8_t> moved(uint64_t from, uint64_t to, uint64_t length) const {
        std::vector<uint8_t> out = original;
        std::memmove(&out[to], &original[from], length);
        return out;
    }
    bool same(const std::vector<uint8_t> &expected, uint64_t offset, uint64_t length) const {
        return std::memcmp(&device.medium[offset], &expected[offset], length) == 0;
    }
    std::vector<fault_device::op> ops(char kind) const {
        std::vector<fault_device::op> out;
        for (const auto &op : device.log)
            if (op.kind == kind) out.push_back(op);
        return out;
    }
};

struct progress_log {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t cancel_after = SIZE_MAX; // answer 1 from this call on (0-based)
    static int callback(uint64_t total, uint64_t moved, void *context) {
        auto *p = static_cast<progress_log *>(context);
        p->calls.push_back({total, moved});
        return p->calls.size() > p->cancel_after ? 1 : 0;
    }
};

cache_move_options options(uint32_t flags, uint32_t block_size = 512) {
    cache_move_options o{};
    o.block_size = block_size;
    o.flags = flags;
    return o;
}

TEST(BlockMover, OverlappingMovesCopyInTheSafeDirection) {
    struct move_case {
        const char *name;
        uint64_t from, to, length;
        uint32_t block_size;
        bool backward;
    };
    const move_case cases[] = {
        {"10 blocks from 0 to 5", 0, 5 * 512, 10 * 512, 512, true},
        {"10 blocks from 5 to 0", 5 * 512, 0, 10 * 512, 512, false},
        {"20 MiB up by one block", 0, 512, 20 * MiB, 512, true},
        {"20 MiB down by one block", 512, 0, 20 * MiB, 512, false},
        {"20 MiB up by 1 MiB, 4 KiB blocks", MiB, 2 * MiB, 20 * MiB, 4096, true},
        {"20 MiB down by 1 MiB, 4 KiB blocks", 2 * MiB, MiB, 20 * MiB, 4096, false},
        {"3 MiB blocks: slices of 5 blocks", 0, 3 * MiB, 21 * MiB, 3 * 1024 * 1024, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image img(24 * MiB);
        cache_move_options o = options(0, c.block_size);
        ASSERT_EQ(cache_move(img.cache, c.from, c.to, c.length, &o), 0);
        EXPECT_TRUE(img.same(img.moved(c.from, c.to, c.length), 0, 24 * MiB));

        auto reads = img.ops('r');
        auto writes = img.ops('w');
        uint64_t slice = kSlice / c.block_size * c.block_size;
        ASSERT_EQ(reads.size(), (c.length + slice - 1) / slice);
        ASSERT_EQ(writes.size(), reads.size());
        EXPECT_LE(img.device.max_read, kSlice);
        EXPECT_LE(img.device.max_write, kSlice);
        // Big runs go in whole buffers, not small slices.
        EXPECT_EQ(img.device.max_read, std::min(c.length, slice));
        for (size_t i = 1; i < reads.size(); ++i) {
            if (c.backward) {
                EXPECT_LT(reads[i].offset, reads[i - 1].offset);
            } else {
                EXPECT_GT(reads[i].offset, reads[i - 1].offset);
            }
        }
        EXPECT_EQ(img.device.log.back().kind, 's');
    }
}

TEST(BlockMover, ReadRetriesOnceThenFailsWithoutSkipping) {
    struct read_case {
        const char *name;
        int failures;
        int error;
        int64_t result;
        int expected_errno;
        size_t reads;
    };
    const read_case cases[] = {
        {"one EIO is retried", 1, EIO, 8, 0, 2},
        {"second EIO fails", 2, EIO, -1, EIO, 2},
        {"EINTR is retried at once", 3, EINTR, 8, 0, 4},
        {"other errors fail at once", 5, ENXIO, -1, ENXIO, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image img(64 * 512);
        img.device.read_faults[3] = c.failures;
        img.device.read_errno = c.error;
        std::vector<uint8_t> buffer(8 * 512);
        errno = 0;
        cache_move_options o = options(0);
        block_mover_context context;
        block_mover_context_init(&context, img.cache, &o);
        EXPECT_EQ(disk_block_read(&context, buffer.data(), 8, 0), c.result);
        if (c.result < 0)
            EXPECT_EQ(errno, c.expected_errno);
        else
            EXPECT_EQ(std::memcmp(buffer.data(), img.original.data(), buffer.size()), 0);
        EXPECT_EQ(img.ops('r').size(), c.reads);
    }
}

TEST(BlockMover, SkipsBadBlocksWithAMessage) {
    image img(64 * 512);
    img.device.read_faults[2] = -1;
    std::vector<uint8_t> buffer(8 * 512, 0xee);
    cache_move_options o = options(CACHE_MOVE_SKIP_BAD);

    testing::internal::CaptureStderr();
    ASSERT_EQ(cache_read_skipping_bad_blocks(img.cache, buffer.data(), 8, 0, &o), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad block at offset 1024, skipping\n");
    std::vector<uint8_t> expected(img.original.begin(), img.original.begin() + 8 * 512);
    std::memset(&expected[1024], 0, 512);
    EXPECT_EQ(buffer, expected);
    // Whole slice twice, blocks 0 and 1 once each, block 2 twice, then the
    // rest as one slice again.
    auto reads = img.ops('r');
    ASSERT_EQ(reads.size(), 2u + 2u + 2u + 1u);
    EXPECT_EQ(reads.back().offset, 3 * 512u);
    EXPECT_EQ(reads.back().length, 5 * 512u);

    // An unwritable block is left as it was, and the rest is written.
    img.device.log.clear();
    img.device.write_faults[40] = -1;
    std::vector<uint8_t> data(8 * 512, 0x5a);
    testing::internal::CaptureStderr();
    ASSERT_EQ(cache_write_skipping_bad_blocks(img.cache, data.data(), 8, 36 * 512, &o), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad block at offset " + std::to_string(40 * 512) + ", skipping\n");
    for (uint64_t b = 36; b < 44; ++b) {
        uint8_t expect = b == 40 ? img.original[b * 512] : 0x5a;
        EXPECT_EQ(img.device.medium[b * 512], expect) << "block " << b;
        EXPECT_EQ(img.device.medium[b * 512 + 511], b == 40 ? img.original[b * 512 + 511] : 0x5a);
    }
    // Every EIO invalidates the slice before the next attempt.
    auto &log = img.device.log;
    for (size_t i = 0; i + 1 < log.size(); ++i)
        if (log[i].kind == 'w' && log[i].offset <= 40 * 512 &&
            log[i].offset + log[i].length > 40 * 512) {
            EXPECT_EQ(log[i + 1].kind, 'i');
            EXPECT_EQ(log[i + 1].offset, log[i].offset);
        }

    // A move over a bad source block: zeros arrive at the destination.
    image mv(64 * 512);
    mv.device.read_faults[5] = -1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cache_move(mv.cache, 0, 32 * 512, 16 * 512, &o), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad block at offset 2560, skipping\n");
    std::vector<uint8_t> want = mv.moved(0, 32 * 512, 16 * 512);
    std::memset(&want[37 * 512], 0, 512);
    EXPECT_EQ(mv.device.medium, want);
}

struct bad_block_answers {
    std::vector<int> answers;
    size_t calls = 0;
    static int callback(void *context) {
        auto *a = static_cast<bad_block_answers *>(context);
        int answer = a->answers[std::min(a->calls, a->answers.size() - 1)];
        ++a->calls;
        return answer;
    }
};

TEST(BlockMover, BadBlockCallbackAnswers) {
    struct answer_case {
        const char *name;
        int answer;
        uint32_t flags;
        int failures; // of each bad block
        int64_t result;
        size_t calls;
        int messages;
    };
    const answer_case cases[] = {
        // Skips both bad blocks, asking only once.
        {"1 skips this and later blocks", 1, CACHE_MOVE_ASK_BAD, -1, 8, 1, 2},
        {"2 fails with EIO", 2, CACHE_MOVE_ASK_BAD | CACHE_MOVE_SKIP_BAD, -1, -1, 1, 0},
        // Three failures each: asked after every second failure in a row,
        // and the retries finally work.
        {"3 tries again", 3, CACHE_MOVE_ASK_BAD, 3, 8, 3, 0},
        // Asked for each failing slice: whole, block 2, the rest, block 5.
        {"above 3 with skipping skips", 7, CACHE_MOVE_ASK_BAD | CACHE_MOVE_SKIP_BAD, -1, 8, 4, 2},
        {"above 3 without skipping fails", 4, CACHE_MOVE_ASK_BAD, -1, -1, 1, 0},
        {"no callback flag: not asked", 1, CACHE_MOVE_SKIP_BAD, -1, 8, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image img(64 * 512);
        img.device.read_faults[2] = c.failures;
        img.device.read_faults[5] = c.failures;
        bad_block_answers answers{{c.answer}};
        cache_move_options o = options(c.flags);
        o.bad_block_callback = bad_block_answers::callback;
        o.bad_block_context = &answers;
        block_mover_context context;
        block_mover_context_init(&context, img.cache, &o);
        std::vector<uint8_t> buffer(8 * 512);
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(disk_block_read(&context, buffer.data(), 8, 0), c.result);
        std::string messages = testing::internal::GetCapturedStderr();
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(answers.calls, c.calls);
        size_t count = 0;
        for (size_t at = 0; (at = messages.find("Bad block at offset", at)) != std::string::npos;
             ++at)
            ++count;
        EXPECT_EQ(count, size_t(c.messages)) << messages;
        if (c.answer == 3) {
            EXPECT_EQ(std::memcmp(buffer.data(), img.original.data(), buffer.size()), 0);
        }
    }
}

TEST(BlockMoverDeathTest, BadBlockAnswerZeroIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    image img(16 * 512);
    img.device.read_faults[1] = -1;
    bad_block_answers answers{{0}};
    cache_move_options o = options(CACHE_MOVE_ASK_BAD);
    o.bad_block_callback = bad_block_answers::callback;
    o.bad_block_context = &answers;
    std::vector<uint8_t> buffer(4 * 512);
    EXPECT_DEATH((void)cache_read_skipping_bad_blocks(img.cache, buffer.data(), 4, 0, &o),
                 "Assertion false failed");
}

TEST(BlockMover, VerifiedWritesReadBackFromTheMedium) {
    // The medium drops the first store of unit 9: only a read-back that
    // bypasses the page cache sees it.
    image img(64 * 512);
    img.device.enable_page_cache();
    img.device.lost_writes[9] = 1;
    std::vector<uint8_t> data(8 * 512, 0xa5);
    cache_move_options o = options(CACHE_MOVE_VERIFY);
    ASSERT_EQ(cache_write_skipping_bad_blocks(img.cache, data.data(), 8, 8 * 512, &o), 0);
    ASSERT_EQ(cache_sync(img.cache), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), img.device.medium.begin() + 8 * 512));
    // write, flush, invalidate, read back: twice (one difference).
    std::string kinds;
    for (const auto &op : img.device.log) {
        kinds += op.kind;
        if (op.kind != 's') {
            EXPECT_EQ(op.offset, 8 * 512u);
            EXPECT_EQ(op.length, 8 * 512u);
        }
    }
    EXPECT_EQ(kinds, "wfirwfirs");

    struct verify_case {
        const char *name;
        int lost; // stores of unit 9 dropped
        int flush_errno;
        int result;
        int expected_errno;
        size_t writes;
    };
    const verify_case cases[] = {
        {"four differences are rewritten", 4, 0, 0, 0, 5},
        {"the fifth difference fails", -1, 0, -1, EIO, 5},
        {"a failing flush fails the write", 0, ENOSPC, -1, ENOSPC, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image v(64 * 512);
        v.device.enable_page_cache();
        v.device.lost_writes[9] = c.lost;
        v.device.flush_errno = c.flush_errno;
        errno = 0;
        EXPECT_EQ(cache_write_skipping_bad_blocks(v.cache, data.data(), 8, 8 * 512, &o), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.expected_errno);
        }
        EXPECT_EQ(v.ops('w').size(), c.writes);
    }

    // A verified move lands whole on the medium despite a dropped store.
    image mv(24 * MiB);
    mv.device.enable_page_cache();
    mv.device.lost_writes[(10 * MiB) / 512] = 2;
    ASSERT_EQ(cache_move(mv.cache, 0, 4 * MiB, 20 * MiB, &o), 0);
    EXPECT_EQ(mv.device.medium, mv.moved(0, 4 * MiB, 20 * MiB));
}

TEST(BlockMover, RollbackRestoresTheSourceOfACancelledOverlappingMove) {
    struct rollback_case {
        const char *name;
        uint64_t from, to;
        uint32_t flags;
        bool restored;
    };
    const rollback_case cases[] = {
        {"backward with rollback", 0, MiB, CACHE_MOVE_ROLLBACK, true},
        {"forward with rollback", MiB, 0, CACHE_MOVE_ROLLBACK, true},
        {"verified backward with rollback", 0, 512, CACHE_MOVE_ROLLBACK | CACHE_MOVE_VERIFY, true},
        {"backward without rollback", 0, MiB, 0, false},
    };
    const uint64_t length = 20 * MiB;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image img(24 * MiB);
        progress_log progress;
        progress.cancel_after = 0; // every answer is 1, even during the rollback
        cache_move_options o = options(c.flags);
        o.progress_callback = progress_log::callback;
        o.progress_context = &progress;
        errno = 0;
        EXPECT_EQ(cache_move(img.cache, c.from, c.to, length, &o), -1);
        EXPECT_EQ(errno, ECANCELED);
        uint64_t count = length / 512;
        ASSERT_GE(progress.calls.size(), 1u);
        EXPECT_EQ(progress.calls[0], std::make_pair(count, kSlice / 512));
        EXPECT_EQ(img.same(img.original, c.from, length), c.restored);
        if (c.restored) {
            // The rollback moved the one slice back in one slice.
            ASSERT_EQ(progress.calls.size(), 2u);
            EXPECT_EQ(progress.calls[1], std::make_pair(kSlice / 512, kSlice / 512));
        }
    }
}

TEST(BlockMover, RollbackAfterAWriteFailureKeepsTheFirstError) {
    image img(24 * MiB);
    // Fails in the second slice of a backward move, for ever.
    img.device.write_faults[(3 * MiB) / 512] = -1;
    cache_move_options o = options(CACHE_MOVE_ROLLBACK);
    errno = 0;
    EXPECT_EQ(cache_move(img.cache, 0, 2 * MiB, 20 * MiB, &o), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(img.same(img.original, 0, 20 * MiB));
}

TEST(BlockMover, AFailedWriteNamesItsBlockWhenAsked) {
    struct write_case {
        const char *name;
        uint32_t flags;
        bool ask;
        uint64_t expected; // UINT64_MAX: not set
    };
    const write_case cases[] = {
        {"asked: the block in the failed run", 0, true, 40 * 512 + 5 * 512},
        {"asked, with the rollback and a verify", CACHE_MOVE_ROLLBACK | CACHE_MOVE_VERIFY, true,
         40 * 512 + 5 * 512},
        {"not asked: the run fails whole", 0, false, UINT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image img(64 * 512);
        img.device.write_faults[45] = -1;
        cache_move_options o = options(c.flags);
        uint64_t failed = UINT64_MAX;
        if (c.ask) o.failed_write = &failed;
        errno = 0;
        EXPECT_EQ(cache_move(img.cache, 0, 40 * 512, 8 * 512, &o), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(failed, c.expected);
        // Only the destination was written; the source is as it was.
        EXPECT_TRUE(img.same(img.original, 0, 8 * 512));
    }
}

TEST(BlockMover, AFailedSliceThatOverlapsItselfGetsItsSourceBack) {
    // A one-block shift: the failing write of the first slice has already
    // overwritten part of its own source when it fails. Even without
    // rollback that source must not be lost.
    image img(20 * MiB);
    const uint64_t length = 18 * MiB;
    const uint64_t bad = (10 * MiB) / 512;
    img.device.write_faults[bad] = 2;
    cache_move_options o = options(0);
    errno = 0;
    EXPECT_EQ(cache_move(img.cache, 0, 512, length, &o), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(img.same(img.original, 0, length));
}

// Answers a fixed list of ranges, stepping a cursor as asked.
struct range_list {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    size_t cursor = 0;
    std::vector<int> requests;
    static cache_range_t callback(int request, void *context) {
        auto *r = static_cast<range_list *>(context);
        r->requests.push_back(request);
        switch (request) {
        case CACHE_RANGE_RESTART_FIRST:
            r->cursor = 0;
            return 0;
        case CACHE_RANGE_RESTART_LAST:
            r->cursor = r->ranges.size();
            return 0;
        case CACHE_RANGE_NEXT_FORWARD:
            if (r->cursor >= r->ranges.size()) return 0;
            ++r->cursor;
            return cache_range_make(r->ranges[r->cursor - 1].first,
                                    r->ranges[r->cursor - 1].second);
        default:
            if (r->cursor == 0) return 0;
            --r->cursor;
            return cache_range_make(r->ranges[r->cursor].first, r->ranges[r->cursor].second);
        }
    }
};

TEST(BlockMover, RangedMovesCopyOnlyTheRanges) {
    struct ranged_case {
        const char *name;
        uint64_t from, to; // in blocks
        int first_request, next_request;
    };
    const ranged_case cases[] = {
        {"apart, forward", 0, 100, CACHE_RANGE_RESTART_FIRST, CACHE_RANGE_NEXT_FORWARD},
        {"overlapping up, backward", 0, 3, CACHE_RANGE_RESTART_LAST, CACHE_RANGE_NEXT_BACKWARD},
        {"overlapping down, forward", 3, 0, CACHE_RANGE_RESTART_FIRST, CACHE_RANGE_NEXT_FORWARD},
    };
    const uint64_t count = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image img(256 * 512);
        // The last range runs past the count and is cut there; the empty
        // one after it would be a start beyond the count.
        range_list ranges;
        ranges.ranges = {{1, 2}, {6, 3}, {20, 4}, {36, 100}};
        progress_log progress;
        cache_move_options o = options(0);
        o.range_callback = range_list::callback;
        o.range_context = &ranges;
        o.progress_callback = progress_log::callback;
        o.progress_context = &progress;
        ASSERT_EQ(cache_move(img.cache, c.from * 512, c.to * 512, count * 512, &o), 0);

        // Ranges move one after the other in the mover's order, so a later
        // one may carry data an earlier one put in place.
        bool backward = c.first_request == CACHE_RANGE_RESTART_LAST;
        std::vector<std::pair<uint64_t, uint64_t>> order = ranges.ranges;
        if (backward) std::reverse(order.begin(), order.end());
        std::vector<uint8_t> want = img.original;
        for (auto [start, len] : order) {
            len = std::min(len, count - start);
            std::memmove(&want[(c.to + start) * 512], &want[(c.from + start) * 512], len * 512);
        }
        EXPECT_EQ(img.device.medium, want);
        EXPECT_EQ(ranges.requests.front(), c.first_request);
        for (size_t i = 1; i < ranges.requests.size(); ++i)
            EXPECT_EQ(ranges.requests[i], c.next_request);
        // One report per range, cumulative, then (moved, moved).
        const uint64_t moved = 2 + 3 + 4 + 4;
        ASSERT_EQ(progress.calls.size(), 5u);
        uint64_t sum = 0;
        for (size_t i = 0; i < 4; ++i) {
            sum += std::min(order[i].second, count - order[i].first);
            EXPECT_EQ(progress.calls[i], std::make_pair(count, sum));
        }
        EXPECT_EQ(progress.calls[4], std::make_pair(moved, moved));
        // Only the ranges' blocks were read.
        uint64_t read = 0;
        for (const auto &op : img.ops('r')) read += op.length;
        EXPECT_EQ(read, moved * 512);
    }
}

TEST(BlockMover, RangedMoveRollsBackInReverse) {
    // Backward over an overlap: ranges are moved last first; the third one
    // fails, so the second and then the first are moved back.
    image img(256 * 512);
    const uint64_t count = 40, shift = 2;
    range_list ranges;
    ranges.ranges = {{1, 2}, {6, 3}, {20, 4}, {30, 5}};
    img.device.write_faults[shift + 6] = -1; // inside the destination of {6, 3}
    progress_log progress;
    cache_move_options o = options(CACHE_MOVE_ROLLBACK);
    o.range_callback = range_list::callback;
    o.range_context = &ranges;
    o.progress_callback = progress_log::callback;
    o.progress_context = &progress;
    errno = 0;
    EXPECT_EQ(cache_move(img.cache, 0, shift * 512, count * 512, &o), -1);
    EXPECT_EQ(errno, EIO);
    // The source of every range is as it was (blocks outside the ranges
    // hold nothing of the caller's).
    for (auto [start, len] : ranges.ranges)
        EXPECT_TRUE(img.same(img.original, start * 512, len * 512)) << start;

    // After the failure, writes go to the sources of {20, 4} then {30, 5}.
    auto writes = img.ops('w');
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2].offset, 20 * 512u);
    EXPECT_EQ(writes[writes.size() - 2].length, 4 * 512u);
    EXPECT_EQ(writes.back().offset, 30 * 512u);
    EXPECT_EQ(writes.back().length, 5 * 512u);
    // Reports: the two moved ranges, the two moved back from 0, then the end.
    std::vector<std::pair<uint64_t, uint64_t>> want{
        {count, 5}, {count, 9}, {count, 4}, {count, 9}, {9, 9}};
    EXPECT_EQ(progress.calls, want);
}

TEST(BlockMover, CopyNothingFlagIsTheDescriptorsOnly) {
    // The generic mover has no such mode: the data moves.
    image img(64 * 512);
    cache_move_options o = options(CACHE_MOVE_COPY_NOTHING);
    ASSERT_EQ(cache_move_generic(img.cache, 0, 32 * 512, 16 * 512, &o), 0);
    EXPECT_EQ(img.device.medium, img.moved(0, 32 * 512, 16 * 512));
}

TEST(BlockMover, OffsetsBeyondAFileOffsetAreRefused) {
    image img(64 * 512);
    block_mover_context context;
    cache_move_options o = options(0, 4096);
    block_mover_context_init(&context, img.cache, &o);
    std::vector<uint8_t> buffer(4096);
    const uint64_t huge = UINT64_MAX / 4096 + 1;

    errno = 0;
    EXPECT_EQ(disk_block_read(&context, buffer.data(), huge, 0), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(disk_block_write(&context, buffer.data(), 1, UINT64_MAX - 100), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(disk_block_read(&context, buffer.data(), 1, CACHE_SPARSE_OFFSET), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(block_move_run(&context, 0, INT64_MAX - 4095, 2, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(block_move_ranges(&context, UINT64_MAX - 4096 * 3, 0, 4), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    errno = 0;
    EXPECT_EQ(cache_move_generic(img.cache, 0, 4096, UINT64_MAX / 4096 * 4096, &o), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_TRUE(img.device.log.empty());

    // Reads past the end of the medium are the kind's error.
    errno = 0;
    EXPECT_EQ(disk_block_read(&context, buffer.data(), 1, 64 * 512), -1);
    EXPECT_EQ(errno, EIO);
}

// A move ends with a sync of the device, whose failure fails it; a caller
// that syncs the device itself later (CACHE_MOVE_NO_SYNC) gets the copy
// without one, verified writes still read back.
TEST(BlockMover, SyncFailureFailsTheMoveUnlessTheCallerSyncs) {
    for (const uint32_t flags : {0u, uint32_t(CACHE_MOVE_VERIFY)}) {
        SCOPED_TRACE(flags);
        image img(64 * 512);
        img.device.sync_errno = EIO;
        cache_move_options o = options(flags);
        errno = 0;
        EXPECT_EQ(cache_move(img.cache, 0, 32 * 512, 8 * 512, &o), -1);
        EXPECT_EQ(errno, EIO);

        image later(64 * 512);
        later.device.sync_errno = EIO;
        o = options(flags | CACHE_MOVE_NO_SYNC);
        EXPECT_EQ(cache_move(later.cache, 0, 32 * 512, 8 * 512, &o), 0);
        EXPECT_TRUE(later.same(later.moved(0, 32 * 512, 8 * 512), 0, 64 * 512));
        EXPECT_TRUE(later.ops('s').empty());
        EXPECT_EQ(later.ops('f').empty(), flags == 0);
    }
}

// Passes every call to a descriptor and, right after the descriptor has
// written back or invalidated a region, notes whether any page of it is
// still in the page cache: a verified read-back must come from the device.
struct page_cache_spy {
    cache_object header;
    cache_ref fd_cache;
    int probe_fd;
    int flushes = 0;
    int write_backs = 0;
    int invalidations = 0;
    int resident_after_drop = 0;
};

bool any_page_resident(int fd, uint64_t offset, uint64_t length) {
    long page = sysconf(_SC_PAGESIZE);
    uint64_t start = offset / page * page;
    uint64_t span = offset + length - start;
    void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (map == MAP_FAILED) return true;
    std::vector<unsigned char> vec((span + page - 1) / page);
    bool resident = mincore(map, span, vec.data()) != 0;
    for (unsigned char v : vec) resident |= (v & 1) != 0;
    munmap(map, span);
    return resident;
}

page_cache_spy *spy_of(cache_ref c) {
    return reinterpret_cast<page_cache_spy *>(c);
}

cache_fns *spy_kind() {
    static cache_fns record{};
    static const bool filled = [] {
        record.class_name = "page_cache_spy";
        record.read = [](cache_ref c, uint64_t o, void *b, uint64_t l) {
            return cache_read(spy_of(c)->fd_cache, o, b, l);
        };
        record.write = [](cache_ref c, uint64_t o, const void *b, uint64_t l) {
            return cache_write(spy_of(c)->fd_cache, o, b, l);
        };
        record.flush_region = [](cache_ref c, uint64_t o, uint64_t l) {
            ++spy_of(c)->flushes;
            return cache_flush_region(spy_of(c)->fd_cache, o, l);
        };
        record.invalidate_region = [](cache_ref c, uint64_t o, uint64_t l) {
            page_cache_spy *s = spy_of(c);
            cache_invalidate_region(s->fd_cache, o, l);
            ++s->invalidations;
            if (any_page_resident(s->probe_fd, o, l)) ++s->resident_after_drop;
        };
        record.sync = [](cache_ref c) { return cache_sync(spy_of(c)->fd_cache); };
        cache_register_write_back(&record, [](cache_ref c, uint64_t o, uint64_t l) {
            page_cache_spy *s = spy_of(c);
            const int rc = cache_write_back_region(s->fd_cache, o, l);
            ++s->write_backs;
            if (any_page_resident(s->probe_fd, o, l)) ++s->resident_after_drop;
            return rc;
        });
        return true;
    }();
    (void)filled;
    return &record;
}

// A verified move on a descriptor reads back what the device holds (a page
// still in the page cache after the write-back would be read instead, and a
// dirty one cannot be dropped), without a flush of its own: the copy becomes
// durable with the run's sync, or the caller's.
TEST(BlockMover, VerifiedMoveOnADescriptorReadsBackPastThePageCache) {
    // A file in the build folder: tmpfs pages cannot be dropped.
    char path[] = "korvane_mover_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
        close(fd);
        GTEST_SKIP() << "the build folder is in memory";
    }
    std::vector<uint8_t> data(4 * MiB);
    for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
    int probe = dup(fd);
    cache_ref descriptor = jt_fd_create_with_fd(fd);
    ASSERT_NE(descriptor, nullptr);
    cache_ref spy = cache_create_instance(spy_kind(), sizeof(page_cache_spy));
    spy_of(spy)->fd_cache = descriptor;
    spy_of(spy)->probe_fd = probe;

    cache_move_options o = options(CACHE_MOVE_VERIFY | CACHE_MOVE_NO_SYNC);
    ASSERT_EQ(cache_move(spy, 0, MiB, 2 * MiB, &o), 0);
    EXPECT_EQ(spy_of(spy)->write_backs, 1);
    EXPECT_EQ(spy_of(spy)->flushes, 0);
    EXPECT_EQ(spy_of(spy)->invalidations, 0);
    EXPECT_EQ(spy_of(spy)->resident_after_drop, 0);
    std::vector<uint8_t> after(data.size());
    ASSERT_EQ(pread(probe, after.data(), after.size(), 0), ssize_t(after.size()));
    std::memmove(&data[MiB], &data[0], 2 * MiB);
    EXPECT_EQ(after, data);

    cache_release(spy);
    cache_release(descriptor);
    close(probe);
}

// What the device answers to a read of the destination differs from what
// was written, a number of times: the write-back path still compares every
// read-back, writes again and gives up at the fifth difference.
std::atomic<int> g_bad_read_backs{0};
std::atomic<uint64_t> g_destination{0};
std::atomic<int> g_destination_writes{0};

ssize_t differing_pread(int fd, void *buffer, size_t length, off_t offset) {
    ssize_t n = jt_fd_default_system_calls()->pread(fd, buffer, length, offset);
    if (n > 0 && uint64_t(offset) == g_destination.load() && g_bad_read_backs.load() > 0) {
        --g_bad_read_backs;
        static_cast<uint8_t *>(buffer)[n / 2] ^= 0x5a;
    }
    return n;
}

ssize_t counting_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    if (uint64_t(offset) == g_destination.load()) ++g_destination_writes;
    return jt_fd_default_system_calls()->pwrite(fd, buffer, length, offset);
}

TEST(BlockMover, VerifiedMoveOnADescriptorCatchesADifferingReadBack) {
    struct read_back_case {
        const char *name;
        int differing;
        int result;
        int writes;
    };
    const read_back_case cases[] = {
        {"one difference is written again", 1, 0, 2},
        {"four differences are written again", 4, 0, 5},
        {"the fifth difference fails the move", 5, -1, 5},
    };
    static const jt_fd_system_calls hooked = {differing_pread, counting_pwrite,
                                              jt_fd_default_system_calls()->ioctl};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "korvane_mover_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        std::vector<uint8_t> data(256 * 1024);
        for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
        int probe = dup(fd);
        cache_ref descriptor = jt_fd_create_with_fd(fd);
        ASSERT_NE(descriptor, nullptr);
        g_destination = 128 * 1024;
        g_bad_read_backs = c.differing;
        g_destination_writes = 0;
        jt_fd_set_system_calls(&hooked);
        cache_move_options o = options(CACHE_MOVE_VERIFY | CACHE_MOVE_NO_SYNC);
        errno = 0;
        const int rc = cache_move(descriptor, 0, 128 * 1024, 64 * 1024, &o);
        const int e = errno;
        jt_fd_set_system_calls(nullptr);
        EXPECT_EQ(rc, c.result);
        if (c.result < 0) {
            EXPECT_EQ(e, EIO);
        }
        EXPECT_EQ(g_destination_writes.load(), c.writes);
        if (c.result == 0) {
            std::vector<uint8_t> after(data.size());
            ASSERT_EQ(pread(probe, after.data(), after.size(), 0), ssize_t(after.size()));
            std::memmove(&data[128 * 1024], &data[0], 64 * 1024);
            EXPECT_EQ(after, data);
        }
        cache_release(descriptor);
        close(probe);
    }
}

} // namespace
