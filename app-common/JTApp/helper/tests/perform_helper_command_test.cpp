/*
 * Drives perform_helper_command directly and checks the raw line the helper receives, the reply
 * data handed back and the progress callback. Each test fills a request through perform(), then
 * looks at the status, the output pointers and the fake helper's log. Command numbers in the
 * expected lines start at 1 because the fixture's reset sets the last one to 0.
 */
#include "JTApp/helper/perform_helper_command.h"
#include "JTApp/testing/FakeHelper.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>

using FakeHelper::bounded;

namespace {

class PerformHelperCommandTest : public FakeHelper::Test {};

// The request only points into argv and requestData. Both outlive the call, since bounded()
// returns only after it has ended and aborts the program otherwise.
int32_t perform(std::vector<const char *> argv, void **data = nullptr, size_t *length = nullptr,
                helper_progress_callback progress = nullptr, void *context = nullptr,
                const std::string &requestData = "") {
    helper_command_request request = {};
    request.argc = static_cast<int>(argv.size());
    request.argv = argv.data();
    request.data = data;
    request.length = length;
    request.progress = progress;
    request.context = context;
    request.request_length = requestData.size();
    request.request_data = requestData.data();
    return bounded([&] { return perform_helper_command(&request); });
}

TEST_F(PerformHelperCommandTest, ArgumentsArriveAsTheHelperSplitsThem) {
    ASSERT_EQ(perform({"store", "", "a b", "tab\there", "quote\"s", "caf\xc3\xa9"}), 0);
    const auto requests = FakeHelper::requests();
    ASSERT_EQ(requests.size(), 1u);
    // The raw line: the empty argument as two double quotes, the others escaped.
    EXPECT_EQ(requests[0][0], "1 store \"\" a\\ b tab\\there quote\\\"s caf\xc3\xa9");
    // Splitting undoes the escapes of the space and the quote, but the tab arrives as a backslash
    // and a "t", not as a tab character.
    EXPECT_EQ(
        std::vector<std::string>(requests[0].begin() + 1, requests[0].end()),
        (std::vector<std::string>{"store", "", "a b", "tab\\there", "quote\"s", "caf\xc3\xa9"}));
}

// The byte 0xff cannot occur in UTF-8, so the call fails before a helper is even started.
TEST_F(PerformHelperCommandTest, ArgumentThatIsNotUtf8FailsWithoutContactingTheHelper) {
    // A marker that is neither null nor a real block, so even a stored null would show.
    void *data = reinterpret_cast<void *>(1);
    EXPECT_EQ(perform({"store", "bad\xff"}, &data), JTHelperStatusUnavailable);
    EXPECT_EQ(data, reinterpret_cast<void *>(1)); // nothing stored
    EXPECT_TRUE(FakeHelper::starts().empty());
    EXPECT_TRUE(FakeHelper::requests().empty());
}

TEST_F(PerformHelperCommandTest, ReplyDataIsAMallocCopyOrNull) {
    const std::string payload(100, 'p');
    void *data = nullptr;
    size_t length = 0;
    ASSERT_EQ(perform({"echo"}, &data, &length, nullptr, nullptr, payload), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(data), length), payload);
    // The caller owns the block and releases it with free.
    free(data);
    // The request data went after the line, counted in its head.
    EXPECT_EQ(FakeHelper::requests()[0][0], "1+100 echo");

    // Reply data comes back whatever the status; none gives null.
    FakeHelper::setAnswer(EIO, "why");
    EXPECT_EQ(perform({"other"}, &data, &length), EIO);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(data), length), "why");
    free(data);
    FakeHelper::setAnswer(5);
    // A stale length, and data still holds the freed pointer: the call has to overwrite both even
    // when the reply has no data.
    length = 99;
    EXPECT_EQ(perform({"other"}, &data, &length), 5);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
}

// Lines are counted from 1, so abortAt 0 matches none and the log only records.
struct ProgressLog {
    std::vector<std::string> lines;
    size_t abortAt = 0;
};

// Answers non-zero just for the line numbered abortAt; later lines get 0 again.
int recordProgress(const char *text, void *context) {
    auto *log = static_cast<ProgressLog *>(context);
    log->lines.push_back(text);
    return log->lines.size() == log->abortAt ? 1 : 0;
}

TEST_F(PerformHelperCommandTest, ProgressReachesTheCallbackAndANonZeroAnswerAborts) {
    ProgressLog log;
    EXPECT_EQ(perform({"progress", "2"}, nullptr, nullptr, recordProgress, &log), 0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"line 1 \xc3\xa9", "line 2 \xc3\xa9"}));

    ProgressLog aborting;
    aborting.abortAt = 2;
    EXPECT_EQ(perform({"progress", "3", "wait"}, nullptr, nullptr, recordProgress, &aborting),
              ECANCELED);
    EXPECT_EQ(aborting.lines.size(), 3u);
}

} // namespace
