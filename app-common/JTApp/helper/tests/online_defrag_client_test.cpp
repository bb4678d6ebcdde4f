// The client of "online_defrag": its words and statuses through the scripted
// helper, and the progress lines into the record's two counters.
#include "JTApp/helper/online_defrag_client.h"
#include "JTApp/testing/FakeHelper.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

using FakeHelper::bounded;

namespace {

class OnlineDefragClientTest : public FakeHelper::Test {};

// With no answer scripted the first call succeeds; the second gets EBUSY, which comes back as -1
// with errno set. Both flags travel as "1" or "0", in the order of the arguments.
TEST_F(OnlineDefragClientTest, WordsAndStatuses) {
    EXPECT_EQ(bounded([] { return request_online_defrag("/V/a b", true, true, nullptr); }), 0);
    FakeHelper::setAnswer(EBUSY);
    // errno belongs to the thread that made the call.
    EXPECT_EQ(bounded([] {
                  errno = 0;
                  return request_online_defrag("/V/c", false, true, nullptr) == -1 ? errno : 0;
              }),
              EBUSY);
    const auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(requests[0].begin() + 1, requests[0].end()),
              (std::vector<std::string>{"online_defrag", "/V/a b", "1", "1"}));
    EXPECT_EQ(std::vector<std::string>(requests[1].begin() + 1, requests[1].end()),
              (std::vector<std::string>{"online_defrag", "/V/c", "0", "1"}));
}

// Two entries for each call of the progress function: the data counter, then the rsrc counter.
struct Seen {
    std::vector<online_defrag_counter> calls;
};

// Copies the counters during the call, because their growth is back at zero once the line has been
// handled. The third call has stored 6 entries, 6 / 2 == 3, and answers 1 to stop.
int remember(online_defrag_progress *record) {
    auto *seen = static_cast<Seen *>(record->context);
    seen->calls.push_back(record->counters[0]);
    seen->calls.push_back(record->counters[1]);
    return int(seen->calls.size() / 2 == 3);
}

// Needs no helper and so uses no fixture: the lines are handed straight to the parser.
TEST(OnlineDefragProgressLine, CountersFollowTheLines) {
    Seen seen;
    online_defrag_progress record{remember, &seen, 2, {{9, 9, 9}, {9, 9, 9}}};
    // Both counters start from zero, so the first growth equals the whole first amount.
    record.counters[0] = {};
    record.counters[1] = {};
    // A line holds done and total for data, then done and total for rsrc. Growth is done less the
    // previous done: 20000000 - 8388608 = 11611392 in the second row, 6000 - 4096 = 1904 in the
    // third, where the rsrc total of 5000 becomes 6000.
    struct Row {
        const char *line;
        int result;
        online_defrag_counter data, rsrc; // as the function saw them
    } rows[] = {
        {"8388608 20000000 0 5000", 0, {8388608, 8388608, 20000000}, {0, 0, 5000}},
        {"20000000 20000000 4096 5000", 0, {11611392, 20000000, 20000000}, {4096, 4096, 5000}},
        // A total below what is done is raised to it; the function says stop.
        {"20000000 20000000 6000 5000", 1, {0, 20000000, 20000000}, {1904, 6000, 6000}},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(online_defrag_progress_line(r.line, &record), r.result) << r.line;
        const online_defrag_counter data = seen.calls[seen.calls.size() - 2];
        const online_defrag_counter rsrc = seen.calls.back();
        EXPECT_EQ(data.growth, r.data.growth) << r.line;
        EXPECT_EQ(data.last, r.data.last) << r.line;
        EXPECT_EQ(data.total, r.data.total) << r.line;
        EXPECT_EQ(rsrc.growth, r.rsrc.growth) << r.line;
        EXPECT_EQ(rsrc.last, r.rsrc.last) << r.line;
        EXPECT_EQ(rsrc.total, r.rsrc.total) << r.line;
        // Growth is cleared after the call, while last stays as the base for the next line.
        EXPECT_EQ(record.counters[0].growth, 0u);
        EXPECT_EQ(record.counters[1].growth, 0u);
    }
    // Lines of another form call nothing and change nothing.
    const size_t calls = seen.calls.size();
    for (const char *bad : {"", "1 2 3", "1 2 3 4 5", "1  2 3 4", "1 2 3 4\n", "-1 2 3 4",
                            "1 2 3 x", "99999999999999999999 1 1 1"})
        EXPECT_EQ(online_defrag_progress_line(bad, &record), 0) << bad;
    EXPECT_EQ(seen.calls.size(), calls);
    // Still the amounts of the third row.
    EXPECT_EQ(record.counters[0].last, 20000000u);
    EXPECT_EQ(record.counters[1].last, 6000u);
}

} // namespace
