// Transactions of a journaled volume (creates, deletes) are logged in its
// journal before they are written in place: a cut at any write, or with the
// writes since a flush landing in any subset, leaves a volume that the next
// writable open replays (this library's own last-mounted version included)
// to a consistent state holding each transaction whole or not at all. Where
// the journal cannot take a transaction, it goes in place and the log says
// so.
#include "fixture_support.h"
#include "image_builder.h"
#include "image_headers.h"
#include "journal_writer.h"
#include "libfsutils/testing/memory_device.h"
#include "libfsutils/testing/recording_device.h"
#include "memory_volume.h"
#include "volume_checks.h"
#include "volume_internals.h"

#include "libfsutils/simple_cache.h"
#include "libhfs/hfs_catalog_edit.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_format.h"
#include "libhfs/hfs_journal.h"
#include "libhfs/hfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace hfs_test {
namespace {

using bytes_t = std::vector<uint8_t>;

std::string content(uint32_t i) {
    return pattern(3000 + 200 * i, 70 + i);
}

bytes_t journaled_volume() {
    BuilderOptions o;
    o.size = 8 << 20;
    o.journal_size = 512 << 10;
    ImageBuilder b(o);
    for (uint32_t i = 0; i < 24; i++)
        b.add_file(ImageBuilder::kRoot, "f" + std::to_string(i), content(i), {1, 1});
    TempDir dir;
    std::string error, data;
    if (!b.write(dir.path() + "/v.img", &error) || !read_file(dir.path() + "/v.img", &data))
        return {};
    return bytes_t(data.begin(), data.end());
}

// The journal's byte range in the image: [offset, offset + size).
std::pair<uint64_t, uint64_t> journal_range(const bytes_t &image) {
    const JournalInfoBlock jib = hfs_test::image_journal_info(image.data());
    return {jib.offset, jib.size};
}

std::string data_of(HFSVolume *v, const char *name) {
    HFSFile *f = hfs_open_with_name(v, kHFSRootFolderID, name, "r");
    if (!f) return "<missing>";
    std::string out(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
    const int64_t n = hfs_read(f, HFSDataFork, 0, out.data(), out.size());
    hfs_close(f);
    return n == int64_t(out.size()) ? out : "<unreadable>";
}

TEST(JournalLog, EveryCutOfATransactionReplaysItWholeOrNotAtAll) {
    const bytes_t initial = journaled_volume();
    ASSERT_FALSE(initial.empty());
    const auto [joff, jsize] = journal_range(initial);

    cache_ref provider = recording_provider_create(initial.size());
    recording_provider_state &rec = recording_provider(provider);
    rec.image = initial;
    rec.keep_write_data = true;
    simple_cache_options options{true, 0};
    cache_ref cache = simple_cache_create_with_options(provider, &options);
    HFSVolume *v = hfs_open(cache, 0, 0, initial.size(), "r+");
    ASSERT_NE(v, nullptr) << last_message();
    const uint64_t begun = rec.snapshot_log().size();
    // One transaction each: a create that splits a catalog leaf, and a delete.
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(hfs_create_file(v, kHFSRootFolderID, ("new" + std::to_string(i)).c_str(), 0, 0, 0,
                                  nullptr),
                  0)
            << last_message();
    ASSERT_EQ(hfs_delete_file(v, kHFSRootFolderID, "f3"), 0) << last_message();
    ASSERT_EQ(hfs_fs_close(v), 0) << last_message();
    cache_release(cache);
    const std::vector<recorded_io> log = rec.snapshot_log();
    const std::vector<uint64_t> flushes = rec.flush_points;
    cache_release(provider);

    std::vector<const recorded_io *> writes;
    uint64_t journal_bytes = 0;
    for (size_t i = begun; i < log.size(); i++) {
        if (!log[i].write) continue;
        writes.push_back(&log[i]);
        if (log[i].offset >= joff + 512 && log[i].offset < joff + jsize)
            journal_bytes += log[i].length;
    }
    ASSERT_FALSE(writes.empty());
    EXPECT_GT(journal_bytes, 0u) << "the transactions went through the journal";
    auto image_at = [&](uint64_t seq, const std::vector<const recorded_io *> &extra) {
        bytes_t out = initial;
        for (const recorded_io &w : log)
            if (w.write && w.seq < seq)
                std::copy(w.data.begin(), w.data.end(), out.begin() + long(w.offset));
        for (const recorded_io *w : extra)
            std::copy(w->data.begin(), w->data.end(), out.begin() + long(w->offset));
        return out;
    };

    // Every cut after a write, and random subsets of the writes between two
    // flushes.
    std::vector<std::pair<std::string, bytes_t>> states;
    for (const recorded_io *w : writes)
        states.push_back({"cut after " + std::to_string(w->seq), image_at(w->seq + 1, {})});
    std::mt19937 rng(36);
    for (int i = 0; i < 40; i++) {
        const size_t k = std::uniform_int_distribution<size_t>(0, flushes.size() - 2)(rng);
        std::vector<const recorded_io *> between;
        for (const recorded_io *w : writes)
            if (w->seq > flushes[k] && w->seq < flushes[k + 1]) between.push_back(w);
        std::shuffle(between.begin(), between.end(), rng);
        between.resize(std::uniform_int_distribution<size_t>(0, between.size())(rng));
        states.push_back(
            {"subset after flush " + std::to_string(k), image_at(flushes[k] + 1, between)});
    }

    static std::string said;
    const hfs_log_handler previous = hfs_set_log_handler([](const char *l) { said += l; });
    int replayed = 0;
    std::vector<std::string> faults;
    bytes_t sample; // a state that replayed, for sleuthkit
    // Every name the workload touches: the files it keeps, deletes and makes.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 24; i++) names.push_back("f" + std::to_string(i));
    for (int i = 0; i < 12; i++) names.push_back("new" + std::to_string(i));
    const auto read_all = [&](HFSVolume *v) {
        std::vector<std::string> out;
        for (const std::string &name : names) out.push_back(data_of(v, name.c_str()));
        return out;
    };
    for (auto &[what, state] : states) {
        bool pending = false;
        said.clear();
        // A pending journal is applied in memory by the read-only open:
        // it reads what the replay will leave, and writes nothing.
        std::vector<std::string> read_only;
        {
            const std::string before = sha256_hex(state.data(), state.size());
            MemoryVolume r(state, "r");
            ASSERT_NE(r.v, nullptr) << what << ": " << last_message();
            const hfs_journal_header h = hfs_testing::journal_header_of(r.v);
            pending = h.start != h.end;
            if (pending && hfs_get_volume_info(r.v)->lastMountedVersion != HFS_MOUNTED_VERSION)
                faults.push_back(what + ": a pending journal under another mounter");
            if (pending) read_only = read_all(r.v);
            if (r.close() != 0 || sha256_hex(r.image.data(), r.image.size()) != before)
                faults.push_back(what + ": the read-only open wrote");
        }
        replayed += pending;
        MemoryVolume m(state, "r+");
        if (!m.v) {
            faults.push_back(what + ": writable open refused: " + last_message() +
                             said.substr(0, 400));
            hfs_error_clear();
            continue;
        }
        said.clear();
        if (hfs_check_volume(m.v, 0, 0) != 0)
            faults.push_back(what + ": check failed: " + said.substr(0, 400));
        if (pending && read_all(m.v) != read_only)
            faults.push_back(what + ": the read-only open read other bytes than the replay left");
        for (uint32_t i = 0; i < 24; i++) {
            const std::string name = "f" + std::to_string(i);
            const std::string got = data_of(m.v, name.c_str());
            if (got != content(i) && !(i == 3 && got == "<missing>"))
                faults.push_back(what + ": " + name + " reads " + got.substr(0, 20));
        }
        if (m.close() != 0) faults.push_back(what + ": close failed");
        if (pending && sample.empty()) sample = m.image;
        hfs_error_clear();
    }
    hfs_set_log_handler(previous);
    for (size_t i = 0; i < faults.size() && i < 10; i++) ADD_FAILURE() << faults[i];
    EXPECT_GT(replayed, 0) << "some cut fell between a journal commit and its place";
    std::printf("[ journal  ] %zu writes, %llu journal bytes, %zu states, %d replayed first\n",
                writes.size(), (unsigned long long)journal_bytes, states.size(), replayed);

    // sleuthkit reads a replayed state: every file listed, one read.
    if (find_tool("fls").empty() || sample.empty()) {
        if (tools_required()) FAIL() << "missing tool: fls";
        return;
    }
    TempDir dir;
    const std::string path = write_image(dir.path(), sample);
    ASSERT_FALSE(path.empty());
    const ToolResult r = run_tool({"fls", "-r", "-p", path});
    ASSERT_EQ(r.status, 0) << r.err;
    for (uint32_t i = 0; i < 24; i++) {
        if (i == 3) continue; // deleted
        EXPECT_NE(r.out.find("\tf" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    MemoryVolume m(sample, "r");
    ASSERT_NE(m.v, nullptr);
    uint32_t cnid = 0;
    {
        HFSFile *f = hfs_open_with_name(m.v, kHFSRootFolderID, "f7", "r");
        ASSERT_NE(f, nullptr);
        cnid = hfs_file_cnid(f);
        hfs_close(f);
    }
    const ToolResult c = run_tool({"icat", path, std::to_string(cnid)});
    EXPECT_EQ(c.out, content(7));
}

// A journal too small for a transaction, and one on another device (which
// this library cannot reach; marked to be initialised, the volume opens):
// the change goes in place, in order, the log says so, and the volume stays
// sound to our check and to sleuthkit.
TEST(JournalLog, WhereTheJournalCannotTakeAChangeItGoesInPlaceAndTheLogSaysSo) {
    const bytes_t initial = journaled_volume();
    ASSERT_FALSE(initial.empty());
    const auto [joff, jsize] = journal_range(initial);
    struct Case {
        const char *name;
        void (*damage)(bytes_t *image, uint64_t joff);
        const char *said;
    };
    const Case cases[] = {
        {"too small",
         [](bytes_t *image, uint64_t) {
             // 8 KiB: a block list and 3.5 KiB of blocks, less than a create.
             JournalInfoBlock jib = hfs_test::image_journal_info(image->data());
             jib.size = 8192;
             hfs_test::put_image_journal_info(image->data(), jib);
             std::string s(image->begin(), image->end());
             JournalLayout l;
             ASSERT_TRUE(journal_layout_of(s, &l));
             write_journal(&s, l, {}); // an empty header of the new size
             std::copy(s.begin(), s.end(), image->begin());
         },
         "journal too small"},
        {"on another device",
         [](bytes_t *image, uint64_t) {
             JournalInfoBlock jib = hfs_test::image_journal_info(image->data());
             jib.flags = kJIJournalOnOtherDeviceMask | kJIJournalNeedInitMask;
             hfs_test::put_image_journal_info(image->data(), jib);
         },
         "journal on another device"},
    };
    static std::string said;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t image = initial;
        c.damage(&image, joff);
        said.clear();
        const hfs_log_handler previous =
            hfs_set_log_handler([](const char *line) { said += line; });
        bytes_t after;
        {
            MemoryVolume m(image, "r+");
            ASSERT_NE(m.v, nullptr) << last_message();
            ASSERT_EQ(hfs_create_file(m.v, kHFSRootFolderID, "made", 0, 0, 0, nullptr), 0);
            ASSERT_EQ(hfs_delete_file(m.v, kHFSRootFolderID, "f5"), 0);
            ASSERT_EQ(m.close(), 0) << last_message();
            after = m.image;
        }
        hfs_set_log_handler(previous);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("without the journal"), std::string::npos) << said;
        // Nothing went into the journal's blocks.
        EXPECT_TRUE(std::equal(after.begin() + long(joff + 512), after.begin() + long(joff + 8192),
                               image.begin() + long(joff + 512)));
        {
            MemoryVolume again(after, "r+v");
            ASSERT_NE(again.v, nullptr) << last_message();
            EXPECT_NE(data_of(again.v, "made"), "<missing>");
            EXPECT_EQ(data_of(again.v, "f5"), "<missing>");
            EXPECT_EQ(data_of(again.v, "f6"), content(6));
        }
        TempDir dir;
        const std::string path = write_image(dir.path(), after);
        ASSERT_FALSE(path.empty());
        MemoryVolume m(after, "r");
        ASSERT_NE(m.v, nullptr) << last_message();
        HFSFile *f = hfs_open_with_name(m.v, kHFSRootFolderID, "f6", "r");
        ASSERT_NE(f, nullptr);
        const std::set<uint32_t> sample{hfs_file_cnid(f)};
        hfs_close(f);
        EXPECT_EQ(check_with_tools(path, m.v, &sample), "");
    }
    (void)jsize;
}

// A journal that the formatter left marked to be initialised, and one whose
// header counts in 4 KiB blocks, take changes too: the first is made ready
// by the writable open, the second logs whole 4 KiB blocks. Every cut after
// a journal commit and before its journal is emptied replays to a sound
// volume with every file; the closed volume reads the same to sleuthkit.
TEST(JournalLog, JournalsToInitialiseAndOfFourKiBBlocksTakeChanges) {
    const bytes_t initial = journaled_volume();
    ASSERT_FALSE(initial.empty());
    const auto [joff, jsize] = journal_range(initial);
    struct Case {
        const char *name;
        uint32_t unit; // where the first transaction starts
        void (*prepare)(bytes_t *image);
    };
    const Case cases[] = {
        {"needs initialising", 512,
         [](bytes_t *image) {
             JournalInfoBlock jib = hfs_test::image_journal_info(image->data());
             jib.flags |= kJIJournalNeedInitMask;
             hfs_test::put_image_journal_info(image->data(), jib);
             // What a formatter leaves: no header at all.
             std::fill_n(image->begin() + long(jib.offset), 512, uint8_t(0));
         }},
        {"4 KiB header blocks", 4096,
         [](bytes_t *image) {
             std::string s(image->begin(), image->end());
             JournalLayout l;
             ASSERT_TRUE(journal_layout_of(s, &l));
             l.jhdr_size = 4096;
             write_journal(&s, l, {});
             std::copy(s.begin(), s.end(), image->begin());
         }},
    };
    static std::string said;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t image = initial;
        c.prepare(&image);
        cache_ref provider = recording_provider_create(image.size());
        recording_provider_state &rec = recording_provider(provider);
        rec.image = image;
        rec.keep_write_data = true;
        simple_cache_options options{true, 0};
        cache_ref cache = simple_cache_create_with_options(provider, &options);
        said.clear();
        const hfs_log_handler previous =
            hfs_set_log_handler([](const char *line) { said += line; });
        HFSVolume *v = hfs_open(cache, 0, 0, image.size(), "r+");
        ASSERT_NE(v, nullptr) << last_message();
        ASSERT_EQ(hfs_create_file(v, kHFSRootFolderID, "made", 0, 0, 0, nullptr), 0);
        ASSERT_EQ(hfs_delete_file(v, kHFSRootFolderID, "f5"), 0);
        ASSERT_EQ(hfs_fs_close(v), 0) << last_message();
        cache_release(cache);
        hfs_set_log_handler(previous);
        EXPECT_EQ(said.find("without the journal"), std::string::npos) << said;
        const std::vector<recorded_io> log = rec.snapshot_log();
        const bytes_t after = rec.snapshot_image();
        cache_release(provider);
        // Transactions went into the journal's blocks, just past its header.
        uint64_t logged = 0;
        for (const recorded_io &w : log)
            if (w.write && w.offset >= joff + c.unit && w.offset < joff + jsize) logged += w.length;
        EXPECT_GT(logged, 0u);
        {
            MemoryVolume r(after, "r");
            ASSERT_NE(r.v, nullptr) << last_message();
            const hfs_journal_header h = hfs_testing::journal_header_of(r.v);
            EXPECT_EQ(h.magic, uint32_t(kJournalHeaderMagic));
            EXPECT_EQ(h.jhdr_size, c.unit);
            EXPECT_EQ(h.start, h.end);
        }
        EXPECT_EQ(hfs_test::image_journal_info(after.data()).flags & kJIJournalNeedInitMask, 0u);

        // The first cuts that leave a transaction in the journal.
        int replayed = 0;
        bytes_t state = image;
        for (const recorded_io &w : log) {
            if (!w.write) continue;
            std::copy(w.data.begin(), w.data.end(), state.begin() + long(w.offset));
            // Start and end compare equal in either byte order.
            if (std::equal(state.begin() + long(joff + 8), state.begin() + long(joff + 16),
                           state.begin() + long(joff + 16)) ||
                replayed >= 6)
                continue;
            replayed++;
            MemoryVolume m(state, "r+");
            ASSERT_NE(m.v, nullptr) << "cut after " << w.seq << ": " << last_message();
            EXPECT_EQ(hfs_check_volume(m.v, 0, 0), 0) << "cut after " << w.seq;
            for (uint32_t i = 0; i < 24; i++) {
                const std::string got = data_of(m.v, ("f" + std::to_string(i)).c_str());
                if (i == 5 && got == "<missing>") continue;
                EXPECT_EQ(got, content(i)) << i;
            }
            hfs_error_clear();
        }
        EXPECT_GT(replayed, 0);

        TempDir dir;
        const std::string path = write_image(dir.path(), after, "after.img");
        ASSERT_FALSE(path.empty());
        MemoryVolume again(after, "r+v");
        ASSERT_NE(again.v, nullptr) << last_message();
        EXPECT_NE(data_of(again.v, "made"), "<missing>");
        EXPECT_EQ(data_of(again.v, "f5"), "<missing>");
        HFSFile *f = hfs_open_with_name(again.v, kHFSRootFolderID, "f7", "r");
        ASSERT_NE(f, nullptr);
        const std::set<uint32_t> sample{hfs_file_cnid(f)};
        hfs_close(f);
        EXPECT_EQ(check_with_tools(path, again.v, &sample), "");
    }
}

} // namespace
} // namespace hfs_test
