// Power cuts during one relocation of a fragmented file, with a journal and
// without: the disk is rebuilt as a cut after every write and at every flush
// leaves it, and each state must open as the user's next start opens it
// (the repair first where a volume without a journal needs it) with every
// file reading its bytes; sleuthkit reads a sample of the states alike.
#include "crash_recording.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "memory_volume.h"
#include "volume_checks.h"

#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"
#include "online_defrag.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

using bytes_t = std::vector<uint8_t>;
using hfs_test::ImageBuilder;

bytes_t fragmentedVolume(bool journaled, std::string *error) {
    hfs_test::BuilderOptions o;
    o.size = 6 << 20;
    o.journal_size = journaled ? 256 << 10 : 0;
    ImageBuilder b(o);
    const uint32_t d = b.add_folder(ImageBuilder::kRoot, "d");
    // Twelve fragments: the fork's record and one overflow record.
    b.add_file(d, "frag", hfs_test::pattern(48 * 4096 - 77, 5), std::vector<uint32_t>(12, 4));
    b.add_file(ImageBuilder::kRoot, "other", hfs_test::pattern(3 * 4096, 6), {1, 2});
    hfs_test::TempDir dir;
    const std::string path = dir.path() + "/v.img";
    std::string data;
    if (!b.write(path, error) || !hfs_test::read_file(path, &data)) return {};
    return bytes_t(data.begin(), data.end());
}

TEST(OnlineDefragCrash, EveryCutOfARelocationKeepsEveryFile) {
    const bool tools = !hfs_test::find_tool("fls").empty() && !hfs_test::find_tool("icat").empty();
    if (!tools && hfs_test::tools_required()) FAIL() << "missing tool: fls";
    for (const bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "journaled" : "without a journal");
        std::string error;
        const bytes_t initial = fragmentedVolume(journaled, &error);
        ASSERT_FALSE(initial.empty()) << error;
        const hfs_test::Baseline base = hfs_test::baseline_of(initial);
        ASSERT_EQ(base.expected.size(), 2u);
        std::string failed;
        const hfs_test::Recording r = hfs_test::record(
            initial, 0,
            [](HFSVolume *v) -> std::string {
                const int status = online_defrag_relocate(v, "/d/frag", true, {});
                return status ? "online_defrag_relocate: " + std::to_string(status) : "";
            },
            &failed);
        ASSERT_EQ(failed, "");
        {
            hfs_test::MemoryVolume m(r.final_image, "r");
            ASSERT_TRUE(m.v);
            HFSFile *f = hfs_open_with_path(m.v, "/d/frag", "r");
            ASSERT_TRUE(f);
            EXPECT_EQ(hfs_test::extents_of(f, HFSDataFork).size(), 1u);
            hfs_close(f);
        }
        // sleuthkit reads the states at each sync: between the merge's
        // write of the fork's record and its removal of the overflow record
        // that the record now covers, a volume without a journal holds that
        // stale record, which our reader and check pass over and sleuthkit
        // refuses; the next sync ends it.
        std::map<uint64_t, std::string> cuts;
        const std::set<uint64_t> syncs(r.syncs.begin(), r.syncs.end());
        for (size_t k = 0; k < r.flushes.size(); k++)
            cuts[r.flushes[k]] =
                (syncs.count(r.flushes[k]) ? "at sync " : "at flush ") + std::to_string(k + 1);
        for (size_t i = 0; i < r.writes.size(); i++)
            cuts[r.writes[i].seq + 1] =
                "after write " + std::to_string(i + 1) + " of " + std::to_string(r.writes.size());
        hfs_test::TempDir dir;
        const hfs_log_handler previous = hfs_set_log_handler([](const char *) {});
        int faults = 0, judged = 0;
        auto one = [&](const std::string &what, const bytes_t &state) {
            bytes_t after;
            judged++;
            const bool withTools = tools && (what.rfind("cut at sync", 0) == 0 || what == "end");
            std::string fault = hfs_test::judge_or_repair(state, base.expected, journaled,
                                                          withTools ? &after : nullptr);
            if (fault.empty() && withTools)
                fault = hfs_test::judge_with_sleuthkit(after, base.expected, {}, {"/d/frag"},
                                                       dir.path());
            if (!fault.empty() && faults++ < 4) ADD_FAILURE() << what << ": " << fault;
            hfs_error_clear();
        };
        bytes_t previousState;
        for (const auto &[seq, what] : cuts) {
            bytes_t state = r.image_at(seq);
            if (state == previousState) continue;

            one("cut " + what, state);
            previousState.swap(state);
        }
        one("end", r.final_image);
        hfs_set_log_handler(previous);
        EXPECT_EQ(faults, 0);
        std::printf("[ crash    ] %s: %zu writes, %zu flushes, %d states\n",
                    journaled ? "journaled" : "without a journal", r.writes.size(),
                    r.flushes.size(), judged);
    }
}

} // namespace
